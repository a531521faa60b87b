// Another program rewrites, shortens or removes the file while it is being read:
// a clear error naming the file, never a crash, and the table can be opened again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "TestUtil.h"

namespace kelvo::db::dbf::test {
namespace {

using namespace kelvo::dbfwrite;

// Large enough that the reader cannot hold it in one go.
constexpr int kRecords = 40000;

struct Change {
    const char* what;
    std::function<void(const std::string& path, const std::string& other)> apply;
};

std::vector<Change> Changes() {
    return {
        {"cut to half",
         [](const std::string& path, const std::string&) { fs::resize_file(path, fs::file_size(path) / 2); }},
        {"cut to its header", [](const std::string& path, const std::string&) { fs::resize_file(path, 353); }},
        {"copied over by a shorter file",
         [](const std::string& path, const std::string& other) {
             fs::copy_file(other, path, fs::copy_options::overwrite_existing);
         }},
        {"rewritten in place, same size",
         [](const std::string& path, const std::string&) {
             // The file system stamps a write with its clock tick (a few ms): a same-size rewrite
             // within the tick of the open leaves nothing to tell it by.
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             std::string bytes = ReadBytes(path);
             bytes[bytes.size() - 2] = 'x';
             WriteBytes(path, bytes);
         }},
        {"rewritten, then its modification time set back",
         [](const std::string& path, const std::string&) {
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             const auto stamp = fs::last_write_time(path);
             std::string bytes = ReadBytes(path);
             bytes[bytes.size() - 2] = 'y';
             WriteBytes(path, bytes);
             fs::last_write_time(path, stamp);
         }},
        {"removed", [](const std::string& path, const std::string&) { fs::remove(path); }},
    };
}

TEST(FileChanges, DuringTheReadGiveAClearErrorAndNoCrash) {
    TempDir dir;
    const std::string other = dir.File("other.dbf");
    WriteTable(other, CashDeskSpec(), {CashDeskRecord(7), CashDeskRecord(8)});
    for (const Change& c : Changes()) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.File("cash.dbf");
        {
            TableWriter w(path, CashDeskSpec());
            for (int i = 0; i < kRecords; ++i) w.Add(CashDeskRecord(static_cast<std::uint64_t>(i)));
        }
        Table t;
        t.TableName = path;
        t.Open();
        int read = 0;
        std::string message;
        try {
            for (t.First(); !t.Eof(); t.Next()) {
                for (int i = 0; i < t.FieldCount(); ++i) t.Fields(i).Value();
                if (++read == 100) c.apply(path, other);
            }
        } catch (const DbfError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, path +
                               ": the file changed while it was being read (another program rewrote, shortened or "
                               "removed it)");
        EXPECT_LT(read, kRecords);
        // The table is at its end, and opens again on what is there now.
        EXPECT_TRUE(t.Eof());
        t.Close();
        if (fs::exists(path)) {
            try {
                ReadFile(path);
            } catch (const DbfError&) {
            }
        }
    }
}

}  // namespace
}  // namespace kelvo::db::dbf::test
