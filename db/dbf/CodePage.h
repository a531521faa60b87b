// Conversion of a table's 8-bit (or DOS/Windows multibyte) text to UTF-8.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::db::dbf {

// iconv name for a dBase/FoxPro language driver byte, empty when the byte is
// 0 or not one we know.
std::string_view CodePageForLanguageDriver(std::uint8_t ldid) noexcept;

// iconv name for the text of a .cpg file ("1250", "UTF-8", "ANSI 1251",
// "ISO-8859-2"...), nullopt when it names nothing iconv can convert.
std::optional<std::string> CodePageFromCpg(std::string_view text);

// The Windows ANSI code page (an iconv name: "CP1250", "CP932"...) that Windows gives a system of this
// locale: a POSIX or Qt name such as "ro_RO", "ro_RO.UTF-8", "sr_RS@latin", "zh_TW", "C" or "POSIX".
// Central European languages get CP1250, Cyrillic ones CP1251, Greek CP1253, Turkish CP1254, Hebrew
// CP1255, Arabic CP1256, Baltic CP1257, Vietnamese CP1258, Thai CP874, Japanese CP932, Simplified
// Chinese CP936, Korean CP949, Traditional Chinese CP950; Western ones, "C" and any other CP1252.
std::string AnsiCodePageOfLocale(std::string_view locale);

// True when iconv can convert from this code page.
bool IsKnownCodePage(const std::string& name);

// True when the bytes are well-formed UTF-8.
bool IsValidUtf8(const std::uint8_t* p, std::size_t n) noexcept;

class TextDecoder {
public:
    // Text that is valid UTF-8 is kept, anything else read as Windows-1252.
    TextDecoder();
    // Throws std::invalid_argument when iconv does not know the name.
    explicit TextDecoder(const std::string& codePage);
    // Text that is valid UTF-8 is kept, anything else read in that code page; throws as above.
    static TextDecoder Utf8Else(const std::string& codePage);

    // Appends the UTF-8 form of the bytes; never produces invalid UTF-8
    // (bytes the code page does not define become U+FFFD).
    void Append(std::string& out, const std::uint8_t* p, std::size_t n) const;
    // Append for text that fills its field to the last byte: a writer that
    // cuts bytes, not characters, may have cut its last UTF-8 character.
    // When the rest is UTF-8 (or the code page is), that cut end is dropped.
    void AppendFull(std::string& out, const std::uint8_t* p, std::size_t n) const;
    std::string Decode(const std::uint8_t* p, std::size_t n) const {
        std::string s;
        Append(s, p, n);
        return s;
    }
    // "CP1250", "UTF-8", or "UTF-8 else CP1252" for the default.
    const std::string& Name() const noexcept { return name_; }

private:
    enum class Mode { Fallback, Utf8, SingleByte, MultiByte };
    struct Iconv;
    void AppendSingle(std::string& out, const std::uint8_t* p, std::size_t n) const;
    void AppendMulti(std::string& out, const std::uint8_t* p, std::size_t n) const;
    void AppendUtf8(std::string& out, const std::uint8_t* p, std::size_t n) const;

    Mode mode_ = Mode::Fallback;
    Mode fallback_ = Mode::SingleByte;  // how Fallback reads text that is not UTF-8
    std::string name_;
    // UTF-8 of bytes 0x80..0xFF, at most 3 bytes each, length in [3].
    std::array<std::array<char, 4>, 128> high_{};
    std::shared_ptr<Iconv> iconv_;
};

}  // namespace kelvo::db::dbf
