/*
 * Runs the life of a libpq session: connecting, executing statements, turning failures into
 * DbError and telling monitors what happens. Both execute methods call Open first, so a statement
 * can be what opens the session. The state they share is conn_, which is filled only once the
 * handshake has succeeded and is emptied by Close. Trace passes one fixed-size record to the
 * registered monitors, whether its text comes from a statement, an error or a server notice.
 */
#include "db/pg/SQLConnection.h"
#include "db/pg/SqlText.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace kelvo::db {

namespace {

constexpr std::string_view kMarker = "(N):";
constexpr auto kConnectTimeout = std::chrono::seconds(30);

std::string Trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// Longest prefix of at most max bytes that does not split a UTF-8 sequence.
std::size_t Utf8Prefix(std::string_view s, std::size_t max) noexcept {
    if (s.size() <= max) return s.size();
    // s[n] is the first byte left out. While it is a continuation byte the cut falls inside a
    // character: with max 4 and a two-byte character at offsets 3 and 4, the prefix ends at 3.
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

}  // namespace

long PgResult::AffectedRows() const noexcept {
    const char* t = PQcmdTuples(res_.get());
    // The -1 keeps "no count reported" apart from a real 0, which Pipeline::SendEach treats as a
    // refusal.
    if (t == nullptr || *t == '\0') return -1;
    return std::strtol(t, nullptr, 10);
}

// ---- SQLMonitor ----

SQLMonitor::~SQLMonitor() {
    if (connection_ != nullptr) connection_->RemoveMonitor(this);
}

void SQLMonitor::SetSQLConnection(SQLConnection* connection) {
    if (connection == connection_) return;
    // The old connection must drop this monitor before the pointer to it is overwritten. An active
    // monitor stays active on the new connection, while passing nullptr switches it off.
    if (connection_ != nullptr) connection_->RemoveMonitor(this);
    connection_ = connection;
    if (connection_ != nullptr && active_) connection_->AddMonitor(this);
    if (connection_ == nullptr) active_ = false;
}

void SQLMonitor::SetActive(bool active) {
    if (active == active_) return;
    if (active && connection_ == nullptr) throw DbError("SQLMonitor: Missing SQLConnection");
    active_ = active;
    if (active_)
        connection_->AddMonitor(this);
    else
        connection_->RemoveMonitor(this);
}

void SQLMonitor::Deliver(const SQLTRACEDesc& desc) noexcept {
    if (!active_ || !OnLogTrace) return;
    try {
        OnLogTrace(*this, &desc);
    } catch (...) {
        // The handler runs inside a libpq callback; nothing may unwind through it.
    }
}

// Called while the connection's destructor walks monitors_, so it changes only this object and
// must not call RemoveMonitor, which would erase from the list being walked.
void SQLMonitor::Detached() noexcept {
    connection_ = nullptr;
    active_ = false;
}

// ---- SQLConnection ----

SQLConnection::SQLConnection(std::string name) : name_(std::move(name)) {}

SQLConnection::~SQLConnection() {
    // Closing comes first so that registered monitors still receive the Disconnect trace.
    Close();
    for (SQLMonitor* m : monitors_) m->Detached();
}

void SQLConnection::AddMonitor(SQLMonitor* m) {
    // A monitor is listed once however often it is added, so it gets each trace once.
    if (std::find(monitors_.begin(), monitors_.end(), m) == monitors_.end()) monitors_.push_back(m);
}

void SQLConnection::RemoveMonitor(SQLMonitor* m) noexcept { std::erase(monitors_, m); }

// The first line with a matching name wins, and its value is everything after the first '=', so a
// password may itself contain '='. A missing name and an empty value both give an empty string.
std::string SQLConnection::ParamValue(std::string_view name) const {
    for (const std::string& line : Params) {
        const auto eq = line.find('=');
        if (eq != std::string::npos && IEquals(std::string_view(line).substr(0, eq), name)) return line.substr(eq + 1);
    }
    return {};
}

void SQLConnection::Trace(TraceCategory category, std::string_view text) noexcept {
    if (monitors_.empty()) return;
    SQLTRACEDesc desc;
    const std::size_t n = Utf8Prefix(text, sizeof desc.pszTrace);
    std::memcpy(desc.pszTrace, text.data(), n);
    // A text that fills the whole array gets no terminator, so a handler must also stop at the
    // array's size.
    if (n < sizeof desc.pszTrace) desc.pszTrace[n] = '\0';
    desc.eTraceCat = category;
    // Goes by index and rereads the size because a handler may add a monitor, and the growing
    // vector would invalidate iterators.
    for (std::size_t i = 0; i < monitors_.size(); ++i) monitors_[i]->Deliver(desc);
}

// self is the pointer Connect registered, so the connection object must stay at its address while
// the session is open. The result belongs to libpq and is not cleared here. If memory runs out the
// notice is dropped, since no exception may pass through libpq.
void SQLConnection::NoticeReceiver(void* self, const PGresult* res) noexcept {
    auto* c = static_cast<SQLConnection*>(self);
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    std::string text;
    try {
        text.reserve(kMarker.size() + (primary ? std::strlen(primary) : 0));
        text.append(kMarker);
        if (primary != nullptr) text.append(primary);
    } catch (...) {
        return;
    }
    c->Trace(TraceCategory::Message, text);
}

SQLConnection::HourGlass::HourGlass(const SQLConnection& c) noexcept : c_(c) {
    if (c_.SQLHourGlass && c_.OnSetCursor) {
        // A throwing cursor handler is ignored: letting it out of this noexcept constructor would
        // end the program.
        try {
            c_.OnSetCursor(crHourGlass);
        } catch (...) {
        }
    }
}

SQLConnection::HourGlass::~HourGlass() {
    if (c_.SQLHourGlass && c_.OnSetCursor) {
        try {
            c_.OnSetCursor(crDefault);
        } catch (...) {
        }
    }
}

PGconn* SQLConnection::Handle() const {
    if (!conn_) throw DbError(name_ + ": connection is not open", {}, true);
    return conn_.get();
}

DbError SQLConnection::ConnectionError(std::string_view fallback) const {
    std::string msg = conn_ ? Trim(PQerrorMessage(conn_.get())) : std::string();
    // libpq's own message comes first; the fallback serves only when that is blank.
    if (msg.empty()) msg = fallback.empty() ? "The connection to the database server was lost" : std::string(fallback);
    const bool broken = !conn_ || PQstatus(conn_.get()) == CONNECTION_BAD;
    return DbError(msg, {}, broken);
}

int SQLConnection::BackendPid() const { return PQbackendPID(Handle()); }

PGTransactionStatusType SQLConnection::TransactionStatus() const noexcept {
    return conn_ ? PQtransactionStatus(conn_.get()) : PQTRANS_UNKNOWN;
}

// Returns the error instead of throwing it, so that Pipeline::SendEach can store it as a refusal.
// Unlike ErrorFrom, it also reports to the monitors.
DbError SQLConnection::Failure(const PGresult* res) {
    DbError e = ErrorFrom(res);
    Trace(TraceCategory::Error, std::string("Error: ") + e.what());
    return e;
}

DbError SQLConnection::ErrorFrom(const PGresult* res) const {
    if (res == nullptr) return ConnectionError();
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    // The primary field is the bare message; the full text, with severity and detail lines, is
    // used only when that field is absent.
    std::string msg = primary != nullptr ? std::string(primary) : Trim(PQresultErrorMessage(res));
    if (msg.empty()) return ConnectionError();
    const bool broken = conn_ && PQstatus(conn_.get()) == CONNECTION_BAD;
    return DbError(msg, state != nullptr ? state : "", broken);
}

void SQLConnection::Open() {
    if (Connected()) return;
    HourGlass hg(*this);
    Connect();
}

void SQLConnection::Connect() {
    const std::string host = Trim(ParamValue("HostName"));
    const std::string database = Trim(ParamValue("Database"));
    const std::string user = ParamValue("User_Name");
    const std::string password = ParamValue("Password");

    std::vector<const char*> keys;
    std::vector<const char*> values;
    // Only pointers are stored, so each string passed here must outlive PQconnectStartParams. That
    // is why the numbers below are named locals and not temporaries.
    auto add = [&](const char* k, const std::string& v) {
        keys.push_back(k);
        values.push_back(v.c_str());
    };
    // A key left out lets libpq choose, for example from PGHOST or its default socket; an omitted
    // password can still come from its password file.
    if (!host.empty()) add("host", host);
    add("dbname", database);
    add("user", user);
    if (!password.empty()) add("password", password);
    static const std::string kEncoding = "UTF8", kAppName = "ImportKelvo", kOn = "1";
    add("client_encoding", kEncoding);
    add("fallback_application_name", kAppName);
    // libpq applies these to TCP sessions only; a Unix socket has no silent peer.
    const std::string idle = std::to_string(DeadPeer.idleSeconds), interval = std::to_string(DeadPeer.intervalSeconds),
                      probes = std::to_string(DeadPeer.probes), userTimeout = std::to_string(DeadPeer.userTimeoutMs);
    add("keepalives", kOn);
    add("keepalives_idle", idle);
    add("keepalives_interval", interval);
    add("keepalives_count", probes);
    add("tcp_user_timeout", userTimeout);
    keys.push_back(nullptr);
    values.push_back(nullptr);

    Trace(TraceCategory::Connect, "Connect: host=" + host + " database=" + database + " user=" + user);

    // Started asynchronously so the notice receiver is in place before the server speaks.
    std::unique_ptr<PGconn, Finish> c(PQconnectStartParams(keys.data(), values.data(), 0));
    if (!c) throw DbError("Out of memory while connecting to the database server", {}, true);
    PQsetNoticeReceiver(c.get(), &SQLConnection::NoticeReceiver, this);

    auto fail = [&](std::string msg) {
        msg = Trim(msg);
        if (msg.empty()) msg = "Could not connect to the database server";
        Trace(TraceCategory::Error, "Connect failed: " + msg);
        return DbError(msg, {}, true);
    };
    // A start that has already failed must be caught here, before any polling.
    if (PQstatus(c.get()) == CONNECTION_BAD) throw fail(PQerrorMessage(c.get()));

    const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    // libpq asks for the first wait to be for writing, as if PQconnectPoll had just returned that
    // state.
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
        if (st == PGRES_POLLING_FAILED) throw fail(PQerrorMessage(c.get()));
        // The socket is fetched again in each round because libpq may open another one when it
        // tries the next address.
        pollfd pfd{PQsocket(c.get()), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        // The wait is measured against a fixed deadline, so rounds cannot add up beyond the limit:
        // after 12 seconds, 18000 ms are left.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) throw fail("timeout expired while connecting to the database server");
        const int r = ::poll(&pfd, 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR) throw fail(std::strerror(errno));
        // An interrupted or expired wait goes round again, and the check above ends the loop once
        // no time is left.
        if (r <= 0) continue;
        st = PQconnectPoll(c.get());
    }
    // Until here the local pointer owns the session, so every throw above releases it and leaves
    // conn_ as it was.
    conn_ = std::move(c);
    Trace(TraceCategory::Connect, "Connected: server version " + std::to_string(PQserverVersion(conn_.get())));
}

void SQLConnection::Close() noexcept {
    if (!conn_) return;
    Trace(TraceCategory::Connect, "Disconnect");
    conn_.reset();
}

long SQLConnection::ExecuteDirect(const std::string& sql) {
    Open();
    Trace(TraceCategory::Execute, "ExecuteDirect: " + sql);
    // Even without parameters this call accepts just one command in the string, unlike PQexec.
    PgResult res(PQexecParams(conn_.get(), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0));
    if (!res.Succeeded()) throw Failure(res.get());
    return std::max(0L, res.AffectedRows());  // a command that affects no rows reports 0
}

PgResult SQLConnection::Execute(const std::string& sql, std::span<const SqlParam> params, bool binaryResult) {
    // libpq ignores the length of a text parameter and reads up to the first NUL, so an embedded
    // one would cut the value short. Checking comes before Open, so a refused value causes no
    // connection.
    for (std::size_t i = 0; i < params.size(); ++i)
        if (!params[i].binary && params[i].value) RefuseNul("$" + std::to_string(i + 1), *params[i].value);
    Open();
    Trace(TraceCategory::Execute, "Execute: " + sql);
    // The four arrays run parallel to params, and values points into it without copying. This
    // holds because PQexecParams returns only when the statement has finished.
    std::vector<Oid> types(params.size());
    std::vector<const char*> values(params.size());
    std::vector<int> lengths(params.size());
    std::vector<int> formats(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        types[i] = params[i].type;
        // A null pointer is how libpq is told of an SQL NULL.
        values[i] = params[i].value ? params[i].value->data() : nullptr;
        lengths[i] = params[i].value ? static_cast<int>(params[i].value->size()) : 0;
        formats[i] = params[i].binary ? 1 : 0;
    }
    // The result format applies to all columns at once, so the caller must be able to decode every
    // column type it selects in binary.
    PgResult res(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                              lengths.data(), formats.data(), binaryResult ? 1 : 0));
    if (!res.Succeeded()) throw Failure(res.get());
    return res;
}

}  // namespace kelvo::db
