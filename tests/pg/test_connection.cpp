// The connection over libpq: connect from the parameter lines, statements, and the trace hook.
#include "db/pg/ConnectionLines.h"
#include "db/pg/SQLConnection.h"
#include "db/pg/SqlText.h"
#include "tests/support/PgTestEnv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace kelvo::db;
using kelvo::test::TestEnv;

namespace {

// Attaches a monitor to a connection and keeps its trace texts in order of arrival. The handler
// captures this, so a Recorder must stay where it was built and not be copied or moved. Tests
// create it before Open when they want the connect texts too.
struct Recorder {
    SQLMonitor monitor;
    std::vector<std::string> texts;
    explicit Recorder(SQLConnection& c) {
        monitor.SetSQLConnection(&c);
        monitor.OnLogTrace = [this](SQLMonitor&, const SQLTRACEDesc* d) {
            texts.emplace_back(kelvo::db::TraceText(*d));
        };
        // Comes after SetSQLConnection, because activating a monitor that has no connection
        // throws.
        monitor.SetActive(true);
    }
    // Picks the server's messages out of the trace by their four-character marker and strips it:
    // "(N):one" gives "one". Blanks after the marker belong to the message and stay.
    std::vector<std::string> Marked() const {
        std::vector<std::string> out;
        for (const auto& t : texts)
            if (t.rfind("(N):", 0) == 0) out.push_back(t.substr(4));
        return out;
    }
};

// Gives each test its own connection with working parameter lines, not yet opened, so a test can
// change Params or attach a monitor first.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { c.Params = ConnectionLines(TestEnv().host, TestEnv().quLPassword); }
    SQLConnection c;
};

TEST_F(ConnectionTest, OpensFromTheParameterLinesAndDoesNotReconnect) {
    c.Params[1] = "HostName=  " + TestEnv().host + "  ";  // blanks around the address are dropped
    c.Params[2] = "Database= beta ";
    c.Open();
    ASSERT_TRUE(c.Connected());
    const int pid = c.BackendPid();
    c.Params = ConnectionLines("/nonexistent", "wrong");
    c.Open();
    EXPECT_EQ(c.BackendPid(), pid);
    EXPECT_EQ(c.Execute("select current_user, current_database()", {}).Text(0, 0), "qul");
}

// A host that starts with a slash is a Unix socket folder to libpq, which names it in its error
// text. The same object then fails on a wrong password and finally connects, so a failed Open must
// leave nothing behind that blocks the next one.
TEST_F(ConnectionTest, AFailedConnectLeavesItClosedWithTheLibraryText) {
    c.Params = ConnectionLines("/nonexistent/folder", TestEnv().quLPassword);
    try {
        c.Open();
        FAIL() << "connected";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.ConnectionBroken());
        EXPECT_NE(std::string(e.what()).find("/nonexistent/folder"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(c.Connected());
    c.Params = ConnectionLines(TestEnv().host, "not-the-password");
    EXPECT_THROW(c.Open(), DbError);
    c.Params = ConnectionLines(TestEnv().host, TestEnv().quLPassword);
    c.Open();
    EXPECT_TRUE(c.Connected());
}

// The return value is the number of affected rows: 0 for the create, 3 for the insert. A temp
// table lives only as long as its session, so finding t1 after the errors proves the session was
// kept.
TEST_F(ConnectionTest, DirectExecutionIsOneStatementAndTheSessionSurvivesAFailure) {
    EXPECT_EQ(c.ExecuteDirect("create temp table t1 (a int)"), 0);  // opens a closed connection first
    try {
        c.ExecuteDirect("drop table no_such_table");
        FAIL();
    } catch (const DbError& e) {
        // 42P01 is PostgreSQL's code for an undefined table. The text is the server's primary
        // message alone, without a severity prefix.
        EXPECT_EQ(e.SqlState(), "42P01");
        EXPECT_STREQ(e.what(), "table \"no_such_table\" does not exist");
        EXPECT_FALSE(e.ConnectionBroken());
    }
    // The two statements must be refused as a whole. Had either insert run, the count at the end
    // would be above 3.
    EXPECT_THROW(c.ExecuteDirect("insert into t1 values (1); insert into t1 values (2)"), DbError);
    EXPECT_EQ(c.ExecuteDirect("insert into t1 select generate_series(1, 3)"), 3);
    EXPECT_EQ(c.Execute("select count(*) from t1", {}).Text(0, 0), "3");
}

// The first value mixes both kinds of quote, a comment start, a backslash and a two-byte UTF-8
// letter. The other two keep an empty string apart from null, which is passed as nullopt.
TEST_F(ConnectionTest, BoundValuesReachTheServerUnchanged) {
    const std::string nasty = "O'Brien\"; drop table emitent; -- \\ \xc8\x99";
    const SqlParam p[] = {{pgtype::Text, nasty}, {pgtype::Text, std::string()}, {pgtype::Text, std::nullopt}};
    const PgResult r = c.Execute("select $1::text, $2::text = '', $3::text is null", p);
    EXPECT_EQ(r.Text(0, 0), nasty);
    EXPECT_EQ(r.Text(0, 1), "t");
    EXPECT_EQ(r.Text(0, 2), "t");
}

TEST_F(ConnectionTest, NothingIsTracedBeforeTheFirstConnectThenEveryTextInOrder) {
    Recorder rec(c);
    EXPECT_TRUE(rec.texts.empty());
    c.Open();
    ASSERT_FALSE(rec.texts.empty());
    EXPECT_EQ(rec.texts.front().rfind("Connect:", 0), 0u) << rec.texts.front();
    // Functions in pg_temp vanish with the session, so nothing needs dropping afterwards.
    c.ExecuteDirect(
        "create function pg_temp.chatty() returns int language plpgsql as $$ begin "
        "raise notice 'one'; raise warning 'two'; raise info ' three'; raise notice ''; return 1; end $$");
    // Drops the texts of the connect and the create, so that front() below is the select.
    rec.texts.clear();
    c.Execute("select pg_temp.chatty()", {});
    // Notice, warning and info all arrive under the same marker, in the order raised. The leading
    // blank and the empty message must survive as well.
    EXPECT_EQ(rec.Marked(), (std::vector<std::string>{"one", "two", " three", ""}));
    // The statement itself is reported unmarked, before its messages.
    EXPECT_EQ(rec.texts.front(), "Execute: select pg_temp.chatty()");
}

// A trace record carries 1024 bytes of text, of which the marker takes 4. The first message is
// 1500 two-byte letters, 3000 bytes, and is cut to 510 letters.
TEST_F(ConnectionTest, ALongMessageIsCutToTheRecordWithoutSplittingACharacter) {
    Recorder rec(c);
    // One two-byte letter and 3000 single bytes make 3002 bytes; the cut keeps the letter and 1018
    // of the x's.
    const SqlParam p[] = {{pgtype::Text, std::string("ă") + std::string(3000, 'x')}};
    c.ExecuteDirect(
        "create function pg_temp.say(t text) returns void language plpgsql as $$ begin "
        "raise notice '%', t; end $$");
    c.Execute("select pg_temp.say(repeat('é', 1500))", {});
    c.Execute("select pg_temp.say($1)", p);
    const auto marked = rec.Marked();
    ASSERT_EQ(marked.size(), 2u);
    EXPECT_EQ(marked[0].size(), 1020u);  // 4 bytes of marker, then 510 two-byte letters
    EXPECT_EQ(marked[1].size(), 1020u);
    EXPECT_EQ(marked[1].substr(0, 2), "ă");
}

// Covers both sides of one rule: what the server says is passed on unchanged even when it holds
// the password, while texts made on our side must not contain it. The recorder is attached before
// the failed connect, so the final loop checks those texts too.
TEST_F(ConnectionTest, ServerTextsHoldingThePasswordArePassedOnWordForWord) {
    Recorder rec(c);
    const std::string& pw = TestEnv().quLPassword;
    // A failed connect first: its texts are the library's and ours.
    c.Params = ConnectionLines(TestEnv().host, pw + "x");
    try {
        c.Open();
        FAIL() << "connected";
    } catch (const DbError& e) {
        EXPECT_EQ(std::string(e.what()).find(pw), std::string::npos) << e.what();
    }
    c.Params = ConnectionLines(TestEnv().host, pw);
    c.Open();
    // Bound as $1, so the traced statement shows the placeholder and not the value.
    const SqlParam p[] = {{pgtype::Text, pw}};
    c.ExecuteDirect(
        "create function pg_temp.leak(t text) returns void language plpgsql as $$ begin "
        "raise notice '36 randuri %ate', t; raise exception 'emitent %SRL refuzat', t; end $$");
    try {
        c.Execute("select pg_temp.leak($1)", p);
        FAIL();
    } catch (const DbError& e) {
        // RAISE puts the argument in place of the percent sign, directly against the letters that
        // follow: a value of abc gives "abcSRL". The text must come through exactly so.
        EXPECT_EQ(std::string(e.what()), "emitent " + pw + "SRL refuzat");
    }
    EXPECT_EQ(rec.Marked(), (std::vector<std::string>{"36 randuri " + pw + "ate"}));
    // Our own texts (connect, statements) never carry it: values are bound, not written into SQL.
    for (const auto& t : rec.texts) {
        // Skips the two entries that repeat the server's words, the notice and the raised error.
        // Any other entry is searched for the password.
        if (t.rfind("(N):", 0) == 0 || t.rfind("Error: emitent ", 0) == 0) continue;
        EXPECT_EQ(t.find(pw), std::string::npos) << t;
    }
}

// The handler throws on every call, yet the connect and the query must work as usual. More than
// one call shows that a throwing handler is not dropped after its first exception.
TEST_F(ConnectionTest, AThrowingTraceHandlerNeverReachesTheDriver) {
    SQLMonitor m;
    m.SetSQLConnection(&c);
    int calls = 0;
    m.OnLogTrace = [&](SQLMonitor&, const SQLTRACEDesc*) {
        ++calls;
        throw std::runtime_error("boom");
    };
    m.SetActive(true);
    c.Open();
    EXPECT_EQ(c.Execute("select 1", {}).Text(0, 0), "1");
    EXPECT_GT(calls, 1);
}

// Tests both orders of destruction. A monitor that goes first must be forgotten by its connection,
// or the next statement would call into freed memory. A connection that goes first must detach its
// monitor and switch it off.
TEST_F(ConnectionTest, AMonitorCanGoBeforeOrAfterItsConnection) {
    auto m = std::make_unique<SQLMonitor>();
    m->SetSQLConnection(&c);
    EXPECT_THROW(SQLMonitor().SetActive(true), DbError);  // needs a connection
    m->SetActive(true);
    c.Open();
    m.reset();
    c.Execute("select 1", {});  // no monitor left to call
    {
        // Declared inside the block so that it is destroyed while m, declared outside, lives on.
        SQLConnection other;
        m = std::make_unique<SQLMonitor>();
        m->SetSQLConnection(&other);
        m->SetActive(true);
    }
    EXPECT_EQ(m->GetSQLConnection(), nullptr);
    EXPECT_FALSE(m->Active());
}

// ExecuteDirect opens a closed connection by itself, but a lost one must not be replaced silently,
// since its temp tables and other session state are gone. So Connected() stays true after the loss
// and the next statement fails as well.
TEST_F(ConnectionTest, ALostSessionIsReportedAsBrokenAndNotReopened) {
    c.Open();
    kelvo::test::TerminateBackend(c.BackendPid());
    try {
        c.ExecuteDirect("select 1");
        FAIL();
    } catch (const DbError& e) {
        EXPECT_TRUE(e.ConnectionBroken());
    }
    EXPECT_TRUE(c.Connected());
    EXPECT_THROW(c.ExecuteDirect("select 1"), DbError);
}

// Parameters are numbered by first appearance, and names that differ only in case share a number:
// :a, :A, :b become $1, $1, $2, with the first spelling kept in names. Colons inside quotes,
// comments and :: casts are left alone, as is one with no name after it.
TEST(SqlText, NamedParametersBecomePositional) {
    struct Case {
        const char* in;
        const char* out;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"select emitent,operator_parola from emitent where emitent= :pEmitent and operator_parola= :pPass",
         "select emitent,operator_parola from emitent where emitent= $1 and operator_parola= $2",
         {"pEmitent", "pPass"}},
        {"select :a, :A, :b", "select $1, $1, $2", {"a", "b"}},
        {"select ':x', \":y\", a::text -- :z\n, /* :w */ :v",
         "select ':x', \":y\", a::text -- :z\n, /* :w */ $1",
         {"v"}},
        {"select 'it''s :q' || :r", "select 'it''s :q' || $1", {"r"}},
        {"select 1:", "select 1:", {}},
    };
    for (const Case& c : cases) {
        const PositionalSql p = ToPositional(c.in);
        EXPECT_EQ(p.text, c.out) << c.in;
        EXPECT_EQ(p.names, c.names) << c.in;
    }
    // Only a plain select of all columns from one table yields a name, with its schema if written.
    // Keyword case and a closing semicolon do not matter; a column list or a second statement
    // gives an empty string.
    EXPECT_EQ(TableOfSelect("select * from tempvekdoc"), "tempvekdoc");
    EXPECT_EQ(TableOfSelect("SELECT * FROM pg_temp.x ;"), "pg_temp.x");
    EXPECT_EQ(TableOfSelect("select a from t"), "");
    EXPECT_EQ(TableOfSelect("select * from t; drop table u"), "");
    // Every name quoted, so reserved words, capitals and quotes need no list.
    for (const auto& [name, quoted] : std::vector<std::pair<std::string, std::string>>{
             {"casa", "\"casa\""}, {"user", "\"user\""}, {"NrDoc", "\"NrDoc\""}, {"a\"b", "\"a\"\"b\""}}) {
        std::string out;
        AppendQuotedIdentifier(out, name);
        EXPECT_EQ(out, quoted) << name;
    }
}

}  // namespace
