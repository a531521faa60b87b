// libFuzzer target: open-and-read-all over one table (and its memo file).
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ReadAll.h"
#include "db/DbError.h"

namespace {

const std::string& WorkDir() {
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base ? base : "/tmp") + "/kelvo-fuzz-XXXXXX";
        if (!mkdtemp(tmpl.data())) std::abort();
        return tmpl;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        kelvo::fuzz::OpenAndReadAll(data, size, WorkDir());
    } catch (const kelvo::db::DbError&) {
        // a clear refusal is a correct answer to bad input
    }
    return 0;
}
