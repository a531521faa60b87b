/*
 * Keeps one cursor value for the whole application and mirrors it in Qt's override cursor.
 */
#include "ScreenCursor.h"

#include <QCursor>
#include <QGuiApplication>

namespace kelvo::app {

namespace {
int g_cursor = crDefault;
}

void Screen::SetCursor(int cursor) noexcept {
    if (cursor == g_cursor) return;
    g_cursor = cursor;
    if (qGuiApp == nullptr) return;
    while (QGuiApplication::overrideCursor() != nullptr) QGuiApplication::restoreOverrideCursor();
    // Any value other than crHourGlass leaves no override, so widgets show their own cursors.
    if (cursor == crHourGlass) QGuiApplication::setOverrideCursor(Qt::WaitCursor);
}

int Screen::Cursor() noexcept { return g_cursor; }

}  // namespace kelvo::app
