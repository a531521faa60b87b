// Load benchmark: cash-desk .dbf files through the window's road (reader, cache, pipelined apply) into
// a session temporary table, paired against a plain pipelined client that sends the same per-row
// inserts straight from the reader; COPY and one round trip per row as further yardsticks.
//
//   kelvo-loadbench [ENVFILE] [--sizes 100000,1000000] [--pairs 3] [--round-trips] [--dir DIR] [--keep]
//
// ENVFILE is the cluster's settings file (scripts/pgcluster.sh start DIR writes DIR/env); without it
// KELVO_TEST_PGENV names it. Each measurement runs in a child process of its own, so its peak RSS
// (getrusage) and its CPU time are its own. The load and the reference run alternately, --pairs times.
#include "DbfWriter.h"
#include "PgEnvFile.h"
#include "db/dataset/SimpleDataSet.h"
#include "db/dbf/Dbf.h"
#include "db/load/CopyRecords.h"
#include "db/load/TempDocSql.h"
#include "db/pg/ConnectionLines.h"
#include "db/pg/PgWire.h"
#include "db/pg/SQLConnection.h"
#include "db/pg/SqlText.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace kelvo::db;
using Clock = std::chrono::steady_clock;

using Env = kelvo::pgenv::PgEnvFile;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The peak covers the process's whole life and cannot be reset, which is why each measurement gets
// its own child process.
long MaxRssKiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// RssAnon / RssFile of this process now, in KiB.
std::pair<long, long> RssSplit() {
    std::ifstream in("/proc/self/status");
    // A value stays -1 when its line is absent from the status file.
    long anon = -1, file = -1;
    for (std::string line; std::getline(in, line);) {
        // Both labels are 8 characters long, and atol skips the blanks that follow them.
        if (line.rfind("RssAnon:", 0) == 0) anon = std::atol(line.c_str() + 8);
        if (line.rfind("RssFile:", 0) == 0) file = std::atol(line.c_str() + 8);
    }
    return {anon, file};
}

// What a child sends back, one line of name=value pairs.
struct Report {
    // Names must contain neither blanks nor '=', because Decode splits on both.
    std::map<std::string, double> v;
    std::string Encode() const {
        std::ostringstream os;
        // 17 significant digits let a double survive the trip through text unchanged.
        os.precision(17);
        for (const auto& [k, x] : v) os << k << '=' << x << ' ';
        return os.str();
    }
    static Report Decode(const std::string& s) {
        Report r;
        std::istringstream is(s);
        for (std::string kv; is >> kv;) {
            const auto eq = kv.find('=');
            if (eq != std::string::npos) r.v[kv.substr(0, eq)] = std::atof(kv.c_str() + eq + 1);
        }
        return r;
    }
};

// Runs the work in a forked child and returns its report through a pipe. An exception in the child
// becomes a line of text and exit code 1, which the parent turns into an exception of its own, so
// callers see failures as if the work had run in place.
Report InChild(const std::function<Report()>& work) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::cout.flush();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        int rc = 0;
        // Exceptions must be caught here; otherwise they would unwind into the parent's code
        // inside the child.
        try {
            out = work().Encode();
        } catch (const std::exception& e) {
            out = std::string("error ") + e.what();
            rc = 1;
        }
        out.push_back('\n');
        (void)!write(fds[1], out.data(), out.size());
        close(fds[1]);
        // _exit skips the stdio flush, so output the parent had buffered before the fork is not
        // written a second time.
        _exit(rc);
    }
    // The parent must give up its copy of the write end, or read() would never see the end of the
    // data.
    close(fds[1]);
    std::string text;
    char buf[4096];
    // Reading to the end comes before waitpid, so a child with more output than the pipe holds
    // cannot block while the parent waits for it to exit.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal fails the first test, one that caught an exception the second;
    // the text carries its message.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("measurement failed: " + text);
    return Report::Decode(text);
}

void Connect(SQLConnection& con, const Env& env) {
    // The temporary table lives in this session alone, so every new connection has to create it
    // again before a load.
    con.Params = ConnectionLines(env.host, env.quLPassword);
    con.Open();
    con.ExecuteDirect(kCreateTempDoc);
}

long long CountRows(SQLConnection& con) {
    // Must run on the connection that did the load, since no other session sees its temporary
    // table.
    PgResult r = con.Execute("select count(*) from tempvekdoc", {});
    return std::atoll(std::string(r.Text(0, 0)).c_str());
}

double CpuSeconds() {
    rusage ru{};
    // User and system time of this process; the server's work is not in it. Callers subtract an
    // earlier reading.
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A bare libpq session for the yardsticks, which are not the program and so do not use its layer.
class RawSession {
public:
    explicit RawSession(const Env& env) {
        // The two arrays run in parallel, and both end with a null pointer, where libpq stops
        // reading.
        const char* keys[] = {"host", "dbname", "user", "password", "client_encoding", nullptr};
        const char* values[] = {env.host.c_str(), env.database.c_str(), "qul", env.quLPassword.c_str(), "UTF8",
                                nullptr};
        pg_ = PQconnectdbParams(keys, values, 0);
        if (PQstatus(pg_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(pg_));
        Exec(kCreateTempDoc, PGRES_COMMAND_OK);
    }
    ~RawSession() { PQfinish(pg_); }
    RawSession(const RawSession&) = delete;
    RawSession& operator=(const RawSession&) = delete;

    PGconn* pg() const noexcept { return pg_; }
    void Exec(const char* sql, ExecStatusType want) {
        PgResult r(PQexec(pg_, sql));
        if (r.Status() != want) Fail(r.get());
    }
    [[noreturn]] void Fail(const PGresult* r = nullptr) const {
        // A result carries the message of its own statement; without one, the connection's last
        // error is used.
        throw std::runtime_error(r != nullptr ? PQresultErrorMessage(r) : PQerrorMessage(pg_));
    }
    long long CountRows() {
        PgResult r(PQexec(pg_, "select count(*) from tempvekdoc"));
        if (r.Status() != PGRES_TUPLES_OK) Fail(r.get());
        return std::atoll(PQgetvalue(r.get(), 0, 0));
    }
    // What every yardstick reports once its rows are committed.
    Report Finished(Clock::time_point t0) {
        // The clock stops before the rows are counted, so the count query is not part of the
        // reported time.
        const auto t1 = Clock::now();
        Report r;
        r.v["rows"] = static_cast<double>(CountRows());
        r.v["total_s"] = Seconds(t0, t1);
        r.v["maxrss_kib"] = static_cast<double>(MaxRssKiB());
        return r;
    }

private:
    PGconn* pg_ = nullptr;
};

// The window's road: reader, cache, apply; the copy step is the program's own.
Report LoadPipelined(const Env& env, const std::string& path) {
    SQLConnection con;
    Connect(con, env);
    // Taken once connected but before the file is opened, so it shows how much memory the load
    // itself adds to the peak.
    const long baseKiB = MaxRssKiB();
    dbf::Table dsSursa("dsSursa");
    dsSursa.TableName = path;
    dsSursa.Exclusive = true;
    SimpleDataSet dsTempDoc("dsTempDoc");
    dsTempDoc.Connection = &con;
    dsTempDoc.CommandText = kSelectTempDoc;
    dsTempDoc.MaxBlobSize = -1;
    int refused = -1;
    // Prints the message and leaves the action untouched; the number of refused rows comes from
    // ApplyUpdates.
    dsTempDoc.OnReconcileError = [&](SimpleDataSet&, const DbError& e, UpdateKind, ReconcileAction&) {
        std::cerr << "refused: " << e.what() << "\n";
    };
    long long events = 0;
    dsTempDoc.OnChange = [&](const DataSetEvent&) { ++events; };  // as cheap as the grid's coalescing hook

    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    // Opening both datasets belongs to the copy step's time, while connecting and creating the
    // table do not.
    dsSursa.Open();
    dsTempDoc.Open();
    CopyRecords(dsSursa, dsTempDoc);
    const auto t1 = Clock::now();
    // Memory is sampled with the cache full and nothing sent yet. The sampling comes after t1, so
    // its small cost falls into the apply time.
    const auto [anonCached, fileCached] = RssSplit();
    refused = dsTempDoc.ApplyUpdates(0);
    const auto t2 = Clock::now();
    const auto [anonEnd, fileEnd] = RssSplit();
    if (refused != 0) throw std::runtime_error("the server refused a row");
    const long long n = CountRows(con);
    // Compares the server's rows with the cache's, so a row lost without an error still fails the
    // measurement.
    if (n != dsTempDoc.RecordCount()) throw std::runtime_error("row count differs");

    Report r;
    r.v["rows"] = static_cast<double>(n);
    r.v["copy_s"] = Seconds(t0, t1);
    r.v["apply_s"] = Seconds(t1, t2);
    r.v["total_s"] = Seconds(t0, t2);
    r.v["maxrss_kib"] = static_cast<double>(MaxRssKiB());
    // Read after the count query, as in LoadReference, so the two CPU figures cover comparable
    // steps.
    r.v["cpu_s"] = CpuSeconds() - cpu0;
    r.v["base_kib"] = static_cast<double>(baseKiB);
    r.v["anon_cached_kib"] = static_cast<double>(anonCached);
    r.v["file_cached_kib"] = static_cast<double>(fileCached);
    r.v["anon_end_kib"] = static_cast<double>(anonEnd);
    r.v["file_end_kib"] = static_cast<double>(fileEnd);
    r.v["cache_bytes"] = static_cast<double>(dsTempDoc.MemoryUsed());
    r.v["events"] = static_cast<double>(events);
    return r;
}

// The columns of tempvekdoc, in table order, with the type and the format the program binds each with.
struct Column {
    const char* name;
    Oid type;
    int format;  // 1 binary, 0 text
};
// MatchColumns runs over exactly ten entries and its results index this table, so a new column
// needs that bound changed too.
const Column kCols[] = {{"casa", pgtype::Int4, 1},          {"datadoc", pgtype::Date, 1},
                        {"tipdoc", pgtype::Varchar, 0},     {"nrdoc", pgtype::Varchar, 0},
                        {"explicatii", pgtype::Varchar, 0}, {"valincas", pgtype::Float8, 1},
                        {"valplata", pgtype::Float8, 1},    {"proctva", pgtype::Float8, 1},
                        {"valtva", pgtype::Float8, 1},      {"comision", pgtype::Float8, 1}};

// Column of tempvekdoc for each file field, matched once by name (this is the yardstick, not the program).
std::vector<int> MatchColumns(const dbf::Table& t) {
    // Position i stands for the file's field i and holds an index into kCols: a file whose first
    // field is nrdoc gives m[0] = 3. A field without a column stops the run.
    std::vector<int> m;
    for (int i = 0; i < t.FieldCount(); ++i) {
        int col = -1;
        for (int k = 0; k < 10; ++k)
            if (IEquals(t.Fields(i).FieldName(), kCols[k].name)) col = k;
        if (col < 0) throw std::runtime_error("no column for " + t.Fields(i).FieldName());
        m.push_back(col);
    }
    return m;
}

void AppendCopyValue(std::string& out, const Variant& v) {
    // The shortest exact form of a double takes at most 24 characters, so to_chars cannot run out
    // of room here.
    char buf[40];
    std::visit(Overloaded{
                   [&](std::monostate) { out += "\\N"; },
                   [&](bool b) { out += b ? "t" : "f"; },
                   [&](std::int64_t i) { out += std::to_string(i); },
                   [&](double d) { out.append(buf, std::to_chars(buf, buf + sizeof buf, d).ptr); },
                   [&](const std::string& t) {
                       for (char c : t) {
                           // Tab and line ends separate values and rows in COPY's text format, and
                           // the backslash starts an escape, so these four are escaped: a tab
                           // inside a text is sent as a backslash and the letter t.
                           if (c == '\\' || c == '\t' || c == '\n' || c == '\r') out.push_back('\\');
                           out.push_back(c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : c);
                       }
                   },
                   [&](Date d) { out += FormatDate(d, FormatSettings{}); },
                   [](const auto&) { throw std::runtime_error("unexpected value kind"); },
               },
               v);
}

// Opens the file for a yardstick; the columns of its fields.
std::vector<int> OpenSource(dbf::Table& t, const std::string& path) {
    t.TableName = path;
    t.Open();
    return MatchColumns(t);
}

// The limit: every record streamed by COPY in one statement.
Report LoadCopy(const Env& env, const std::string& path) {
    RawSession raw(env);
    PGconn* pg = raw.pg();
    dbf::Table t("dsSursa");
    // The session is already connected and its table created, so the time begins with opening the
    // file.
    const auto t0 = Clock::now();
    const std::vector<int> cols = OpenSource(t, path);
    std::string sql = "copy tempvekdoc (";
    // Columns are listed in the file's field order, so the loop below can send the values as they
    // come, without rearranging them.
    for (std::size_t i = 0; i < cols.size(); ++i) sql += std::string(i ? ", " : "") + kCols[cols[i]].name;
    sql += ") from stdin";
    raw.Exec(sql.c_str(), PGRES_COPY_IN);
    std::string chunk;
    // Twice the size at which a chunk is sent, so the row that crosses the limit normally fits
    // without a reallocation.
    chunk.reserve(1 << 17);
    for (t.First(); !t.Eof(); t.Next()) {
        for (int i = 0; i < t.FieldCount(); ++i) {
            if (i) chunk.push_back('\t');
            AppendCopyValue(chunk, t.Fields(i).Value());
        }
        chunk.push_back('\n');
        // The size is checked after a complete row, so each chunk ends at a row boundary.
        if (chunk.size() >= (1 << 16)) {
            if (PQputCopyData(pg, chunk.data(), static_cast<int>(chunk.size())) != 1) raw.Fail();
            chunk.clear();
        }
    }
    // Sends the rows left below the limit; an empty file or an exact fit leaves nothing to send.
    if (!chunk.empty() && PQputCopyData(pg, chunk.data(), static_cast<int>(chunk.size())) != 1) raw.Fail();
    if (PQputCopyEnd(pg, nullptr) != 1) raw.Fail();
    // PQputCopyEnd merely ends the sending; whether the server accepted the rows is known from
    // this result.
    PgResult done(PQgetResult(pg));
    if (done.Status() != PGRES_COMMAND_OK) raw.Fail(done.get());
    while (PGresult* extra = PQgetResult(pg)) PQclear(extra);
    return raw.Finished(t0);
}

// The statement the program sends for a row that sets these columns, bound the same way.
struct RowStatement {
    // Built once per file, since every record sets the same columns; Bind then replaces just the
    // values.
    std::string sql;
    std::vector<Oid> types;
    std::vector<int> formats, lengths;
    // Each entry points into binary or text at the same index, or is null for an SQL NULL. Those
    // vectors get their size in the constructor and must not be resized afterwards, or the
    // pointers would dangle.
    std::vector<const char*> values;
    std::vector<std::string> text;
    std::vector<std::array<char, 8>> binary;

    explicit RowStatement(const std::vector<int>& cols) {
        std::string vals;
        sql = "insert into tempvekdoc (";
        for (std::size_t i = 0; i < cols.size(); ++i) {
            if (i > 0) sql += ", ", vals += ", ";
            AppendQuotedIdentifier(sql, kCols[cols[i]].name);
            // Parameters are numbered from 1 in the order of cols: {3, 0} names nrdoc and then
            // casa, bound as $1 and $2.
            vals += "$" + std::to_string(i + 1);
            types.push_back(kCols[cols[i]].type);
            formats.push_back(kCols[cols[i]].format);
        }
        sql += ") values (" + vals + ")";
        const std::size_t n = cols.size();
        lengths.resize(n);
        values.resize(n);
        text.resize(n);
        binary.resize(n);
    }
    // Parameter i from the reader's value, converted as the cache would for this shape of file.
    void Bind(std::size_t i, const Variant& v) {
        using namespace pgwire;
        char* buf = binary[i].data();
        // Starts out pointing at the binary slot; a null or a text replaces the pointer below.
        values[i] = buf;
        std::visit(Overloaded{
                       [&](std::monostate) { values[i] = nullptr; },
                       [&](std::int64_t x) { BindNumber(i, static_cast<double>(x)); },
                       [&](double d) { BindNumber(i, d); },
                       [&](const std::string& t) {
                           // Copied because the value handed in may be gone by the time the row is
                           // sent.
                           text[i] = t;
                           values[i] = text[i].c_str();
                       },
                       [&](Date d) { WriteBE(buf, EncodeDate(d)), lengths[i] = 4; },
                       [](const auto&) { throw std::runtime_error("unexpected value kind"); },
                   },
                   v);
    }

private:
    void BindNumber(std::size_t i, double d) {
        char* buf = binary[i].data();
        // The bytes must match the declared type: an integer column gets the number rounded to
        // four bytes, the others an eight-byte double. With the default rounding mode 2.5 becomes
        // 2, the nearest even number.
        if (types[i] == pgtype::Int4)
            pgwire::WriteBE(buf, static_cast<std::int32_t>(std::nearbyint(d))), lengths[i] = 4;
        else
            pgwire::WriteBE(buf, d), lengths[i] = 8;
    }
};

// The reference: a plain pipelined client. It reads each record and sends its insert at once, inside one
// transaction, without a cache; libpq's buffer and the socket set the pace (it sleeps in poll() while the
// socket is full) and the answers are read whenever they arrive.
Report LoadReference(const Env& env, const std::string& path) {
    RawSession raw(env);
    PGconn* pg = raw.pg();
    const long baseKiB = MaxRssKiB();
    dbf::Table t("dsSursa");
    long long answered = 0, sent = 0;
    // Both flags outlive a single drain() call: gotResult remembers that a statement's closing
    // NULL is still due, synced that the final marker has arrived.
    bool synced = false, gotResult = false;
    // Takes in whatever the server has sent so far and returns without waiting for more; PQisBusy
    // guards PQgetResult, which would otherwise block.
    auto drain = [&] {
        if (PQconsumeInput(pg) != 1) raw.Fail();
        while (!PQisBusy(pg)) {
            PGresult* res = PQgetResult(pg);
            if (res == nullptr) {
                // A NULL directly after a result closes that statement and the loop goes on to the
                // next one; a NULL with no result before it means nothing is left to read.
                if (!gotResult) break;  // a statement's answer ends with a NULL
                gotResult = false;
                continue;
            }
            gotResult = true;
            const ExecStatusType st = PQresultStatus(res);
            if (st == PGRES_PIPELINE_SYNC)
                synced = true;
            else if (st == PGRES_COMMAND_OK)
                ++answered;
            else {
                // The message belongs to the result, so it is copied before PQclear frees it.
                const std::string e = PQresultErrorMessage(res);
                PQclear(res);
                throw std::runtime_error("refused: " + e);
            }
            PQclear(res);
            if (synced) break;
        }
    };
    auto wait = [&](bool write) {
        // Input is watched even while waiting to write. If the answers were left unread, the
        // server could stall on its full send buffer and stop reading, and neither side would
        // move.
        pollfd pfd{PQsocket(pg), static_cast<short>(POLLIN | (write ? POLLOUT : 0)), 0};
        // A signal merely ends the wait early, which is harmless because both callers loop and
        // test their condition again.
        if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) raw.Fail();
    };
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    // Has to come before pipeline mode, in which PQexec is not allowed.
    raw.Exec("begin isolation level read committed", PGRES_COMMAND_OK);
    const std::vector<int> cols = OpenSource(t, path);
    RowStatement row(cols);
    // In non-blocking mode PQflush returns 1 when the socket is full instead of waiting, which
    // lets the loop below read answers in the meantime.
    if (PQenterPipelineMode(pg) != 1 || PQsetnonblocking(pg, 1) != 0) raw.Fail();
    for (t.First(); !t.Eof(); t.Next()) {
        for (std::size_t i = 0; i < cols.size(); ++i) row.Bind(i, t.Fields(static_cast<int>(i)).Value());
        if (PQsendQueryParams(pg, row.sql.c_str(), static_cast<int>(cols.size()), row.types.data(), row.values.data(),
                              row.lengths.data(), row.formats.data(), 0) != 1)
            raw.Fail();
        ++sent;
        int unsent = 0;
        while ((unsent = PQflush(pg)) == 1) {
            wait(true);
            drain();
        }
        if (unsent < 0) raw.Fail();
        // Runs even when the socket never filled up, so the answers do not pile up until the end
        // of the file.
        drain();
    }
    // The marker's reply arrives after the answers to all inserts before it, so seeing it means
    // that every one of them has been read.
    if (PQpipelineSync(pg) != 1) raw.Fail();
    while (!synced) {
        // The marker and the last inserts may still sit in libpq's buffer, so flushing goes on
        // here.
        const int unsent = PQflush(pg);
        if (unsent < 0) raw.Fail();
        drain();
        // Asks for writability when data is left to send; otherwise a writable socket would wake
        // poll at once and the loop would spin.
        if (!synced) wait(unsent == 1);
    }
    PQsetnonblocking(pg, 0);
    // Possible once the marker's result has been read, and needed before the commit, which goes
    // through PQexec.
    PQexitPipelineMode(pg);
    raw.Exec("commit", PGRES_COMMAND_OK);
    // Each accepted insert yields one command result, so the two counters must agree.
    if (answered != sent) throw std::runtime_error("answers missing");
    Report r = raw.Finished(t0);
    r.v["cpu_s"] = CpuSeconds() - cpu0;
    r.v["base_kib"] = static_cast<double>(baseKiB);
    return r;
}

// What a plain client does without a pipeline: one PQexecParams per record, each waiting for its answer.
Report LoadRoundTrips(const Env& env, const std::string& path) {
    RawSession raw(env);
    dbf::Table t("dsSursa");
    const auto t0 = Clock::now();
    const std::vector<int> cols = OpenSource(t, path);
    RowStatement row(cols);
    PGconn* pg = raw.pg();
    // One transaction around all rows, so the figure shows the cost of the round trips and not of
    // a commit per row.
    raw.Exec("begin", PGRES_COMMAND_OK);
    for (t.First(); !t.Eof(); t.Next()) {
        for (std::size_t i = 0; i < cols.size(); ++i) row.Bind(i, t.Fields(static_cast<int>(i)).Value());
        // Uses the same statement and binding as LoadReference, so the two differ in how they wait
        // and not in what they send.
        PgResult r(PQexecParams(pg, row.sql.c_str(), static_cast<int>(cols.size()), row.types.data(), row.values.data(),
                                row.lengths.data(), row.formats.data(), 0));
        if (r.Status() != PGRES_COMMAND_OK) raw.Fail(r.get());
    }
    raw.Exec("commit", PGRES_COMMAND_OK);
    return raw.Finished(t0);
}

std::vector<long> ParseSizes(const std::string& s) {
    std::vector<long> out;
    std::stringstream ss(s);
    // "1000,5000" gives 1000 and 5000; a part that does not begin with a number makes stol throw.
    for (std::string part; std::getline(ss, part, ',');) out.push_back(std::stol(part));
    return out;
}

struct Spread {
    double median, min, max;
};

Spread SpreadOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    // An even count averages the two middle values: 1.0, 1.1, 1.2, 1.4 gives 1.15. The list must
    // not be empty, which the minimum of one pair ensures.
    const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
    std::string envPath, dir = "/tmp";
    std::vector<long> sizes = {100000, 1000000};
    int pairs = 3;
    bool keep = false, roundTrips = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that lacks its value fails this test and, as it starts with a dash, ends at
        // the usage message. Of several plain arguments the last one becomes the settings file.
        if (a == "--sizes" && i + 1 < argc)
            sizes = ParseSizes(argv[++i]);
        else if (a == "--pairs" && i + 1 < argc)
            pairs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--keep")
            keep = true;
        else if (a == "--round-trips")
            roundTrips = true;
        else if (!a.empty() && a[0] != '-')
            envPath = a;
        else {
            std::cerr << "usage: kelvo-loadbench [ENVFILE] [--sizes N,M] [--pairs P] [--round-trips] [--dir DIR] "
                         "[--keep]\n";
            return 2;
        }
    }
    if (envPath.empty()) {
        const char* e = std::getenv("KELVO_TEST_PGENV");
        if (e == nullptr) {
            std::cerr << "kelvo-loadbench: give the cluster's env file or set KELVO_TEST_PGENV\n";
            return 2;
        }
        envPath = e;
    }
    try {
        const Env env = kelvo::pgenv::ReadPgEnvFile(envPath);
        for (long n : sizes) {
            const std::string path = dir + "/kelvo-bench-" + std::to_string(n) + ".dbf";
            {
                // The inner block ends the writer's life before the file is measured and read.
                kelvo::dbfwrite::TableWriter w(path, kelvo::dbfwrite::CashDeskSpec());
                for (long i = 0; i < n; ++i) w.Add(kelvo::dbfwrite::CashDeskRecord(static_cast<std::uint64_t>(i), 7));
                w.Finish();
            }
            struct stat st {};
            stat(path.c_str(), &st);
            const double fileMiB = static_cast<double>(st.st_size) / (1 << 20);
            auto mib = [](double kib) { return kib / 1024.0; };
            std::printf("\n== %ld records, file %.1f MiB (%lld bytes) ==\n", n, fileMiB,
                        static_cast<long long>(st.st_size));

            // Paired: the load and the reference one after the other, so both see the same host.
            std::vector<double> timeRatio, cpuRatio;
            Report p;
            for (int k = 0; k < pairs; ++k) {
                // p is overwritten by each pair, so the absolute figures printed after the loop
                // describe the last pair, while the ratios cover all of them.
                p = InChild([&] { return LoadPipelined(env, path); });
                const Report ref = InChild([&] { return LoadReference(env, path); });
                // Each method must deliver the file's full number of rows, or its time would mean
                // nothing.
                if (p.v.at("rows") != n || ref.v.at("rows") != n) throw std::runtime_error("a method lost rows");
                // Above 1 means that the load took longer than the plain client in the same pair.
                timeRatio.push_back(p.v.at("total_s") / ref.v.at("total_s"));
                cpuRatio.push_back(p.v.at("cpu_s") / ref.v.at("cpu_s"));
                std::printf(
                    "  pair %d: load %7.3f s (copy step %.3f s, apply %.3f s), client CPU %.3f s | reference %7.3f s, "
                    "client CPU %.3f s | time %.3fx, CPU %.2fx\n",
                    k + 1, p.v.at("total_s"), p.v.at("copy_s"), p.v.at("apply_s"), p.v.at("cpu_s"), ref.v.at("total_s"),
                    ref.v.at("cpu_s"), timeRatio.back(), cpuRatio.back());
                // Shows each pair as soon as it is done, even when the output goes to a file or a
                // pipe.
                std::fflush(stdout);
            }
            const Spread t = SpreadOf(timeRatio), c = SpreadOf(cpuRatio);
            std::printf("  load / reference time: median %.3fx (min %.3fx, max %.3fx over %d pairs)\n", t.median, t.min,
                        t.max, pairs);
            std::printf("  load / reference client CPU: median %.2fx (min %.2fx, max %.2fx)\n", c.median, c.min, c.max);
            std::printf("  load: %.0f rows/s; apply alone %.0f rows/s\n", n / p.v.at("total_s"), n / p.v.at("apply_s"));
            // The cache's size as the dataset reports it, set against the peak to show what the
            // process needs beyond the cache itself.
            const double cacheMiB = p.v.at("cache_bytes") / (1 << 20);
            std::printf(
                "  peak RSS %.1f MiB: %.2fx the file, %.2fx the cache (%.1f MiB, %.1f bytes/row); before the "
                "load %.1f MiB\n",
                mib(p.v.at("maxrss_kib")), mib(p.v.at("maxrss_kib")) / fileMiB, mib(p.v.at("maxrss_kib")) / cacheMiB,
                cacheMiB, p.v.at("cache_bytes") / n, mib(p.v.at("base_kib")));
            std::printf(
                "    after the copy step: anonymous %.1f MiB, file-mapped %.1f MiB; after the apply: %.1f / %.1f MiB; "
                "change events %.0f\n",
                mib(p.v.at("anon_cached_kib")), mib(p.v.at("file_cached_kib")), mib(p.v.at("anon_end_kib")),
                mib(p.v.at("file_end_kib")), p.v.at("events"));

            // Runs once per size, so its factor compares a single COPY with the last pair's load.
            const Report cp = InChild([&] { return LoadCopy(env, path); });
            if (cp.v.at("rows") != n) throw std::runtime_error("COPY lost rows");
            std::printf("  COPY (reader+copy): %7.3f s, %9.0f rows/s; the load takes %.1fx; peak RSS %.1f MiB\n",
                        cp.v.at("total_s"), n / cp.v.at("total_s"), p.v.at("total_s") / cp.v.at("total_s"),
                        mib(cp.v.at("maxrss_kib")));
            if (roundTrips) {
                const Report q = InChild([&] { return LoadRoundTrips(env, path); });
                if (q.v.at("rows") != n) throw std::runtime_error("round trips lost rows");
                std::printf("  round trip per row: %7.3f s, %9.0f rows/s; %.1fx the load\n", q.v.at("total_s"),
                            n / q.v.at("total_s"), q.v.at("total_s") / p.v.at("total_s"));
            }
            // An exception skips this line, so the generated file then stays in the folder even
            // without --keep.
            if (!keep) std::remove(path.c_str());
        }
    } catch (const std::exception& e) {
        std::cerr << "kelvo-loadbench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
