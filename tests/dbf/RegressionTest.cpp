// Replays the fuzzer's seed corpus and every input it ever flagged: each one
// opens and reads, or fails with DbError, and never crashes.
#include <gtest/gtest.h>

#include "ReadAll.h"
#include "TestUtil.h"

namespace kelvo::db::dbf::test {
namespace {

std::vector<std::string> Inputs() {
    std::vector<std::string> files;
    for (const char* dir : {KELVO_DBF_CORPUS_DIR, KELVO_DBF_DATA_DIR "/regress"}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (e.is_regular_file()) files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(FuzzRegression, CorpusAndFindingsReadOrFailCleanly) {
    const auto inputs = Inputs();
    ASSERT_FALSE(inputs.empty()) << "seed corpus missing";
    TempDir dir;
    std::size_t opened = 0;
    for (const std::string& file : inputs) {
        const std::string bytes = ReadBytes(file);
        try {
            kelvo::fuzz::OpenAndReadAll(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                        dir.File(""));
            ++opened;
        } catch (const DbError&) {
        }
    }
    // The seeds are good tables: most of them must open.
    EXPECT_GT(opened, inputs.size() / 2);
}

}  // namespace
}  // namespace kelvo::db::dbf::test
