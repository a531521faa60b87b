/*
 * Rewrites the named parameters of a command into numbered ones in a single pass from left to
 * right, and holds the small helpers for names and values that go with it. Nothing is kept between
 * calls. The pass looks at characters and is no SQL parser: it steps over quotes, comments and
 * casts and replaces only what is left. The case-blind comparison gives two spellings of one
 * parameter the same number, and also finds the keywords when a table name is taken from a select.
 */
#include "db/pg/SqlText.h"

#include "db/DbError.h"

#include <algorithm>
#include <cctype>

namespace kelvo::db {

namespace {
bool IdentStart(char c) noexcept { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IdentChar(char c) noexcept { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
}  // namespace

// Sizes are compared first, because std::equal reads b for as many characters as a has. Only A to
// Z are folded, whatever the locale, so bytes of non-ASCII letters must match exactly.
bool IEquals(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

void AppendQuotedIdentifier(std::string& out, std::string_view name) {
    out.push_back('"');
    for (char c : name) {
        // An inner quote is doubled so that it does not end the identifier: a"b becomes "a""b".
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

void RefuseNul(std::string_view parameter, std::string_view value) {
    if (value.find('\0') != std::string_view::npos)
        throw DbError("Parameter " + std::string(parameter) +
                      " holds a NUL character, which a text value cannot carry");
}

PositionalSql ToPositional(std::string_view sql) {
    PositionalSql out;
    out.text.reserve(sql.size());
    std::size_t i = 0;
    // Copies up to and including the end mark and moves i past it. Without an end mark the rest of
    // the text is copied, which also ends the main loop.
    auto copyUntil = [&](std::string_view end) {
        const auto e = sql.find(end, i);
        const std::size_t stop = e == std::string_view::npos ? sql.size() : e + end.size();
        out.text.append(sql.substr(i, stop - i));
        i = stop;
    };
    while (i < sql.size()) {
        const char c = sql[i];
        if (c == '\'' || c == '"') {
            // A doubled quote inside is just two quoted runs in a row.
            out.text.push_back(c);
            ++i;
            copyUntil(std::string_view(&c, 1));
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            copyUntil("\n");
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            copyUntil("*/");
        } else if (c == ':' && i + 1 < sql.size() && sql[i + 1] == ':') {
            // Both colons are taken at once. Taken singly, the second one in x::date would start a
            // parameter named date.
            out.text.append("::");
            i += 2;
        } else if (c == ':' && i + 1 < sql.size() && IdentStart(sql[i + 1])) {
            std::size_t e = i + 1;
            while (e < sql.size() && IdentChar(sql[e])) ++e;
            const std::string name(sql.substr(i + 1, e - i - 1));
            auto it = std::find_if(out.names.begin(), out.names.end(),
                                   [&](const std::string& n) { return IEquals(n, name); });
            // The insert returns a fresh iterator, since growing the vector invalidates the old
            // one. "a = :x or b = :X or c = :y" gives $1, $1, $2 and the names x, y.
            if (it == out.names.end()) it = out.names.insert(out.names.end(), name);
            out.text.push_back('$');
            out.text.append(std::to_string(it - out.names.begin() + 1));
            i = e;
        } else {
            out.text.push_back(c);
            ++i;
        }
    }
    return out;
}

std::string TableOfSelect(std::string_view sql) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < sql.size()) {
        while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
        const std::size_t b = i;
        while (i < sql.size() && !std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
        if (i > b) words.push_back(sql.substr(b, i - b));
    }
    // A semicolon standing alone counts as a word, so "select * from casa ;" has five until it is
    // dropped here.
    if (!words.empty() && words.back() == ";") words.pop_back();
    if (words.size() != 4 || !IEquals(words[0], "select") || words[1] != "*" || !IEquals(words[2], "from")) return {};
    std::string_view t = words[3];
    if (!t.empty() && t.back() == ';') t.remove_suffix(1);
    // Quotes, commas and brackets fail this test, so a quoted name or a list like a,b gives an
    // empty result, while schema.table passes.
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char ch) { return IdentChar(ch) || ch == '.'; })) return {};
    return std::string(t);
}

}  // namespace kelvo::db
