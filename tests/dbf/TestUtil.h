// Helpers shared by the dBase reader tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DbfWriter.h"
#include "db/dbf/Dbf.h"

namespace kelvo::db::dbf::test {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class TempDir {
public:
    // mkdtemp writes the chosen name over the X's in place, so it needs the mutable buffer of
    // tmpl, and path_ is taken only afterwards.
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "kelvo-dbf-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    // A test may have taken rights away from the folder, and its entries cannot be deleted without
    // them, so the owner's rights come back first. The error_code overloads report failures
    // through ec, since a destructor must not throw.
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    // Only joins the path and creates nothing. An empty name gives the folder itself with a
    // trailing separator.
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// A file that cannot be opened reads as an empty string, so callers that care must check for that.
inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One value in the line format of dbfread_dump.py.
inline std::string Show(const Variant& v) {
    char buf[64];
    // The case numbers follow the order of the alternatives in Variant. If that order changes,
    // std::get throws on the mismatch, so both must change together.
    switch (v.index()) {
        case 0: return "null";
        case 1: return std::get<bool>(v) ? "bool:true" : "bool:false";
        // Integers and doubles share one form, so 5 shows as "num:5" from either. Seventeen
        // significant digits are enough to tell any two doubles apart.
        case 2: std::snprintf(buf, sizeof buf, "num:%.17g", static_cast<double>(std::get<std::int64_t>(v))); return buf;
        case 3: std::snprintf(buf, sizeof buf, "num:%.17g", std::get<double>(v)); return buf;
        case 4: {
            std::string s = "str:";
            // Tabs separate values and newlines separate records in the dump, so neither may
            // appear raw. The backslash is doubled to keep a real tab distinct from a backslash
            // followed by t.
            for (char c : std::get<std::string>(v)) {
                switch (c) {
                    case '\\': s += "\\\\"; break;
                    case '\t': s += "\\t"; break;
                    case '\n': s += "\\n"; break;
                    case '\r': s += "\\r"; break;
                    default: s.push_back(c);
                }
            }
            return s;
        }
        case 5: {
            int y;
            unsigned m, d;
            std::get<Date>(v).ToYmd(y, m, d);
            std::snprintf(buf, sizeof buf, "date:%04d-%02u-%02u", y, m, d);
            return buf;
        }
        case 6: {
            const auto& dt = std::get<DateTime>(v);
            int y;
            unsigned m, d;
            dt.date.ToYmd(y, m, d);
            const int ms = dt.msecsOfDay;
            // Splits the milliseconds of the day: 45296789 gives 12:34:56.789.
            std::snprintf(buf, sizeof buf, "datetime:%04d-%02u-%02uT%02d:%02d:%02d.%03d", y, m, d, ms / 3600000,
                          ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
            return buf;
        }
        default: {
            std::string s = "bytes:";
            // Two hex digits per byte, zero-padded, so 10 shows as "0a"; an empty value is just
            // "bytes:".
            for (std::uint8_t b : std::get<Bytes>(v)) {
                std::snprintf(buf, sizeof buf, "%02x", b);
                s += buf;
            }
            return s;
        }
    }
}

// Every delivered record, each value shown.
inline std::vector<std::vector<std::string>> ReadAll(Table& t) {
    std::vector<std::vector<std::string>> rows;
    // Starts from First(), so the result does not depend on where the table stood. The table is
    // left at Eof.
    for (t.First(); !t.Eof(); t.Next()) {
        std::vector<std::string> row;
        for (int i = 0; i < t.FieldCount(); ++i) row.push_back(Show(t.Fields(i).Value()));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Uses a new Table with its default settings, so the open is exclusive and conflicts with a table
// still open on the same path.
inline std::vector<std::vector<std::string>> ReadFile(const std::string& path) {
    Table t;
    t.TableName = path;
    t.Open();
    return ReadAll(t);
}

// Reads the whole table, so an error in a later record is returned just like one from Open.
// Exceptions other than DbError pass through to the test.
inline std::string Message(const std::string& path) {
    try {
        ReadFile(path);
    } catch (const DbError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace kelvo::db::dbf::test
