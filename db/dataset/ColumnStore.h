// Compact storage behind the client dataset: fixed-width cells in fixed-size chunks per column, two bit
// planes per column (assigned, has a value) and one arena for every text. Chunks never move, so growing
// a million-row cache neither copies it nor needs twice its size for a moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace kelvo::db::detail {

inline constexpr std::size_t kChunkShift = 14;  // 16384 rows per chunk
inline constexpr std::size_t kChunkRows = std::size_t{1} << kChunkShift;

// Cells of `width` bytes, addressed by slot.
class CellColumn {
public:
    explicit CellColumn(std::size_t width) noexcept : width_(width) {}

    std::size_t Width() const noexcept { return width_; }
    void Reserve(std::size_t count) {
        while (chunks_.size() * kChunkRows < count)
            chunks_.push_back(std::make_unique_for_overwrite<std::byte[]>(kChunkRows * width_));
    }
    std::byte* At(std::size_t slot) noexcept {
        return chunks_[slot >> kChunkShift].get() + (slot & (kChunkRows - 1)) * width_;
    }
    const std::byte* At(std::size_t slot) const noexcept {
        return chunks_[slot >> kChunkShift].get() + (slot & (kChunkRows - 1)) * width_;
    }
    template <class T>
    T Get(std::size_t slot) const noexcept {
        T v;
        std::memcpy(&v, At(slot), sizeof v);
        return v;
    }
    template <class T>
    void Put(std::size_t slot, T v) noexcept {
        std::memcpy(At(slot), &v, sizeof v);
    }
    void Clear() noexcept { chunks_.clear(); }
    std::size_t Bytes() const noexcept { return chunks_.size() * kChunkRows * width_; }

private:
    std::size_t width_;
    std::vector<std::unique_ptr<std::byte[]>> chunks_;
};

// One bit per slot, in the same chunking.
class BitColumn {
public:
    void Reserve(std::size_t count) {
        while (chunks_.size() * kChunkRows < count)
            chunks_.push_back(std::make_unique<std::uint64_t[]>(kChunkRows / 64));
    }
    bool Get(std::size_t slot) const noexcept {
        return (chunks_[slot >> kChunkShift][(slot & (kChunkRows - 1)) >> 6] >> (slot & 63)) & 1u;
    }
    void Set(std::size_t slot, bool on) noexcept {
        std::uint64_t& w = chunks_[slot >> kChunkShift][(slot & (kChunkRows - 1)) >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
        w = on ? (w | bit) : (w & ~bit);
    }
    void Clear() noexcept { chunks_.clear(); }
    std::size_t Bytes() const noexcept { return chunks_.size() * kChunkRows / 8; }

private:
    std::vector<std::unique_ptr<std::uint64_t[]>> chunks_;
};

// Where a text lives in the arena: block and offset of its length prefix.
struct TextRef {
    std::uint32_t block = 0;
    std::uint32_t offset = 0;
};

// Append-only text store: each text is a LEB128 length, its bytes and a NUL (libpq reads text
// parameters up to the NUL). Replaced texts stay behind until the cache is closed.
class TextArena {
public:
    TextRef Add(std::string_view s);
    std::string_view Get(TextRef r) const noexcept {
        const auto* p = reinterpret_cast<const unsigned char*>(blocks_[r.block].data.get() + r.offset);
        std::size_t len = 0;
        int shift = 0;
        while (*p & 0x80) len |= static_cast<std::size_t>(*p++ & 0x7F) << shift, shift += 7;
        len |= static_cast<std::size_t>(*p++) << shift;
        return {reinterpret_cast<const char*>(p), len};
    }
    void Clear() noexcept {
        blocks_.clear();
        used_ = 0;
    }
    std::size_t Bytes() const noexcept {
        std::size_t n = 0;
        for (const Block& b : blocks_) n += b.size;
        return n;
    }

private:
    static constexpr std::size_t kBlockSize = 1 << 20;
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
    };
    std::vector<Block> blocks_;
    std::size_t used_ = 0;  // bytes used in the last block
};

inline TextRef TextArena::Add(std::string_view s) {
    unsigned char prefix[10];
    std::size_t plen = 0;
    for (std::size_t v = s.size();; v >>= 7) {
        prefix[plen++] = static_cast<unsigned char>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0));
        if (v < 0x80) break;
    }
    const std::size_t need = plen + s.size() + 1;
    if (need > kBlockSize) {
        // A text larger than a block gets a block of its own; the next small text opens a fresh one.
        Block big{std::make_unique_for_overwrite<char[]>(need), need};
        std::memcpy(big.data.get(), prefix, plen);
        std::memcpy(big.data.get() + plen, s.data(), s.size());
        big.data[need - 1] = '\0';
        blocks_.push_back(std::move(big));
        used_ = kBlockSize;
        return TextRef{static_cast<std::uint32_t>(blocks_.size() - 1), 0};
    }
    if (blocks_.empty() || used_ + need > kBlockSize) {
        blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(kBlockSize), kBlockSize});
        used_ = 0;
    }
    char* p = blocks_.back().data.get() + used_;
    std::memcpy(p, prefix, plen);
    std::memcpy(p + plen, s.data(), s.size());
    p[plen + s.size()] = '\0';
    const TextRef r{static_cast<std::uint32_t>(blocks_.size() - 1), static_cast<std::uint32_t>(used_)};
    used_ += need;
    return r;
}

}  // namespace kelvo::db::detail
