/*
 * Works out which character set the text bytes of a table are in and turns them into UTF-8. Three
 * lookups, from a language driver byte, from the text of a cpg file and from a locale name, give a
 * name that iconv understands. A TextDecoder built from such a name probes the converter with each
 * of the 256 byte values and settles on a table, on iconv itself or on plain UTF-8 checking.
 * Append and AppendFull route each value by that mode and put U+FFFD where bytes make no
 * character. Copies of a decoder share one iconv descriptor, so its use while decoding is locked.
 */
#include "db/dbf/CodePage.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace kelvo::db::dbf {

namespace {

struct Driver {
    std::uint8_t id;
    const char* codePage;
};

// The language driver bytes that DOS and Windows dBase/FoxPro programs write.
constexpr Driver kDrivers[] = {
    {0x01, "CP437"},
    {0x02, "CP850"},
    {0x03, "CP1252"},
    {0x04, "MACINTOSH"},
    {0x08, "CP865"},
    {0x09, "CP437"},
    {0x0A, "CP850"},
    {0x0B, "CP437"},
    {0x0D, "CP437"},
    {0x0E, "CP850"},
    {0x0F, "CP437"},
    {0x10, "CP850"},
    {0x11, "CP437"},
    {0x12, "CP850"},
    {0x13, "CP932"},
    {0x14, "CP850"},
    {0x15, "CP437"},
    {0x16, "CP850"},
    {0x17, "CP865"},
    {0x18, "CP437"},
    {0x19, "CP437"},
    {0x1A, "CP850"},
    {0x1B, "CP437"},
    {0x1C, "CP863"},
    {0x1D, "CP850"},
    {0x1F, "CP852"},
    {0x22, "CP852"},
    {0x23, "CP852"},
    {0x24, "CP860"},
    {0x25, "CP850"},
    {0x26, "CP866"},
    {0x37, "CP850"},
    {0x40, "CP852"},
    {0x4D, "CP936"},
    {0x4E, "CP949"},
    {0x4F, "CP950"},
    {0x50, "CP874"},
    {0x57, "CP1252"},
    {0x58, "CP1252"},
    {0x59, "CP1252"},
    {0x64, "CP852"},
    {0x65, "CP866"},
    {0x66, "CP865"},
    {0x67, "CP861"},
    {0x6A, "CP737"},
    {0x6B, "CP857"},
    {0x6C, "CP863"},
    {0x78, "CP950"},
    {0x79, "CP949"},
    {0x7A, "CP936"},
    {0x7B, "CP932"},
    {0x7C, "CP874"},
    {0x7D, "CP1255"},
    {0x7E, "CP1256"},
    {0x86, "CP737"},
    {0x87, "CP852"},
    {0x88, "CP857"},
    {0x96, "MAC-CYRILLIC"},
    {0x97, "MAC-CENTRALEUROPE"},
    {0xC8, "CP1250"},
    {0xC9, "CP1251"},
    {0xCA, "CP1254"},
    {0xCB, "CP1253"},
    {0xCC, "CP1257"},
};

// Tries the name by opening a converter to UTF-8 and closing it at once, so the answer depends on
// the iconv of the platform. Failure is the value -1, not a null pointer.
bool IconvKnows(const std::string& name) {
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    return true;
}

// U+FFFD in UTF-8; its three bytes fit the lookup slots, which hold at most three plus a length.
constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Length of the sequence that lead byte b begins, with the range its second byte must lie in; 0 when b
// begins none (an ASCII byte, a continuation byte, or one UTF-8 never uses).
std::size_t Utf8Lead(std::uint8_t b, std::uint8_t& lo, std::uint8_t& hi) noexcept {
    // The plain continuation range; four lead bytes narrow it below to shut out overlong forms,
    // surrogates and values past U+10FFFF.
    lo = 0x80;
    hi = 0xBF;
    // C0 and C1 are left out because they could begin only overlong forms of ASCII.
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) {
        // Overlong otherwise: E0 9F BF would be U+07FF, which fits two bytes.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;  // no surrogates
        return 3;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lo = 0x90;
        // F4 90 80 80 would be U+110000, one past the last code point.
        if (b == 0xF4) hi = 0x8F;
        return 4;
    }
    return 0;
}

// Length of the well-formed UTF-8 sequence at p, 0 when there is none.
std::size_t Utf8SequenceLength(const std::uint8_t* p, std::size_t n) noexcept {
    // Reads p[0] unasked, so n must be at least 1.
    if (p[0] < 0x80) return 1;
    std::uint8_t lo, hi;
    const std::size_t len = Utf8Lead(p[0], lo, hi);
    // The length is tested before any later byte is read, which keeps the checks below inside the
    // buffer.
    if (len == 0 || n < len) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (std::size_t i = 2; i < len; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return len;
}

// Bytes at the end that begin a well-formed UTF-8 sequence and stop short of
// its length; 0 when the end is not such a cut.
std::size_t CutUtf8Tail(const std::uint8_t* p, std::size_t n) noexcept {
    // Looks back at most three bytes, since the longest sequence has four and a cut one lacks at
    // least one. For a value ending in E2 82, k=1 meets a continuation byte, k=2 finds a lead of
    // length 3, and the result is 2.
    for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
        const std::uint8_t b = p[n - k];
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
        std::uint8_t lo, hi;
        const std::size_t len = Utf8Lead(b, lo, hi);
        // Covers both a complete sequence and a byte that begins none, for which the length is 0.
        if (len <= k) return 0;
        if (k >= 2 && (p[n - k + 1] < lo || p[n - k + 1] > hi)) return 0;
        return k;
    }
    return 0;
}

// ORs the bytes together eight at a time and tests the top bit of each at the end. With n = 13 it
// reads bytes 0 to 7, then 5 to 12; below eight it goes byte by byte. An empty value counts as
// ASCII.
bool AllAscii(const std::uint8_t* p, std::size_t n) noexcept {
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        high |= w;
    }
    if (n >= 8 && i < n) {
        std::uint64_t w;  // the last eight, overlapping what was read
        std::memcpy(&w, p + n - 8, 8);
        high |= w;
    } else {
        for (; i < n; ++i) high |= p[i];
    }
    return (high & 0x8080808080808080ull) == 0;
}

}  // namespace

// The view points at a string literal, so it stays valid for the whole run. A byte that is not in
// the table, 0 included, gives an empty view.
std::string_view CodePageForLanguageDriver(std::uint8_t ldid) noexcept {
    for (const auto& d : kDrivers)
        if (d.id == ldid) return d.codePage;
    return {};
}

// Gives nullopt for blank text and for a name iconv does not know. The text is upper-cased first,
// so the comparisons below need one spelling only.
std::optional<std::string> CodePageFromCpg(std::string_view text) {
    std::string s;
    for (char c : text) {
        if (c == '\0') break;
        s.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    // Trimming comes before the cut at the first newline; otherwise a leading blank line would
    // leave nothing.
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    // The first line only; some writers add a newline or a comment.
    if (auto nl = s.find_first_of("\r\n"); nl != std::string::npos) s.resize(nl);
    if (s.empty()) return std::nullopt;

    // Answered without asking iconv, because the decoder handles UTF-8 itself. It has to precede
    // the digits branch, which would turn 65001 into CP65001.
    if (s == "UTF-8" || s == "UTF8" || s == "65001") return "UTF-8";
    if (s == "LATIN1") return "ISO-8859-1";
    std::string digits = s;
    // Only the first matching prefix is removed, so "WINDOWS-" must stand before "WINDOWS": the
    // shorter one would leave "-1252", which fails the digit test. "ANSI 1252" becomes "1252" and
    // then "CP1252".
    for (const char* prefix : {"ANSI ", "ANSI_", "OEM ", "OEM_", "WINDOWS-", "WINDOWS", "CP", "IBM", "DOS"}) {
        std::string_view p(prefix);
        if (digits.size() > p.size() && digits.compare(0, p.size(), p) == 0) {
            digits.erase(0, p.size());
            break;
        }
    }
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
        std::string name;
        // At least five digits, so that a part number follows: "88591" gives ISO-8859-1 and
        // "885915" gives ISO-8859-15.
        if (digits.size() >= 5 && digits.compare(0, 4, "8859") == 0)
            name = "ISO-8859-" + digits.substr(4);
        else
            name = "CP" + digits;
        if (IconvKnows(name)) return name;
        return std::nullopt;
    }
    // ISO8859-2, 8859-2, ISO_8859-2...
    for (const char* prefix : {"ISO-8859-", "ISO8859-", "ISO_8859-", "8859-", "ISO8859_", "8859_"}) {
        std::string_view p(prefix);
        if (s.size() > p.size() && s.compare(0, p.size(), p) == 0) {
            std::string name = "ISO-8859-" + s.substr(p.size());
            if (IconvKnows(name)) return name;
            return std::nullopt;
        }
    }
    // Last resort: the upper-cased text itself as an iconv name, such as KOI8-R.
    if (IconvKnows(s)) return s;
    return std::nullopt;
}

// Always gives a name; an empty locale or an unlisted language ends at CP1252. "sr_RS@latin"
// splits into sr, rs and the script latn, and gives CP1250.
std::string AnsiCodePageOfLocale(std::string_view locale) {
    // language[_territory][.codeset][@modifier]; Qt and BCP 47 names may use '-' and a script.
    std::string_view modifier;
    if (const auto at = locale.find('@'); at != std::string_view::npos) {
        modifier = locale.substr(at + 1);
        locale = locale.substr(0, at);
    }
    // The codeset is dropped, so "ru_RU.UTF-8" still gives CP1251. The modifier had to be taken
    // off first, as it follows the codeset and would be lost here.
    locale = locale.substr(0, locale.find('.'));
    std::string lang, territory, script;
    std::size_t part = 0;
    while (!locale.empty()) {
        const auto sep = locale.find_first_of("_-");
        std::string token(locale.substr(0, sep));
        locale.remove_prefix(sep == std::string_view::npos ? locale.size() : sep + 1);
        for (char& ch : token) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The first token is the language; after it, a four-letter token is a script and the first
        // other one the territory. "zh-Hant-TW" gives zh, hant and tw.
        if (part++ == 0)
            lang = token;
        else if (token.size() == 4)
            script = token;
        else if (territory.empty())
            territory = token;
    }
    // A modifier overrides a script found in the name; other modifiers have no effect.
    if (modifier == "latin") script = "latn";
    if (modifier == "cyrillic") script = "cyrl";

    struct Rule {
        const char* codePage;
        std::initializer_list<std::string_view> languages;
    };
    static const Rule kRules[] = {
        {"CP1250", {"ro", "mo", "pl", "cs", "sk", "hu", "sl", "hr", "bs", "sq", "tk"}},
        {"CP1251", {"ru", "uk", "be", "bg", "mk", "sr", "kk", "ky", "tt", "mn", "ba", "tg", "sah"}},
        {"CP1253", {"el"}},
        {"CP1254", {"tr", "az", "uz"}},
        {"CP1255", {"he", "iw", "yi"}},
        {"CP1256", {"ar", "fa", "ur", "ps", "ug", "sd", "ckb"}},
        {"CP1257", {"lt", "lv", "et"}},
        {"CP1258", {"vi"}},
        {"CP874", {"th"}},
        {"CP932", {"ja"}},
        {"CP949", {"ko"}},
    };
    // Where the script, not the language, decides.
    if (lang == "sr" && script == "latn") return "CP1250";
    // The script cases must run before the table, which would answer CP1251 for sr and CP1254 for
    // az and uz.
    if ((lang == "az" || lang == "uz") && script == "cyrl") return "CP1251";
    // A script outranks the territory: zh_HK gives CP950, but zh-Hans-HK gives CP936.
    if (lang == "zh") {
        const bool traditional =
            script == "hant" || (script.empty() && (territory == "tw" || territory == "hk" || territory == "mo"));
        return traditional ? "CP950" : "CP936";
    }
    for (const Rule& rule : kRules)
        for (std::string_view l : rule.languages)
            if (l == lang) return rule.codePage;
    return "CP1252";
}

// Takes the same exact "UTF-8" spelling that the TextDecoder constructor treats specially.
bool IsKnownCodePage(const std::string& name) { return name == "UTF-8" || IconvKnows(name); }

bool IsValidUtf8(const std::uint8_t* p, std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = Utf8SequenceLength(p + i, n - i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// Owns one descriptor. Conversion state lives inside it, so the mutex must be held from the reset
// to the end of a value. Copying is deleted because two owners would close it twice.
struct TextDecoder::Iconv {
    explicit Iconv(const std::string& from) : cd(iconv_open("UTF-8", from.c_str())) {}
    ~Iconv() {
        // The TextDecoder constructor throws after this object exists, so a failed open reaches
        // the destructor too.
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    iconv_t cd;
    std::mutex mutex;  // decoders are shared between copies
};

TextDecoder::TextDecoder() : TextDecoder(Utf8Else("CP1252")) {}

TextDecoder TextDecoder::Utf8Else(const std::string& codePage) {
    TextDecoder d(codePage);
    // The mode the constructor chose must be saved before it is overwritten; the lookup table or
    // converter built with it stays in place for the fallback.
    d.fallback_ = d.mode_;
    d.mode_ = Mode::Fallback;
    d.name_ = "UTF-8 else " + codePage;
    return d;
}

// Throws std::invalid_argument when iconv does not know the name. UTF-8 opens no converter, since
// AppendUtf8 works without one.
TextDecoder::TextDecoder(const std::string& codePage) : name_(codePage) {
    if (codePage == "UTF-8") {
        mode_ = Mode::Utf8;
        return;
    }
    iconv_ = std::make_shared<Iconv>(codePage);
    if (iconv_->cd == reinterpret_cast<iconv_t>(-1)) throw std::invalid_argument("unknown character set " + codePage);

    // A code page whose bytes each stand alone and whose ASCII half is ASCII
    // gets a lookup table; the rest (Shift-JIS, GBK, Big5...) goes through iconv.
    bool singleByte = true;
    for (unsigned b = 0; b < 256 && singleByte; ++b) {
        char in = static_cast<char>(b);
        char buf[8];
        char* inp = &in;
        std::size_t inLeft = 1;
        char* outp = buf;
        std::size_t outLeft = sizeof buf;
        // Back to the initial state, so that one probed byte cannot affect the next.
        iconv(iconv_->cd, nullptr, nullptr, nullptr, nullptr);
        const std::size_t r = iconv(iconv_->cd, &inp, &inLeft, &outp, &outLeft);
        const std::size_t produced = sizeof buf - outLeft;
        // ASCII has to map to itself, because AppendSingle copies such bytes without a lookup.
        if (b < 0x80) {
            if (r == static_cast<std::size_t>(-1) || produced != 1 || buf[0] != in) singleByte = false;
            continue;
        }
        // A slot holds up to three UTF-8 bytes and, in its last place, their number. In CP1252
        // byte 0x80 is the euro sign, so slot 0 becomes E2 82 AC and 3.
        auto& slot = high_[b - 0x80];
        if (r == static_cast<std::size_t>(-1)) {
            // EINVAL means incomplete input; other errors mark a byte the code page does not
            // define, which gets the replacement character.
            if (errno == EINVAL) {
                singleByte = false;  // a lead byte waiting for more
            } else {
                std::copy(kReplacement, kReplacement + 3, slot.begin());
                slot[3] = 3;
            }
        } else if (produced == 0 || produced > 3) {
            // No output means the converter kept the byte back, and more than three bytes do not
            // fit a slot.
            singleByte = false;
        } else {
            std::copy(buf, buf + produced, slot.begin());
            slot[3] = static_cast<char>(produced);
        }
    }
    mode_ = singleByte ? Mode::SingleByte : Mode::MultiByte;
}

void TextDecoder::AppendSingle(std::string& out, const std::uint8_t* p, std::size_t n) const {
    // Sized once, then written in place: this runs for most values of a table.
    std::size_t size = 0;
    // The size must match what the second loop writes: "A" followed by 0x80 in CP1252 takes 1 + 3
    // = 4 bytes. Both loops only read the table, so no lock is taken.
    for (std::size_t i = 0; i < n; ++i) size += p[i] < 0x80 ? 1 : static_cast<std::size_t>(high_[p[i] - 0x80][3]);
    const std::size_t at = out.size();
    out.resize(at + size);
    char* o = out.data() + at;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = p[i];
        if (b < 0x80) {
            *o++ = static_cast<char>(b);
        } else {
            const auto& slot = high_[b - 0x80];
            for (int k = 0; k < slot[3]; ++k) *o++ = slot[static_cast<std::size_t>(k)];
        }
    }
}

void TextDecoder::AppendMulti(std::string& out, const std::uint8_t* p, std::size_t n) const {
    std::lock_guard lock(iconv_->mutex);
    // Clears any state left by an earlier value, perhaps from another copy of the decoder.
    iconv(iconv_->cd, nullptr, nullptr, nullptr, nullptr);
    char* inp = reinterpret_cast<char*>(const_cast<std::uint8_t*>(p));
    std::size_t inLeft = n;
    char buf[256];
    while (inLeft > 0) {
        char* outp = buf;
        std::size_t outLeft = sizeof buf;
        const std::size_t r = iconv(iconv_->cd, &inp, &inLeft, &outp, &outLeft);
        // Saved at once, since the appends below may allocate and change errno.
        const int err = errno;
        // Whatever iconv wrote is UTF-8 it produced itself, still checked.
        const auto* produced = reinterpret_cast<const std::uint8_t*>(buf);
        const std::size_t count = sizeof buf - outLeft;
        if (IsValidUtf8(produced, count))
            out.append(buf, count);
        else
            out.append(kReplacement);
        if (r == static_cast<std::size_t>(-1)) {
            // Only the buffer was full: inp and inLeft have already moved on, so the next pass
            // continues with an empty buffer.
            if (err == E2BIG) continue;
            // A byte the code page does not define, or a sequence cut short.
            out.append(kReplacement);
            // Skipping one byte guarantees progress and lets decoding resume right after the bad
            // one; the reset then drops any state it left.
            ++inp;
            --inLeft;
            iconv(iconv_->cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
}

// Each rejected byte costs one replacement: E2 82 41 gives two of them and then "A".
void TextDecoder::AppendUtf8(std::string& out, const std::uint8_t* p, std::size_t n) const {
    std::size_t i = 0;
    while (i < n) {
        const std::size_t len = Utf8SequenceLength(p + i, n - i);
        if (len == 0) {
            out.append(kReplacement);
            ++i;
        } else {
            out.append(reinterpret_cast<const char*>(p + i), len);
            i += len;
        }
    }
}

// Pure ASCII is copied as it is in every mode. In Fallback mode the choice is made for the whole
// value: C3 A9 is read as UTF-8, while a lone E9 sends everything to the fallback code page.
void TextDecoder::Append(std::string& out, const std::uint8_t* p, std::size_t n) const {
    if (AllAscii(p, n)) {
        out.append(reinterpret_cast<const char*>(p), n);
        return;
    }
    switch (mode_) {
        case Mode::Fallback:
            if (IsValidUtf8(p, n))
                out.append(reinterpret_cast<const char*>(p), n);
            else if (fallback_ == Mode::SingleByte)
                AppendSingle(out, p, n);
            else if (fallback_ == Mode::MultiByte)
                AppendMulti(out, p, n);
            else
                AppendUtf8(out, p, n);
            return;
        case Mode::Utf8: AppendUtf8(out, p, n); return;
        case Mode::SingleByte: AppendSingle(out, p, n); return;
        case Mode::MultiByte: AppendMulti(out, p, n); return;
    }
}

// Like Append, but drops a UTF-8 sequence cut short at the end instead of replacing it. With a
// CP1252 fallback, 61 C3 gives just "a", where Append would give two characters.
void TextDecoder::AppendFull(std::string& out, const std::uint8_t* p, std::size_t n) const {
    if (n > 0 && (p[n - 1] & 0x80) && (mode_ == Mode::Fallback || mode_ == Mode::Utf8)) {
        const std::size_t cut = CutUtf8Tail(p, n);
        // In Fallback mode the rest must be valid UTF-8 before the tail is dropped. E9 74 E9 also
        // ends in a lead byte, but E9 74 is not valid, so all three bytes are kept and decoded by
        // the fallback.
        if (cut > 0 && (mode_ == Mode::Utf8 || IsValidUtf8(p, n - cut))) {
            AppendUtf8(out, p, n - cut);  // UTF-8 by now: no need to test the kept part again
            return;
        }
    }
    Append(out, p, n);
}

}  // namespace kelvo::db::dbf
