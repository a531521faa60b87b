/*
 * Sums a dBase table's values in one pass over a memory map, as a yardstick for the real reader.
 * PlainRead takes the record layout from the header, builds a conversion table for the upper half
 * of the code page, then walks the records in file order and adds each supported value to a
 * running checksum. The order of the additions matters, because the benchmark compares the
 * floating-point sums for exact equality.
 */
#include "PlainParser.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "db/dbf/CodePage.h"

namespace kelvo::bench {

namespace {

// The offset counts from the start of the record, whose byte 0 is the deletion mark, so the first
// field has offset 1.
struct Column {
    char type;
    std::size_t offset, length;
    int decimals;
};

// UTF-8 of the bytes 0x80..0xFF of a single-byte code page.
struct HighHalf {
    // Every slot is four bytes wide so that a character can be copied with a fixed-size memcpy;
    // size says how many of the bytes count.
    char utf8[128][4] = {};
    unsigned char size[128] = {};
};

HighHalf MakeHighHalf(const char* codePage) {
    HighHalf h;
    iconv_t cd = iconv_open("UTF-8", codePage);
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error(std::string("iconv lacks ") + codePage);
    for (unsigned b = 0x80; b < 0x100; ++b) {
        char in = static_cast<char>(b);
        char* inp = &in;
        std::size_t inLeft = 1;
        char* outp = h.utf8[b - 0x80];
        std::size_t outLeft = 4;
        // Resets the converter's state, so a byte that failed to convert cannot affect the next
        // one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &inp, &inLeft, &outp, &outLeft) == static_cast<std::size_t>(-1)) {
            // A byte without a mapping becomes U+FFFD, which takes three bytes; setting outLeft to
            // 1 makes the size below 4 - 1 = 3.
            std::memcpy(h.utf8[b - 0x80], "\xEF\xBF\xBD", 3);
            outLeft = 1;
        }
        h.size[b - 0x80] = static_cast<unsigned char>(4 - outLeft);
    }
    iconv_close(cd);
    return h;
}

std::int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end. For 1970-01-01 y becomes
    // 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 gives day 0.
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Adds the field's value to the sum: an integer or a float for numbers.
void AddNumber(const char* p, std::size_t n, int decimals, double& sum) {
    std::size_t b = 0, e = n;
    while (b < e && (p[b] == ' ' || p[b] == 0)) ++b;
    while (e > b && (p[e - 1] == ' ' || p[e - 1] == 0)) --e;
    // A field of blanks or zero bytes holds no value and adds nothing.
    if (b == e) return;
    bool negative = false;
    if (p[b] == '-' || p[b] == '+') negative = p[b++] == '-';
    std::uint64_t mantissa = 0;
    int fraction = 0;
    bool point = false;
    for (std::size_t i = b; i < e; ++i) {
        // Point and comma both mark the decimals and are left out of the mantissa: "-12.50" gives
        // mantissa 1250 and fraction 2, so 12.5 is subtracted from the sum.
        if (p[i] == '.' || p[i] == ',') {
            point = true;
        } else {
            mantissa = mantissa * 10 + static_cast<unsigned>(p[i] - '0');
            fraction += point;
        }
    }
    if (fraction >= static_cast<int>(std::size(kPow10)))
        throw std::runtime_error("the plain parser reads at most 15 decimals");
    if (decimals == 0 && fraction == 0) {
        sum +=
            static_cast<double>(negative ? -static_cast<std::int64_t>(mantissa) : static_cast<std::int64_t>(mantissa));
    } else {
        // Up to 2^53 the mantissa is exact as a double, and so is the power of ten, so this single
        // division gives the correctly rounded value.
        const double v = static_cast<double>(mantissa) / kPow10[fraction];
        sum += negative ? -v : v;
    }
}

}  // namespace

PlainResult PlainRead(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < 32) {
        close(fd);
        throw std::runtime_error(path + " is too short for a dBase header");
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    if (map == MAP_FAILED) throw std::runtime_error("cannot map " + path);
    madvise(map, size, MADV_SEQUENTIAL);
    const auto* d = static_cast<const std::uint8_t*>(map);

    // Header numbers are little-endian; the top byte is widened to unsigned before the shift so
    // that it cannot run into an int's sign bit.
    const std::uint32_t count = d[4] | (d[5] << 8) | (d[6] << 16) | (static_cast<std::uint32_t>(d[7]) << 24);
    const std::size_t headerLength = d[8] | (d[9] << 8);
    const std::size_t recordLength = d[10] | (d[11] << 8);
    const std::string_view codePage = db::dbf::CodePageForLanguageDriver(d[29]);
    const HighHalf high = MakeHighHalf(codePage.empty() ? "CP1252" : std::string(codePage).c_str());
    std::vector<Column> columns;
    std::size_t offset = 1;
    // Field descriptors are 32 bytes each and end at the 0x0D byte or at the header's end,
    // whichever comes first.
    for (std::size_t at = 32; at + 32 <= headerLength && d[at] != 0x0D; at += 32) {
        const char type = static_cast<char>(d[at + 11]);
        if (std::strchr("CNFDL", type) == nullptr)
            throw std::runtime_error(path + ": a field of a type it does not read");
        columns.push_back({type, offset, d[at + 16], d[at + 17]});
        offset += d[at + 16];
    }

    // The deletion mark and the fields must fill the record exactly: fields of 8 and 10 bytes need
    // a record length of 19. Otherwise the offsets could not be trusted.
    if (offset != recordLength) throw std::runtime_error(path + ": a layout it does not read");
    PlainResult r;
    // A field length is one byte, so the longest text takes 255 * 4 = 1020 bytes, and the
    // four-byte copies below stay inside the buffer.
    char text[1024];
    const std::uint8_t* rec = d + headerLength;
    for (std::uint32_t i = 0; i < count; ++i, rec += recordLength) {
        // Deleted records are skipped and not counted.
        if (rec[0] == '*') continue;
        for (const Column& c : columns) {
            const auto* p = rec + c.offset;
            switch (c.type) {
                case 'C': {
                    std::size_t n = 0;
                    while (n < c.length && p[n] != 0) ++n;
                    while (n > 0 && p[n - 1] == ' ') --n;
                    std::size_t out = 0;
                    for (std::size_t k = 0; k < n; ++k) {
                        if (p[k] < 0x80) {
                            text[out++] = static_cast<char>(p[k]);
                        } else {
                            std::memcpy(text + out, high.utf8[p[k] - 0x80], 4);
                            out += high.size[p[k] - 0x80];
                        }
                    }
                    // Length plus last byte, so "AB" adds 2 + 66 = 68; an empty text adds nothing.
                    // ReaderRead uses the same formula.
                    if (out > 0) r.checksum += static_cast<double>(out + static_cast<unsigned char>(text[out - 1]));
                    break;
                }
                case 'N':
                case 'F': AddNumber(reinterpret_cast<const char*>(p), c.length, c.decimals, r.checksum); break;
                case 'D':
                    // A date that does not start with a digit, or whose year is 0000, counts as
                    // empty and adds nothing.
                    if (p[0] >= '0' && p[0] <= '9' && !(p[0] == '0' && p[1] == '0' && p[2] == '0' && p[3] == '0')) {
                        const int y = (p[0] - '0') * 1000 + (p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0');
                        const unsigned m = static_cast<unsigned>((p[4] - '0') * 10 + (p[5] - '0'));
                        const unsigned day = static_cast<unsigned>((p[6] - '0') * 10 + (p[7] - '0'));
                        r.checksum += static_cast<double>(DaysFromCivil(y, m, day));
                    }
                    break;
                default: break;  // logicals add nothing to the sum
            }
        }
        ++r.records;
    }
    munmap(map, size);
    return r;
}

}  // namespace kelvo::bench
