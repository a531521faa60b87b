/*
 * Opens libpq sessions to the test cluster and turns each statement into a TestResult or a
 * DbError. The connection data is read from the env file on first use and then shared by the whole
 * process. Both constructors go through Connect, which also installs the callback that fills the
 * notice list. The free helpers all end in Exec: LogIn on the caller's session, the others on an
 * administrator session opened for that one statement.
 */
#include "PgTestEnv.h"

#include "db/DbError.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace kelvo::test {

// Pins the length of the statement at compile time, so a character added to or lost from it stops
// the build here.
static_assert(std::string_view(kCreateTempDoc).size() == 206);

namespace {

struct PgResultDeleter {
    void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, PgResultDeleter>;

constexpr Oid kTextOid = 25;

PgTestEnv LoadEnv() {
    const char* path = std::getenv("KELVO_TEST_PGENV");
    // An empty value is treated like an unset one, so the message names the variable rather than a
    // file with no name.
    if (path == nullptr || *path == '\0') {
        throw std::runtime_error(
            "KELVO_TEST_PGENV is not set: run the server tests through ctest, or point it at the env "
            "file of scripts/pgcluster.sh start");
    }
    return pgenv::ReadPgEnvFile(path);
}

// libpq returns null for a field the error does not carry, and a std::string must not be built
// from null, so such a field becomes an empty string.
std::string Field(const PGresult* r, int code) {
    const char* v = PQresultErrorField(r, code);
    return v != nullptr ? v : "";
}

}  // namespace

const PgTestEnv& TestEnv() {
    // Initialised once, even with several threads calling. If LoadEnv throws, the next call tries
    // again.
    static const PgTestEnv env = LoadEnv();
    return env;
}

// The first column with that name wins when a query returns duplicates. The reference points into
// this result, so it must not outlive it.
const std::optional<std::string>& TestResult::At(std::size_t row, const std::string& column) const {
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (columns[c] == column) {
            return rows.at(row).at(c);
        }
    }
    throw std::out_of_range("no column " + column + " in the result");
}

std::string TestResult::Scalar() const {
    // Only the row count must be one. If the row has several columns, the first is returned.
    if (rows.size() != 1 || rows[0].empty()) {
        throw std::out_of_range("expected one row, got " + std::to_string(rows.size()));
    }
    if (!rows[0][0]) {
        throw std::out_of_range("the value is NULL");
    }
    return *rows[0][0];
}

// The notice list must exist before Connect hands its address to libpq. It is declared ahead of
// conn_, so it is also destroyed after the connection that may still write to it.
TestConn::TestConn(Account account) : notices_(std::make_unique<Notices>()) {
    const auto& env = TestEnv();
    if (account == Account::Admin) {
        Connect(env.adminUser, env.adminPassword);
    } else {
        Connect("qul", env.quLPassword);
    }
}

TestConn::TestConn(const std::string& user, const std::string& password) : notices_(std::make_unique<Notices>()) {
    Connect(user, password);
}

void TestConn::Connect(const std::string& user, const std::string& password) {
    const auto& env = TestEnv();
    const char* keys[] = {"host", "dbname", "user", "password", "application_name", nullptr};
    const char* vals[] = {env.host.c_str(), env.database.c_str(), user.c_str(),
                          password.c_str(), "kelvo_tests",        nullptr};
    // The 0 makes libpq take dbname literally instead of expanding it as a connection string.
    // conn_ owns the handle before its status is checked, because a failed connection must be
    // released with PQfinish too.
    conn_.reset(PQconnectdbParams(keys, vals, 0));
    if (!conn_) {
        throw db::DbError("out of memory for a connection", {}, true);
    }
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
        throw db::DbError(PQerrorMessage(conn_.get()), {}, true);
    }
    // Installed only once connected, so notices raised during startup are not collected.
    PQsetNoticeReceiver(
        conn_.get(),
        [](void* arg, const PGresult* r) noexcept {
            auto* n = static_cast<Notices*>(arg);
            try {
                std::lock_guard lock(n->mutex);
                n->messages.push_back(Field(r, PG_DIAG_MESSAGE_PRIMARY));
            } catch (...) {
                // Out of memory: losing a notice beats ending the test process.
            }
        },
        notices_.get());
}

TestResult TestConn::Exec(const std::string& sql, const Params& params, ParamTypes types) const {
    std::vector<const char*> values;
    std::vector<Oid> oids;
    values.reserve(params.size());
    for (const auto& p : params) {
        // The pointers borrow from params, which outlives the blocking call below. A null pointer
        // sends SQL NULL, whereas an empty string stays an empty string.
        values.push_back(p ? p->c_str() : nullptr);
        oids.push_back(types == ParamTypes::Text ? kTextOid : 0);
    }
    // No lengths or formats are passed because all values are zero-terminated text; the last 0
    // asks for text results as well. This libpq call accepts a single statement per string.
    ResultPtr r(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(params.size()), oids.data(), values.data(),
                             nullptr, nullptr, 0));
    if (!r) {
        throw db::DbError(PQerrorMessage(conn_.get()), {}, PQstatus(conn_.get()) != CONNECTION_OK);
    }
    const auto status = PQresultStatus(r.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        // Errors made by libpq itself, such as a lost connection, may lack the primary message
        // field, so the connection's own message is used then.
        throw db::DbError(Field(r.get(), PG_DIAG_MESSAGE_PRIMARY).empty() ? std::string(PQerrorMessage(conn_.get()))
                                                                          : Field(r.get(), PG_DIAG_MESSAGE_PRIMARY),
                          Field(r.get(), PG_DIAG_SQLSTATE), PQstatus(conn_.get()) != CONNECTION_OK);
    }
    TestResult out;
    out.commandStatus = PQcmdStatus(r.get());
    const int ncols = PQnfields(r.get());
    for (int c = 0; c < ncols; ++c) {
        out.columns.emplace_back(PQfname(r.get(), c));
    }
    const int nrows = PQntuples(r.get());
    out.rows.reserve(static_cast<std::size_t>(nrows));
    for (int i = 0; i < nrows; ++i) {
        auto& row = out.rows.emplace_back();
        for (int c = 0; c < ncols; ++c) {
            // PQgetvalue returns an empty string for NULL too, so only this check keeps the two
            // apart.
            if (PQgetisnull(r.get(), i, c)) {
                row.emplace_back(std::nullopt);
            } else {
                row.emplace_back(
                    std::string(PQgetvalue(r.get(), i, c), static_cast<std::size_t>(PQgetlength(r.get(), i, c))));
            }
        }
    }
    return out;
}

std::vector<std::string> TestConn::TakeNotices() {
    std::lock_guard lock(notices_->mutex);
    return std::exchange(notices_->messages, {});
}

int TestConn::BackendPid() const { return PQbackendPID(conn_.get()); }

bool LogIn(const TestConn& conn, const std::string& name, const std::string& password) {
    return !conn.Exec(kLoginQuery, {name, password}, ParamTypes::Text).rows.empty();
}

TestResult AdminQuery(const std::string& sql, const Params& params) {
    // The temporary session closes when the statement ends, so temporary tables and settings do
    // not carry over between calls. The result holds its own copies of the data.
    return TestConn(Account::Admin).Exec(sql, params);
}

void AddOperator(const std::string& name, const std::string& password) {
    AdminQuery("select kelvo.kelvo_add_operator($1, $2)", {name, password});
}

void DeleteOperator(const std::string& name) { AdminQuery("select kelvo.kelvo_delete_operator($1)", {name}); }

void TerminateBackend(int pid) {
    // The timeout makes the call wait until the session has really ended.
    AdminQuery("select pg_terminate_backend($1::integer, 10000)", {std::to_string(pid)});
}

long long CountDocuments(const std::string& emitent) {
    return std::stoll(AdminQuery("select count(*) from kelvo.documente_casa where emitent = $1", {emitent}).Scalar());
}

std::string UniqueName(const std::string& prefix) {
    static std::atomic<int> counter{0};
    // The process id separates test programs running at once, the counter separates calls within
    // one. The first call in process 647 with prefix "op" gives "op_647_1".
    return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

ScopedOperator::ScopedOperator(std::string name, std::string password)
    : name_(std::move(name)), password_(std::move(password)) {
    AddOperator(name_, password_);
}

ScopedOperator::~ScopedOperator() {
    try {
        // An exception leaving a destructor would end the test process, so it is caught here.
        DeleteOperator(name_);
    } catch (...) {
        // Leaving the operator behind in a throwaway cluster is harmless.
    }
}

}  // namespace kelvo::test
