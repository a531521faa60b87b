#include "db/dbf/SourceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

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

SourceFile::~SourceFile() { Close(); }

void SourceFile::Close() noexcept {
    size_ = 0;
    if (fd_ >= 0) ::close(fd_);  // drops the lock with the description
    fd_ = -1;
}

void SourceFile::Open(const std::string& path, bool exclusive) {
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
    if (!TryLock(fd_, writeLock ? F_WRLCK : F_RDLCK) || (exclusive && readOnly_ && OthersHoldLock(fd_))) {
        Close();
        Fail(path, "file is locked by another program");
    }
    size_ = static_cast<std::size_t>(st.st_size);
    modified_ = st.st_mtim;
    changed_ = st.st_ctim;
    posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void SourceFile::Changed() const {
    throw DbfError(path_ +
                   ": the file changed while it was being read (another program rewrote, shortened or "
                   "removed it)");
}

// A writer that takes no lock moves the modification and change times before
// it copies its bytes in, so a check after each read sees any write the read
// may have met; the change time also when the writer then sets the
// modification time back (cp -p, rsync).
void SourceFile::CheckUnchanged() const {
    struct stat st {};
    if (fstat(fd_, &st) != 0 || static_cast<std::size_t>(st.st_size) != size_ || st.st_nlink == 0 ||
        st.st_mtim.tv_sec != modified_.tv_sec || st.st_mtim.tv_nsec != modified_.tv_nsec ||
        st.st_ctim.tv_sec != changed_.tv_sec || st.st_ctim.tv_nsec != changed_.tv_nsec)
        Changed();
}

void SourceFile::ReadAt(std::uint64_t offset, std::size_t n, std::uint8_t* out) const {
    if (offset > size_ || n > size_ - offset) throw DbfError(path_ + ": read past the end of the file");
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw DbfError(path_ + ": cannot read the file: " + std::strerror(errno));
        if (got == 0) Changed();  // shorter than it was at the open
        done += static_cast<std::size_t>(got);
    }
    CheckUnchanged();
}

}  // namespace kelvo::db::dbf
