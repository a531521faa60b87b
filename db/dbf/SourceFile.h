// A file read by offset under an open-file-description lock. It is read into
// the caller's buffers, never mapped: another program that shortens, rewrites
// or removes the file (the lock is only advisory) gets a clear error at the
// next read, not a SIGBUS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace kelvo::db::dbf {

class SourceFile {
public:
    SourceFile() = default;
    ~SourceFile();
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    // exclusive: read-write open with a write lock, falling back to a
    // read-only open (read lock, refused while anyone else holds a lock) when
    // the file cannot be written; otherwise read-only with a read lock.
    // Throws DbfError "Cannot open PATH: ...".
    void Open(const std::string& path, bool exclusive);
    void Close() noexcept;

    // Exactly n bytes from offset into out. Throws DbfError "PATH: the file
    // changed while it was being read (...)" when the file is no longer what
    // Open found: another size, modification or change time, or no name left.
    void ReadAt(std::uint64_t offset, std::size_t n, std::uint8_t* out) const;

    std::size_t Size() const noexcept { return size_; }
    bool ReadOnly() const noexcept { return readOnly_; }
    const std::string& Path() const noexcept { return path_; }

private:
    [[noreturn]] void Changed() const;
    void CheckUnchanged() const;

    int fd_ = -1;
    std::size_t size_ = 0;
    timespec modified_{};
    timespec changed_{};
    bool readOnly_ = false;
    std::string path_;
};

}  // namespace kelvo::db::dbf
