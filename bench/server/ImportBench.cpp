// Server import benchmark: o_import_kelvo over a session's tempvekdoc of a given size, as the
// program calls it after its login, with the time of the call and the backend's peak memory.
//
//   kelvo-importbench [ENVFILE] [--sizes 1000000,5000000]
//
// ENVFILE is the cluster's settings file (scripts/pgcluster.sh start DIR writes DIR/env); without
// it KELVO_TEST_PGENV names it. The peak is the backend's VmHWM from /proc, reset through
// clear_refs just before the call where the kernel lets us (same user or root); otherwise it is
// the peak since the session began, which the note then says.
#include "tests/support/PgTestEnv.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace kelvo::test;
using Clock = std::chrono::steady_clock;

// Every thousandth row lacks its cash desk, so the refusal notices run too.
constexpr const char* kFill =
    "insert into tempvekdoc (casa, datadoc, tipdoc, nrdoc, explicatii, valincas, valplata, proctva, valtva, comision) "
    "select case when g % 1000 = 0 then null else 1 + g % 7 end, date '2024-01-01' + g % 365, 'CHIT', "
    "'NR-' || g, 'expl', g * 0.25, 0, 19, g * 0.0475, 1.5 "
    "from generate_series(1, $1::integer) g";

// A kB figure of /proc/PID/status ("VmHWM", "VmRSS"), or -1 when unreadable.
long StatusKb(int pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
    return -1;
}

// Sets the peak back to the current resident size; false when not allowed.
bool ResetPeak(int pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

std::vector<long> ParseSizes(const std::string& list) {
    std::vector<long> sizes;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) sizes.push_back(std::stol(item));
    return sizes;
}

void RunOne(long rows) {
    ScopedOperator op(UniqueName("Bench"), "parola-bench");
    TestConn qul(Account::Qul);
    if (!LogIn(qul, op.Name(), op.Password())) throw std::runtime_error("the login query refused the bench operator");
    qul.Exec(kCreateTempDoc);
    qul.Exec(kFill, {std::to_string(rows)});
    const int pid = qul.BackendPid();
    const bool reset = ResetPeak(pid);
    const long rssBefore = StatusKb(pid, "VmRSS");
    qul.TakeNotices();

    const auto t0 = Clock::now();
    const auto result = qul.Exec("select * from o_import_kelvo($1)", {op.Name()}, ParamTypes::Text);
    const auto t1 = Clock::now();

    const long peak = StatusKb(pid, "VmHWM");
    const auto notices = qul.TakeNotices();
    std::cout << rows << " rows: " << std::chrono::duration<double>(t1 - t0).count() << " s, imported "
              << result.At(0, "importate").value_or("?") << ", refused " << result.At(0, "respinse").value_or("?")
              << ", " << notices.size() << " notices; backend RSS before " << rssBefore / 1024 << " MB, peak "
              << peak / 1024 << " MB" << (reset ? " (during the call)" : " (since the session began)") << std::endl;
    qul.Exec(kDropTempDoc);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::vector<long> sizes{1000000, 5000000};
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--sizes" && i + 1 < argc) {
                sizes = ParseSizes(argv[++i]);
            } else if (!arg.starts_with("--")) {
                setenv("KELVO_TEST_PGENV", argv[i], 1);
            } else {
                std::cerr << "usage: kelvo-importbench [ENVFILE] [--sizes N,N...]\n";
                return 2;
            }
        }
        for (const long n : sizes) RunOne(n);
    } catch (const std::exception& e) {
        std::cerr << "kelvo-importbench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
