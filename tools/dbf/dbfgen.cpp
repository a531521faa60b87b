// kelvo-dbfgen: writes cash-desk dBase tables for the demo and the benchmark.
//   kelvo-dbfgen demo OUT.dbf [N]        N plausible records (default 25), a few deleted
//   kelvo-dbfgen cash OUT.dbf N [SEED]   N generated records for load and speed tests
//   kelvo-dbfgen fuzzseeds DIR           the fuzzer's seed inputs: small tables of every kind
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "DbfWriter.h"

namespace {

// Returns 2 for wrong arguments, so that scripts can tell them from a failed write, which exits
// with 1.
int Usage() {
    std::cerr << "usage: kelvo-dbfgen demo OUT.dbf [N]\n"
                 "       kelvo-dbfgen cash OUT.dbf N [SEED]\n"
                 "       kelvo-dbfgen fuzzseeds DIR\n";
    return 2;
}

// A file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Seed inputs in the fuzzer's layout: [u32 LE table size][table][memo].
void FuzzSeeds(const std::string& dir) {
    using namespace kelvo::dbfwrite;
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    const std::string scratch = (fs::temp_directory_path() / "kelvo-dbfgen-seed.dbf").string();
    int n = 0;
    // Writes one table through the scratch file and packs it as the next seed; the calls below
    // make seed-1 to seed-9.
    auto emit = [&](const TableSpec& spec, const std::vector<Record>& records) {
        TableWriter w(scratch, spec);
        for (const Record& r : records) w.Add(r);
        // The files must be finished before they are read back: the streams buffer, and the counts
        // in both headers are filled in only here.
        w.Finish();
        const std::string table = Slurp(scratch);
        const std::string memo = w.MemoPath().empty() ? std::string() : Slurp(w.MemoPath());
        std::string packed(4, '\0');
        for (int i = 0; i < 4; ++i) packed[static_cast<std::size_t>(i)] = static_cast<char>(table.size() >> (8 * i));
        std::ofstream(dir + "/seed-" + std::to_string(++n), std::ios::binary) << packed << table << memo;
        if (!w.MemoPath().empty()) fs::remove(w.MemoPath());
        fs::remove(scratch);
    };
    const kelvo::db::Date day = kelvo::db::Date::FromYmd(2024, 3, 1);
    {
        Record deleted = CashDeskRecord(2);
        deleted.deleted = true;
        emit(CashDeskSpec(), {CashDeskRecord(1), deleted, CashDeskRecord(3)});
    }
    // Between them these versions reach the three memo layouts: DBT III for 0x83, DBT IV for 0x8B
    // and 0x8C, FPT for 0xF5 and 0x30. The 700-byte note takes more than one block in each, and
    // the second record is all blank.
    for (std::uint8_t version : {0x83, 0x8B, 0xF5, 0x30, 0x8C}) {
        TableSpec spec;
        spec.version = version;
        spec.languageDriver = 0x64;
        spec.fields = {{"NAME", 'C', 10}, {"QTY", 'N', 6, 2}, {"DAY", 'D'}, {"OK", 'L'}, {"NOTE", 'M'}};
        emit(spec, {{{std::string("Plată"), 12.5, day, true, std::string(700, 'm')}},
                    {{std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}}}});
    }
    {
        TableSpec spec;
        spec.version = 0x32;
        // Uses four flag bits: V has length bit 0 and null bit 1, Q length bit 2, N null bit 3.
        // The record below sets 0, 2 and 3, so its flags byte is 0x0D.
        spec.fields = {{"V", 'V', 8, 0, 0x02}, {"Q", 'Q', 4}, {"I", 'I'}, {"Y", 'Y'}, {"T", 'T'}, {"B", 'B'},
                       {"N", 'N', 5, 0, 0x02}, {"W", 'W'}};
        emit(spec, {{{std::string("ab"), kelvo::db::Bytes{1, 2}, std::int64_t{-3}, 4.5, kelvo::db::DateTime{day, 1000},
                      0.25, std::monostate{}, kelvo::db::Bytes{9}}}});
    }
    {
        TableSpec spec;
        spec.version = 0x04;
        // The 23-character name is accepted only because version 0x04 allows 31; older layouts
        // stop at 10.
        spec.fields = {{"a_long_name_for_a_field", 'C', 4}, {"I", 'I'}, {"O", 'O'}, {"TS", '@'}, {"AI", '+'}};
        emit(spec, {{{std::string("x"), std::int64_t{5}, -1.5, kelvo::db::DateTime{day, 5}, std::int64_t{1}}}});
    }
    {
        TableSpec spec;
        spec.languageDriver = 0x7B;
        spec.eofMarker = false;
        // The header claims no records although two follow, and no end marker closes them, so a
        // reader meets a count that disagrees with the file size.
        spec.headerRecordCount = 0;
        spec.fields = {{"J", 'C', 12}};
        emit(spec, {{{std::string("日本語")}}, {{std::string("テスト")}}});
    }
}

// Accepts the string only if the number runs to its very end, so "25x" and an empty string are
// refused. `out` is overwritten even then.
bool ParseCount(const char* s, std::uint64_t& out) {
    char* end = nullptr;
    out = std::strtoull(s, &end, 10);
    return end && *end == '\0' && end != s;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kelvo::dbfwrite;
    if (argc < 3) return Usage();
    const std::string mode = argv[1];
    const std::string out = argv[2];
    try {
        if (mode == "demo") {
            std::uint64_t n = 25;
            if (argc > 3 && !ParseCount(argv[3], n)) return Usage();
            TableWriter w(out, CashDeskSpec());
            for (std::uint64_t i = 0; i < n; ++i) {
                Record r = CashDeskRecord(i, 2024);
                // With the default 25 records, numbers 7 and 17 counted from 0 are marked deleted;
                // tables of ten or fewer have none.
                r.deleted = n > 10 && i % 10 == 7;  // the odd cancelled document, as real desks have
                w.Add(r);
            }
            w.Finish();
        } else if (mode == "cash") {
            std::uint64_t n = 0, seed = 1;
            // Both numbers are checked before the writer is made, because its constructor empties
            // an existing OUT file.
            if (argc < 4 || !ParseCount(argv[3], n)) return Usage();
            if (argc > 4 && !ParseCount(argv[4], seed)) return Usage();
            TableWriter w(out, CashDeskSpec());
            for (std::uint64_t i = 0; i < n; ++i) w.Add(CashDeskRecord(i, seed));
            w.Finish();
        } else if (mode == "fuzzseeds") {
            FuzzSeeds(out);
        } else {
            return Usage();
        }
    } catch (const std::exception& e) {
        std::cerr << "kelvo-dbfgen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
