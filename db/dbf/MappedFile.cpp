/*
 * Opens a regular file, takes an advisory lock on the whole of it and maps it into memory for
 * reading. The descriptor stays open as long as the mapping, because closing it would drop the
 * lock. Open starts with Close, so an object can be used again, and a failure after the descriptor
 * is stored closes it before throwing. ReleaseBefore lets a front-to-back reader give pages back
 * as it goes.
 */
#include "db/dbf/MappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "db/dbf/Dbf.h"

namespace kelvo::db::dbf {

namespace {

[[noreturn]] void Fail(const std::string& path, const std::string& why) {
    throw DbfError("Cannot open " + path + ": " + why);
}

std::string Reason(int err) {
    switch (err) {
        case ENOENT: return "file not found";
        case EACCES:
        case EPERM: return "permission denied";
        case EISDIR: return "it is a folder, not a file";
        default: return std::strerror(err);
    }
}

// Whole-file lock of the open file description: other programs that use
// POSIX or OFD locks see it, and so does a second open in this process.
bool TryLock(int fd, short type) {
    // The braces zero l_pid, which open-file-description locks require. A length of 0 means up to
    // the end of the file, even if it grows.
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Asks which lock would block a write lock, without taking one. Locks of this same description do
// not conflict, so an answer other than F_UNLCK means another holder. A failed query counts as no
// holder.
bool OthersHoldLock(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

}  // namespace

MappedFile::~MappedFile() { Close(); }

// The source is left with descriptor -1 and no mapping, so its destructor releases nothing that
// now belongs here.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      readOnly_(other.readOnly_),
      released_(std::exchange(other.released_, 0)),
      path_(std::move(other.path_)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        readOnly_ = other.readOnly_;
        released_ = std::exchange(other.released_, 0);
        path_ = std::move(other.path_);
    }
    return *this;
}

void MappedFile::Close() noexcept {
    if (data_ != nullptr) munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
    released_ = 0;
    if (fd_ >= 0) ::close(fd_);  // drops the lock with the description
    fd_ = -1;
}

void MappedFile::Open(const std::string& path, bool exclusive) {
    Close();
    path_ = path;
    readOnly_ = !exclusive;
    int fd = -1;
    if (exclusive) {
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM || errno == ETXTBSY)) {
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
            readOnly_ = true;
        }
    } else {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
    if (fd < 0) Fail(path, Reason(errno));
    fd_ = fd;

    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        // Saved first, since the calls in Close may overwrite errno.
        const int err = errno;
        Close();
        Fail(path, Reason(err));
    }
    if (S_ISDIR(st.st_mode)) {
        Close();
        Fail(path, Reason(EISDIR));
    }
    if (!S_ISREG(st.st_mode)) {
        Close();
        Fail(path, "not a regular file");
    }

    const bool writeLock = exclusive && !readOnly_;
    // A read lock coexists with other read locks, so an exclusive open that fell back to read-only
    // needs the second query to notice other readers.
    if (!TryLock(fd_, writeLock ? F_WRLCK : F_RDLCK) || (exclusive && readOnly_ && OthersHoldLock(fd_))) {
        Close();
        Fail(path, "file is locked by another program");
    }

    size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of 0, so an empty file opens with null data and size 0.
    if (size_ > 0) {
        void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (p == MAP_FAILED) {
            const int err = errno;
            size_ = 0;
            Close();
            Fail(path, std::string("cannot map the file: ") + std::strerror(err));
        }
        madvise(p, size_, MADV_SEQUENTIAL);
        data_ = static_cast<const std::uint8_t*>(p);
    }
}

void MappedFile::ReleaseBefore(std::size_t offset) noexcept {
    constexpr std::size_t kStep = std::size_t{8} << 20;  // in steps, not per record
    if (data_ == nullptr || offset < released_ + kStep) return;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounded down to a page start, as madvise needs. With 4096-byte pages and nothing released,
    // offset 8393608 gives 8392704, and the next release waits until 8 MiB beyond that.
    const std::size_t upTo = offset / page * page;
    if (upTo <= released_) return;
    madvise(const_cast<std::uint8_t*>(data_) + released_, upTo - released_, MADV_DONTNEED);
    released_ = upTo;
}

}  // namespace kelvo::db::dbf
