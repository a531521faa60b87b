// The yardstick for the reader: a plain one-pass parser of a dBase table over
// a memory map, C, N, F, D and L fields only, giving the same typed values as
// the reader (texts converted to UTF-8, integers, floats, day numbers) and
// summing them the way the benchmark sums the reader's.
#pragma once

#include <cstddef>
#include <string>

namespace kelvo::bench {

struct PlainResult {
    std::size_t records = 0;
    double checksum = 0;
};

// Throws std::runtime_error for a file it does not handle.
PlainResult PlainRead(const std::string& path);

}  // namespace kelvo::bench
