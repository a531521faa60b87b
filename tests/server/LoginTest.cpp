// The program's login query against emitent, with the parameters typed as the
// program sends them and untyped.
#include "PgTestEnv.h"

#include "db/DbError.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

namespace kelvo::test {
namespace {

// Checks whom the login query lets in and how operators' passwords are kept, on a live server. The
// LoginQuery tests share two operators made once for the suite, one plain and one full of quotes
// and semicolons, while later tests make their own. Logins are tried from qul sessions, and
// AdminQuery reads or changes kelvo.operatori behind them. The last part runs the operator script
// as a child process, hands it a password on stdin and then logs in with that password.
class LoginQuery : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        plain_ = std::make_unique<ScopedOperator>(UniqueName("Casier"), "Parola7");
        tricky_ = std::make_unique<ScopedOperator>(UniqueName("O'Brien; SRL"), "p'a;ss\" --");
    }
    // The holders are static, so without the resets both operators would live on until the program
    // exits.
    static void TearDownTestSuite() {
        plain_.reset();
        tricky_.reset();
    }
    static std::unique_ptr<ScopedOperator> plain_;
    static std::unique_ptr<ScopedOperator> tricky_;
};
std::unique_ptr<ScopedOperator> LoginQuery::plain_;
std::unique_ptr<ScopedOperator> LoginQuery::tricky_;

std::string Upper(std::string s) {
    // toupper is undefined for negative values other than EOF, so the lambda takes each byte as
    // unsigned char.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

TEST_F(LoginQuery, AcceptsExactlyTheNameWithItsPassword) {
    const std::string a = plain_->Name();
    const std::string pa = plain_->Password();
    const std::string b = tricky_->Name();
    const std::string pb = tricky_->Password();
    struct Case {
        const char* what;
        std::optional<std::string> name, password;
        bool accepted;
    };
    const Case cases[] = {
        {"exact", a, pa, true},
        {"name and password with quotes and semicolons", b, pb, true},
        {"name in other case", Upper(a), pa, false},
        {"password in other case", a, Upper(pa), false},
        {"trailing blank in name", a + " ", pa, false},
        {"leading blank in name", " " + a, pa, false},
        {"trailing blank in password", a, pa + " ", false},
        {"wrong password", a, "Parola8", false},
        {"empty password", a, "", false},
        {"empty name and password", "", "", false},
        {"another operator's password", a, pb, false},
        {"the shown column value as password", a, a, false},
        {"SQL in the password", a, "' or '1'='1", false},
        {"SQL in the name", "' or 1=1 --", pa, false},
        {"statement after a semicolon", a + "'; select 1; --", pa, false},
        {"null password", a, std::nullopt, false},
        {"null name", std::nullopt, pa, false},
    };
    TestConn qul(Account::Qul);
    // A parameter's type can decide how the server compares it, for example whether a trailing
    // blank counts, so both ways of sending must give the same answers.
    for (const auto types : {ParamTypes::Text, ParamTypes::Inferred}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (types == ParamTypes::Text ? " (text)" : " (untyped)"));
            const auto r = qul.Exec(kLoginQuery, {c.name, c.password}, types);
            ASSERT_EQ(r.rows.size(), c.accepted ? 1u : 0u);
            if (c.accepted) {
                EXPECT_EQ(r.At(0, "emitent"), c.name);
                // The password column must give away neither the password nor its hash.
                ASSERT_TRUE(r.At(0, "operator_parola").has_value());
                EXPECT_NE(r.At(0, "operator_parola"), c.password);
                // A bcrypt hash starts with $2, so this finds one anywhere in the value.
                EXPECT_EQ(r.At(0, "operator_parola")->find("$2"), std::string::npos);
            }
        }
    }
}

TEST_F(LoginQuery, NewPasswordReplacesTheOldOne) {
    ScopedOperator op(UniqueName("Schimb"), "veche1");
    // Adding a name that already exists replaces its password instead of failing.
    AddOperator(op.Name(), "noua22");
    TestConn qul(Account::Qul);
    EXPECT_TRUE(qul.Exec(kLoginQuery, {op.Name(), "veche1"}, ParamTypes::Text).rows.empty());
    EXPECT_EQ(qul.Exec(kLoginQuery, {op.Name(), "noua22"}, ParamTypes::Text).rows.size(), 1u);
}

TEST_F(LoginQuery, QulSeesNoClearPasswordAnywhere) {
    TestConn qul(Account::Qul);
    const auto all = qul.Exec("select emitent, operator_parola::text from emitent");
    // At least the suite's two operators must be listed, or the loop would prove nothing.
    ASSERT_GE(all.rows.size(), 2u);
    for (const auto& row : all.rows) {
        ASSERT_TRUE(row[1].has_value());
        EXPECT_NE(*row[1], plain_->Password());
        EXPECT_NE(*row[1], tricky_->Password());
        EXPECT_EQ(row[1]->find("$2"), std::string::npos) << "a bcrypt hash is visible";
    }
}

TEST(ClusterAuthentication, QulNeedsItsPassword) {
    EXPECT_NO_THROW(TestConn("qul", TestEnv().quLPassword));
    // Nothing, the user's own name and another account's password. A cluster that let local users
    // in without checking would accept all three.
    for (const std::string& wrong : {std::string(), std::string("qul"), TestEnv().adminPassword}) {
        SCOPED_TRACE("password '" + wrong + "'");
        EXPECT_THROW(TestConn("qul", wrong), db::DbError);
    }
}

TEST(AddOperator, RefusesEmptyNameOrPassword) {
    EXPECT_THROW(AddOperator("", "x"), db::DbError);
    EXPECT_THROW(AddOperator(UniqueName("Gol"), ""), db::DbError);
}

TEST(OperatorPassword, EveryByteCountsBeyondTheSeventySecond) {
    // bcrypt uses only the first 72 bytes of its input, so passwords that differ later would match
    // if they were hashed directly.
    const std::string a72(72, 'a');
    // Forty letters of two bytes make 80 bytes, so a limit counted in characters would not notice
    // that 72 is passed.
    const std::string s40 = [] {
        std::string s;
        for (int i = 0; i < 40; ++i) s += "\xc8\x99";  // 's' with comma below, two bytes
        return s;
    }();
    struct Case {
        const char* what;
        std::string stored, typed;
        bool accepted;
    };
    const Case cases[] = {
        {"the same long password", a72 + "coada-1", a72 + "coada-1", true},
        {"differs after byte 72", a72 + "coada-1", a72 + "coada-2", false},
        {"only the first 72 bytes", a72 + "coada-1", a72, false},
        {"a longer one with the same start", a72, a72 + "x", false},
        {"multi-byte letters past byte 72", s40 + "1", s40 + "1", true},
        {"multi-byte, last letter differs", s40 + "1", s40 + "2", false},
    };
    TestConn qul(Account::Qul);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedOperator op(UniqueName("Lunga"), c.stored);
        EXPECT_EQ(LogIn(qul, op.Name(), c.typed), c.accepted);
    }
}

// Hashes made before (bcrypt over the password itself) still let their operator in; a login with
// a password shorter than bcrypt's limit, which that hash checks exactly, moves it to the new form.
TEST(OperatorPassword, EarlierHashesStillWorkAndMoveOnAnExactLogin) {
    const std::string longPassword = std::string(72, 'b') + "coada";
    for (const std::string& password : {std::string("scurta7"), longPassword}) {
        SCOPED_TRACE(password);
        ScopedOperator op(UniqueName("Vechi"), "temporara");
        // Replaces the stored hash with bcrypt over the password itself, so temporara must stop
        // working.
        AdminQuery(
            "update kelvo.operatori set parola_hash = kelvo_crypto.crypt($2, kelvo_crypto.gen_salt('bf', 8)) "
            "where emitent = $1",
            {op.Name(), password});
        const auto hashOf = [&] {
            return AdminQuery("select parola_hash from kelvo.operatori where emitent = $1", {op.Name()}).Scalar();
        };
        const std::string before = hashOf();
        TestConn qul(Account::Qul);
        // The earlier hash checks scurta7 in full with its 7 bytes, but only the first 72 of the
        // long one's 77.
        const bool exact = password.size() < 72;
        EXPECT_FALSE(LogIn(qul, op.Name(), "temporara"));
        if (exact) {
            // Asked only of the short password, because the earlier hash of the long one does not
            // cover an added letter.
            EXPECT_FALSE(LogIn(qul, op.Name(), password + "x"));
        }
        EXPECT_TRUE(LogIn(qul, op.Name(), password));
        // The hash must change for the short password and stay as it was for the long one.
        EXPECT_EQ(hashOf() != before, exact);
        // For the short password this second login is checked against the new hash.
        EXPECT_TRUE(LogIn(qul, op.Name(), password));
        EXPECT_FALSE(LogIn(qul, op.Name(), "scurta8"));
    }
}

// scripts/pgcluster.sh operator DIR NAME [PASSWORD]: without PASSWORD it reads it from stdin,
// the one way a NUL can reach it, and refuses that.
struct ScriptRun {
    // Stays -1 when the script did not exit by itself, for instance when a signal ended it.
    int exitCode = -1;
    std::string errors;
};

// Binds the child's stdin and stderr to temporary files, waits for it to end and then reads what
// it wrote. With files neither side can block on a full pipe.
ScriptRun RunOperatorScript(const std::string& name, const std::string& stdinBytes) {
    const char* envVar = std::getenv("KELVO_TEST_PGENV");
    if (envVar == nullptr) throw std::runtime_error("KELVO_TEST_PGENV is not set: run the server tests through ctest");
    const std::string envFile = envVar;
    // The script's DIR is the directory that holds the environment file.
    const std::string dir = envFile.substr(0, envFile.rfind('/'));
    const std::string script = std::string(KELVO_SOURCE_DIR) + "/scripts/pgcluster.sh";
    // mkstemp writes the chosen name into the array, and that name later serves to open and remove
    // the file.
    char inPath[] = "/tmp/kelvo-op-in.XXXXXX";
    char errPath[] = "/tmp/kelvo-op-err.XXXXXX";
    const int in = mkstemp(inPath);
    const int err = mkstemp(errPath);
    if (in < 0 || err < 0) throw std::runtime_error("mkstemp failed");
    if (write(in, stdinBytes.data(), stdinBytes.size()) != static_cast<ssize_t>(stdinBytes.size()))
        throw std::runtime_error("write failed");
    // The child inherits the file position as well, so without going back to the start it would
    // read end of file at once.
    lseek(in, 0, SEEK_SET);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(err, 2);
        execl("/bin/bash", "bash", script.c_str(), "operator", dir.c_str(), name.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl failed. _exit skips the exit handlers and buffers copied from the
        // test process, and 127 is the shell's code for a command not found.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(in);
    close(err);
    ScriptRun run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream e(errPath);
    run.errors.assign(std::istreambuf_iterator<char>(e), {});
    std::remove(inPath);
    std::remove(errPath);
    return run;
}

TEST(OperatorScript, ReadsThePasswordFromStdinAndRefusesANul) {
    const std::string name = UniqueName("Script");
    // The length 5 keeps the NUL and the letters behind it; without it the string would end at ab.
    const std::string nul("ab\0cd", 5);
    const ScriptRun refused = RunOperatorScript(name, nul);
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.errors.find("NUL"), std::string::npos) << refused.errors;
    EXPECT_EQ(AdminQuery("select count(*) from kelvo.operatori where emitent = $1", {name}).Scalar(), "0");

    // 80 letters, then quotes, a backslash and a trailing blank: longer than 72 bytes, and altered
    // by any reading that trims blanks or interprets backslashes.
    const std::string password = std::string(80, 'p') + "; 'x' \\ ";
    // The newline ends the input and is no part of the password, as the login below shows.
    const ScriptRun added = RunOperatorScript(name, password + "\n");
    EXPECT_EQ(added.exitCode, 0) << added.errors;
    TestConn qul(Account::Qul);
    EXPECT_TRUE(LogIn(qul, name, password));
    EXPECT_FALSE(LogIn(qul, name, password.substr(0, 72)));
    // The script made this operator and no ScopedOperator holds it, so it is removed by hand.
    DeleteOperator(name);
}

}  // namespace
}  // namespace kelvo::test
