// Reads a cash-desk table end to end, every value of every record, and prints
// records/s and MB/s (best of several passes, file in the page cache).
//   kelvo-bench-dbf [FILE.dbf] [PASSES]
// Without FILE a 1,000,000-record table is generated in the temp folder.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "DbfWriter.h"
#include "db/dbf/Dbf.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::string path = argc > 1 ? argv[1] : "";
    const int passes = argc > 2 ? std::atoi(argv[2]) : 5;
    if (path.empty()) {
        path = (fs::temp_directory_path() / "kelvo-bench-cash.dbf").string();
        if (!fs::exists(path)) {
            kelvo::dbfwrite::TableWriter w(path, kelvo::dbfwrite::CashDeskSpec());
            for (std::uint64_t i = 0; i < 1'000'000; ++i) w.Add(kelvo::dbfwrite::CashDeskRecord(i));
            w.Finish();
        }
    }
    const double megabytes = static_cast<double>(fs::file_size(path)) / 1e6;
    double best = 1e100;
    std::size_t records = 0;
    double checksum = 0;
    for (int pass = 0; pass < passes; ++pass) {
        const auto start = Clock::now();
        kelvo::db::dbf::Table t;
        t.TableName = path;
        t.Open();
        records = 0;
        const int n = t.FieldCount();
        for (t.First(); !t.Eof(); t.Next()) {
            for (int i = 0; i < n; ++i) {
                const kelvo::db::Variant v = t.Fields(i).Value();
                switch (v.index()) {
                    case 2: checksum += static_cast<double>(std::get<std::int64_t>(v)); break;
                    case 3: checksum += std::get<double>(v); break;
                    case 4: checksum += static_cast<double>(std::get<std::string>(v).size()); break;
                    case 5: checksum += std::get<kelvo::db::Date>(v).days; break;
                    default: break;
                }
            }
            ++records;
        }
        t.Close();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (seconds < best) best = seconds;
    }
    std::printf("file: %s (%.1f MB, %zu records)\n", path.c_str(), megabytes, records);
    std::printf("kelvo_dbf: best of %d passes %.3f s, %.0f records/s, %.1f MB/s (checksum %.0f)\n", passes, best,
                static_cast<double>(records) / best, megabytes / best, checksum);
    return 0;
}
