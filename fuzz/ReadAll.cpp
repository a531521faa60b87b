/*
 * Splits one input into table and memo bytes, writes them to files, then opens the table and walks
 * it from the first record to the last. Each text value has its UTF-8 lead bytes, lengths and
 * continuation bytes checked, and a bad one stops the process with a trap. Exceptions of the
 * reader go on to the caller. The file names are fixed, so each call in a folder overwrites the
 * files of the call before.
 */
#include "ReadAll.h"

#include <cstring>
#include <fstream>

#include "db/dbf/Dbf.h"

namespace kelvo::fuzz {

namespace {

void Write(const std::string& path, const std::uint8_t* p, std::size_t n) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
}

}  // namespace

std::string Pack(const std::string& table, const std::string& memo) {
    std::string s(4, '\0');
    const auto n = static_cast<std::uint32_t>(table.size());
    // Lowest byte first: a table of 300 bytes is written as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
    return s + table + memo;
}

std::size_t OpenAndReadAll(const std::uint8_t* data, std::size_t size, const std::string& dir) {
    const std::uint8_t* table = data;
    std::size_t tableSize = size;
    const std::uint8_t* memo = nullptr;
    std::size_t memoSize = 0;
    if (size >= 4) {
        const std::uint32_t n = static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
                                (static_cast<std::uint32_t>(data[2]) << 16) |
                                (static_cast<std::uint32_t>(data[3]) << 24);
        // Comparing with size - 4 cannot wrap, as size is at least 4 here. Ten bytes with n = 4
        // give table bytes 4 to 7 and memo bytes 8 and 9.
        if (n <= size - 4) {
            table = data + 4;
            tableSize = n;
            memo = data + 4 + n;
            memoSize = size - 4 - n;
        }
    }
    Write(dir + "/t.dbf", table, tableSize);
    // Both memo files are rewritten even when the memo part is empty, so no memo bytes of an
    // earlier input stay behind.
    Write(dir + "/t.dbt", memo, memoSize);
    Write(dir + "/t.fpt", memo, memoSize);

    db::dbf::Table t;
    t.TableName = dir + "/t.dbf";
    t.Open();
    std::size_t records = 0;
    for (t.First(); !t.Eof(); t.Next()) {
        for (int i = 0; i < t.FieldCount(); ++i) {
            const db::Variant v = t.Fields(i).Value();
            // Text handed on must be valid UTF-8 whatever the bytes were.
            if (const auto* s = std::get_if<std::string>(&v)) {
                std::size_t k = 0;
                while (k < s->size()) {
                    const auto c = static_cast<unsigned char>((*s)[k]);
                    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
                    if (c >= 0x80 && (c < 0xC2 || c > 0xF4)) __builtin_trap();
                    // Checked before the continuation bytes are read, which keeps k + j inside the
                    // string.
                    if (k + len > s->size()) __builtin_trap();
                    for (std::size_t j = 1; j < len; ++j)
                        if ((static_cast<unsigned char>((*s)[k + j]) & 0xC0) != 0x80) __builtin_trap();
                    k += len;
                }
            }
        }
        ++records;
    }
    t.Close();
    return records;
}

}  // namespace kelvo::fuzz
