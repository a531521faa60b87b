#include "db/pg/Pipeline.h"

#include <poll.h>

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
// The server runs one statement after another as they arrive and holds its answers until a flush
// request, a sync or 8 kB of them. The client waits only when it may not send: when kWindow statements
// are unanswered. A flush request after every kFlushEvery statements brings their answers back while the
// server works on the ones sent after them, so the window refills in steps of kFlushEvery and the server
// always has most of a window queued (about 40 ms of work at 20 us a row): it does not run dry while the
// client is woken, even on a busy host. Every wake-up thus handles kFlushEvery answers at least; the
// client sleeps in poll() on the socket, asking to write only while libpq holds bytes the socket did not
// take yet, so it never loops without progress. The window also bounds what libpq buffers (some hundred
// kB) whatever the size of the cache.
constexpr std::size_t kWindow = 2048;
constexpr std::size_t kFlushEvery = 128;
static_assert(kWindow % kFlushEvery == 0, "a full window ends on a flush request");

}  // namespace

bool Pipeline::SessionUsable() const noexcept { return c_.Connected() && PQstatus(c_.conn_.get()) == CONNECTION_OK; }

void Pipeline::RunTransactionStatement(const char* sql) {
    PGconn* pg = c_.Handle();
    SQLConnection::HourGlass hg(c_);
    c_.Trace(TraceCategory::Transaction, std::string("Execute: ") + sql);
    PgResult res(PQexec(pg, sql));
    if (!res.Succeeded()) throw c_.Failure(res.get());
    // A commit of a transaction the server had already aborted reports ROLLBACK.
    if (std::strcmp(sql, "commit") == 0 && std::strcmp(PQcmdStatus(res.get()), "COMMIT") != 0)
        throw DbError("The transaction was rolled back by the server");
}

void Pipeline::Begin() { RunTransactionStatement("begin isolation level read committed"); }
void Pipeline::Commit() { RunTransactionStatement("commit"); }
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
    std::size_t next = 0;          // the next statement to send
    std::size_t answered = 0;      // statements whose answer has been read, in order
    std::size_t sinceFlush = 0;    // statements sent since the last flush request
    bool gotResult = false;        // the oldest unanswered statement has its result; its NULL follows
    for (;;) {
        while (!refusal && next < count && next - answered < kWindow) {
            fill(next, st);
            if (*st.text != lastText) {
                lastText = *st.text;
                traceText = "Execute: " + lastText;
            }
            c_.Trace(TraceCategory::Execute, traceText);
            if (PQsendQueryParams(pg, st.text->c_str(), st.count, st.types, st.values, st.lengths, st.formats, 0) != 1)
                throw broken(nullptr);
            ++next;
            if (++sinceFlush == kFlushEvery) {
                if (PQsendFlushRequest(pg) != 1) throw broken(nullptr);
                sinceFlush = 0;
            }
        }
        if (!pipe.syncSent && (refusal || next == count)) {
            // The sync flushes the last answers and ends the skipping after a refusal.
            if (PQpipelineSync(pg) != 1) throw broken(nullptr);
            pipe.syncSent = true;
        }
        const int unsent = PQflush(pg);
        if (unsent < 0) throw broken(nullptr);
        if (PQconsumeInput(pg) != 1) throw broken(nullptr);
        bool progress = false;
        while (!PQisBusy(pg)) {
            PGresult* raw = PQgetResult(pg);
            if (raw == nullptr) {
                if (!gotResult) break;
                gotResult = false;
                ++answered;
                progress = true;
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
        if (progress && !refusal && next < count) continue;          // room in the window again
        pollfd pfd{PQsocket(pg), static_cast<short>(POLLIN | (unsent == 1 ? POLLOUT : 0)), 0};
        if (pfd.fd < 0) throw broken(nullptr);
        if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) throw broken(nullptr);
    }
}

}  // namespace kelvo::db
