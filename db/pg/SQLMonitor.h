// Trace hook of a connection: every trace text of the connection is handed to OnLogTrace.
#pragma once

#include <cstring>
#include <functional>
#include <string_view>

namespace kelvo::db {

class SQLConnection;

enum class TraceCategory { Connect, Execute, Transaction, Message, Error };

// One trace record as the driver fills it: the text ends at the first NUL, or runs all 1024 bytes.
struct SQLTRACEDesc {
    char pszTrace[1024];
    TraceCategory eTraceCat;
};

// The record's text: up to its first NUL, or all 1024 bytes when it has none.
inline std::string_view TraceText(const SQLTRACEDesc& d) noexcept {
    return {d.pszTrace, strnlen(d.pszTrace, sizeof d.pszTrace)};
}

class SQLMonitor {
public:
    // Called inside the database call that produced the text, on the caller's thread.
    // An exception thrown by the handler is swallowed by the monitor: it must never reach libpq.
    using TraceLogEvent = std::function<void(SQLMonitor& sender, const SQLTRACEDesc* CBInfo)>;

    SQLMonitor() = default;
    ~SQLMonitor();
    SQLMonitor(const SQLMonitor&) = delete;
    SQLMonitor& operator=(const SQLMonitor&) = delete;

    void SetSQLConnection(SQLConnection* connection);
    SQLConnection* GetSQLConnection() const noexcept { return connection_; }

    // Needs a connection; activating only registers the monitor with it.
    void SetActive(bool active);
    bool Active() const noexcept { return active_; }

    TraceLogEvent OnLogTrace;

private:
    friend class SQLConnection;
    void Deliver(const SQLTRACEDesc& desc) noexcept;
    void Detached() noexcept;

    SQLConnection* connection_ = nullptr;
    bool active_ = false;
};

}  // namespace kelvo::db
