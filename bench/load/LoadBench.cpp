// Load benchmark: cash-desk .dbf files through the window's road (reader, cache, pipelined apply) into
// a session temporary table, against the same rows sent by COPY and by one round trip per row.
//
//   kelvo-loadbench [ENVFILE] [--sizes 100000,1000000] [--dir DIR] [--keep]
//
// ENVFILE is the cluster's settings file (scripts/pgcluster.sh start DIR writes DIR/env); without it
// KELVO_TEST_PGENV names it. Each measurement runs in a child process of its own, so its peak RSS
// (getrusage) is its own.
#include "DbfWriter.h"
#include "db/dataset/SimpleDataSet.h"
#include "db/dbf/Dbf.h"
#include "db/pg/SQLConnection.h"

#include <libpq-fe.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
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

constexpr const char* kCreateTempDoc =
    "create temp table tempvekdoc ( casa integer, datadoc date, tipdoc varchar(15), nrdoc varchar(40), "
    "explicatii varchar(10), valincas float8, valplata float8, proctva float8, valtva float8, comision float8 ); ";

struct Env {
    std::string host, database, password;
};

Env ReadEnv(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::map<std::string, std::string> kv;
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    Env e{kv["KELVO_PGHOST"], kv["KELVO_DATABASE"], kv["KELVO_QUL_PASSWORD"]};
    if (e.host.empty() || e.database.empty()) throw std::runtime_error(path + " lacks KELVO_PGHOST/KELVO_DATABASE");
    return e;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

long MaxRssKiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// RssAnon / RssFile of this process now, in KiB.
std::pair<long, long> RssSplit() {
    std::ifstream in("/proc/self/status");
    long anon = -1, file = -1;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("RssAnon:", 0) == 0) anon = std::atol(line.c_str() + 8);
        if (line.rfind("RssFile:", 0) == 0) file = std::atol(line.c_str() + 8);
    }
    return {anon, file};
}

// What a child sends back, one line of name=value pairs.
struct Report {
    std::map<std::string, double> v;
    std::string Encode() const {
        std::ostringstream os;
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
        try {
            out = work().Encode();
        } catch (const std::exception& e) {
            out = std::string("error ") + e.what();
            rc = 1;
        }
        out.push_back('\n');
        (void)!write(fds[1], out.data(), out.size());
        close(fds[1]);
        _exit(rc);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("measurement failed: " + text);
    return Report::Decode(text);
}

void Connect(SQLConnection& con, const Env& env) {
    con.Params = {"DriverName=PostgreSQL", "HostName=" + env.host,     "Database=" + env.database,
                  "User_Name=qul",         "Password=" + env.password, "TransIsolation=ReadCommited",
                  "BlockRead=False",       "RetainCursor=True",        "RowsetSize=100"};
    con.Open();
    con.ExecuteDirect(kCreateTempDoc);
}

long long CountRows(SQLConnection& con) {
    PgResult r = con.Execute("select count(*) from tempvekdoc", {});
    return std::atoll(std::string(r.Text(0, 0)).c_str());
}

// The window's road: reader, cache, apply; the copy loop exactly as the program has it.
Report LoadPipelined(const Env& env, const std::string& path) {
    SQLConnection con;
    Connect(con, env);
    const long baseKiB = MaxRssKiB();
    dbf::Table dsSursa("dsSursa");
    dsSursa.TableName = path;
    dsSursa.Exclusive = true;
    SimpleDataSet dsTempDoc("dsTempDoc");
    dsTempDoc.Connection = &con;
    dsTempDoc.CommandText = "select * from tempvekdoc";
    dsTempDoc.MaxBlobSize = -1;
    int refused = -1;
    dsTempDoc.OnReconcileError = [&](SimpleDataSet&, const DbError& e, UpdateKind, ReconcileAction&) {
        std::cerr << "refused: " << e.what() << "\n";
    };
    long long events = 0;
    dsTempDoc.OnChange = [&](const DataSetEvent&) { ++events; };  // as cheap as the grid's coalescing hook

    const auto t0 = Clock::now();
    dsSursa.Open();
    dsTempDoc.Open();
    dsSursa.First();
    while (!dsSursa.Eof()) {
        dsTempDoc.Insert();
        for (int i = 0; i < dsSursa.FieldCount(); ++i) {
            const dbf::Field& source = dsSursa.Fields(i);
            dsTempDoc.FieldByName(source.FieldName()).SetValue(source.Value());
        }
        dsTempDoc.Post();
        dsSursa.Next();
    }
    const auto t1 = Clock::now();
    const auto [anonCached, fileCached] = RssSplit();
    refused = dsTempDoc.ApplyUpdates(0);
    const auto t2 = Clock::now();
    const auto [anonEnd, fileEnd] = RssSplit();
    if (refused != 0) throw std::runtime_error("the server refused a row");
    const long long n = CountRows(con);
    if (n != dsTempDoc.RecordCount()) throw std::runtime_error("row count differs");

    Report r;
    r.v["rows"] = static_cast<double>(n);
    r.v["copy_s"] = Seconds(t0, t1);
    r.v["apply_s"] = Seconds(t1, t2);
    r.v["total_s"] = Seconds(t0, t2);
    r.v["maxrss_kib"] = static_cast<double>(MaxRssKiB());
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    r.v["cpu_s"] = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.v["base_kib"] = static_cast<double>(baseKiB);
    r.v["anon_cached_kib"] = static_cast<double>(anonCached);
    r.v["file_cached_kib"] = static_cast<double>(fileCached);
    r.v["anon_end_kib"] = static_cast<double>(anonEnd);
    r.v["file_end_kib"] = static_cast<double>(fileEnd);
    r.v["cache_bytes"] = static_cast<double>(dsTempDoc.MemoryUsed());
    r.v["events"] = static_cast<double>(events);
    return r;
}

// Column of tempvekdoc for each file field, matched once by name (this is the yardstick, not the program).
// The columns of tempvekdoc, in table order.
const char* const kCols[] = {"casa",     "datadoc",  "tipdoc",  "nrdoc",  "explicatii",
                             "valincas", "valplata", "proctva", "valtva", "comision"};

std::vector<int> MatchColumns(const dbf::Table& t) {
    std::vector<int> m;
    for (int i = 0; i < t.FieldCount(); ++i) {
        std::string name = t.Fields(i).FieldName();
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        int col = -1;
        for (int k = 0; k < 10; ++k)
            if (name == kCols[k]) col = k;
        if (col < 0) throw std::runtime_error("no column for " + name);
        m.push_back(col);
    }
    return m;
}

void AppendCopyValue(std::string& out, const Variant& v) {
    char buf[40];
    switch (v.index()) {
        case 0: out += "\\N"; break;
        case 1: out += std::get<bool>(v) ? "t" : "f"; break;
        case 2: out += std::to_string(std::get<std::int64_t>(v)); break;
        case 3: out.append(buf, std::to_chars(buf, buf + sizeof buf, std::get<double>(v)).ptr); break;
        case 4:
            for (char c : std::get<std::string>(v)) {
                if (c == '\\' || c == '\t' || c == '\n' || c == '\r') out.push_back('\\');
                out.push_back(c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : c);
            }
            break;
        case 5: {
            int y;
            unsigned m, d;
            std::get<Date>(v).ToYmd(y, m, d);
            out.append(buf, static_cast<std::size_t>(std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, m, d)));
            break;
        }
        default: throw std::runtime_error("unexpected value kind");
    }
}

// The limit: every record streamed by COPY in one statement.
Report LoadCopy(const Env& env, const std::string& path) {
    SQLConnection con;
    Connect(con, env);
    PGconn* pg = con.Handle();
    dbf::Table t("dsSursa");
    t.TableName = path;
    const auto t0 = Clock::now();
    t.Open();
    const std::vector<int> cols = MatchColumns(t);
    std::string sql = "copy tempvekdoc (";
    for (std::size_t i = 0; i < cols.size(); ++i) sql += std::string(i ? ", " : "") + kCols[cols[i]];
    sql += ") from stdin";
    PgResult start(PQexec(pg, sql.c_str()));
    if (start.Status() != PGRES_COPY_IN) throw con.ErrorFrom(start.get());
    std::string chunk;
    chunk.reserve(1 << 17);
    for (t.First(); !t.Eof(); t.Next()) {
        for (int i = 0; i < t.FieldCount(); ++i) {
            if (i) chunk.push_back('\t');
            AppendCopyValue(chunk, t.Fields(i).Value());
        }
        chunk.push_back('\n');
        if (chunk.size() >= (1 << 16)) {
            if (PQputCopyData(pg, chunk.data(), static_cast<int>(chunk.size())) != 1) throw con.ConnectionError();
            chunk.clear();
        }
    }
    if (!chunk.empty() && PQputCopyData(pg, chunk.data(), static_cast<int>(chunk.size())) != 1)
        throw con.ConnectionError();
    if (PQputCopyEnd(pg, nullptr) != 1) throw con.ConnectionError();
    PgResult done(PQgetResult(pg));
    if (done.Status() != PGRES_COMMAND_OK) throw con.ErrorFrom(done.get());
    while (PGresult* extra = PQgetResult(pg)) PQclear(extra);
    const auto t1 = Clock::now();
    Report r;
    r.v["rows"] = static_cast<double>(CountRows(con));
    r.v["total_s"] = Seconds(t0, t1);
    r.v["maxrss_kib"] = static_cast<double>(MaxRssKiB());
    return r;
}

// What a plain client does: one PQexecParams per record, each waiting for its answer, in one transaction.
Report LoadRoundTrips(const Env& env, const std::string& path) {
    SQLConnection con;
    Connect(con, env);
    PGconn* pg = con.Handle();
    dbf::Table t("dsSursa");
    t.TableName = path;
    const auto t0 = Clock::now();
    t.Open();
    const std::vector<int> cols = MatchColumns(t);
    static const Oid kTypes[] = {pgtype::Int4,   pgtype::Date,   pgtype::Varchar, pgtype::Varchar, pgtype::Varchar,
                                 pgtype::Float8, pgtype::Float8, pgtype::Float8,  pgtype::Float8,  pgtype::Float8};
    std::string sql = "insert into tempvekdoc (", vals;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        sql += std::string(i ? ", " : "") + kCols[cols[i]];
        vals += (i ? ", $" : "$") + std::to_string(i + 1);
    }
    sql += ") values (" + vals + ")";
    const std::size_t n = cols.size();
    std::vector<Oid> types(n);
    std::vector<std::string> text(n);
    std::vector<const char*> values(n);
    std::vector<int> lengths(n), formats(n, 0);
    for (std::size_t i = 0; i < n; ++i) types[i] = kTypes[cols[i]];
    PgResult b(PQexec(pg, "begin"));
    for (t.First(); !t.Eof(); t.Next()) {
        for (std::size_t i = 0; i < n; ++i) {
            const Variant v = t.Fields(static_cast<int>(i)).Value();
            if (IsNull(v)) {
                values[i] = nullptr;
                continue;
            }
            text[i].clear();
            char buf[40];
            switch (v.index()) {
                case 2: text[i] = std::to_string(std::get<std::int64_t>(v)); break;
                case 3: text[i].assign(buf, std::to_chars(buf, buf + sizeof buf, std::get<double>(v)).ptr); break;
                case 4: text[i] = std::get<std::string>(v); break;
                case 5: {
                    int y;
                    unsigned m, d;
                    std::get<Date>(v).ToYmd(y, m, d);
                    text[i].assign(buf,
                                   static_cast<std::size_t>(std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, m, d)));
                    break;
                }
                default: throw std::runtime_error("unexpected value kind");
            }
            values[i] = text[i].c_str();
        }
        PgResult r(PQexecParams(pg, sql.c_str(), static_cast<int>(n), types.data(), values.data(), lengths.data(),
                                formats.data(), 0));
        if (r.Status() != PGRES_COMMAND_OK) throw con.ErrorFrom(r.get());
    }
    PgResult c(PQexec(pg, "commit"));
    if (c.Status() != PGRES_COMMAND_OK) throw con.ErrorFrom(c.get());
    const auto t1 = Clock::now();
    Report r;
    r.v["rows"] = static_cast<double>(CountRows(con));
    r.v["total_s"] = Seconds(t0, t1);
    r.v["maxrss_kib"] = static_cast<double>(MaxRssKiB());
    return r;
}

std::vector<long> ParseSizes(const std::string& s) {
    std::vector<long> out;
    std::stringstream ss(s);
    for (std::string part; std::getline(ss, part, ',');) out.push_back(std::stol(part));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string envPath, dir = "/tmp";
    std::vector<long> sizes = {100000, 1000000};
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--sizes" && i + 1 < argc)
            sizes = ParseSizes(argv[++i]);
        else if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--keep")
            keep = true;
        else if (!a.empty() && a[0] != '-')
            envPath = a;
        else {
            std::cerr << "usage: kelvo-loadbench [ENVFILE] [--sizes N,M] [--dir DIR] [--keep]\n";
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
        const Env env = ReadEnv(envPath);
        for (long n : sizes) {
            const std::string path = dir + "/kelvo-bench-" + std::to_string(n) + ".dbf";
            {
                kelvo::dbfwrite::TableWriter w(path, kelvo::dbfwrite::CashDeskSpec());
                for (long i = 0; i < n; ++i) w.Add(kelvo::dbfwrite::CashDeskRecord(static_cast<std::uint64_t>(i), 7));
                w.Finish();
            }
            struct stat st {};
            stat(path.c_str(), &st);
            const double fileMiB = static_cast<double>(st.st_size) / (1 << 20);

            const Report p = InChild([&] { return LoadPipelined(env, path); });
            const Report c = InChild([&] { return LoadCopy(env, path); });
            const Report q = InChild([&] { return LoadRoundTrips(env, path); });
            if (p.v.at("rows") != n || c.v.at("rows") != n || q.v.at("rows") != n)
                throw std::runtime_error("a method lost rows");

            auto mib = [](double kib) { return kib / 1024.0; };
            std::printf("\n== %ld records, file %.1f MiB (%lld bytes) ==\n", n, fileMiB,
                        static_cast<long long>(st.st_size));
            std::printf(
                "  pipelined (reader+cache+apply): %7.3f s  %9.0f rows/s   [copy loop %.3f s, apply %.3f s = %.0f "
                "rows/s]\n",
                p.v.at("total_s"), n / p.v.at("total_s"), p.v.at("copy_s"), p.v.at("apply_s"), n / p.v.at("apply_s"));
            std::printf("    client CPU of the pipelined load %.3f s (the rest is the server's work)\n",
                        p.v.at("cpu_s"));
            std::printf("  COPY (reader+copy):             %7.3f s  %9.0f rows/s\n", c.v.at("total_s"),
                        n / c.v.at("total_s"));
            std::printf("  round trip per row:             %7.3f s  %9.0f rows/s\n", q.v.at("total_s"),
                        n / q.v.at("total_s"));
            std::printf("  ratios to COPY: pipelined %.1fx (apply alone %.1fx), round trips %.1fx\n",
                        p.v.at("total_s") / c.v.at("total_s"), p.v.at("apply_s") / c.v.at("total_s"),
                        q.v.at("total_s") / c.v.at("total_s"));
            std::printf("  pipelined peak RSS %.1f MiB = %.2fx the file (process before the load %.1f MiB)\n",
                        mib(p.v.at("maxrss_kib")), mib(p.v.at("maxrss_kib")) / fileMiB, mib(p.v.at("base_kib")));
            std::printf(
                "    after the copy loop: anonymous %.1f MiB, file-mapped %.1f MiB; after the apply: %.1f / %.1f MiB\n",
                mib(p.v.at("anon_cached_kib")), mib(p.v.at("file_cached_kib")), mib(p.v.at("anon_end_kib")),
                mib(p.v.at("file_end_kib")));
            std::printf("    cache storage %.1f MiB = %.1f bytes/row; change events %.0f\n",
                        p.v.at("cache_bytes") / (1 << 20), p.v.at("cache_bytes") / n, p.v.at("events"));
            std::printf("  peak RSS: COPY %.1f MiB, round trips %.1f MiB\n", mib(c.v.at("maxrss_kib")),
                        mib(q.v.at("maxrss_kib")));
            if (!keep) std::remove(path.c_str());
        }
    } catch (const std::exception& e) {
        std::cerr << "kelvo-loadbench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
