// The program's database connection over libpq: parameter lines, connect, statements, trace hook.
#pragma once

#include "db/Cursor.h"
#include "db/DbError.h"
#include "db/pg/PgResult.h"
#include "db/pg/PgWire.h"
#include "db/pg/SQLMonitor.h"

#include <libpq-fe.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::db {

// One bound statement parameter. Text format unless binary is set.
struct SqlParam {
    Oid type = 0;                      // 0 lets the server infer the type
    std::optional<std::string> value;  // nullopt is NULL
    bool binary = false;
};

class SQLConnection {
public:
    explicit SQLConnection(std::string name = "ConQulPg");
    ~SQLConnection();
    SQLConnection(const SQLConnection&) = delete;
    SQLConnection& operator=(const SQLConnection&) = delete;

    const std::string& Name() const noexcept { return name_; }

    // Kept from the old component; the driver and library names have no effect here (libpq is linked).
    std::string DriverName = "PostgreSQL";
    std::string LibraryName = "dbexppge.dll";
    std::string GetDriverFunc = "getSQLDriverPOSTGRESQL";
    std::string VendorLib = "libpq.dll";
    bool LoginPrompt = false;
    bool SQLHourGlass = true;

    // How long a silent server or link may keep a call waiting over TCP before the session counts as
    // lost: keepalive probes while waiting for an answer, and a limit on unacknowledged data while
    // sending. About a minute either way; tests set small values. Read at each connect.
    struct DeadPeerLimits {
        int idleSeconds = 30;        // silence before the first probe
        int intervalSeconds = 10;    // between probes
        int probes = 3;              // unanswered probes that end the session
        int userTimeoutMs = 60'000;  // sent data left unacknowledged this long ends it
    };
    DeadPeerLimits DeadPeer;

    // name=value lines; the session is opened from HostName, Database, User_Name and Password.
    std::vector<std::string> Params;
    // Value of the first line whose name matches without regard to case; empty when none.
    std::string ParamValue(std::string_view name) const;

    // Connects unless connected already: there is no reconnect.
    void Open();
    void Close() noexcept;
    bool Connected() const noexcept { return conn_ != nullptr; }

    // One statement without parameters, outside any transaction; returns the rows it affected.
    long ExecuteDirect(const std::string& sql);
    // One statement with bound parameters; returns its result (rows or command status).
    PgResult Execute(const std::string& sql, std::span<const SqlParam> params, bool binaryResult = false);

    // Hook the windows give us to set the screen cursor; not called when SQLHourGlass is off.
    std::function<void(int cursor)> OnSetCursor;

    // The server process of the open session, and where the session stands in a transaction.
    int BackendPid() const;
    PGTransactionStatusType TransactionStatus() const noexcept;

    // Sets the hourglass for its lifetime and the default cursor after, as the driver does.
    class HourGlass {
    public:
        explicit HourGlass(const SQLConnection& c) noexcept;
        ~HourGlass();
        HourGlass(const HourGlass&) = delete;
        HourGlass& operator=(const HourGlass&) = delete;

    private:
        const SQLConnection& c_;
    };

private:
    friend class SQLMonitor;
    friend class Pipeline;
    PGconn* Handle() const;
    void Trace(TraceCategory category, std::string_view text) noexcept;
    // Error from a failed result (its primary message) or from the connection's last error.
    DbError ErrorFrom(const PGresult* res) const;
    DbError ConnectionError(std::string_view fallback = {}) const;
    // ErrorFrom, traced as the driver traces every failed statement.
    DbError Failure(const PGresult* res);
    void AddMonitor(SQLMonitor* m);
    void RemoveMonitor(SQLMonitor* m) noexcept;
    static void NoticeReceiver(void* self, const PGresult* res) noexcept;
    void Connect();

    struct Finish {
        void operator()(PGconn* c) const noexcept { PQfinish(c); }
    };
    std::string name_;
    std::unique_ptr<PGconn, Finish> conn_;
    std::vector<SQLMonitor*> monitors_;
};

}  // namespace kelvo::db
