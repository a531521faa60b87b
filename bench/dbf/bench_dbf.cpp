// Reads a cash-desk table end to end, every value of every record, with the
// reader and with a plain one-pass parser of the same file (the yardstick),
// in pairs, and prints records/s, MB/s and the ratio reader / plain parser
// (file in the page cache).
//   kelvo-bench-dbf [FILE.dbf] [PAIRS]
// Without FILE a 1,000,000-record table is generated in the temp folder.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "DbfWriter.h"
#include "PlainParser.h"
#include "db/dbf/Dbf.h"

using Clock = std::chrono::steady_clock;

namespace {

// Goes through the public Table interface and must add up exactly what PlainRead adds, in the same
// record and field order. A change to the formula on one side needs the same change on the other.
kelvo::bench::PlainResult ReaderRead(const std::string& path) {
    kelvo::bench::PlainResult r;
    kelvo::db::dbf::Table t;
    t.TableName = path;
    t.Open();
    const int n = t.FieldCount();
    for (t.First(); !t.Eof(); t.Next()) {
        for (int i = 0; i < n; ++i) {
            const kelvo::db::Variant v = t.Fields(i).Value();
            // The case numbers are positions in Variant's list of alternatives: 2 is the integer,
            // 3 the double, 4 the text and 5 the date. Reordering that list would break this
            // switch; values at other positions add nothing.
            switch (v.index()) {
                case 2: r.checksum += static_cast<double>(std::get<std::int64_t>(v)); break;
                case 3: r.checksum += std::get<double>(v); break;
                case 4: {
                    const std::string& s = std::get<std::string>(v);
                    if (!s.empty()) r.checksum += static_cast<double>(s.size() + static_cast<unsigned char>(s.back()));
                    break;
                }
                case 5: r.checksum += std::get<kelvo::db::Date>(v).days; break;
                default: break;
            }
        }
        ++r.records;
    }
    return r;
}

template <class F>
double Timed(F&& read, kelvo::bench::PlainResult& out) {
    // The measured span covers the whole call, so opening the file and reading its header count
    // for both readers.
    const auto start = Clock::now();
    out = read();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so the caller's order survives the sort. An even count gives the upper of the two
// middle values, the third of four; the list must not be empty.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) try {
    namespace fs = std::filesystem;
    std::string path = argc > 1 ? argv[1] : "";
    // Text that is not a number reads as 0 and is raised to 1, so the lists below have at least
    // one entry.
    const int pairs = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
    if (path.empty()) {
        path = (fs::temp_directory_path() / "kelvo-bench-cash.dbf").string();
        // An existing table is reused as it is; after a change to the generator it has to be
        // deleted by hand to be built again.
        if (!fs::exists(path)) {
            kelvo::dbfwrite::TableWriter w(path, kelvo::dbfwrite::CashDeskSpec());
            for (std::uint64_t i = 0; i < 1'000'000; ++i) w.Add(kelvo::dbfwrite::CashDeskRecord(i));
            w.Finish();
        }
    }
    const double megabytes = static_cast<double>(fs::file_size(path)) / 1e6;
    std::vector<double> ours, plain, ratio;
    kelvo::bench::PlainResult a, b;
    for (int pass = 0; pass < pairs; ++pass) {
        // Alternate which one goes first, so neither always finds a warmer cache.
        const bool readerFirst = pass % 2 == 0;
        double tOurs = 0, tPlain = 0;
        if (readerFirst) tOurs = Timed([&] { return ReaderRead(path); }, a);
        tPlain = Timed([&] { return kelvo::bench::PlainRead(path); }, b);
        if (!readerFirst) tOurs = Timed([&] { return ReaderRead(path); }, a);
        // Exact comparison of doubles works here because both sides add the same values in the
        // same order and so round alike. A mismatch ends the run before the pass is recorded.
        if (a.records != b.records || a.checksum != b.checksum) {
            std::fprintf(stderr,
                         "the reader and the plain parser disagree: %zu records (checksum %.17g) vs %zu (%.17g)\n",
                         a.records, a.checksum, b.records, b.checksum);
            return 1;
        }
        ours.push_back(tOurs);
        plain.push_back(tPlain);
        // Both times come from the same pass, so a slow moment of the machine tends to affect
        // both; above 1 means the reader took longer.
        ratio.push_back(tOurs / tPlain);
    }
    const double best = *std::min_element(ours.begin(), ours.end());
    const double bestPlain = *std::min_element(plain.begin(), plain.end());
    std::printf("file: %s (%.1f MB, %zu records)\n", path.c_str(), megabytes, a.records);
    std::printf("kelvo_dbf: best of %d passes %.3f s, %.0f records/s, %.1f MB/s (checksum %.0f)\n", pairs, best,
                static_cast<double>(a.records) / best, megabytes / best, a.checksum);
    std::printf("plain parser: best of %d passes %.3f s, %.0f records/s, %.1f MB/s (same values)\n", pairs, bestPlain,
                static_cast<double>(b.records) / bestPlain, megabytes / bestPlain);
    // The median is taken over the ratios of the passes, so it can differ from the quotient of the
    // two best times printed above.
    std::printf("reader / plain parser, %d pairs: median %.2fx, range %.2fx .. %.2fx\n", pairs, Median(ratio),
                *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo-bench-dbf: %s\n", e.what());
    return 1;
}
