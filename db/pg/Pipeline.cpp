#include "db/pg/Pipeline.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelvo::db {

namespace {

// Pipeline mode with a non-blocking socket for the length of one sending.
class PipelineMode {
public:
    PipelineMode(PGconn* pg, const std::function<DbError(const char*)>& error) : pg_(pg) {
        if (PQenterPipelineMode(pg_) != 1) throw error("Could not enter pipeline mode");
        if (PQsetnonblocking(pg_, 1) != 0) {
            PQexitPipelineMode(pg_);
            throw error("Could not make the connection non-blocking");
        }
    }
    ~PipelineMode() {
        if (!synced && PQstatus(pg_) == CONNECTION_OK) {
            // Left early: close the pipeline and collect what is owed, so the session is usable again.
            PQsetnonblocking(pg_, 0);
            if (!syncSent) PQpipelineSync(pg_);
            for (int nulls = 0; nulls < 2 && PQstatus(pg_) == CONNECTION_OK;) {
                PGresult* r = PQgetResult(pg_);
                if (r == nullptr) {
                    ++nulls;
                    continue;
                }
                nulls = 0;
                const bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
                PQclear(r);
                if (sync) break;
            }
        } else if (!synced) {
            // The session is gone; drop whatever libpq still queues for it.
            for (int i = 0; i < 4; ++i) {
                PGresult* r = PQgetResult(pg_);
                if (r == nullptr) break;
                PQclear(r);
            }
        }
        PQsetnonblocking(pg_, 0);
        PQexitPipelineMode(pg_);
    }
    PipelineMode(const PipelineMode&) = delete;
    PipelineMode& operator=(const PipelineMode&) = delete;

    bool syncSent = false;
    bool synced = false;

private:
    PGconn* pg_;
};

// The session cannot go on after this error: a FATAL from the server or a dead socket.
bool IsSessionFatal(PGconn* pg, const PGresult* res) noexcept {
    if (PQstatus(pg) != CONNECTION_OK) return true;
    const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    return sev != nullptr && (std::strcmp(sev, "FATAL") == 0 || std::strcmp(sev, "PANIC") == 0);
}

// How the sending keeps the server busy without spinning.
//
// The server runs the statements one after another as they arrive. It holds its answers until a flush
// request, a sync or 8 kB of them, so a flush request follows every kFlushEvery statements. The client
// sends in bursts of half the socket's buffer (BurstBytes) and then sleeps in poll() until the socket is
// writable again, which is when three quarters of it have drained: so the socket stays full most of the
// time and the server always has hundreds of statements queued, a burst never meets a full socket (where
// libpq would retry at every message), and every wake-up moves a whole burst. Answers are read at every
// wake-up and awaited only when nothing more may be sent: kWindow statements unanswered, all sent, or one
// refused. No loop runs without progress, and a busy host slows the client's wake-ups, not the server.
// The answers of a full window (some 60 kB) fit the socket, so the server never waits on the client to
// read them; the window also bounds what libpq buffers whatever the size of the cache.
constexpr std::size_t kWindow = 2048;
constexpr std::size_t kFlushEvery = 128;

// Half the socket's send buffer: a socket that poll() calls writable has three quarters of it free, so
// a burst of this size fits without libpq retrying a full socket at every message.
std::size_t BurstBytes(PGconn* pg) noexcept {
    int size = 0;
    socklen_t len = sizeof size;
    if (getsockopt(PQsocket(pg), SOL_SOCKET, SO_SNDBUF, &size, &len) != 0 || size < 16384) size = 16384;
    return static_cast<std::size_t>(size) / 2;
}

// About what a statement takes on the wire: parse, bind, describe and execute messages.
std::size_t MessageBytes(const Pipeline::Statement& st) noexcept {
    std::size_t n = st.text->size() + 32 + 10 * static_cast<std::size_t>(st.count);
    for (int i = 0; i < st.count; ++i)
        if (st.values[i] != nullptr) n += static_cast<std::size_t>(st.lengths[i]);
    return n;
}

}  // namespace

bool Pipeline::SessionUsable() const noexcept { return c_.Connected() && PQstatus(c_.conn_.get()) == CONNECTION_OK; }

PgResult Pipeline::RunTransactionStatement(const char* sql) {
    PGconn* pg = c_.Handle();
    SQLConnection::HourGlass hg(c_);
    c_.Trace(TraceCategory::Transaction, std::string("Execute: ") + sql);
    PgResult res(PQexec(pg, sql));
    if (!res.Succeeded()) throw c_.Failure(res.get());
    return res;
}

void Pipeline::Begin() { RunTransactionStatement("begin isolation level read committed"); }

void Pipeline::Commit() {
    const PgResult res = RunTransactionStatement("commit");
    // A commit of a transaction the server had already aborted reports ROLLBACK.
    if (std::strcmp(PQcmdStatus(res.get()), "COMMIT") != 0)
        throw DbError("The transaction was rolled back by the server");
}

void Pipeline::Rollback() { RunTransactionStatement("rollback"); }

std::optional<Pipeline::Refusal> Pipeline::SendEach(std::size_t count, const Fill& fill) {
    SQLConnection::HourGlass hg(c_);
    PGconn* pg = c_.Handle();
    PipelineMode pipe(pg, [this](const char* fallback) { return c_.ConnectionError(fallback); });
    auto broken = [this](const PGresult* res) {
        const DbError e = res != nullptr ? c_.ErrorFrom(res) : c_.ConnectionError();
        return DbError(e.what(), e.SqlState(), true);
    };

    std::optional<Refusal> refusal;
    auto refuse = [&](std::size_t index, DbError e) {
        if (!refusal) refusal = Refusal{index, std::move(e)};
    };

    Statement st;
    std::string lastText, traceText;
    std::size_t next = 0;                 // the next statement to send
    std::size_t answered = 0;             // statements whose answer has been read, in order
    std::size_t sinceFlush = 0;           // statements sent since the last flush request
    bool gotResult = false;               // the oldest unanswered statement has its result; its NULL follows
    bool written = true;                  // libpq may hold bytes not handed to the socket yet
    int unsent = 0;                       // 1: the socket was full when libpq last tried
    std::size_t budget = BurstBytes(pg);  // what the burst may still hand to libpq
    for (;;) {
        // A burst: as many statements as the window and the room on the socket take.
        while (!refusal && next < count && next - answered < kWindow && unsent == 0 && budget > 0) {
            fill(next, st);
            if (*st.text != lastText) {
                lastText = *st.text;
                traceText = "Execute: " + lastText;
            }
            c_.Trace(TraceCategory::Execute, traceText);
            if (PQsendQueryParams(pg, st.text->c_str(), st.count, st.types, st.values, st.lengths, st.formats, 0) != 1)
                throw broken(nullptr);
            ++next;
            written = false;
            budget -= std::min(budget, MessageBytes(st));
            if (++sinceFlush == kFlushEvery) {
                if (PQsendFlushRequest(pg) != 1) throw broken(nullptr);
                sinceFlush = 0;
                if ((unsent = PQflush(pg)) < 0) throw broken(nullptr);
                written = true;
            }
        }
        if (!pipe.syncSent && (refusal || next == count)) {
            // The sync brings the last answers and ends the skipping after a refusal.
            if (PQpipelineSync(pg) != 1) throw broken(nullptr);
            pipe.syncSent = true;
            written = false;
        }
        if (!written) {
            if ((unsent = PQflush(pg)) < 0) throw broken(nullptr);
            written = true;
        }

        if (PQconsumeInput(pg) != 1) throw broken(nullptr);
        while (!PQisBusy(pg)) {
            PGresult* raw = PQgetResult(pg);
            if (raw == nullptr) {
                if (!gotResult) break;
                gotResult = false;
                ++answered;
                continue;
            }
            PgResult res(raw);
            const ExecStatusType status = res.Status();
            if (status == PGRES_PIPELINE_SYNC) {
                pipe.synced = true;
                return refusal;
            }
            if (answered == next) throw DbError("Unexpected result from the server in the middle of the apply");
            gotResult = true;
            if (status == PGRES_COMMAND_OK) {
                const long affected = res.AffectedRows();
                if (affected == 0)
                    refuse(answered, DbError("Record not found or changed by another user"));
                else if (affected > 1)
                    refuse(answered, DbError("Update affected more than 1 record."));
            } else if (status == PGRES_PIPELINE_ABORTED) {
                // Skipped by the server after an earlier refusal: never executed.
            } else {
                if (IsSessionFatal(pg, res.get())) throw broken(res.get());
                refuse(answered, c_.Failure(res.get()));
            }
        }
        if (PQstatus(pg) != CONNECTION_OK) throw broken(nullptr);

        if (!pipe.syncSent && (refusal || next == count)) continue;  // the sync goes out first
        const bool room = !refusal && next < count && next - answered < kWindow;
        if (room && unsent == 0 && budget > 0) continue;
        // Answers are awaited only when nothing else can go; else the wait is for room on the socket.
        const bool wantRoom = unsent == 1 || (room && budget == 0);
        const short events = static_cast<short>((room ? 0 : POLLIN) | (wantRoom ? POLLOUT : 0));
        pollfd pfd{PQsocket(pg), events, 0};
        if (pfd.fd < 0) throw broken(nullptr);
        if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) throw broken(nullptr);
        if ((pfd.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            written = false;  // try the socket again, and start a new burst
            budget = BurstBytes(pg);
        }
    }
}

}  // namespace kelvo::db
