// Text of every usual code page comes out as the same UTF-8.
#include <gtest/gtest.h>

#include <random>
#include <utility>

#include "TestUtil.h"
#include "db/dbf/CodePage.h"

namespace kelvo::db::dbf::test {
namespace {

using namespace kelvo::dbfwrite;

struct CodePageCase {
    std::uint8_t languageDriver;
    // The writer encodes the text in this page and the test also expects `Table::CodePage()` to
    // return this exact string, so a new row must spell the name the way the reader reports it.
    std::string codePage;  // how the writer encodes
    // Stored twice, in a character field and in a memo. It must be expressible in the row's code
    // page and fit the character field's 60 bytes once encoded.
    std::string text;      // UTF-8
};

// Text and field names in each code page, chosen from its own letters.
const std::vector<CodePageCase> kCases = {
    {0x01, "CP437", "Größe café ½ ñ"},
    {0x1B, "CP437", "Ä Ö Ü ß é"},
    {0x02, "CP850", "Ångström ø Ø ç"},
    {0x64, "CP852", "Înregistrare Plată ŞŢ ăâî"},
    {0x40, "CP852", "Zażółć gęślą jaźń"},
    {0x66, "CP865", "Blåbærsyltetøy Æ"},
    {0x65, "CP866", "Съешь ещё этих булок"},
    {0x26, "CP866", "Привет"},
    {0xC8, "CP1250", "Chitanţă încasare Şi Ţ âîă"},
    {0xC9, "CP1251", "Кассовый ордер №"},
    {0x03, "CP1252", "Crème brûlée € œ ™"},
    {0x57, "CP1252", "Niño año"},
    {0xCB, "CP1253", "Ελληνικά"},
    {0xCA, "CP1254", "Ğüşiöç İ"},
    {0x7B, "CP932", "日本語テキスト ｶﾀｶﾅ"},
    {0x7A, "CP936", "简体中文"},
};

// Every row rewrites the same path. The Table is local to the loop body, so it is gone before the
// next row's file is written.
TEST(CodePages, EachLanguageDriverConverted) {
    TempDir dir;
    for (const CodePageCase& c : kCases) {
        const std::string path = dir.File("cp.dbf");
        TableSpec spec;
        spec.languageDriver = c.languageDriver;
        spec.codePage = c.codePage;
        spec.fields = {{"T", 'C', 60}, {"M", 'M'}};
        spec.version = 0x83;
        WriteTable(path, spec, {{{c.text, c.text}}});
        Table t;
        t.TableName = path;
        t.Open();
        EXPECT_EQ(t.CodePage(), c.codePage);
        // One record with two columns is expected, both holding the same text, so a memo decoded
        // differently from a character field fails here. The driver byte is cast to int because a
        // `uint8_t` would be streamed as a character.
        EXPECT_EQ(ReadAll(t), (std::vector<std::vector<std::string>>{{"str:" + c.text, "str:" + c.text}}))
            << c.codePage << " (driver " << int(c.languageDriver) << ")";
    }
}

// The table has no records, so the names come from the header alone. "sumă" and "SUMĂ" differ only
// in case and must stay two separate fields, in file order and with their case kept.
TEST(CodePages, FieldNamesDecodedLikeText) {
    TempDir dir;
    const std::string path = dir.File("names.dbf");
    TableSpec spec;
    spec.languageDriver = 0xC8;
    spec.fields = {{"sumă", 'N', 5}, {"taxă", 'N', 5}, {"SUMĂ", 'N', 5}};
    WriteTable(path, spec, {});
    Table t;
    t.TableName = path;
    t.Open();
    ASSERT_EQ(t.FieldCount(), 3);
    EXPECT_EQ(t.Fields(0).FieldName(), "sumă");
    EXPECT_EQ(t.Fields(1).FieldName(), "taxă");
    EXPECT_EQ(t.Fields(2).FieldName(), "SUMĂ");
}

// Without a language driver: the .cpg file, else UTF-8 when valid, else 1252.
TEST(CodePages, WithoutLanguageDriver) {
    struct Case {
        std::string cpg;
        std::string writtenIn;
        std::string text;
        std::string codePage;
        // Left empty by rows that keep the table's own default, which the last rows expect to be
        // CP1252.
        std::string fallback = {};  // the table's fallback code page, when set
    };
    // "UTF-8 else CP1250" names the rule and not its outcome for one text, so two rows share it:
    // "Ţară, şes" in CP1250 bytes is not valid UTF-8 and is read as CP1250, while "Plată ș ț" is
    // valid and is read as UTF-8. A .cpg name nobody knows counts as no .cpg at all.
    const std::vector<Case> cases = {
        {"1251", "CP1251", "Кассовый", "CP1251"},
        {"1251", "CP1251", "Кассовый", "CP1251", "CP1250"},  // the .cpg comes before the fallback
        {"", "CP1250", "Ţară, şes", "UTF-8 else CP1250", "CP1250"},
        {"", "UTF-8", "Plată ș ț", "UTF-8 else CP1250", "CP1250"},  // valid UTF-8 too
        {"", "CP932", "日本語の文", "UTF-8 else CP932", "CP932"},
        {"no such code page", "CP1253", "Ταμείο", "UTF-8 else CP1253", "CP1253"},
        {"ANSI 1250\r\n", "CP1250", "Plată", "CP1250"},
        {"UTF-8", "UTF-8", "Plată ș ț", "UTF-8"},
        {"88592", "ISO-8859-2", "Plată Ş", "ISO-8859-2"},
        {"ISO-8859-1", "ISO-8859-1", "Niño", "ISO-8859-1"},
        {"", "UTF-8", "Plată ș ț — UTF-8", "UTF-8 else CP1252"},
        {"", "CP1252", "Crème brûlée", "UTF-8 else CP1252"},
        {"no such code page", "CP1252", "déjà", "UTF-8 else CP1252"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.File("nold.dbf");
        // All rows share one table name, so a .cpg left by an earlier row could decide the code
        // page of a row that has none. Removing a file that does not exist is no error, which
        // covers the first pass.
        std::filesystem::remove(dir.File("nold.cpg"));
        TableSpec spec;
        spec.codePage = c.writtenIn;
        spec.cpg = c.cpg;
        spec.fields = {{"T", 'C', 40}};
        WriteTable(path, spec, {{{c.text}}});
        Table t;
        t.TableName = path;
        if (!c.fallback.empty()) t.FallbackCodePage = c.fallback;
        t.Open();
        EXPECT_EQ(t.CodePage(), c.codePage) << "cpg '" << c.cpg << "'";
        EXPECT_EQ(ReadAll(t), (std::vector<std::vector<std::string>>{{"str:" + c.text}})) << "cpg '" << c.cpg << "'";
    }
}

// The language-driver byte comes before the fallback; an unknown fallback fails the open, whatever the file.
TEST(CodePages, FallbackAfterTheLanguageDriverAndUnknownNamesRefused) {
    TempDir dir;
    const std::string path = dir.File("ldid.dbf");
    TableSpec spec;
    spec.languageDriver = 0xC9;  // Windows Cyrillic
    spec.fields = {{"T", 'C', 20}};
    WriteTable(path, spec, {{{std::string("Касса")}}});
    Table t;
    t.TableName = path;
    t.FallbackCodePage = "CP1250";
    t.Open();
    EXPECT_EQ(t.CodePage(), "CP1251");
    EXPECT_EQ(ReadAll(t), (std::vector<std::vector<std::string>>{{"str:Касса"}}));
    t.Close();
    // The file still carries its language driver and would not need the fallback, yet the open
    // must fail: the name is checked even when it would go unused.
    t.FallbackCodePage = "NO-SUCH-PAGE";
    try {
        t.Open();
        FAIL() << "opened";
    } catch (const DbfError& e) {
        EXPECT_STREQ(e.what(), "dsSursa: unknown code page \"NO-SUCH-PAGE\" for files that name none");
    }
    // A failed open must leave the table closed, not half open.
    EXPECT_FALSE(t.Active());
}

TEST(CodePages, AnsiCodePageOfALocaleAsWindowsDerivesIt) {
    // The language decides, and a charset suffix does not: "ru_RU.KOI8-R" still gives CP1251.
    // Script and region matter where a language has two pages: Serbian is CP1251 unless marked
    // Latin, and Chinese is CP936 except for Taiwan and Hong Kong. Case and a hyphen for the
    // underscore make no difference, and "C", "POSIX" and an empty name give CP1252.
    const std::pair<const char*, const char*> cases[] = {
        {"ro_RO", "CP1250"},        {"ro_RO.UTF-8", "CP1250"},    {"ro_MD.utf8", "CP1250"},
        {"ro", "CP1250"},           {"pl_PL", "CP1250"},          {"cs_CZ", "CP1250"},
        {"hu_HU", "CP1250"},        {"hr_HR", "CP1250"},          {"sr_RS@latin", "CP1250"},
        {"sr_Latn_RS", "CP1250"},   {"sr_RS", "CP1251"},          {"ru_RU.KOI8-R", "CP1251"},
        {"uk_UA", "CP1251"},        {"bg_BG", "CP1251"},          {"C", "CP1252"},
        {"POSIX", "CP1252"},        {"C.UTF-8", "CP1252"},        {"", "CP1252"},
        {"en_US", "CP1252"},        {"de_DE@euro", "CP1252"},     {"fr-FR", "CP1252"},
        {"el_GR", "CP1253"},        {"tr_TR", "CP1254"},          {"az_AZ", "CP1254"},
        {"he_IL", "CP1255"},        {"ar_EG", "CP1256"},          {"fa_IR", "CP1256"},
        {"lt_LT", "CP1257"},        {"lv_LV", "CP1257"},          {"et_EE", "CP1257"},
        {"vi_VN", "CP1258"},        {"th_TH", "CP874"},           {"ja_JP.eucJP", "CP932"},
        {"zh_CN.GB18030", "CP936"}, {"zh_SG", "CP936"},           {"zh", "CP936"},
        {"zh_TW", "CP950"},         {"zh_HK.big5hkscs", "CP950"}, {"zh_Hant_TW", "CP950"},
        {"ko_KR", "CP949"},         {"RO_ro", "CP1250"},
    };
    for (const auto& [locale, codePage] : cases) {
        EXPECT_EQ(AnsiCodePageOfLocale(locale), codePage) << locale;
        // Each derived name must also be one the reader knows, or it could not serve as a code
        // page for decoding.
        EXPECT_TRUE(IsKnownCodePage(codePage)) << codePage;
    }
    EXPECT_FALSE(IsKnownCodePage("NO-SUCH-PAGE"));
}

// Whatever the bytes, the text handed on is valid UTF-8.
TEST(CodePages, AnyBytesGiveValidUtf8) {
    // The fixed seed gives the same byte strings on every run, so a failure can be repeated.
    std::mt19937 rng(5);
    for (const char* cp : {"CP1252", "CP437", "CP932", "CP936", "UTF-8"}) {
        const TextDecoder decoder(cp);
        for (int i = 0; i < 2000; ++i) {
            // Lengths run from 1 to 40, so the empty string is not tried here.
            std::vector<std::uint8_t> bytes(1 + rng() % 40);
            for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
            const std::string s = decoder.Decode(bytes.data(), bytes.size());
            ASSERT_TRUE(IsValidUtf8(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())) << cp;
        }
    }
    const TextDecoder fallback;
    const std::uint8_t undefinedIn1252[] = {'a', 0x81, 'b', 0x8D};
    // 0x81 and 0x8D have no character in CP1252, and each becomes one U+FFFD (EF BF BD) while the
    // letters around them stay. The expected literal is split because "b" is a hex digit and would
    // be taken into the `\xBD` escape before it.
    EXPECT_EQ(fallback.Decode(undefinedIn1252, 4),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

TEST(CodePages, CpgNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1252", "CP1252"},         {" cp1250 ", "CP1250"},   {"ANSI 1251", "CP1251"}, {"UTF8", "UTF-8"},
        {"65001", "UTF-8"},         {"8859_2", "ISO-8859-2"}, {"88591", "ISO-8859-1"}, {"OEM 852", "CP852"},
        {"windows-1257", "CP1257"}, {"LATIN1", "ISO-8859-1"}, {"866", "CP866"},
    };
    // A name that is not recognised shows up as "(none)" in the failure message instead of reading
    // an empty optional.
    for (const auto& [cpg, want] : cases) EXPECT_EQ(CodePageFromCpg(cpg).value_or("(none)"), want) << cpg;
    EXPECT_FALSE(CodePageFromCpg("").has_value());
    EXPECT_FALSE(CodePageFromCpg("not a code page").has_value());
}

// Writers that cut bytes, not characters, at the field's width: a text that is
// UTF-8 up to a cut last character is UTF-8 without it. Short of the width
// nothing was cut, and such bytes are no UTF-8.
TEST(CodePages, Utf8CutByTheFieldWidth) {
    struct Case {
        const char* what;
        std::string cpg;
        int width;
        std::string stored;
        std::string expected;
    };
    // "Chitan" is 6 bytes, C5 A3 is "ţ" and C4 opens a two-byte letter: 9 bytes in all. At width 9
    // the lone C4 counts as cut and is dropped. At width 10 it does not, so the whole text is read
    // as CP1252 ("Å£Ä"), or, when UTF-8 is declared, C4 becomes U+FFFD. A final A3 or F8 cannot
    // start a UTF-8 character, so it is not taken for a cut one.
    const std::vector<Case> cases = {
        {"2-byte letter cut", "", 9, "Chitan\xC5\xA3\xC4", "Chitanţ"},
        {"3-byte sign cut after 2", "", 4, "ab\xE2\x82", "ab"},
        {"3-byte sign cut after 1", "", 3, "ab\xE2", "ab"},
        {"4-byte sign cut after 3", "", 4, "a\xF0\x9F\x98", "a"},
        {"only the cut letter", "", 1, "\xC4", ""},
        {"whole at the width", "", 10, "Chitanţă", "Chitanţă"},
        {"declared UTF-8", "UTF-8", 9, "Chitan\xC5\xA3\xC4", "Chitanţ"},
        {"short of the width", "", 10, "Chitan\xC5\xA3\xC4", "ChitanÅ£Ä"},
        {"declared UTF-8, short of the width", "UTF-8", 10, "Chitan\xC5\xA3\xC4", "Chitanţ\uFFFD"},
        {"not a lead byte at the end", "", 5, "ab\xC5\xA3\xA3", "abÅ££"},
        {"bad byte before the end", "", 5, "a\xFF\xC5\xA3\xC4", "aÿÅ£Ä"},
        {"lead byte that no text has", "", 3, "ab\xF8", "abø"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.File("cut.dbf");
        std::filesystem::remove(dir.File("cut.cpg"));
        TableSpec spec;
        spec.cpg = c.cpg;
        spec.fields = {{"T", 'C', c.width}};
        // Raw hands the bytes over as they are, since a broken UTF-8 sequence could not be
        // produced by encoding a text.
        WriteTable(path, spec, {{{Raw{c.stored}}}});
        EXPECT_EQ(ReadFile(path), (std::vector<std::vector<std::string>>{{"str:" + c.expected}})) << c.what;
    }
}

}  // namespace
}  // namespace kelvo::db::dbf::test
