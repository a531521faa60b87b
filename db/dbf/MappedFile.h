// A whole file mapped for reading, held under an open-file-description lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvo::db::dbf {

class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // exclusive: read-write open with a write lock, falling back to a
    // read-only open (read lock, refused while anyone else holds a lock) when
    // the file cannot be written; otherwise read-only with a read lock.
    // Throws DbfError "Cannot open PATH: ...".
    void Open(const std::string& path, bool exclusive);
    void Close() noexcept;

    // Lets go of the pages before `offset`: a long read does not keep the whole file in memory.
    // They come back from the page cache when touched again.
    void ReleaseBefore(std::size_t offset) noexcept;

    const std::uint8_t* Data() const noexcept { return data_; }
    std::size_t Size() const noexcept { return size_; }
    bool ReadOnly() const noexcept { return readOnly_; }
    const std::string& Path() const noexcept { return path_; }

private:
    int fd_ = -1;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool readOnly_ = false;
    std::size_t released_ = 0;
    std::string path_;
};

}  // namespace kelvo::db::dbf
