// Exclusive opens and the locks other programs see.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestUtil.h"

namespace kelvo::db::dbf::test {
namespace {

using namespace kelvo::dbfwrite;

const char* kLocked = ": file is locked by another program";

std::string WriteSample(const TempDir& dir, bool memo = false) {
    const std::string path = dir.File("lock.dbf");
    TableSpec spec = CashDeskSpec();
    if (memo) {
        spec.version = 0xF5;
        spec.fields.push_back({"NOTE", 'M'});
        Record r = CashDeskRecord(1);
        r.cells.push_back(std::string("memo"));
        WriteTable(path, spec, {r});
    } else {
        WriteTable(path, spec, {CashDeskRecord(1)});
    }
    return path;
}

// Runs `probe` in a child process (another program, as far as locks go) and
// returns its exit code.
int InChild(const std::function<int()>& probe) {
    const pid_t pid = fork();
    if (pid == 0) _exit(probe());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// Classic POSIX record lock on the whole file, as other programs take it.
bool PosixLock(const std::string& path, short type) {
    const int fd = ::open(path.c_str(), type == F_WRLCK ? O_RDWR : O_RDONLY);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_SETLK, &fl) == 0;  // held until the process ends
}

TEST(Locking, SecondExclusiveOpenFails) {
    TempDir dir;
    const std::string path = WriteSample(dir);
    Table first, second("dsOther");
    first.TableName = second.TableName = path;
    first.Open();
    try {
        second.Open();
        FAIL() << "second exclusive open succeeded";
    } catch (const DbfError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open " + path + kLocked);
    }
    EXPECT_FALSE(second.Active());
    first.Close();  // releases the lock
    second.Open();
    EXPECT_TRUE(second.Active());
}

TEST(Locking, SharedOpensLiveTogetherButNotWithExclusive) {
    TempDir dir;
    const std::string path = WriteSample(dir);
    Table a, b, x;
    a.TableName = b.TableName = x.TableName = path;
    a.Exclusive = b.Exclusive = false;
    a.Open();
    b.Open();
    EXPECT_EQ(ReadAll(a), ReadAll(b));
    EXPECT_THROW(x.Open(), DbfError);
    a.Close();
    b.Close();
    x.Open();
    Table c;
    c.TableName = path;
    c.Exclusive = false;
    EXPECT_THROW(c.Open(), DbfError);
}

TEST(Locking, OtherProgramsSeeTheLockBothWays) {
    TempDir dir;
    const std::string path = WriteSample(dir, /*memo=*/true);
    const std::string memo = dir.File("lock.fpt");
    {
        Table t;
        t.TableName = path;
        t.Open();
        // Neither the table nor its memo file can be locked by someone else.
        EXPECT_EQ(InChild([&] { return PosixLock(path, F_RDLCK) ? 0 : 1; }), 1);
        EXPECT_EQ(InChild([&] { return PosixLock(memo, F_WRLCK) ? 0 : 1; }), 1);
    }
    EXPECT_EQ(InChild([&] { return PosixLock(path, F_WRLCK) ? 0 : 1; }), 0) << "lock not released at Close";

    // A program holding a lock on the memo file blocks the open.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        PosixLock(memo, F_RDLCK);
        char c = 'x';
        (void)!write(ready[1], &c, 1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(Message(path), "Cannot open " + memo + kLocked);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(ReadFile(path).size(), 1u);
}

TEST(Locking, ReadOnlyFileOpensForReading) {
    TempDir dir;
    const std::string path = WriteSample(dir);
    chmod(path.c_str(), 0444);
    chmod(std::filesystem::path(path).parent_path().c_str(), 0755);
    auto check = [&] {
        if (::access(path.c_str(), W_OK) == 0) return 10;  // still writable: nothing shown
        Table a, b;
        a.TableName = b.TableName = path;
        a.Open();
        if (ReadAll(a).size() != 1) return 11;
        try {
            b.Open();  // still exclusive: a second open of the read-only file fails
            return 12;
        } catch (const DbfError& e) {
            return std::string(e.what()) == "Cannot open " + path + kLocked ? 0 : 13;
        }
    };
    // Root writes any file, so the check runs as an ordinary user then.
    const int result = geteuid() != 0 ? check() : InChild([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 20;
        return check();
    });
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace kelvo::db::dbf::test
