// Open-and-read-all over one fuzz input, shared by the fuzzer and the
// regression test that replays its corpus and findings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvo::fuzz {

// An input is [u32 LE table size][table bytes][memo bytes]; inputs shorter
// than 4 bytes, or whose size field is too large, are all table.
std::string Pack(const std::string& table, const std::string& memo);

// Writes the table as DIR/t.dbf and the memo bytes as DIR/t.dbt and DIR/t.fpt,
// opens it and reads every value of every record. Returns the records read;
// DbError from the reader passes through.
std::size_t OpenAndReadAll(const std::uint8_t* data, std::size_t size, const std::string& dir);

}  // namespace kelvo::fuzz
