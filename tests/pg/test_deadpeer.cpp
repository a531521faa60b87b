// A server or link that goes silent in the middle of a call: the call ends with the session lost.
#include "db/pg/ConnectionLines.h"
#include "db/pg/SQLConnection.h"
#include "tests/support/PgTestEnv.h"
#include "tests/support/SilentLink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

using namespace kelvo::db;
using kelvo::test::SilentLink;
using kelvo::test::TestEnv;

namespace {

constexpr auto kBound = std::chrono::seconds(40);

// Small limits, so that a silent peer is noticed within seconds.
constexpr SQLConnection::DeadPeerLimits kTestLimits{1, 1, 2, 2000};

class DeadPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = SilentLink::Unavailable()) GTEST_SKIP() << *why;
        link = std::make_unique<SilentLink>(TestEnv().host);
        c.DeadPeer = kTestLimits;
        c.Params = ConnectionLines(link->Host(), TestEnv().quLPassword);
        monitor.SetSQLConnection(&c);
        monitor.OnLogTrace = [this](SQLMonitor&, const SQLTRACEDesc* d) {
            const std::string text(kelvo::db::TraceText(*d));
            if (!silenceAt.empty() && text == silenceAt) {
                silenceAt.clear();
                link->Silence(kBound);
            }
        };
        monitor.SetActive(true);
        c.Open();
        pid = c.BackendPid();
    }
    void TearDown() override {
        link.reset();  // the proxy's end closes: the server ends the session and rolls back what it held
        if (pid != 0) kelvo::test::TerminateBackend(pid);
    }

    // Runs the call; it must end with the session lost, in the driver's words.
    void ExpectLost(const std::function<void()>& call) {
        try {
            call();
            FAIL() << "the call returned";
        } catch (const DbError& e) {
            EXPECT_TRUE(e.ConnectionBroken()) << e.what();
            EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
        }
    }

    std::unique_ptr<SilentLink> link;
    SQLConnection c;
    SQLMonitor monitor;
    std::string silenceAt;  // the trace text at which the link goes silent
    int pid = 0;
};

TEST_F(DeadPeerTest, ASilentPeerWhileTheServerWorksIsALostSession) {
    c.ExecuteDirect(
        "create function pg_temp.slow() returns void language plpgsql as $$ begin "
        "raise notice 'lucrez'; perform pg_sleep(20); end $$");
    silenceAt = "(N):lucrez";
    ExpectLost([&] { c.Execute("select pg_temp.slow()", {}); });
    EXPECT_THROW(c.ExecuteDirect("select 1"), DbError);  // no reconnect
}

TEST_F(DeadPeerTest, ALinkThatDiesBeforeTheCommitCommitsNothing) {
    const std::string table = kelvo::test::UniqueName("deadpeer");
    kelvo::test::AdminQuery("create table public." + table + " (n int)");
    kelvo::test::AdminQuery("grant insert, select on public." + table + " to qul");
    c.ExecuteDirect("begin");
    c.ExecuteDirect("insert into public." + table + " select generate_series(1, 1000)");
    silenceAt = "ExecuteDirect: commit";
    ExpectLost([&] { c.ExecuteDirect("commit"); });
    TearDown();
    pid = 0;
    EXPECT_EQ(kelvo::test::AdminQuery("select count(*) from public." + table).Scalar(), "0");
    kelvo::test::AdminQuery("drop table public." + table);
}

}  // namespace
