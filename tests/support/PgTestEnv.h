// Access to the throwaway PostgreSQL cluster of the tests.
//
// scripts/pgcluster.sh start writes an env file of KEY=VALUE lines; ctest hands
// its path to every server test in KELVO_TEST_PGENV. Tests connect like the
// program does: keyword/value parameters host, dbname, user, password, no port.
//
//   kelvo::test::TestConn admin;                       // superuser kelvo_admin
//   kelvo::test::TestConn qul(kelvo::test::Account::Qul);
//   auto r = qul.Exec("select emitent from emitent where emitent = $1", {name});
//   r.rows.size(); r.At(0, "emitent");                 // values as optional text
//
// Every failure throws kelvo::db::DbError (message, SQLSTATE, connection broken).
#pragma once

#include "PgEnvFile.h"
#include "db/load/TempDocSql.h"

#include <libpq-fe.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::test {

using PgTestEnv = pgenv::PgEnvFile;

// The env file named by KELVO_TEST_PGENV, read once. Throws std::runtime_error
// naming the variable or the file when it is unset, unreadable or incomplete.
const PgTestEnv& TestEnv();

enum class Account { Admin, Qul };

// How Exec types its parameters: Inferred lets the server decide (OID 0),
// Text sends every parameter as text (OID 25), as the program does.
enum class ParamTypes { Inferred, Text };

using Params = std::vector<std::optional<std::string>>;

struct TestResult {
    std::vector<std::string> columns;
    std::vector<std::vector<std::optional<std::string>>> rows;  // nullopt = NULL
    std::string commandStatus;                                  // e.g. "INSERT 0 3"

    // Value of the named column; throws std::out_of_range for a bad row or name.
    const std::optional<std::string>& At(std::size_t row, const std::string& column) const;
    // The only value of a one-row result; throws when there is no row or it is NULL.
    std::string Scalar() const;
};

// One libpq session, closed by the destructor. Notices the server raises are
// collected in order, severity left out ("NOTICE:  x" arrives as "x").
class TestConn {
public:
    explicit TestConn(Account account = Account::Admin);
    // Any account of the cluster, e.g. to check what a wrong password gets.
    TestConn(const std::string& user, const std::string& password);

    TestConn(const TestConn&) = delete;
    TestConn& operator=(const TestConn&) = delete;
    TestConn(TestConn&&) noexcept = default;
    TestConn& operator=(TestConn&&) noexcept = default;
    ~TestConn() = default;

    // Runs one statement with bound parameters; throws DbError on any error.
    TestResult Exec(const std::string& sql, const Params& params = {}, ParamTypes types = ParamTypes::Inferred) const;

    // Notices received since the last call, oldest first.
    std::vector<std::string> TakeNotices();

    int BackendPid() const;
    PGconn* Raw() const noexcept { return conn_.get(); }

private:
    struct Notices {
        std::mutex mutex;
        std::vector<std::string> messages;
    };
    struct PgConnDeleter {
        void operator()(PGconn* c) const noexcept { PQfinish(c); }
    };

    void Connect(const std::string& user, const std::string& password);

    std::unique_ptr<Notices> notices_;  // stable address for libpq's callback
    std::unique_ptr<PGconn, PgConnDeleter> conn_;
};

// Adds an operator (issuer) with that password, or gives it a new password.
void AddOperator(const std::string& name, const std::string& password);
// Removes the operator and every document imported for it; no error if absent.
void DeleteOperator(const std::string& name);
// Ends a server session as the administrator would, and waits until it is gone.
void TerminateBackend(int pid);
// Number of documents imported for the issuer.
long long CountDocuments(const std::string& emitent);
// Runs one statement as the administrator.
TestResult AdminQuery(const std::string& sql, const Params& params = {});

// A name no other test run uses: prefix, process id and a counter.
std::string UniqueName(const std::string& prefix);

// An operator that exists for the life of the object.
class ScopedOperator {
public:
    ScopedOperator(std::string name, std::string password);
    ScopedOperator(const ScopedOperator&) = delete;
    ScopedOperator& operator=(const ScopedOperator&) = delete;
    ~ScopedOperator();

    const std::string& Name() const noexcept { return name_; }
    const std::string& Password() const noexcept { return password_; }

private:
    std::string name_;
    std::string password_;
};

// The texts the program drops, creates and reads its staging table with.
using db::kCreateTempDoc;
using db::kDropTempDoc;
using db::kSelectTempDoc;

// The program's login query, its two parameters numbered as the program sends them.
inline constexpr const char* kLoginQuery =
    "select emitent,operator_parola from emitent where emitent= $1 and operator_parola= $2";

// Runs the login query on that session with both values as text, as the program
// does; true when it returned a row (the login was accepted).
bool LogIn(const TestConn& conn, const std::string& name, const std::string& password);

}  // namespace kelvo::test
