// Many operators at once, each through the program's database layer: load, apply, import.
#include "DbfWriter.h"
#include "db/dataset/SimpleDataSet.h"
#include "db/dbf/Dbf.h"
#include "db/load/CopyRecords.h"
#include "db/pg/ConnectionLines.h"
#include "db/pg/SQLConnection.h"
#include "tests/support/PgTestEnv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace kelvo::db;
using namespace kelvo::test;

namespace {

struct Session {
    std::string emitent;
    std::string password;
    std::string file;
    int records = 0;
    long long stagedSeen = -1;  // rows of tempvekdoc as this session saw them before the import
    int refused = -1;
    std::string error;
};

// `arrived` tells the caller whether this session has counted the latch down already.
void RunSession(Session& s, std::latch& together, bool& arrived) {
    SQLConnection c;
    c.Params = ConnectionLines(TestEnv().host, TestEnv().quLPassword);
    // The login query the program runs first: the server imports only for the issuer logged in.
    const SqlParam login[] = {{pgtype::Text, s.emitent}, {pgtype::Text, s.password}};
    if (c.Execute(kLoginQuery, login).Rows() != 1) throw std::runtime_error("login refused for " + s.emitent);
    c.ExecuteDirect(kCreateTempDoc);
    dbf::Table dsSursa("dsSursa");
    dsSursa.TableName = s.file;
    dsSursa.Open();
    SimpleDataSet dsTempDoc("dsTempDoc");
    dsTempDoc.Connection = &c;
    dsTempDoc.CommandText = kSelectTempDoc;
    dsTempDoc.Open();
    arrived = true;
    together.arrive_and_wait();  // every session loads and imports at the same time
    CopyRecords(dsSursa, dsTempDoc);
    s.refused = dsTempDoc.ApplyUpdates(0);
    s.stagedSeen = std::stoll(std::string(c.Execute("select count(*) from tempvekdoc", {}).Text(0, 0)));
    const SqlParam p{pgtype::Text, s.emitent};
    c.Execute("select * from o_import_kelvo($1)", {&p, 1});
    c.ExecuteDirect(kDropTempDoc);
}

TEST(Sessions, TwentyFourOperatorsImportTheirOwnFilesAtOnceEachRowOnce) {
    constexpr int kSessions = 24;
    const auto dir = std::filesystem::temp_directory_path() / ("kelvo-sessions-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<std::unique_ptr<ScopedOperator>> operators;
    std::vector<Session> sessions(kSessions);
    for (int i = 0; i < kSessions; ++i) {
        operators.push_back(std::make_unique<ScopedOperator>(UniqueName("Sesiune" + std::to_string(i)), "p"));
        Session& s = sessions[static_cast<std::size_t>(i)];
        s.emitent = operators.back()->Name();
        s.password = operators.back()->Password();
        s.records = 150 + 41 * i;
        s.file = (dir / ("casa" + std::to_string(i) + ".dbf")).string();
        kelvo::dbfwrite::TableWriter w(s.file, kelvo::dbfwrite::CashDeskSpec());
        for (int r = 0; r < s.records; ++r)
            w.Add(kelvo::dbfwrite::CashDeskRecord(static_cast<std::uint64_t>(r), i + 1));
        w.Finish();
    }
    std::latch together(kSessions);
    std::vector<std::thread> threads;
    for (Session& s : sessions)
        threads.emplace_back([&s, &together] {
            bool arrived = false;
            try {
                RunSession(s, together, arrived);
            } catch (const std::exception& e) {
                s.error = e.what();
                if (!arrived) together.count_down();  // never leave the others waiting, never count twice
            }
        });
    for (auto& t : threads) t.join();
    for (const Session& s : sessions) {
        SCOPED_TRACE(s.emitent);
        EXPECT_EQ(s.error, "");
        EXPECT_EQ(s.refused, 0);
        EXPECT_EQ(s.stagedSeen, s.records);  // its own rows, none of another session's
        const auto r = AdminQuery(
            "select count(*), count(distinct nr_rand), min(nr_rand), max(nr_rand) "
            "from kelvo.documente_casa where emitent = $1",
            {s.emitent});
        EXPECT_EQ(r.At(0, "count"), std::to_string(s.records));
        EXPECT_EQ(r.At(0, "max"), std::to_string(s.records));
        EXPECT_EQ(r.rows[0][1], std::to_string(s.records));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
