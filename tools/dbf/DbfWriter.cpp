/*
 * Writes dBase and FoxPro tables with their memo files, and generates cash-desk records to fill
 * them. The TableWriter constructor fixes the record layout and writes a header whose record count
 * is still zero. Add then builds one record in a reused buffer, cell by cell through PutCell, and
 * appends it. Finish goes back to fill in the counts and closes the files, so nothing can be added
 * after it. A memo value takes a detour: AddMemo appends it to the memo file and the record keeps
 * just its block number. The version byte drives byte order, field widths and the default memo
 * layout.
 */
#include "DbfWriter.h"

#include <iconv.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace kelvo::dbfwrite {

namespace {

namespace fs = std::filesystem;

// Julian day number of 1970-01-01; added to a Date's day count it gives the day number that T and
// @ fields store.
constexpr std::int64_t kJulianUnixEpoch = 2440588;
constexpr std::int64_t kMsPerDay = 86'400'000;

void PutLe16(std::uint8_t* p, unsigned v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void PutLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutBe16(std::uint8_t* p, unsigned v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void PutBe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void PutBe64(std::uint8_t* p, std::uint64_t v) {
    PutBe32(p, static_cast<std::uint32_t>(v >> 32));
    PutBe32(p + 4, static_cast<std::uint32_t>(v));
}

// Maps a double to bits that sort as unsigned integers in numeric order once written big-endian. A
// non-negative value gets its sign bit set, a negative one has all bits flipped, so larger
// magnitudes come first. 1.0 goes from 0x3FF0... to 0xBFF0..., and -1.0 from 0xBFF0... to
// 0x400FFF..., which is smaller.
std::uint64_t ToSortable(double d) {
    constexpr std::uint64_t sign = std::uint64_t{1} << 63;
    std::uint64_t u = std::bit_cast<std::uint64_t>(d);
    return (u & sign) ? ~u : (u | sign);
}

bool IsVfp(std::uint8_t v) { return v == 0x30 || v == 0x31 || v == 0x32; }
bool IsLevel7(std::uint8_t v) { return v == 0x04 || v == 0x8C; }

// Used only when the spec names no code page. Unlisted driver bytes, 0 among them, get CP1252.
std::string DefaultCodePage(std::uint8_t ldid) {
    switch (ldid) {
        case 0x01:
        case 0x1B: return "CP437";
        case 0x02:
        case 0x37: return "CP850";
        case 0x64:
        case 0x40: return "CP852";
        case 0x65:
        case 0x26: return "CP866";
        case 0x66:
        case 0x17: return "CP865";
        case 0xC8: return "CP1250";
        case 0xC9: return "CP1251";
        case 0xCA: return "CP1254";
        case 0xCB: return "CP1253";
        case 0x7B:
        case 0x13: return "CP932";
        default: return "CP1252";
    }
}

// Turns UTF-8 into the table's code page through one iconv descriptor, which it owns; that is why
// copying is deleted. For UTF-8 tables no descriptor is opened and text passes through unchecked.
class Encoder {
public:
    explicit Encoder(const std::string& codePage) : utf8_(codePage == "UTF-8") {
        if (!utf8_) {
            cd_ = iconv_open(codePage.c_str(), "UTF-8");
            if (cd_ == reinterpret_cast<iconv_t>(-1)) throw std::invalid_argument("iconv does not know " + codePage);
        }
    }
    ~Encoder() {
        if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
    }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    std::string operator()(const std::string& utf8) {
        if (utf8_) return utf8;
        // Four output bytes for each input byte, plus room for a closing shift sequence.
        // "Chitanţă" is 10 bytes, so the buffer has 48; CP1250 needs 8, outLeft ends at 40, and
        // the resize below keeps 8.
        std::string out(utf8.size() * 4 + 8, '\0');
        char* in = const_cast<char*>(utf8.data());
        std::size_t inLeft = utf8.size();
        char* o = out.data();
        std::size_t outLeft = out.size();
        // Puts the descriptor back in its initial state, as an earlier call may have thrown
        // halfway through a text.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd_, &in, &inLeft, &o, &outLeft) == static_cast<std::size_t>(-1))
            throw std::invalid_argument("text cannot be written in the table's code page: " + utf8);
        // Lets a stateful code page write its return to the initial state. It has to come before
        // the resize, because it can use up more of outLeft.
        iconv(cd_, nullptr, nullptr, &o, &outLeft);
        out.resize(out.size() - outLeft);
        return out;
    }

private:
    bool utf8_;
    iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
};

// Bytes the field takes in a record. For the types with a built-in size the given length is
// ignored; B is an 8-byte double in Visual FoxPro but a memo pointer elsewhere. Memo pointers
// default to 4 binary bytes in Visual FoxPro and 10 digits elsewhere, and PutCell picks the
// pointer format from this length alone.
std::size_t FixedLength(char type, bool vfp, int given) {
    switch (type) {
        case 'D': return 8;
        case 'L': return 1;
        case 'I':
        case '+': return 4;
        case 'Y':
        case 'T':
        case '@':
        case 'O': return 8;
        case 'B': return vfp ? 8 : static_cast<std::size_t>(given ? given : 10);
        case 'M':
        case 'G':
        case 'P':
        case 'W': return static_cast<std::size_t>(given ? given : (vfp ? 4 : 10));
        default: return static_cast<std::size_t>(given);
    }
}

// Must agree with the memo branch of PutCell: a type that gets there without being listed here
// would have no memo file opened for it.
bool IsMemoType(char type, bool vfp) {
    return type == 'M' || type == 'G' || type == 'P' || type == 'W' || (type == 'B' && !vfp);
}

}  // namespace

struct TableWriter::Impl {
    std::string path;
    TableSpec spec;
    bool vfp = false, level7 = false;
    // Parallel to spec.fields, one entry per field; offsets count from the start of the record.
    std::vector<std::size_t> lengths, offsets;
    // Bit numbers inside the null-flags bytes, or -1 when the field has no such bit.
    std::vector<int> nullBit, lengthBit;
    int nullFlagsOffset = -1, nullFlagsLength = 0;
    // Starts at 1 because the first byte of each record is the deletion mark.
    std::size_t recordLength = 1, headerLength = 0;
    std::ofstream out;
    std::uint32_t count = 0;
    std::unique_ptr<Encoder> encode;
    std::vector<std::uint8_t> record;

    std::string memoPath;
    MemoLayout memoLayout = MemoLayout::Auto;
    std::size_t blockSize = 512;
    std::ofstream memo;
    // First free block, counted from the start of the memo file with its header included, so block
    // times blockSize is a byte offset.
    std::uint32_t nextBlock = 0;
    bool finished = false;

    // Being noreturn, it lets the cases in PutCell end with a call to it without falling into the
    // next case.
    [[noreturn]] void Bad(std::size_t field, const std::string& what) const {
        throw std::invalid_argument("field " + spec.fields[field].name + ": " + what);
    }

    // Appends one memo in whole blocks and returns the number of its first block, which the record
    // then points to. The data must already be in the table's code page, since the stored length
    // counts these bytes. The text flag matters only to the FPT layout, which records the kind of
    // memo.
    std::uint32_t AddMemo(const std::string& data, bool text) {
        const std::uint32_t block = nextBlock;
        std::string blockBytes;
        switch (memoLayout) {
            case MemoLayout::Fpt: {
                std::uint8_t h[8];
                PutBe32(h, text ? 1 : 2);
                PutBe32(h + 4, static_cast<std::uint32_t>(data.size()));
                blockBytes.assign(reinterpret_cast<char*>(h), 8);
                blockBytes += data;
                break;
            }
            // This layout stores no length; two 0x1A bytes end the text.
            case MemoLayout::Dbt3: blockBytes = data + "\x1A\x1A"; break;
            default: {
                std::uint8_t h[8] = {0xFF, 0xFF, 0x08, 0x00};
                // Here the stored length includes the 8 header bytes, while the FPT length above
                // counts the data alone.
                PutLe32(h + 4, static_cast<std::uint32_t>(data.size() + 8));
                blockBytes.assign(reinterpret_cast<char*>(h), 8);
                blockBytes += data;
                break;
            }
        }
        // Rounds up to whole blocks. A 700-byte memo with an 8-byte header is 708 bytes: 2 blocks
        // of 512, or 12 of 64.
        const std::size_t blocks = (blockBytes.size() + blockSize - 1) / blockSize;
        blockBytes.resize(std::max<std::size_t>(blocks, 1) * blockSize, '\0');
        memo.write(blockBytes.data(), static_cast<std::streamsize>(blockBytes.size()));
        nextBlock += static_cast<std::uint32_t>(std::max<std::size_t>(blocks, 1));
        return block;
    }

    // Copies the bytes to the start of the field and leaves the rest as it was, so a short value
    // keeps the blanks PutCell laid down first.
    void PutText(std::size_t f, std::uint8_t* p, std::size_t len, const std::string& bytes) {
        if (bytes.size() > len) Bad(f, "value of " + std::to_string(bytes.size()) + " bytes does not fit");
        std::memcpy(p, bytes.data(), bytes.size());
    }

    // Encodes one value into its slot of the record buffer. It relies on Add having zeroed the
    // null flags, because it only sets bits there. Text-like types leave a null as blanks; binary
    // types zero their bytes first, since blanks would read as a number.
    void PutCell(std::size_t f, const Cell& cell) {
        const FieldSpec& fs = spec.fields[f];
        std::uint8_t* p = record.data() + offsets[f];
        const std::size_t len = lengths[f];
        std::memset(p, ' ', len);
        // Raw comes before any type handling: no encoding, no type check and no null or length
        // bits, only the length limit.
        if (const Raw* raw = std::get_if<Raw>(&cell)) {
            PutText(f, p, len, raw->bytes);
            return;
        }
        const bool null = std::holds_alternative<std::monostate>(cell);
        if (null && nullBit[f] >= 0) {
            // Bit 9, for example, is byte 1 of the flags (9 >> 3) and mask 0x02 (1 << (9 & 7)).
            record[static_cast<std::size_t>(nullFlagsOffset) + (nullBit[f] >> 3)] |=
                static_cast<std::uint8_t>(1u << (nullBit[f] & 7));
        }
        auto number = [&]() -> std::optional<double> {
            if (auto* i = std::get_if<std::int64_t>(&cell)) return static_cast<double>(*i);
            if (auto* d = std::get_if<double>(&cell)) return *d;
            if (auto* b = std::get_if<bool>(&cell)) return *b ? 1.0 : 0.0;
            return std::nullopt;
        };
        switch (fs.type) {
            case 'C': {
                if (null) return;
                if (auto* s = std::get_if<std::string>(&cell)) return PutText(f, p, len, (*encode)(*s));
                if (auto* b = std::get_if<db::Bytes>(&cell))
                    return PutText(f, p, len, std::string(b->begin(), b->end()));
                Bad(f, "C fields take text");
            }
            case 'N':
            case 'F': {
                if (null) return;
                char buf[400];
                // Whole numbers for a field without decimals are printed directly, so large ones
                // keep digits that a double would round away.
                if (auto* i = std::get_if<std::int64_t>(&cell); i && fs.decimals == 0)
                    std::snprintf(buf, sizeof buf, "%*lld", static_cast<int>(len), static_cast<long long>(*i));
                else if (auto v = number())
                    std::snprintf(buf, sizeof buf, "%*.*f", static_cast<int>(len), fs.decimals, *v);
                else
                    Bad(f, "N fields take numbers");
                // The width argument pads on the left up to the field length, so only a value that
                // is too wide needs refusing. 12.5 in N(6,2) becomes " 12.50".
                if (std::strlen(buf) > len) Bad(f, std::string("number ") + buf + " is wider than the field");
                std::memcpy(p, buf, len);
                return;
            }
            case 'D': {
                if (null) return;
                const auto* d = std::get_if<db::Date>(&cell);
                if (!d) Bad(f, "D fields take dates");
                int y;
                unsigned m, dd;
                d->ToYmd(y, m, dd);
                char buf[16];
                std::snprintf(buf, sizeof buf, "%04d%02u%02u", y, m, dd);
                std::memcpy(p, buf, 8);
                return;
            }
            case 'L':
                if (null) return;
                if (auto* b = std::get_if<bool>(&cell)) {
                    *p = *b ? 'T' : 'F';
                    return;
                }
                Bad(f, "L fields take logicals");
            case 'I':
            case '+': {
                // A null stops at these zeros. In a dBase 7 table they are also the stored form of
                // INT32_MIN, since its flipped sign bit is 0.
                std::memset(p, 0, 4);
                if (null) return;
                auto* i = std::get_if<std::int64_t>(&cell);
                if (!i || *i < INT32_MIN || *i > INT32_MAX) Bad(f, "I fields take 32-bit integers");
                const auto u = static_cast<std::uint32_t>(static_cast<std::int32_t>(*i));
                // dBase 7 wants big-endian with the sign bit flipped, so that the bytes sort in
                // numeric order: 5 becomes 80 00 00 05. Other versions take plain little-endian,
                // where -3 is FD FF FF FF.
                if (level7)
                    PutBe32(p, u ^ 0x80000000u);
                else
                    PutLe32(p, u);
                return;
            }
            case 'Y': {
                std::memset(p, 0, 8);
                if (null) return;
                auto v = number();
                if (!v) Bad(f, "Y fields take numbers");
                // Currency is a 64-bit count of ten-thousandths: 4.5 becomes 45000, stored as C8
                // AF and six zero bytes.
                const auto units = static_cast<std::uint64_t>(std::llround(*v * 10000.0));
                PutLe32(p, static_cast<std::uint32_t>(units));
                PutLe32(p + 4, static_cast<std::uint32_t>(units >> 32));
                return;
            }
            case 'T':
            case '@': {
                std::memset(p, 0, 8);
                if (null) return;
                db::DateTime dt;
                if (auto* t = std::get_if<db::DateTime>(&cell))
                    dt = *t;
                else if (auto* d = std::get_if<db::Date>(&cell))
                    dt.date = *d;
                else
                    Bad(f, "T fields take date-times");
                // 2024-03-01 is day 19783 since 1970, so its Julian day number is 2460371.
                const std::int64_t jdn = dt.date.days + kJulianUnixEpoch;
                // Only @ in a dBase 7 table is one sortable double, the milliseconds counted from
                // Julian day 0. Everything else takes two little-endian halves, the day number and
                // the milliseconds of the day.
                if (fs.type == '@' && level7) {
                    PutBe64(p, ToSortable(static_cast<double>(jdn * kMsPerDay + dt.msecsOfDay)));
                } else {
                    PutLe32(p, static_cast<std::uint32_t>(jdn));
                    PutLe32(p + 4, static_cast<std::uint32_t>(dt.msecsOfDay));
                }
                return;
            }
            case 'O':
            case 'B':
                // Outside Visual FoxPro a B field is a memo, so it skips this block and falls
                // through to the memo types.
                if (fs.type == 'O' || vfp) {
                    std::memset(p, 0, 8);
                    if (null) return;
                    auto v = number();
                    if (!v) Bad(f, "takes numbers");
                    if (fs.type == 'O' && level7) {
                        PutBe64(p, ToSortable(*v));
                    } else {
                        const auto u = std::bit_cast<std::uint64_t>(*v);
                        PutLe32(p, static_cast<std::uint32_t>(u));
                        PutLe32(p + 4, static_cast<std::uint32_t>(u >> 32));
                    }
                    return;
                }
                [[fallthrough]];
            case 'M':
            case 'G':
            case 'P':
            case 'W': {
                // A 4-byte pointer is binary, so no memo is 0; a longer one is text, so no memo is
                // blanks. An empty string is not null and still gets a block of its own.
                if (len == 4) std::memset(p, 0, 4);
                if (null) return;
                std::uint32_t block;
                if (auto* s = std::get_if<std::string>(&cell))
                    block = AddMemo((*encode)(*s), true);
                else if (auto* b = std::get_if<db::Bytes>(&cell))
                    block = AddMemo(std::string(b->begin(), b->end()), false);
                else
                    Bad(f, "memo fields take text or bytes");
                if (len == 4) {
                    PutLe32(p, block);
                } else {
                    // The block number is written as right-aligned decimal digits: block 1 in a
                    // 10-byte field is nine blanks and a 1.
                    char buf[32];
                    std::snprintf(buf, sizeof buf, "%*u", static_cast<int>(len), block);
                    std::memcpy(p, buf, len);
                }
                return;
            }
            case 'V':
            case 'Q': {
                std::memset(p, 0, len);
                if (null) return;
                // Only text for a V field without the binary flag is encoded; a string for a Q
                // field goes in byte for byte. The size check below therefore counts encoded
                // bytes.
                std::string bytes;
                if (auto* s = std::get_if<std::string>(&cell))
                    bytes = fs.type == 'V' && !(fs.flags & 0x04) ? (*encode)(*s) : *s;
                else if (auto* b = std::get_if<db::Bytes>(&cell))
                    bytes.assign(b->begin(), b->end());
                else
                    Bad(f, "V/Q fields take text or bytes");
                if (bytes.size() > len) Bad(f, "value does not fit");
                std::memcpy(p, bytes.data(), bytes.size());
                // A short value keeps its length in the field's last byte and sets the length bit;
                // a value that fills the field uses that byte for data and leaves the bit clear.
                // "ab" in V(8) is stored as a, b, five zeros and 2.
                if (bytes.size() < len) {
                    p[len - 1] = static_cast<std::uint8_t>(bytes.size());
                    if (lengthBit[f] >= 0)
                        record[static_cast<std::size_t>(nullFlagsOffset) + (lengthBit[f] >> 3)] |=
                            static_cast<std::uint8_t>(1u << (lengthBit[f] & 7));
                }
                return;
            }
            default: Bad(f, std::string("the writer does not know type ") + fs.type);
        }
    }
};

// Lays out the record, then writes the header and opens the memo file. The encoder is made before
// the table is opened, so an unknown code page throws without touching an existing file. If a
// later step throws, the destructor does not run and Finish is not called.
TableWriter::TableWriter(const std::string& path, TableSpec spec) : impl_(std::make_unique<Impl>()) {
    Impl& w = *impl_;
    w.path = path;
    w.spec = std::move(spec);
    const TableSpec& s = w.spec;
    w.vfp = IsVfp(s.version);
    w.level7 = IsLevel7(s.version);
    w.encode = std::make_unique<Encoder>(s.codePage.empty() ? DefaultCodePage(s.languageDriver) : s.codePage);

    bool hasMemo = false;
    int bits = 0;
    for (const FieldSpec& f : s.fields) {
        const std::size_t len = FixedLength(f.type, w.vfp, f.length);
        w.offsets.push_back(w.recordLength);
        w.lengths.push_back(len);
        w.recordLength += len;
        hasMemo = hasMemo || IsMemoType(f.type, w.vfp);
        int lb = -1, nb = -1;
        // The length bit takes its number before the null bit of the same field, and both run on
        // in field order.
        if (w.vfp && (f.type == 'V' || f.type == 'Q')) lb = bits++;
        if (w.vfp && (f.flags & 0x02)) nb = bits++;
        w.lengthBit.push_back(lb);
        w.nullBit.push_back(nb);
    }
    const std::size_t descSize = w.level7 ? 48 : 32;
    std::size_t descriptors = s.fields.size();
    if (bits > 0) {
        // The flags form an extra column after the last field, with a descriptor of its own. Four
        // bits need 1 byte, nine need 2.
        w.nullFlagsOffset = static_cast<int>(w.recordLength);
        w.nullFlagsLength = (bits + 7) / 8;
        w.recordLength += static_cast<std::size_t>(w.nullFlagsLength);
        ++descriptors;
    }
    // Fixed part, descriptors, terminator byte and, for Visual FoxPro, 263 more bytes that stay
    // zero. The ten cash-desk columns give 32 + 320 + 1 = 353.
    w.headerLength = (w.level7 ? 68 : 32) + descriptors * descSize + 1 + (w.vfp ? 263 : 0);
    w.record.assign(w.recordLength, ' ');

    w.out.open(path, std::ios::binary | std::ios::trunc);
    if (!w.out) throw std::runtime_error("cannot write " + path);
    std::vector<std::uint8_t> h(w.headerLength, 0);
    h[0] = s.version;
    // One byte counted from 1900: 2024 is stored as 124. Bytes 4 to 7, the record count, stay zero
    // until Finish.
    h[1] = static_cast<std::uint8_t>(s.lastUpdateYear - 1900);
    h[2] = static_cast<std::uint8_t>(s.lastUpdateMonth);
    h[3] = static_cast<std::uint8_t>(s.lastUpdateDay);
    PutLe16(&h[8], static_cast<unsigned>(w.headerLength));
    PutLe16(&h[10], static_cast<unsigned>(w.recordLength));
    if (w.vfp && hasMemo) h[28] = 0x02;
    h[29] = s.languageDriver;
    if (w.level7) {
        std::memcpy(&h[32], s.level7DriverName.data(), std::min<std::size_t>(s.level7DriverName.size(), 32));
    }
    std::size_t at = w.level7 ? 68 : 32;
    // Writes the descriptor at `at` and moves `at` on, so the order of calls is the column order
    // on disk and `at` ends up on the terminator byte.
    auto putDescriptor = [&](const std::string& name, char type, std::size_t len, int decimals, std::uint8_t flags,
                             std::size_t offset) {
        // One less than the name slot, so at least one zero byte ends the name. The caller encodes
        // names first, so the limit counts code page bytes.
        const std::size_t nameMax = w.level7 ? 31 : 10;
        if (name.size() > nameMax) throw std::invalid_argument("field name too long: " + name);
        std::memcpy(&h[at], name.data(), name.size());
        std::uint8_t* d = &h[at];
        if (w.level7) {
            d[32] = static_cast<std::uint8_t>(type);
            d[33] = static_cast<std::uint8_t>(len);
            d[34] = static_cast<std::uint8_t>(decimals);
        } else {
            d[11] = static_cast<std::uint8_t>(type);
            if (w.vfp) PutLe32(d + 12, static_cast<std::uint32_t>(offset));
            d[16] = static_cast<std::uint8_t>(len & 0xFF);
            // A C field longer than 255 puts its high byte where the decimals would go: length 300
            // is stored as 44 and 1.
            d[17] = static_cast<std::uint8_t>(type == 'C' && len > 255 ? len >> 8 : static_cast<std::size_t>(decimals));
            d[18] = flags;
        }
        at += descSize;
    };
    for (std::size_t i = 0; i < s.fields.size(); ++i) {
        const FieldSpec& f = s.fields[i];
        putDescriptor((*w.encode)(f.name), f.type, w.lengths[i], f.decimals, f.flags, w.offsets[i]);
    }
    if (bits > 0)
        putDescriptor("_NullFlags", '0', static_cast<std::size_t>(w.nullFlagsLength), 0, 0x05,
                      static_cast<std::size_t>(w.nullFlagsOffset));
    h[at] = s.headerTerminator;
    w.out.write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size()));

    if (hasMemo) {
        w.memoLayout = s.memo;
        if (w.memoLayout == MemoLayout::Auto)
            w.memoLayout = (w.vfp || s.version == 0xF5 || s.version == 0xFB) ? MemoLayout::Fpt
                           : s.version == 0x83                               ? MemoLayout::Dbt3
                                                                             : MemoLayout::Dbt4;
        const bool fpt = w.memoLayout == MemoLayout::Fpt;
        w.blockSize = s.memoBlockSize ? s.memoBlockSize : (fpt ? 64 : 512);
        // This layout has no place for a block size in its header, so the one in the spec is
        // ignored.
        if (w.memoLayout == MemoLayout::Dbt3) w.blockSize = 512;
        w.memoPath = fs::path(path).replace_extension(fpt ? ".fpt" : ".dbt").string();
        w.memo.open(w.memoPath, std::ios::binary | std::ios::trunc);
        if (!w.memo) throw std::runtime_error("cannot write " + w.memoPath);
        // The header takes the first 512 bytes, whole blocks of them.
        const std::size_t headerBlocks = (512 + w.blockSize - 1) / w.blockSize;
        std::vector<char> mh(headerBlocks * w.blockSize, 0);
        w.memo.write(mh.data(), static_cast<std::streamsize>(mh.size()));
        // With 64-byte blocks the header fills 8, and the first memo gets number 8 at byte 512.
        // With 1024-byte blocks it fills one, and the first memo starts at byte 1024.
        w.nextBlock = static_cast<std::uint32_t>(headerBlocks);
    }
    if (!s.cpg.empty()) {
        std::ofstream cpg(fs::path(path).replace_extension(".cpg"), std::ios::binary | std::ios::trunc);
        cpg << s.cpg;
    }
}

TableWriter::~TableWriter() {
    if (impl_ && !impl_->finished) {
        // An exception must not leave a destructor, so errors end here; callers that need to know
        // of them call Finish themselves.
        try {
            Finish();
        } catch (...) {
        }
    }
}

const std::string& TableWriter::MemoPath() const noexcept { return impl_->memoPath; }

// Writes the record only after every cell has been accepted. If a cell throws, the table and the
// count stay as they were, while memos already appended for that record remain in the memo file.
void TableWriter::Add(const Record& r) {
    Impl& w = *impl_;
    if (r.cells.size() != w.spec.fields.size())
        throw std::invalid_argument("record has " + std::to_string(r.cells.size()) + " values for " +
                                    std::to_string(w.spec.fields.size()) + " fields");
    std::fill(w.record.begin(), w.record.end(), ' ');
    // The fill above puts 0x20 in the flags too, which would set bit 5 for every record.
    if (w.nullFlagsOffset >= 0)
        std::memset(w.record.data() + w.nullFlagsOffset, 0, static_cast<std::size_t>(w.nullFlagsLength));
    w.record[0] = r.deleted ? '*' : ' ';
    for (std::size_t i = 0; i < r.cells.size(); ++i) w.PutCell(i, r.cells[i]);
    w.out.write(reinterpret_cast<const char*>(w.record.data()), static_cast<std::streamsize>(w.record.size()));
    ++w.count;
}

void TableWriter::Finish() {
    Impl& w = *impl_;
    if (w.finished) return;
    // Set before any writing, so that the destructor does not try again after a failure here.
    w.finished = true;
    // Has to come before the seek, while the stream still stands behind the last record.
    if (w.spec.eofMarker) w.out.put('\x1A');
    std::uint8_t n[4];
    PutLe32(n, w.spec.headerRecordCount.value_or(w.count));
    w.out.seekp(4);
    w.out.write(reinterpret_cast<const char*>(n), 4);
    // Stream errors stick, and close flushes what is buffered, so the one check after it also
    // catches earlier failed writes.
    w.out.close();
    if (!w.out) throw std::runtime_error("error writing " + w.path);
    if (w.memo.is_open()) {
        std::uint8_t h[24] = {};
        if (w.memoLayout == MemoLayout::Fpt) {
            // The FPT header is big-endian like its blocks; the DBT headers below are
            // little-endian.
            PutBe32(h, w.nextBlock);
            PutBe16(h + 6, static_cast<unsigned>(w.blockSize));
            w.memo.seekp(0);
            w.memo.write(reinterpret_cast<const char*>(h), 8);
        } else {
            PutLe32(h, w.nextBlock);
            const std::string stem = fs::path(w.path).stem().string();
            std::memcpy(h + 8, stem.data(), std::min<std::size_t>(stem.size(), 8));
            if (w.memoLayout == MemoLayout::Dbt3)
                h[16] = 0x03;
            else
                PutLe16(h + 20, static_cast<unsigned>(w.blockSize));
            w.memo.seekp(0);
            w.memo.write(reinterpret_cast<const char*>(h), 24);
        }
        w.memo.close();
        if (!w.memo) throw std::runtime_error("error writing " + w.memoPath);
    }
}

void WriteTable(const std::string& path, const TableSpec& spec, const std::vector<Record>& records) {
    TableWriter w(path, spec);
    for (const Record& r : records) w.Add(r);
    // Called here rather than left to the destructor, which would swallow a write error.
    w.Finish();
}

// ---------------------------------------------------------------- cash desk

std::vector<FieldSpec> CashDeskFields() {
    // CashDeskRecord lists its cells in this order, so a column added or moved here must change
    // there as well.
    return {
        {"casa", 'N', 6, 0},        {"datadoc", 'D', 8, 0},   {"tipdoc", 'C', 15, 0},   {"nrdoc", 'C', 40, 0},
        {"explicatii", 'C', 10, 0}, {"valincas", 'N', 13, 2}, {"valplata", 'N', 13, 2}, {"proctva", 'N', 13, 2},
        {"valtva", 'N', 13, 2},     {"comision", 'N', 13, 2},
    };
}

TableSpec CashDeskSpec() {
    TableSpec s;
    s.version = 0x03;
    s.languageDriver = 0xC8;  // Windows 1250, Central European
    s.codePage = "CP1250";
    s.fields = CashDeskFields();
    return s;
}

Record CashDeskRecord(std::uint64_t i, std::uint64_t seed) {
    // SplitMix64: a fixed sequence for a given seed and index.
    auto mix = [](std::uint64_t x) {
        x += 0x9E3779B97F4A7C15ull;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        return x ^ (x >> 31);
    };
    // All values come from this state, and each draw replaces it. Adding, removing or moving a
    // draw changes the values drawn after it for every index.
    std::uint64_t state = mix(seed * 0x100000001B3ull + i);
    auto next = [&](std::uint64_t bound) {
        state = mix(state);
        return state % bound;
    };
    // Cedilla forms: code page 1250 has ş and ţ, not the comma-below letters.
    static const char* const kIn[] = {"Chitanţă", "Bon fiscal", "Încasare card", "Depunere"};
    static const char* const kOut[] = {"Dispoziţie", "Plată furnizor", "Avans decont", "Ordin de plată"};
    static const char* const kWhy[] = {"Vânzare", "Încasare", "Plată", "Avans", "Decont", "Salarii", "Taxă", "Rest"};
    static const char* const kPrefix[] = {"CH", "BF", "DP", "OP", "FCT"};
    static const double kVat[] = {19.0, 9.0, 5.0, 0.0};

    const bool income = next(3) != 0;
    const std::int64_t casa = 1 + static_cast<std::int64_t>(next(12));
    const db::Date date = db::Date::FromYmd(2024, 1, 1);
    // 2024 is a leap year, so offsets 0 to 365 cover it from 1 January to 31 December.
    const db::Date day{date.days + static_cast<std::int32_t>(next(366))};
    const std::string tip = income ? kIn[next(4)] : kOut[next(4)];
    // Even a twenty-digit number keeps this at 35 bytes, within the 40 of nrdoc.
    const std::string nr = std::string(kPrefix[next(5)]) + " " + std::to_string(100000 + i) + "/" +
                           std::to_string(1 + next(28)) + ".serie " + std::string(1, static_cast<char>('A' + next(26)));
    const double amount = static_cast<double>(100 + next(9'999'900)) / 100.0;  // 1.00 .. 99999.99
    const double vat = kVat[next(4)];
    // The amount includes the tax, hence the division by 100 + vat: 119.00 at 19% holds 19.00.
    // Rounded to two decimals.
    const double vatAmount = std::round(amount * vat / (100.0 + vat) * 100.0) / 100.0;
    // About one record in five carries a commission of half a percent: 250.00 gives 1.25.
    const double commission = next(5) == 0 ? std::round(amount * 0.5) / 100.0 : 0.0;

    Record r;
    // Exactly one of valincas and valplata holds the amount; the other is 0.
    r.cells = {
        casa, day,       tip,        nr, std::string(kWhy[next(8)]), income ? amount : 0.0, income ? 0.0 : amount,
        vat,  vatAmount, commission,
    };
    return r;
}

}  // namespace kelvo::dbfwrite
