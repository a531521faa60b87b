// The screen cursor of the whole application, and a guard that sets it back.
#pragma once

#include "db/Cursor.h"

namespace kelvo::app {

using db::crDefault;
using db::crHourGlass;

class Screen {
public:
    static void SetCursor(int cursor) noexcept;
    static int Cursor() noexcept;
};

// Sets the given cursor when it goes out of scope, however the scope is left.
class CursorRestore {
public:
    explicit CursorRestore(int cursor = crDefault) noexcept : cursor_(cursor) {}
    ~CursorRestore() { Screen::SetCursor(cursor_); }
    CursorRestore(const CursorRestore&) = delete;
    CursorRestore& operator=(const CursorRestore&) = delete;

private:
    int cursor_;
};

}  // namespace kelvo::app
