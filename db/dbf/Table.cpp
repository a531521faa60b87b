/*
 * Reads dBase-family tables record by record and turns stored bytes into typed values. Opening
 * builds a TableState, which checks the header, picks a text decoder, lays out the fields, opens
 * the memo file if a field needs one and settles the record count. Seek then walks the physical
 * records through a window buffer, skips deleted ones and leaves current pointing into that
 * window. Field::Value decodes the bytes at current plus the field's offset and follows memo
 * pointers into the memo file. Table owns the state, and its fields point back into it, so they
 * end with Close.
 */
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "db/dbf/CodePage.h"
#include "db/dbf/Dbf.h"
#include "db/dbf/FilesBeside.h"
#include "db/dbf/SourceFile.h"

namespace kelvo::db::dbf {

namespace {

namespace fs = std::filesystem;

// These readers assemble values byte by byte, so they need no alignment and give the same result
// on any processor. Most header numbers are little-endian; FPT memo files and the sortable dBase 7
// fields are big-endian.
std::uint16_t Le16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Le32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t Be16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t Be32(const std::uint8_t* p) noexcept {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}
std::uint64_t Be64(const std::uint8_t* p) noexcept { return (static_cast<std::uint64_t>(Be32(p)) << 32) | Be32(p + 4); }
std::int64_t Le64s(const std::uint8_t* p) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(Le32(p)) |
                                     (static_cast<std::uint64_t>(Le32(p + 4)) << 32));
}

// Shows the low 8 bits only, as two digits: 10 gives "0x0A".
std::string Hex(unsigned v) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s = "0x";
    s.push_back(digits[(v >> 4) & 0xF]);
    s.push_back(digits[v & 0xF]);
    return s;
}

// The stored bytes of a bad value, printable, for an error message.
std::string Shown(const std::uint8_t* p, std::size_t n) {
    // At most 40 bytes are shown, and unprintable ones become escapes, so a damaged field cannot
    // flood or garble the message: byte 7 appears as \x07.
    std::string s = "'";
    for (std::size_t i = 0; i < n && i < 40; ++i) {
        const std::uint8_t c = p[i];
        if (c >= 0x20 && c < 0x7F) {
            s.push_back(static_cast<char>(c));
        } else {
            s += "\\x";
            s += Hex(c).substr(2);
        }
    }
    if (n > 40) s += "...";
    return s + "'";
}

// Eight blanks at a time first: fields are mostly padding.
constexpr std::uint64_t kEightBlanks = 0x2020202020202020ull;
// memcpy allows an unaligned address, which field offsets usually are. The caller must have 8
// readable bytes at p.
std::uint64_t Word(const std::uint8_t* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}
// Blanks, then NULs as well (numbers written by C programs).
std::size_t SkipLeadingBlanks(const std::uint8_t* p, std::size_t b, std::size_t e) noexcept {
    while (b + 8 <= e) {
        const std::uint64_t other = Word(p + b) ^ kEightBlanks;  // non-zero bytes: not blanks
        if (other != 0) {
            // On a little-endian processor the first byte in memory is the lowest, so trailing
            // zero bits count leading blanks. For "     123" the XOR leaves five zero bytes and
            // then 0x11, so 40 zero bits divided by 8 move b on by 5.
            b += static_cast<std::size_t>(std::countr_zero(other)) / 8;
            break;
        }
        b += 8;
    }
    while (b < e && (p[b] == ' ' || p[b] == 0)) ++b;
    return b;
}
// Mirror image of the leading case: the last byte in memory is the highest, so leading zero bits
// count the trailing blanks. "abc" and five blanks give 41 zero bits, 41 / 8 = 5, and e becomes 3.
// NULs are not dropped here; text callers cut at the first NUL beforehand.
std::size_t DropTrailingBlanks(const std::uint8_t* p, std::size_t e) noexcept {
    while (e >= 8) {
        const std::uint64_t other = Word(p + e - 8) ^ kEightBlanks;
        if (other != 0) {
            e -= static_cast<std::size_t>(std::countl_zero(other)) / 8;
            return e;
        }
        e -= 8;
    }
    while (e > 0 && p[e - 1] == ' ') --e;
    return e;
}

// Up to the first NUL, which ends C-written text; a word at a time.
std::size_t TextLength(const std::uint8_t* p, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t w = Word(p + i);
        // Sets the top bit of a byte that is zero. A borrow can also mark bytes above a real zero
        // byte, but not below it, so the lowest mark is exact, and that is the one countr_zero
        // finds.
        const std::uint64_t zero = (w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull;
        if (zero != 0) return i + static_cast<std::size_t>(std::countr_zero(zero)) / 8;
    }
    while (i < n && p[i] != 0) ++i;
    return i;
}

// An empty range counts as blank. Unlike AllZero this also accepts spaces, which suits fields that
// writers pad with either.
bool IsBlank(const std::uint8_t* p, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != ' ' && p[i] != 0) return false;
    return true;
}

bool AllZero(const std::uint8_t* p, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// "1 byte", "2 bytes".
std::string ByteCount(std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// Every memo file starts with a 512-byte header.
constexpr std::size_t kMemoHeader = 512;

// Julian day number of 1970-01-01, the day Date counts from.
constexpr std::int64_t kJulianUnixEpoch = 2440588;
constexpr std::int64_t kMsPerDay = 86'400'000;

// How a memo block is delimited: Fpt and Dbt4 blocks carry a length in an 8-byte head, Dbt3 text
// runs up to a 0x1A byte. None stands until OpenMemo has chosen.
enum class MemoLayout { None, Fpt, Dbt3, Dbt4 };

// What the version byte alone tells. maybeLevel7 is only a hint, which Load settles by looking at
// the header's layout.
struct VersionInfo {
    bool known = false;
    bool vfp = false;
    bool foxMemo = false;  // looks for .fpt before .dbt
    bool maybeLevel7 = false;
};

// An unlisted byte leaves known false, and Load then refuses the file. A new version must be added
// here with its flags, since these steer the field types, the null bits and the choice of memo
// file.
VersionInfo Classify(std::uint8_t v) {
    VersionInfo info;
    switch (v) {
        case 0x02:
        case 0x03:
        case 0x05:
        case 0x43:
        case 0x63:
        case 0x7B:
        case 0x83:
        case 0x8B:
        case 0xCB: info.known = true; break;
        case 0x04:
        case 0x8C:
            info.known = true;
            info.maybeLevel7 = true;
            break;
        case 0x30:
        case 0x31:
        case 0x32: info.known = info.vfp = info.foxMemo = true; break;
        case 0xF5:
        case 0xFB: info.known = info.foxMemo = true; break;
        default: break;
    }
    return info;
}

// The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
// 0x7F would be where char is signed.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

namespace detail {

// Bytes of records read at a time: small enough to stay in the processor's
// cache while they are parsed, large enough that the reads cost nothing.
constexpr std::size_t kWindowBytes = std::size_t{256} << 10;

// Everything that exists while a table is open. Fields hold a raw pointer to this object and
// current points into window, so it must stay at one address; Table keeps it behind a unique_ptr.
// Load has to succeed before Seek, and Seek before a value is read.
struct TableState {
    std::string component;  // name of the Table, for its own messages
    std::string path;
    SourceFile dbf;
    SourceFile memo;
    std::vector<std::uint8_t> header;
    MemoLayout memoLayout = MemoLayout::None;
    std::size_t memoBlockSize = 512;
    TextDecoder decoder;
    std::uint8_t version = 0;
    bool vfp = false;
    bool level7 = false;
    std::size_t headerLength = 0;
    std::size_t recordLength = 0;
    std::size_t recordCount = 0;                     // whole records in the file, deleted ones included
    mutable std::optional<std::size_t> activeCount;  // counted when asked for
    std::size_t pos = 0;                             // physical record; == recordCount at the end
    // Start of the current record, its deletion flag byte, inside window; null at the end or after
    // a failed read. A later Fill overwrites what it points to.
    const std::uint8_t* current = nullptr;
    // Offset within the record, -1 when the table has no such field.
    int nullFlagsOffset = -1;
    int nullFlagsLength = 0;
    std::vector<Field> fields;
    // Records [windowFirst, windowFirst + windowCount) as read from the file.
    std::vector<std::uint8_t> window;
    // These two say which records window holds. A count of 0 makes the next Seek read from the
    // file.
    std::size_t windowFirst = 0;
    std::size_t windowCount = 0;
    mutable std::vector<std::uint8_t> memoBuffer;  // the memo being read

    [[noreturn]] void Bad(const std::string& what) const {
        throw DbfError("Cannot open " + path + ": damaged dBase table: " + what);
    }

    void Load(const std::string& tableName, bool exclusive);
    void ReadFields(std::size_t headerLength, std::size_t descStart, std::size_t descSize);
    void ChooseCodePage(std::uint8_t ldid, std::size_t headerLength);
    void OpenMemo(bool exclusive);
    void CountRecords(std::uint32_t headerCount);
    // True when the bytes from `at`, counted from the end of the header, to the end of the file
    // are all zero.
    bool TailIsZero(std::size_t at) const;
    std::size_t CountActive() const;
    // Throws when a record's deletion flag is neither blank nor '*'.
    void CheckFlags(const std::uint8_t* records, std::size_t n, std::size_t first) const;
    // Reads records first .. first+n-1 into `into` and checks their deletion flags.
    void ReadRecords(std::size_t first, std::size_t n, std::uint8_t* into) const;
    void Fill(std::size_t first);
    void Seek(std::size_t from);
    // The dBase III memo text at `at` into memoBuffer; false when the memo
    // file ends before its 0x1A marker.
    bool ReadMemoToMarker(std::uint64_t at) const;

    // Needs a current record and a _NullFlags field; ReadFields leaves the bit numbers at -1 where
    // there is none, and callers test for that. Bit 10 is bit 2 of the second byte.
    bool NullBit(int bit) const noexcept { return (current[nullFlagsOffset + (bit >> 3)] >> (bit & 7)) & 1; }
};

// The steps depend on each other: the field layout needs level7, field names need the decoder, the
// memo file is opened only if the fields ask for it, and counting needs the header and record
// lengths. A failure throws and leaves a half-filled state for the caller to discard.
void TableState::Load(const std::string& tableName, bool exclusive) {
    path = tableName;
    // A name without an extension is looked for with .dbf as well, as dBase does.
    {
        std::error_code ec;
        const fs::path p(tableName);
        if (!fs::exists(p, ec) && !p.has_extension()) {
            for (const char* ext : {".dbf", ".DBF"}) {
                if (fs::exists(fs::path(tableName + ext), ec)) {
                    path = tableName + ext;
                    break;
                }
            }
        }
    }
    dbf.Open(path, exclusive);
    const std::size_t size = dbf.Size();

    if (size == 0) throw DbfError("Cannot open " + path + ": not a dBase table (the file is empty)");
    if (size < 32)
        throw DbfError("Cannot open " + path + ": not a dBase table or a truncated one (" + ByteCount(size) +
                       ", less than the 32-byte header)");
    // The fixed 32 bytes come first because they tell how long the whole header is. The vector
    // keeps at least 32 bytes even if the header claims fewer, so the reads below stay inside it.
    header.resize(32);
    dbf.ReadAt(0, 32, header.data());
    const VersionInfo info = Classify(header[0]);
    if (!info.known)
        throw DbfError("Cannot open " + path + ": not a dBase table (unknown version byte " + Hex(header[0]) + ")");
    version = header[0];
    vfp = info.vfp;
    const std::uint32_t headerCount = Le32(&header[4]);
    headerLength = Le16(&header[8]);
    recordLength = Le16(&header[10]);

    // This check also keeps the subtraction of the header length from the file size in
    // CountRecords from wrapping around.
    if (headerLength > size)
        Bad("truncated header: the header is " + ByteCount(headerLength) + " but the file has only " + ByteCount(size));
    // The record length is a divisor and a loop step later, so 0 must stop here.
    if (recordLength == 0) Bad("the header gives a record length of 0");
    if (headerLength > header.size()) {
        header.resize(headerLength);
        dbf.ReadAt(32, headerLength - 32, header.data() + 32);
    }
    const std::uint8_t* d = header.data();

    // dBase 7 has 48-byte field descriptors after a 68-byte header; tell it
    // by the terminator standing where that layout puts it.
    if (info.maybeLevel7 && headerLength >= 68 + 48 + 1) {
        // Only positions where a 48-byte descriptor could start are tested. With two fields the
        // terminator stands at 68 + 2 * 48 = 164; if no tested position holds 0x0D the table is
        // read with 32-byte descriptors.
        for (std::size_t at = 68; at < headerLength; at += 48) {
            if (d[at] == 0x0D) {
                level7 = true;
                break;
            }
            if (at + 48 > headerLength) break;
        }
    }
    const std::size_t descStart = level7 ? 68 : 32;
    const std::size_t descSize = level7 ? 48 : 32;
    // Leaves room for at least the terminator, so a header without any fields is still accepted.
    if (headerLength < descStart + 1) Bad("the header is only " + ByteCount(headerLength) + " long");

    // Must come before ReadFields, which decodes the field names with this decoder.
    ChooseCodePage(d[29], headerLength);
    ReadFields(headerLength, descStart, descSize);
    OpenMemo(exclusive);
    CountRecords(headerCount);
}

// Sources are tried in order of precedence: the language driver byte, the dBase 7 driver name,
// then a .cpg file beside the table. The first that yields a name wins; with none, the decoder
// that Table::Open built from FallbackCodePage stays.
void TableState::ChooseCodePage(std::uint8_t ldid, std::size_t headerLength) {
    std::string_view cp = CodePageForLanguageDriver(ldid);
    std::string name(cp);
    if (name.empty() && level7 && headerLength >= 64) {
        // dBase 7 also names its driver: "DBWINUS0", "DB866RU0", ...
        std::string driver(reinterpret_cast<const char*>(header.data() + 32), 32);
        // Cuts the 32-byte area at its first NUL; a name that fills it is still ended by the
        // string's own terminator.
        driver.resize(std::strlen(driver.c_str()));
        if (driver.rfind("DBWIN", 0) == 0) {
            name = "CP1252";
        } else if (driver.size() >= 5 && driver.rfind("DB", 0) == 0 &&
                   std::isdigit(static_cast<unsigned char>(driver[2])) &&
                   std::isdigit(static_cast<unsigned char>(driver[3])) &&
                   std::isdigit(static_cast<unsigned char>(driver[4]))) {
            // The three digits after "DB" are the code page number, so "DB866RU0" gives "CP866".
            name = "CP" + driver.substr(2, 3);
        }
    }
    if (name.empty()) {
        if (auto cpg = FindBeside(path, {".cpg"})) {
            std::ifstream in(*cpg, std::ios::binary);
            // Reads at most 256 bytes. An unreadable file gives a count of 0 and so an empty text.
            std::string text(256, '\0');
            in.read(text.data(), static_cast<std::streamsize>(text.size()));
            text.resize(static_cast<std::size_t>(in.gcount()));
            if (auto fromCpg = CodePageFromCpg(text)) name = *fromCpg;
        }
    }
    if (name.empty()) return;  // the fallback decoder: UTF-8 when valid, else the fallback code page
    try {
        decoder = TextDecoder(name);
    } catch (const std::invalid_argument&) {
        // iconv lacks it: keep the default rather than refuse the table
    }
}

// Works in three passes: collect the raw descriptors, decide from the record length how long C
// fields are, then build the fields and number their null bits. Offsets are running sums of the
// lengths, so one wrong length would shift the fields after it; that is why the sum must match the
// header exactly.
void TableState::ReadFields(std::size_t headerLength, std::size_t descStart, std::size_t descSize) {
    const std::uint8_t* d = header.data();
    struct Raw {
        std::string name;
        char type;
        std::size_t length;
        std::size_t extLength;  // C fields longer than 255 keep the high byte in the decimals
        std::uint8_t decimals;
        std::uint8_t flags;
    };
    std::vector<Raw> raw;
    std::size_t at = descStart;
    while (at < headerLength) {
        if (d[at] == 0x0D || d[at] == 0x0A) break;  // 0x0A: written by a few old programs
        if (at + descSize > headerLength)
            Bad("the header ends inside field descriptor " + std::to_string(raw.size() + 1));
        const std::uint8_t* f = d + at;
        // The name area is 32 bytes in dBase 7 and 11 before. It ends at a NUL or at its full
        // width, and blanks at its end are dropped.
        const std::size_t nameMax = level7 ? 32 : 11;
        std::size_t nameLen = 0;
        while (nameLen < nameMax && f[nameLen] != 0) ++nameLen;
        while (nameLen > 0 && f[nameLen - 1] == ' ') --nameLen;
        Raw r;
        r.name = decoder.Decode(f, nameLen);
        r.type = static_cast<char>(level7 ? f[32] : f[11]);
        r.length = level7 ? f[33] : f[16];
        r.decimals = level7 ? f[34] : f[17];
        r.flags = vfp ? f[18] : 0;
        // A C field with length byte 44 and decimals byte 1 is 44 + 256 = 300 bytes long under
        // this reading. Other types keep the plain length.
        r.extLength = r.type == 'C' ? (r.length | (static_cast<std::size_t>(r.decimals) << 8)) : r.length;
        raw.push_back(std::move(r));
        at += descSize;
    }
    // No fields at all is odd but written by GIS tools (records of just the flag).

    std::size_t plain = 1, extended = 1;
    for (const Raw& r : raw) {
        plain += r.length;
        extended += r.extLength;
    }
    bool useExtended;
    // Both sums start at 1 for the deletion flag. The extended reading is tried first; when no C
    // field has a decimals byte the two sums are equal and the choice makes no difference.
    if (extended == recordLength) {
        useExtended = true;
    } else if (plain == recordLength) {
        useExtended = false;
    } else {
        Bad("the field lengths add up to " + ByteCount(extended) +
            " per record (with the deletion flag) but the header gives a record length of " +
            std::to_string(recordLength));
    }

    std::size_t offset = 1;
    int nullFlagsBits = 0;
    for (const Raw& r : raw) {
        const std::size_t length = useExtended ? r.extLength : r.length;
        // Takes up room in the record, so the offset moves on, but it is not added to the fields
        // callers see.
        if (r.type == '0') {  // Visual FoxPro's hidden _NullFlags
            nullFlagsOffset = static_cast<int>(offset);
            nullFlagsLength = static_cast<int>(length);
            nullFlagsBits = static_cast<int>(length * 8);
            offset += length;
            continue;
        }
        Field fl;
        fl.table_ = this;
        fl.name_ = r.name;
        fl.type_ = r.type;
        // Fits 16 bits: the lengths add up to the record length, which is itself a 16-bit number.
        fl.offset_ = static_cast<std::uint16_t>(offset);
        fl.length_ = static_cast<std::uint16_t>(length);
        // When the decimals byte served as the high byte of a C length it is not a count of
        // decimals, so 0 is reported.
        fl.decimals_ = r.type == 'C' && useExtended ? 0 : r.decimals;
        const bool binaryFlag = (r.flags & 0x04) != 0;
        // Fixed-size types are decoded later without looking at the length, so a descriptor with
        // another size has to be refused here or Value would read into the next field.
        auto need = [&](std::size_t n) {
            if (length != n)
                Bad("field " + r.name + " of type '" + std::string(1, r.type) + "' is " + ByteCount(length) +
                    " long instead of " + std::to_string(n));
        };
        using K = Field::Kind;
        switch (r.type) {
            case 'C':
                fl.kind_ = K::Char;
                fl.binary_ = binaryFlag;
                break;
            case 'N':
            case 'F':
                fl.kind_ = K::Numeric;
                if (length == 0) Bad("numeric field " + r.name + " has length 0");
                break;
            case 'D':
                fl.kind_ = K::Date;
                need(8);
                break;
            case 'L':
                fl.kind_ = K::Logical;
                need(1);
                break;
            case 'M':
                fl.kind_ = K::Memo;
                fl.memoText_ = !binaryFlag;
                break;
            case 'G':
            case 'P':
            case 'W':
                fl.kind_ = K::Memo;
                fl.memoText_ = false;
                break;
            case 'B':
                // The same letter means two things: an 8-byte double in Visual FoxPro, a pointer
                // to a binary memo elsewhere.
                if (vfp) {
                    fl.kind_ = K::DoubleLe;
                    need(8);
                } else {
                    fl.kind_ = K::Memo;  // dBase binary memo
                    fl.memoText_ = false;
                }
                break;
            case 'I':
            case '+':
                // dBase 7 stores integers big-endian with the sign bit flipped, the others in
                // plain little-endian form.
                fl.kind_ = level7 ? K::Int32Sortable : K::Int32Le;
                need(4);
                break;
            case 'Y':
                fl.kind_ = K::Currency;
                need(8);
                break;
            case 'T':
                fl.kind_ = K::DateTimeJulian;
                need(8);
                break;
            case '@':
                fl.kind_ = level7 ? K::TimestampMs : K::DateTimeJulian;
                need(8);
                break;
            case 'O':
                fl.kind_ = level7 ? K::DoubleSortable : K::DoubleLe;
                need(8);
                break;
            case 'V':
                fl.kind_ = K::VarChar;
                fl.binary_ = binaryFlag;
                break;
            case 'Q':
                fl.kind_ = K::VarBinary;
                fl.binary_ = true;
                break;
            default:
                const std::uint8_t type[1] = {static_cast<std::uint8_t>(r.type)};
                Bad("field " + r.name + " has type " + Shown(type, 1) + ", which this reader does not know");
        }
        if (fl.kind_ == K::Memo && length == 0) Bad("memo field " + r.name + " has length 0");
        // Null-flag bits go in field order: a V/Q field's length bit, then
        // the field's null bit when it may hold null.
        if (vfp) {
            // -2 marks a bit that is wanted but has no number yet; -1 still means none.
            if (r.type == 'V' || r.type == 'Q') fl.lengthBit_ = -2;  // numbered below
            if (r.flags & 0x02) fl.nullBit_ = -2;
        }
        offset += length;
        fields.push_back(std::move(fl));
    }
    // A nullable V field followed by a nullable C field gets length bit 0, null bit 1 and then
    // null bit 2. Changing the order of the two lines in the loop would make values read each
    // other's flags.
    int bit = 0;
    for (Field& f : fields) {
        if (f.lengthBit_ == -2) f.lengthBit_ = bit++;
        if (f.nullBit_ == -2) f.nullBit_ = bit++;
    }
    if (bit > 0 && nullFlagsOffset < 0) {
        // Without _NullFlags there is nothing to read the bits from: values
        // are then never null and V/Q values always full length.
        for (Field& f : fields) f.lengthBit_ = f.nullBit_ = -1;
    } else if (bit > nullFlagsBits) {
        Bad("the _NullFlags field has " + std::to_string(nullFlagsBits) + " bits but the fields need " +
            std::to_string(bit));
    }
}

// Does nothing for a table without memo fields, so a missing memo file matters only when a field
// points into one. The memo file is opened with the same exclusive setting as the table.
void TableState::OpenMemo(bool exclusive) {
    const bool needed =
        std::any_of(fields.begin(), fields.end(), [](const Field& f) { return f.kind_ == Field::Kind::Memo; });
    if (!needed) return;
    // Either extension is accepted; the version only decides which is looked for first and which
    // name the error message gives.
    std::optional<fs::path> found =
        Classify(version).foxMemo ? FindBeside(path, {".fpt", ".dbt"}) : FindBeside(path, {".dbt", ".fpt"});
    if (!found) {
        const fs::path expected = fs::path(path).replace_extension(Classify(version).foxMemo ? ".fpt" : ".dbt");
        throw DbfError("Cannot open " + path + ": its memo file " + expected.string() + " is missing");
    }
    memo.Open(found->string(), exclusive);
    const std::size_t size = memo.Size();
    const std::string memoPath = found->string();
    auto badMemo = [&](const std::string& what) {
        throw DbfError("Cannot open " + path + ": damaged memo file " + memoPath + ": " + what);
    };
    if (size < kMemoHeader) badMemo("it is " + ByteCount(size) + ", shorter than its 512-byte header");
    std::uint8_t m[kMemoHeader];
    memo.ReadAt(0, kMemoHeader, m);
    // The layout follows the extension of the file that was found, not the table's version, so an
    // .fpt beside a dBase table is still read as FPT.
    if (Lower(found->extension().string()) == ".fpt") {
        memoLayout = MemoLayout::Fpt;
        memoBlockSize = Be16(m + 6);
        if (memoBlockSize == 0) badMemo("the header gives a block size of 0");
    } else if (version == 0x83) {
        memoLayout = MemoLayout::Dbt3;
        memoBlockSize = 512;
    } else {
        memoLayout = MemoLayout::Dbt4;
        memoBlockSize = Le16(m + 20);
        // Here 0 falls back to 512, while for FPT it is an error: a block size of 0 would turn
        // each block number into offset 0.
        if (memoBlockSize == 0) memoBlockSize = 512;
    }
}

void TableState::CountRecords(std::uint32_t headerCount) {
    const std::size_t available = dbf.Size() - headerLength;
    // Widened to 64 bits before multiplying, since a 32-bit count times a 16-bit length can exceed
    // 32 bits.
    const std::uint64_t promised = static_cast<std::uint64_t>(headerCount) * recordLength;
    if (promised > available)
        Bad("the header counts " + std::to_string(headerCount) + " records but the file holds only " +
            std::to_string(available / recordLength) + " whole records");
    recordCount = headerCount;

    // Bytes after the counted records. Fewer than a record: an end-of-file
    // marker, or a newline, "1A" or stray bytes that some writers leave there;
    // ignored, as other readers do. More: an end-of-file marker or padding
    // before anything else, or records the header does not count (a writer
    // that died before updating it). Whole records with a valid deletion flag
    // are read; other bytes are refused rather than dropped without a word.
    std::size_t at = static_cast<std::size_t>(promised);
    // Say the header counts 10 records of 20 bytes and 241 bytes follow it. At 200, 41 bytes
    // remain and a valid flag makes it 11 records; at 220, 21 remain and it becomes 12; at 240 a
    // single byte is left and the loop ends.
    while (available - at >= recordLength) {
        std::uint8_t flag = 0;
        dbf.ReadAt(headerLength + at, 1, &flag);
        // A zero flag alone could be damage, so it ends the table only when the rest of the file
        // is zero as well.
        if (flag == 0x1A || (flag == 0 && TailIsZero(at))) break;
        if (flag == ' ' || flag == '*') {
            ++recordCount;
            at += recordLength;
            continue;
        }
        const std::size_t rest = available - at;
        Bad(ByteCount(rest) + " after record " + std::to_string(recordCount) + (rest == 1 ? " is" : " are") +
            " neither whole records nor an end-of-file marker");
    }

    // The records are read a window at a time, and their deletion flags
    // checked as each window comes in: a large file is neither held whole
    // nor read twice.
    window.resize(std::clamp<std::size_t>(kWindowBytes / recordLength, 1, std::max<std::size_t>(recordCount, 1)) *
                  recordLength);
}

// Counts the records that are not deleted, a window at a time, without
// moving the current record.
std::size_t TableState::CountActive() const {
    // A buffer of its own keeps window and current untouched, so counting in the middle of a read
    // loop does not disturb it. CountRecords sizes window for at least one record even in an empty
    // table, so perWindow is at least 1.
    std::vector<std::uint8_t> buffer(window.size());
    const std::size_t perWindow = buffer.size() / recordLength;
    std::size_t active = 0;
    for (std::size_t first = 0; first < recordCount; first += perWindow) {
        const std::size_t n = std::min(perWindow, recordCount - first);
        ReadRecords(first, n, buffer.data());
        for (std::size_t i = 0; i < n; ++i) active += buffer[i * recordLength] == ' ';
    }
    return active;
}

void TableState::CheckFlags(const std::uint8_t* records, std::size_t n, std::size_t first) const {
    for (std::size_t i = 0; i < n; ++i) {
        // Flags stand one record length apart, at the first byte of a record. The message numbers
        // records from 1 and includes deleted ones.
        const std::uint8_t flag = records[i * recordLength];
        if (flag != ' ' && flag != '*')
            throw DbfError(path + ": damaged dBase table: record " + std::to_string(first + i + 1) +
                           " has the deletion flag " + Hex(flag) + " instead of a blank or '*'");
    }
}

void TableState::ReadRecords(std::size_t first, std::size_t n, std::uint8_t* into) const {
    dbf.ReadAt(headerLength + static_cast<std::uint64_t>(first) * recordLength, n * recordLength, into);
    CheckFlags(into, n, first);
}

bool TableState::TailIsZero(std::size_t at) const {
    // Read in small pieces, so a long zero tail costs no large allocation, and the first other
    // byte ends the search.
    std::uint8_t chunk[4096];
    const std::size_t end = dbf.Size() - headerLength;
    while (at < end) {
        const std::size_t n = std::min(sizeof chunk, end - at);
        dbf.ReadAt(headerLength + at, n, chunk);
        if (!AllZero(chunk, n)) return false;
        at += n;
    }
    return true;
}

void TableState::Fill(std::size_t first) {
    // The buffer's size fixes how many records fit; the last window may be shorter. With room for
    // 2621 records in a table of 6000, a fill at 5242 reads 758. The caller must pass a first
    // below recordCount, or the subtraction wraps.
    const std::size_t n = std::min(window.size() / recordLength, recordCount - first);
    // Cleared before the read: if it throws, the buffer may be half overwritten, and a count of 0
    // keeps its old range from being taken as valid.
    windowCount = 0;
    ReadRecords(first, n, window.data());
    windowFirst = first;
    windowCount = n;
}

// Throws when the file changed under the read or a window is damaged; the
// table is then at its end, so nothing after the failure is delivered.
void TableState::Seek(std::size_t from) {
    current = nullptr;
    pos = recordCount;
    for (std::size_t at = from; at < recordCount; ++at) {
        // The first test guards the subtraction in the second, which would wrap for a record
        // before the window, as when First goes back. A hit in the window costs no file access.
        if (at < windowFirst || at - windowFirst >= windowCount) Fill(at);
        const std::uint8_t* record = window.data() + (at - windowFirst) * recordLength;
        if (*record != '*') {
            pos = at;
            current = record;
            return;
        }
    }
}

bool TableState::ReadMemoToMarker(std::uint64_t at) const {
    constexpr std::size_t kChunk = 4096;
    const std::size_t size = memo.Size();
    memoBuffer.clear();
    while (at < size) {
        const std::size_t had = memoBuffer.size();
        // With a 5000-byte file and a memo at 512, the reads are 4096 and then 392 bytes.
        const std::size_t n = std::min<std::uint64_t>(kChunk, size - at);
        memoBuffer.resize(had + n);
        memo.ReadAt(at, n, memoBuffer.data() + had);
        // Taken after the resize, which may move the buffer. Only the new piece is searched, as
        // earlier ones held no marker.
        const auto* begin = memoBuffer.data() + had;
        if (const void* end = std::memchr(begin, 0x1A, n)) {
            // Cuts at the marker, so neither it nor the bytes after it become part of the memo.
            memoBuffer.resize(static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - memoBuffer.data()));
            return true;
        }
        at += n;
    }
    return false;
}

}  // namespace detail

// ---------------------------------------------------------------- Field

void Field::Fail(const std::string& what) const {
    // The record number is the physical one, counted from 1 with deleted records included, so it
    // can be higher than the count of records delivered.
    throw DbfError(table_->path + ", record " + std::to_string(table_->pos + 1) + ", field " + name_ + ": " + what);
}

namespace {

// Parses a dBase number: blanks around it, an optional sign, digits with a
// '.' (or ',') decimal point, or an exponent in F fields. No allocation.
// What a number field holds; the value in `integer` or `real`.
enum class Number : std::uint8_t { Bad, Blank, Integer, Real };

// Tries the cheap forms first: a whole number when the field has no decimals, then up to 18 digits
// with a point, then a slower scan, and from_chars for what is left. `integer` or `real` is set
// only when the result says so. A form that does not fit falls through to the next, so text is
// called Bad only by the later stages.
Number ParseNumber(const std::uint8_t* p, std::size_t n, int decimals, std::int64_t& integer, double& real) {
    std::size_t b = SkipLeadingBlanks(p, 0, n), e = n;
    while (e > b && (p[e - 1] == ' ' || p[e - 1] == 0)) --e;
    if (b == e) {
        return Number::Blank;
    }
    const char* s = reinterpret_cast<const char*>(p + b);
    const std::size_t len = e - b;
    std::size_t i = 0;
    bool negative = false;
    if (s[i] == '-' || s[i] == '+') {
        negative = s[i] == '-';
        ++i;
    }
    if (decimals == 0) {
        // Digits alone (a trailing point allowed): an integer, every digit
        // kept while it fits 64 bits.
        std::uint64_t u = 0;
        std::size_t j = i;
        bool overflow = false;
        for (; j < len && s[j] >= '0' && s[j] <= '9'; ++j) {
            const auto digit = static_cast<unsigned>(s[j] - '0');
            // Tests before multiplying whether u * 10 + digit would pass 64 bits. The loop goes on
            // so that j still reaches the end of the digits; the number then comes out as a real.
            if (u > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
            u = u * 10 + digit;
        }
        const bool whole = j == len || (j + 1 == len && (s[j] == '.' || s[j] == ','));
        // The negative side reaches one further, so -9223372036854775808 stays an integer. The
        // unsigned 0 - u below forms it without signed overflow.
        const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : std::numeric_limits<std::int64_t>::max();
        // "-42." passes and gives -42. A lone sign has no digit, so j equals i and the later scan
        // rejects it; "1.5" in a field without decimals is not whole and becomes a real.
        if (j > i && whole && !overflow && u <= limit) {
            integer = static_cast<std::int64_t>(negative ? 0 - u : u);
            return Number::Integer;
        }
    }
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                        1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
    {
        // The usual form, digits with a point, in two tight loops; the rest below.
        std::uint64_t m = 0;
        std::size_t j = i;
        while (j < len && static_cast<unsigned>(s[j] - '0') <= 9) m = m * 10 + static_cast<unsigned>(s[j++] - '0');
        const std::size_t whole = j - i;
        std::size_t places = 0;
        if (j < len && (s[j] == '.' || s[j] == ',')) {
            const std::size_t from = ++j;
            while (j < len && static_cast<unsigned>(s[j] - '0') <= 9) m = m * 10 + static_cast<unsigned>(s[j++] - '0');
            places = j - from;
        }
        // "12.50" gives m = 1250 and places = 2, so 12.5. m may wrap on longer input, but the
        // limit of 18 digits discards it then; below 2^53 the conversion to double loses nothing.
        if (j == len && whole + places > 0 && whole + places <= 18 && m < (std::uint64_t{1} << 53)) {
            // Exact integer over an exact power of ten: one correctly rounded division.
            const double v = static_cast<double>(m) / kPow10[places];
            real = negative ? -v : v;
            return Number::Real;
        }
    }
    std::uint64_t mantissa = 0;
    int digits = 0, fraction = 0;
    bool point = false, simple = true, sawDigit = false;
    for (; i < len; ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9') {
            sawDigit = true;
            if (digits < 18) {
                mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
                // Zeros in front of the number do not use up the 18 digits, so
                // "00000000000000000012.5" ends with mantissa 125 and fraction 1 and takes the
                // exact division. Each counted fraction digit also raises digits, so fraction
                // stays within kPow10.
                if (mantissa != 0 || point) ++digits;
                if (point) ++fraction;
            } else {
                simple = false;
            }
        } else if ((c == '.' || c == ',') && !point) {
            point = true;
        } else if ((c == 'e' || c == 'E') && sawDigit) {
            // An exponent is accepted only after a digit. Its own syntax is not checked here but
            // by from_chars, which must use up the whole text.
            simple = false;
            break;
        } else {
            return Number::Bad;
        }
    }
    if (!sawDigit) return Number::Bad;
    if (simple) {
        if (mantissa < (std::uint64_t{1} << 53)) {
            double v = static_cast<double>(mantissa) / kPow10[fraction];
            real = negative ? -v : v;
            return Number::Real;
        }
    }
    // Long or exponent forms: hand the text to from_chars (needs '.').
    char buf[64];
    if (len >= sizeof buf) return Number::Bad;
    std::size_t k = 0;
    for (std::size_t j = 0; j < len; ++j) buf[k++] = s[j] == ',' ? '.' : s[j];
    const char* first = buf;
    // from_chars accepts a leading minus but not a plus.
    if (*first == '+') ++first;
    double v = 0;
    auto [ptr, ec] = std::from_chars(first, buf + k, v);
    // Leftover characters make the whole field bad, so "1e5x" is not read as 100000. A value
    // outside the range of a double is bad too.
    if (ec != std::errc() || ptr != buf + k) return Number::Bad;
    real = v;
    return Number::Real;
}

// dBase fills a field with asterisks when a number is too wide for it.
bool IsOverflowMarker(const std::uint8_t* p, std::size_t n) noexcept {
    // Blanks and NULs may surround the stars, but at least one star is needed, so a blank field is
    // not taken for an overflow.
    std::size_t stars = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] == '*')
            ++stars;
        else if (p[i] != ' ' && p[i] != 0)
            return false;
    }
    return stars > 0;
}

// Undoes an encoding that makes doubles sort as plain bytes: positives have the sign bit set,
// negatives all bits inverted. BFF0000000000000 has the top bit set and becomes 3FF0000000000000,
// which is 1.0; 400FFFFFFFFFFFFF is inverted to BFF0000000000000, which is -1.0.
double FromSortable(std::uint64_t u) noexcept {
    constexpr std::uint64_t sign = std::uint64_t{1} << 63;
    u = (u & sign) ? (u ^ sign) : ~u;
    return std::bit_cast<double>(u);
}

}  // namespace

// Turns the pointer stored in the record into a block number, the block into a file offset, and
// reads the memo by the file's layout into the shared buffer. Binary memos come back as Bytes,
// others as decoded text. Offsets and lengths are checked against the file size before a read, so
// damage is reported with the block number.
Variant Field::MemoValue(const std::uint8_t* p) const {
    const detail::TableState& t = *table_;
    std::uint64_t block = 0;
    // A 4-byte pointer is a binary number, other widths hold digits padded with blanks or NULs.
    if (length_ == 4) {
        block = Le32(p);
    } else {
        std::size_t b = 0, e = length_;
        while (b < e && (p[b] == ' ' || p[b] == 0)) ++b;
        while (e > b && (p[e - 1] == ' ' || p[e - 1] == 0)) --e;
        for (std::size_t i = b; i < e; ++i) {
            // At most 12 digits, so the block number times a 16-bit block size stays far below the
            // 64-bit limit.
            if (p[i] < '0' || p[i] > '9' || e - b > 12)
                Fail("memo pointer " + Shown(p, length_) + " is not a block number");
            block = block * 10 + static_cast<unsigned>(p[i] - '0');
        }
    }
    // A blank pointer also ends up as 0 and means that the record has no memo.
    if (block == 0) return std::monostate{};

    const std::size_t size = t.memo.Size();
    const std::uint64_t at = block * t.memoBlockSize;
    auto outside = [&] {
        Fail("memo block " + std::to_string(block) + " is outside the memo file " + t.memo.Path() + " (" +
             ByteCount(size) + ")");
    };
    // With 64-byte blocks, block 7 starts at 448 and is refused, while block 8 starts at 512, the
    // first byte after the header.
    if (at < kMemoHeader)
        Fail("memo block " + std::to_string(block) + " points into the header of the memo file " + t.memo.Path());
    if (at >= size) outside();
    std::vector<std::uint8_t>& buffer = t.memoBuffer;
    bool text = memoText_;
    std::uint8_t head[8] = {};
    switch (t.memoLayout) {
        case MemoLayout::Fpt: {
            if (at + 8 > size) outside();
            t.memo.ReadAt(at, 8, head);
            const std::uint32_t type = Be32(head);
            const std::uint32_t len = Be32(head + 4);
            // Summed in 64 bits, so a huge stored length cannot wrap past the check. It comes
            // before the resize, which keeps a damaged length from allocating more than the file
            // holds.
            if (at + 8 + len > size)
                Fail("memo block " + std::to_string(block) + " holds " + ByteCount(len) +
                     ", past the end of the memo file " + t.memo.Path());
            buffer.resize(len);
            t.memo.ReadAt(at + 8, len, buffer.data());
            if (type != 1) text = false;  // 0 picture, 2 object
            break;
        }
        case MemoLayout::Dbt4:
            // When fewer than 8 bytes are left, head stays zero, the signature test fails and the
            // block is read up to its marker.
            if (at + 8 <= size) t.memo.ReadAt(at, 8, head);
            if (head[0] == 0xFF && head[1] == 0xFF && head[2] == 0x08 && head[3] == 0x00) {
                const std::uint32_t len = Le32(head + 4);  // counts its own 8 bytes
                // A stored length of 20 means 12 bytes of memo. Below 8 the subtraction that
                // follows would wrap.
                if (len < 8 || at + len > size)
                    Fail("memo block " + std::to_string(block) + " gives the length " + std::to_string(len) +
                         ", which does not fit the memo file " + t.memo.Path());
                buffer.resize(len - 8);
                t.memo.ReadAt(at + 8, len - 8, buffer.data());
                break;
            }
            [[fallthrough]];  // dBase III block in a later table
        case MemoLayout::Dbt3:
            if (!t.ReadMemoToMarker(at))
                Fail("memo block " + std::to_string(block) + " has no end marker: the memo file " + t.memo.Path() +
                     " ends inside it (damaged or cut short)");
            break;
        case MemoLayout::None: Fail("no memo file");
    }
    const std::uint8_t* data = buffer.data();
    const std::size_t n = buffer.size();
    // The result is built from the buffer at once, because the next memo read overwrites it.
    if (!text) return Bytes(data, data + n);
    std::string s;
    s.reserve(n);
    t.decoder.Append(s, data, n);
    return s;
}

// Decodes from the window on each call and keeps nothing. Null is settled in two places: the
// Visual FoxPro null bit before the bytes are looked at, then blank forms by type. The sizes the
// fixed-width cases rely on were checked in ReadFields.
Variant Field::Value() const {
    const detail::TableState& t = *table_;
    if (t.current == nullptr) throw DbfError(t.component + ": no current record (" + t.path + " is at its end)");
    if (nullBit_ >= 0 && t.NullBit(nullBit_)) return std::monostate{};
    const std::uint8_t* p = t.current + offset_;
    switch (kind_) {
        case Kind::Char: {
            if (binary_) return Bytes(p, p + length_);  // stored as is, blanks and NULs included
            // A 9-byte field holding "ABC", two blanks, a NUL and "xyz" has text length 5, and
            // dropping the blanks leaves 3.
            const std::size_t n = DropTrailingBlanks(p, TextLength(p, length_));
            if (n == 0) return std::monostate{};  // nothing but blanks: null, as for the other types
            Variant v(std::in_place_type<std::string>);
            auto& s = std::get<std::string>(v);
            // Only text that reaches the last byte can have been cut by the writer, so only then
            // is a broken final character dropped.
            if (n == length_)
                t.decoder.AppendFull(s, p, n);
            else
                t.decoder.Append(s, p, n);
            return v;
        }
        case Kind::Numeric: {
            std::int64_t integer = 0;
            double real = 0;
            switch (ParseNumber(p, length_, decimals_, integer, real)) {
                case Number::Blank: return std::monostate{};
                case Number::Integer: return integer;
                case Number::Real: return real;
                case Number::Bad: break;
            }
            Fail(IsOverflowMarker(p, length_) ? "the value did not fit its field when the file was written"
                                              : "not a number: " + Shown(p, length_));
        }
        case Kind::Date: {
            bool blank = true;
            // Zeros count as blank too, so "00000000" is null and not an invalid date.
            for (int i = 0; i < 8; ++i)
                if (p[i] != ' ' && p[i] != 0 && p[i] != '0') blank = false;
            if (blank) return std::monostate{};
            int ymd[3] = {0, 0, 0};
            static constexpr int kWidth[3] = {4, 2, 2};
            int k = 0;
            // k runs on over all eight bytes while the parts change: "20240229" gives 2024, 2 and
            // 29. A blank among the digits is an error, not a zero.
            for (int part = 0; part < 3; ++part) {
                for (int i = 0; i < kWidth[part]; ++i, ++k) {
                    if (p[k] < '0' || p[k] > '9') Fail("not a date: " + Shown(p, 8));
                    ymd[part] = ymd[part] * 10 + (p[k] - '0');
                }
            }
            if (!Date::IsValidYmd(ymd[0], static_cast<unsigned>(ymd[1]), static_cast<unsigned>(ymd[2])))
                Fail("not a date: " + Shown(p, 8));
            return Date::FromYmd(ymd[0], static_cast<unsigned>(ymd[1]), static_cast<unsigned>(ymd[2]));
        }
        case Kind::Logical:
            switch (p[0]) {
                case 'T':
                case 't':
                case 'Y':
                case 'y': return true;
                case 'F':
                case 'f':
                case 'N':
                case 'n': return false;
                case ' ':
                case '?':
                case 0: return std::monostate{};
                default: Fail("not a logical value: " + Shown(p, 1));
            }
        case Kind::Memo: return MemoValue(p);
        // Going through int32_t extends the sign: four FF bytes give -1, not 4294967295.
        case Kind::Int32Le: return static_cast<std::int64_t>(static_cast<std::int32_t>(Le32(p)));
        case Kind::Int32Sortable:
            // With the sign bit flipped a stored zero is 80000000, which leaves four zero bytes
            // free to mean blank. 80000001 gives 1 and 7FFFFFFF gives -1.
            if (AllZero(p, 4)) return std::monostate{};
            return static_cast<std::int64_t>(static_cast<std::int32_t>(Be32(p) ^ 0x80000000u));
        case Kind::DoubleLe: {
            double v;
            std::memcpy(&v, p, 8);
            return v;
        }
        case Kind::DoubleSortable:
            if (AllZero(p, 8)) return std::monostate{};
            return FromSortable(Be64(p));
        // The field holds an integer count of ten-thousandths, so 12345 gives 1.2345.
        case Kind::Currency: return static_cast<double>(Le64s(p)) / 10000.0;
        case Kind::DateTimeJulian: {
            if (IsBlank(p, 8)) return std::monostate{};
            const std::int64_t day = static_cast<std::int32_t>(Le32(p));
            const std::int64_t ms = static_cast<std::int32_t>(Le32(p + 4));
            if (day == 0) return std::monostate{};
            if (day < 0 || ms < 0 || ms >= kMsPerDay) Fail("not a date-time: " + Shown(p, 8));
            // Day 2440589 with 43200000 milliseconds gives day 1 after 1970-01-01, at noon.
            return DateTime{Date{static_cast<std::int32_t>(day - kJulianUnixEpoch)}, static_cast<std::int32_t>(ms)};
        }
        case Kind::TimestampMs: {
            if (AllZero(p, 8)) return std::monostate{};
            const double total = FromSortable(Be64(p));
            // Written as a negated range so that NaN, which fails both comparisons, is refused as
            // well. The upper bound keeps the rounding within 64 bits and the day within 32.
            if (!(total >= 0 && total < 1e17)) Fail("not a timestamp: " + Shown(p, 8));
            const auto whole = static_cast<std::int64_t>(std::llround(total));
            const std::int64_t day = whole / kMsPerDay;
            return DateTime{Date{static_cast<std::int32_t>(day - kJulianUnixEpoch)},
                            static_cast<std::int32_t>(whole % kMsPerDay)};
        }
        case Kind::VarChar:
        case Kind::VarBinary: {
            std::size_t n = length_;
            if (lengthBit_ >= 0 && t.NullBit(lengthBit_)) {
                // A set length bit means the value is shorter than its field and the last byte
                // holds its length: "abc" in a 10-byte field has 3 in byte 9. A stored length of
                // 10 is refused, since that byte is not part of the value.
                n = length_ ? p[length_ - 1] : 0;
                if (n >= length_) Fail("the stored length " + std::to_string(n) + " does not fit the field");
            }
            if (binary_) return Bytes(p, p + n);
            // The length is known here, so trailing blanks are kept, and a length of 0 gives an
            // empty text, not null.
            std::string s;
            t.decoder.Append(s, p, n);
            return s;
        }
    }
    return std::monostate{};
}

// ---------------------------------------------------------------- Table

Table::Table(std::string name) : name_(std::move(name)) {}
Table::~Table() = default;

void Table::Open() {
    if (state_) return;
    if (TableName.empty()) throw DbfError(name_ + ": Missing TableName property");
    // Built aside and moved into the table as the last step that can matter, so a failure in Load
    // or Seek leaves the table closed and releases the files opened so far.
    auto state = std::make_unique<detail::TableState>();
    state->component = name_;
    try {
        // Set before Load, which replaces it only if the table names a usable code page of its
        // own.
        state->decoder = TextDecoder::Utf8Else(FallbackCodePage);
    } catch (const std::invalid_argument&) {
        throw DbfError(name_ + ": unknown code page \"" + FallbackCodePage + "\" for files that name none");
    }
    state->Load(ResolveTableFileName(TableName), Exclusive);
    state->Seek(0);
    state_ = std::move(state);
    // Cached so that the inline Fields needs no access to TableState. Valid because the field list
    // does not change after Load.
    fields_ = state_->fields.data();
    fieldCount_ = static_cast<int>(state_->fields.size());
}

void Table::Close() noexcept {
    // Cleared along with the state they point into; with a count of 0, Fields on a closed table
    // ends in FieldIndexError.
    fields_ = nullptr;
    fieldCount_ = 0;
    state_.reset();
}

void Table::RequireActive(const char* operation) const {
    if (!state_) throw DbfError(name_ + ": Cannot perform " + operation + " on a closed dataset");
}

void Table::First() {
    RequireActive("First");
    state_->Seek(0);
}

void Table::Next() {
    RequireActive("Next");
    // Does nothing at the end. A failed read also leaves pos there, so a further Next does not go
    // on past the damage, while First starts over.
    if (state_->pos < state_->recordCount) state_->Seek(state_->pos + 1);
}

bool Table::Eof() const noexcept { return !state_ || state_->current == nullptr; }

void Table::FieldIndexError(int i) const {
    // On a closed table any index is out of range, so this comes first and reports the real cause.
    RequireActive("Fields");
    throw DbfError(name_ + ": field index " + std::to_string(i) + " out of range (the table has " +
                   std::to_string(fieldCount_) + " fields)");
}

std::size_t Table::RecordCount() const {
    RequireActive("RecordCount");
    // Kept until Close, so later calls cost nothing. If the count throws, nothing is stored and
    // the next call reads again.
    if (!state_->activeCount) state_->activeCount = state_->CountActive();
    return *state_->activeCount;
}

std::string Table::CodePage() const {
    RequireActive("CodePage");
    return state_->decoder.Name();
}

std::uint8_t Table::Version() const {
    RequireActive("Version");
    return state_->version;
}

}  // namespace kelvo::db::dbf
