// Files that other programs wrote, shipped by Debian packages (see
// tests/data/dbf/README.md), against what python3-dbfread reads from them.
#include <gtest/gtest.h>

#include <sstream>

#include "TestUtil.h"

namespace kelvo::db::dbf::test {
namespace {

// One manifest row, and the parameter of both tests below. Manifest() reads the rows, and name
// then picks the data file and, without its extension, the expected dump. The encoding and errors
// columns go only to the Python dump script; our reader gets nothing but the path.
struct RealFile {
    std::string name, encoding, errors;
};

// GoogleTest finds this by argument-dependent lookup and shows the file name in its output;
// otherwise it would print the raw bytes of the struct.
void PrintTo(const RealFile& f, std::ostream* os) { *os << f.name; }

// Runs while the tests are being registered, before the first one starts. A manifest that cannot
// be opened gives an empty list, not an error.
std::vector<RealFile> Manifest() {
    std::ifstream in(std::string(KELVO_DBF_DATA_DIR) + "/real_files.tsv");
    std::vector<RealFile> files;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream cols(line);
        RealFile f;
        // Columns are split at tabs, so names may hold blanks here. A missing column stays empty,
        // and columns after the third are ignored.
        std::getline(cols, f.name, '\t');
        std::getline(cols, f.encoding, '\t');
        std::getline(cols, f.errors, '\t');
        files.push_back(f);
    }
    return files;
}

// A final newline adds no empty last line, so texts with and without one split the same way.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Our reading in the dump's line format: the field list, then the records.
std::vector<std::string> OurDump(const std::string& path) {
    Table t;
    t.TableName = path;
    t.Open();
    std::vector<std::string> lines;
    std::string head = "fields";
    for (int i = 0; i < t.FieldCount(); ++i) {
        const Field& f = t.Fields(i);
        head +=
            "\t" + f.FieldName() + ":" + f.Type() + ":" + std::to_string(f.Size()) + ":" + std::to_string(f.Decimals());
    }
    lines.push_back(head);
    for (const auto& row : ReadAll(t)) {
        std::string l;
        for (std::size_t i = 0; i < row.size(); ++i) l += (i ? "\t" : "") + row[i];
        lines.push_back(l);
    }
    return lines;
}

class RealFiles : public ::testing::TestWithParam<RealFile> {};

TEST_P(RealFiles, SameAsDbfread) {
    const RealFile& f = GetParam();
    const std::string path = std::string(KELVO_DBF_DATA_DIR) + "/" + f.name;
    // Drops a four-character extension: "a.dbf" gives "a".
    const std::string stem = f.name.substr(0, f.name.size() - 4);
    const auto expected = Lines(ReadBytes(std::string(KELVO_DBF_DATA_DIR) + "/expected/" + stem + ".txt"));
    // ReadBytes returns an empty string for a file it cannot open, so this is where a missing dump
    // fails.
    ASSERT_FALSE(expected.empty());
    const auto ours = OurDump(path);
    // Has to stop the test, because the loop below indexes expected by our line count. Both counts
    // include the field list.
    ASSERT_EQ(ours.size(), expected.size()) << "record count";
    for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], expected[i]) << "line " << i + 1;
}

// The committed dumps are what today's python3-dbfread prints, when it is there.
TEST_P(RealFiles, DumpIsDbfreadsOwn) {
    const RealFile& f = GetParam();
    if (std::system("/usr/bin/python3 -c 'import dbfread' 2>/dev/null") != 0) GTEST_SKIP() << "python3-dbfread missing";
    TempDir dir;
    const std::string out = dir.File("dump.txt");
    const std::string data = KELVO_DBF_DATA_DIR;
    const std::string cmd = "/usr/bin/python3 " + data + "/../../dbf/dbfread_dump.py " + data + "/" + f.name + " " +
                            f.encoding + " " + f.errors + " > " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string stem = f.name.substr(0, f.name.size() - 4);
    // Compares raw bytes, so unlike the test above it also notices a changed final newline.
    EXPECT_EQ(ReadBytes(out), ReadBytes(data + "/expected/" + stem + ".txt"));
}

INSTANTIATE_TEST_SUITE_P(Debian, RealFiles, ::testing::ValuesIn(Manifest()),
                         [](const ::testing::TestParamInfo<RealFile>& info) {
                             // GoogleTest accepts only letters, digits and underscores here:
                             // "a-b.dbf" becomes "a_b_dbf". Names must stay unique after that, so
                             // two files may not differ in punctuation alone.
                             std::string s;
                             for (char c : info.param.name)
                                 s.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
                             return s;
                         });

}  // namespace
}  // namespace kelvo::db::dbf::test
