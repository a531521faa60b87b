// Bad input: a clear error naming the file, at Open or at the record, and
// what the reader accepts that a strict reader would refuse.
#include <gtest/gtest.h>

#include <functional>

// GCC 12 takes the test's byte patches for writes into the small-string buffer.
#pragma GCC diagnostic ignored "-Wstringop-overflow"

#include "TestUtil.h"

namespace kelvo::db::dbf::test {
namespace {

using namespace kelvo::dbfwrite;
using namespace std::string_literals;

// A good three-record cash-desk table, as bytes.
std::string GoodTable(const TempDir& dir, std::uint8_t version = 0x03) {
    // The table goes through the disk and comes back as bytes, for callers to damage in memory.
    // good.dbf stays in dir, and LenientInput.Accepted reads its expected rows from it. The file
    // is 353 + 3 * 145 + 1 = 789 bytes, the last one being the end-of-file marker.
    TableSpec spec = CashDeskSpec();
    spec.version = version;
    WriteTable(dir.File("good.dbf"), spec, {CashDeskRecord(1), CashDeskRecord(2), CashDeskRecord(3)});
    return ReadBytes(dir.File("good.dbf"));
}

// Stores v low byte first, as the header does: SetLe32(s, 4, 5) puts 05 00 00 00 at offsets 4 to
// 7, the record count. Bytes are overwritten, not inserted, so nothing behind them moves; at()
// throws if the patch would run off the end.
void SetLe32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.at(at + static_cast<std::size_t>(i)) = static_cast<char>(v >> (8 * i));
}
void SetLe16(std::string& s, std::size_t at, unsigned v) {
    s.at(at) = static_cast<char>(v);
    s.at(at + 1) = static_cast<char>(v >> 8);
}

// damage gets the good bytes by value, so a case may edit, cut or ignore its copy and no case sees
// the damage of another.
struct BadCase {
    const char* what;
    std::function<std::string(std::string)> damage;
    const char* message;  // part of the error text
};

TEST(BadInput, RefusedAtOpenWithClearError) {
    // 353 is the 32-byte header, ten 32-byte field descriptors and one terminator; 145 is the
    // deletion flag plus the widths 6 + 8 + 15 + 40 + 10 + 5 * 13. Both must follow CashDeskSpec
    // if its fields change. Being constexpr, they need no capture in the lambdas below.
    constexpr std::size_t kHeader = 353, kRecord = 145;
    const std::vector<BadCase> cases = {
        {"empty file", [](std::string) { return ""s; }, "not a dBase table (the file is empty)"},
        {"text file", [](std::string) { return "Nr;Casa;Datadoc;Suma\n1;2;2024-01-01;10.5\n"s; },
         "not a dBase table (unknown version byte 0x4E)"},
        // Too short comes before the version byte, which may well be right.
        {"text shorter than a header", [](std::string) { return "Nr;Casa;Datadoc\n1;2;2024-01-01\n"s; },
         "not a dBase table or a truncated one (31 bytes, less than the 32-byte header)"},
        {"one byte", [](std::string) { return "\x03"s; },
         "not a dBase table or a truncated one (1 byte, less than the 32-byte header)"},
        {"unknown version",
         [](std::string s) {
             s.at(0) = '\x07';
             return s;
         },
         "unknown version byte 0x07"},
        {"header cut at 20 bytes", [](std::string s) { return s.substr(0, 20); }, "less than the 32-byte header"},
        {"header cut inside the fields", [](std::string s) { return s.substr(0, 200); },
         "truncated header: the header is 353 bytes but the file has only 200"},
        {"fields do not add up",
         [](std::string s) {
             SetLe16(s, 10, 150);
             return s;
         },
         "the field lengths add up to 145 bytes per record (with the deletion flag) but the header gives a record "
         "length of 150"},
        {"a field longer",
         [](std::string s) {
             // Offset 112 is the length byte of the third descriptor, tipdoc. It grows from 15 to
             // 16, so the sum becomes 146 while the header still says 145.
             s.at(32 + 32 * 2 + 16) = 16;
             return s;
         },
         "the field lengths add up to 146 bytes"},
        {"count promises more",
         [](std::string s) {
             SetLe32(s, 4, 5);
             return s;
         },
         "the header counts 5 records but the file holds only 3 whole records"},
        {"last record cut", [](std::string s) { return s.substr(0, kHeader + 2 * kRecord + 100); },
         "the header counts 3 records but the file holds only 2 whole records"},
        {"a record's worth of junk after the records",
         [](std::string s) {
             // Without the marker, 145 + 5 = 150 bytes follow record 3 directly. That is long
             // enough for a record, but 'g' is no deletion flag. Leftovers shorter than a record
             // are accepted, see LenientInput.
             s.pop_back();
             return s + std::string(kRecord + 5, 'g');
         },
         "150 bytes after record 3 are neither whole records nor an end-of-file marker"},
        {"unknown field type",
         [](std::string s) {
             s.at(32 + 11) = 'Z';
             return s;
         },
         "field casa has type 'Z', which this reader does not know"},
        {"date field of 6 bytes",
         [](std::string s) {
             // Offset 80 is the length byte of datadoc. The record length has to shrink with it,
             // 145 - 2 = 143, or the lengths would not add up either and the case would no longer
             // single out the date width.
             s.at(32 + 32 + 16) = 6;
             SetLe16(s, 10, 143);
             return s.substr(0, kHeader);  // no records needed
         },
         "field datadoc of type 'D' is 6 bytes long instead of 8"},
        {"zero record length",
         [](std::string s) {
             SetLe16(s, 10, 0);
             return s;
         },
         "record length of 0"},
        {"header ends inside a descriptor",
         [](std::string s) {
             // 138 bytes cover the 32-byte header, three whole descriptors and 10 bytes of the
             // fourth. Only the declared length is wrong; the file keeps all its bytes.
             SetLe16(s, 8, 32 + 32 * 3 + 10);
             return s;
         },
         "the header ends inside field descriptor 4"},
    };
    TempDir dir;
    const std::string good = GoodTable(dir);
    for (const BadCase& c : cases) {
        const std::string path = dir.File("bad.dbf");
        WriteBytes(path, c.damage(good));
        Table t;
        t.TableName = path;
        try {
            t.Open();
            ADD_FAILURE() << c.what << ": opened";
        } catch (const DbfError& e) {
            const std::string msg = e.what();
            // rfind from position 0 can match only at the start, so this checks a prefix. The
            // detail behind it is searched as a substring, because some cases give only part of
            // it.
            EXPECT_EQ(msg.rfind("Cannot open " + path + ": ", 0), 0u) << c.what << ": " << msg;
            EXPECT_NE(msg.find(c.message), std::string::npos) << c.what << ": " << msg << "\n  wanted: " << c.message;
        }
        EXPECT_FALSE(t.Active()) << c.what;
    }
}

// Deletion flags are checked as the records are read, a window at a time: in
// a small file at Open, in a large one at the first record of the bad window.
TEST(BadInput, BadDeletionFlag) {
    constexpr std::size_t kHeader = 353, kRecord = 145;
    TempDir dir;
    const std::string path = dir.File("flag.dbf");
    // The first file is 435 bytes of records, the second 2.9 million, enough to need more than one
    // window.
    for (const std::size_t records : {std::size_t{3}, std::size_t{20000}}) {
        SCOPED_TRACE(records);
        {
            // The inner block destroys the writer before ReadBytes runs, so the file is complete
            // when it is patched.
            TableWriter w(path, CashDeskSpec());
            for (std::size_t i = 0; i < records; ++i) w.Add(CashDeskRecord(i));
        }
        const std::size_t bad = records - 2;  // from 1
        std::string s = ReadBytes(path);
        // A record starts with its flag: record 1 has it at 353, record 19998 at 353 + 19997 * 145
        // = 2899918. 'X' is the 0x58 of the message.
        s.at(kHeader + (bad - 1) * kRecord) = 'X';
        WriteBytes(path, s);
        std::size_t read = 0;
        std::string message;
        Table t;
        t.TableName = path;
        try {
            t.Open();
            for (; !t.Eof(); t.Next()) ++read;
        } catch (const DbfError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, path + ": damaged dBase table: record " + std::to_string(bad) +
                               " has the deletion flag 0x58 instead "
                               "of a blank or '*'");
        // The small file must deliver nothing, as bad is 1. The large one must deliver something,
        // which shows that its good windows came out before the bad one was looked at.
        EXPECT_LT(read, bad);
        if (records > 3) EXPECT_GT(read, 0u);
        // Nothing after the damage is delivered, even to a caller that goes on.
        if (t.Active()) {
            EXPECT_TRUE(t.Eof());
            t.Next();
            EXPECT_TRUE(t.Eof());
        }
    }
}

TEST(BadInput, OpenErrorsOfTheFileItself) {
    TempDir dir;
    // The message starts with the table's own name, here that of a default-constructed Table. This
    // error is caught as DbError and the next one as DbfError, so callers can handle either type.
    Table t;
    try {
        t.Open();
        FAIL();
    } catch (const DbError& e) {
        EXPECT_STREQ(e.what(), "dsSursa: Missing TableName property");
    }
    Table other("dsOther");
    // The inner catch checks the text and throws on, so that EXPECT_THROW can check the type;
    // without the rethrow it would report that nothing was thrown.
    EXPECT_THROW(
        {
            try {
                other.Open();
            } catch (const DbfError& e) {
                EXPECT_STREQ(e.what(), "dsOther: Missing TableName property");
                throw;
            }
        },
        DbfError);
    EXPECT_EQ(Message(dir.File("none.dbf")), "Cannot open " + dir.File("none.dbf") + ": file not found");
    std::filesystem::create_directory(dir.File("folder.dbf"));
    EXPECT_EQ(Message(dir.File("folder.dbf")),
              "Cannot open " + dir.File("folder.dbf") + ": it is a folder, not a file");
}

// Values that are not what their field type says: an error at that record.
TEST(BadInput, BadValueAtTheRecord) {
    struct Case {
        char type;
        int length;
        std::string stored;
        std::string message;
    };
    // The message quotes the whole field, so short text shows its padding: "12a4" in 6 bytes
    // becomes '12a4  '. Stars mean overflow only when nothing but blanks stands beside them, so
    // "12**" is just not a number. Dates must exist in the calendar, which rules out 20230231.
    const std::vector<Case> cases = {
        {'N', 6, "12a4", "not a number: '12a4  '"},
        {'N', 6, "1 234", "not a number: '1 234 '"},
        // Overflow marker: the amount is lost, and the operator is told why.
        {'N', 6, "******", "the value did not fit its field when the file was written"},
        {'F', 8, "  ******", "the value did not fit its field when the file was written"},
        {'N', 6, "12**", "not a number: '12**  '"},
        {'N', 6, "-", "not a number: '-     '"},
        {'D', 8, "20230231", "not a date: '20230231'"},
        {'D', 8, "2023  12", "not a date: '2023  12'"},
        {'L', 1, "X", "not a logical value: 'X'"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.File("v.dbf");
        TableSpec spec;
        spec.fields = {{"OK", 'N', 3}, {"BAD", c.type, c.length}};
        // Record 1 holds a null in BAD and record 2 the bad text, given as Raw to get past the
        // writer's own formatting. Open and Next stay outside the try below, because only Value
        // may throw.
        WriteTable(path, spec, {{{std::int64_t{1}, std::monostate{}}}, {{std::int64_t{2}, Raw{c.stored}}}});
        Table t;
        t.TableName = path;
        t.Open();
        EXPECT_EQ(Show(t.Fields(1).Value()), "null");
        t.Next();
        try {
            t.Fields(1).Value();
            ADD_FAILURE() << c.stored;
        } catch (const DbfError& e) {
            EXPECT_EQ(std::string(e.what()), path + ", record 2, field BAD: " + c.message) << c.stored;
        } catch (...) {
            ADD_FAILURE() << "not a DbfError";
        }
        // One bad field does not spoil its record: OK is still readable after the error.
        EXPECT_EQ(Show(t.Fields(0).Value()), "num:2");
    }
}

TEST(BadInput, Memo) {
    for (std::uint8_t version : {std::uint8_t{0x83}, std::uint8_t{0x8B}, std::uint8_t{0xF5}, std::uint8_t{0x30}}) {
        SCOPED_TRACE(int(version));
        TempDir dir;
        const std::string path = dir.File("m.dbf");
        TableSpec spec;
        spec.version = version;
        spec.fields = {{"M", 'M'}};
        TableWriter w(path, spec);
        w.Add({{std::string("fine")}});
        w.Add({{std::monostate{}}});
        w.Finish();
        const std::string memoPath = w.MemoPath();
        const std::string table = ReadBytes(path);
        // Works back from the end of the file, so no header size is assumed: the marker and two
        // records come off. A record is the flag plus the memo pointer, 1 + 4 bytes in version
        // 0x30 and 1 + 10 digits in the others. A table of 88 bytes with digits gives 88 - 1 - 22
        // = 65.
        const std::size_t header = table.size() - 1 - 2 * (version == 0x30 ? 5 : 11);
        const std::size_t second = header + (version == 0x30 ? 5 : 11);

        // The second record's memo pointer set to `block`; the error reading it.
        auto errorWithPointer = [&](std::uint32_t block) -> std::string {
            std::string bad = table;
            if (version == 0x30) {
                SetLe32(bad, second + 1, block);
            } else {
                const std::string digits = std::to_string(block);
                // The digits are aligned right: 100000 becomes four blanks and six digits. The
                // replacement must be 10 bytes like the old pointer, or the rest of the file would
                // shift. A 32-bit number has at most ten digits, so the blank count cannot go
                // below zero.
                bad.replace(second + 1, 10, std::string(10 - digits.size(), ' ') + digits);
            }
            WriteBytes(path, bad);
            Table t;
            t.TableName = path;
            t.Open();
            EXPECT_EQ(Show(t.Fields(0).Value()), "str:fine");
            t.Next();
            try {
                t.Fields(0).Value();
            } catch (const DbfError& e) {
                return e.what();
            }
            return "(no error)";
        };
        // A pointer past the end of the memo file fails at that record.
        EXPECT_EQ(errorWithPointer(100000), path + ", record 2, field M: memo block 100000 is outside the memo file " +
                                                memoPath + " (" + std::to_string(std::filesystem::file_size(memoPath)) +
                                                " bytes)");
        // A pointer into the memo file's header (FoxPro's blocks are smaller than it).
        if (version == 0xF5 || version == 0x30)
            EXPECT_EQ(errorWithPointer(3),
                      path + ", record 2, field M: memo block 3 points into the header of the memo file " + memoPath);
        // A dBase III memo file cut inside a text, before its end marker.
        if (version == 0x83) {
            WriteBytes(path, table);
            const std::string memo = ReadBytes(memoPath);
            // Block 1 starts at byte 512, so this leaves only "fi" of "fine" and no 0x1A behind
            // it. The reader must report that and not return the two letters as the memo.
            WriteBytes(memoPath, memo.substr(0, 512 + 2));
            Table t;
            t.TableName = path;
            t.Open();
            try {
                t.Fields(0).Value();
                ADD_FAILURE() << "read as " << Show(t.Fields(0).Value());
            } catch (const DbfError& e) {
                EXPECT_EQ(std::string(e.what()),
                          path + ", record 1, field M: memo block 1 has no end marker: the memo file " + memoPath +
                              " ends inside it (damaged or cut short)");
            }
            WriteBytes(memoPath, memo);
        }
        // A missing memo file fails at Open.
        std::filesystem::remove(memoPath);
        EXPECT_EQ(Message(path), "Cannot open " + path + ": its memo file " + memoPath + " is missing");
        // A memo file cut inside its header.
        WriteBytes(memoPath, std::string(100, '\0'));
        EXPECT_NE(
            Message(path).find("damaged memo file " + memoPath + ": it is 100 bytes, shorter than its 512-byte header"),
            std::string::npos);
    }
}

// What the reader accepts that a strict reader would refuse.
TEST(LenientInput, Accepted) {
    constexpr std::size_t kHeader = 353, kRecord = 145;
    TempDir dir;
    const std::string good = GoodTable(dir);
    const auto expected = ReadFile(dir.File("good.dbf"));
    // Stops if the undamaged table does not give three rows: the comparisons below would prove
    // nothing, and expected[1] might not exist.
    ASSERT_EQ(expected.size(), 3u);
    const std::vector<std::pair<const char*, std::function<std::string(std::string)>>> cases = {
        {"no end-of-file marker",
         [](std::string s) {
             s.pop_back();
             return s;
         }},
        {"0x0A header terminator",
         [](std::string s) {
             s.at(kHeader - 1) = '\x0A';
             return s;
         }},
        {"no header terminator",
         [](std::string s) {
             // The records must start where the header length says, so the length drops to 352
             // together with the removed byte; one change without the other would shift the
             // records by one.
             SetLe16(s, 8, kHeader - 1);
             return s.erase(kHeader - 1, 1);
         }},
        {"count of 0 over real data",
         [](std::string s) {
             SetLe32(s, 4, 0);
             return s;
         }},
        {"count of 1 over 3 records, no marker",
         [](std::string s) {
             SetLe32(s, 4, 1);
             s.pop_back();
             return s;
         }},
        {"junk after the end-of-file marker", [](std::string s) { return s + "junk"; }},
        // Less than a record after the counted ones: what other readers ignore.
        {"stray bytes instead of the marker",
         [](std::string s) {
             s.pop_back();
             return s + "garbage";
         }},
        {"a newline instead of the marker",
         [](std::string s) {
             s.back() = '\n';
             return s;
         }},
        {"\"1A\" written out instead of the marker",
         [](std::string s) {
             s.pop_back();
             return s + "1A";
         }},
        {"the marker and a stray byte", [](std::string s) { return s + "\n"; }},
        {"a partial record after uncounted ones",
         [](std::string s) {
             // Record 3 is uncounted but whole, so it is delivered. The tail starts with a blank,
             // a valid deletion flag, so only its length of 6 bytes tells it from a record.
             SetLe32(s, 4, 2);
             s.pop_back();
             return s + " short";
         }},
        {"NUL padding after the records",
         [](std::string s) {
             // 300 bytes are longer than two records, yet as NULs they are ignored, where 150
             // bytes of 'g' are an error in BadInput.
             s.pop_back();
             return s + std::string(300, '\0');
         }},
        {"header longer than its descriptors",
         [](std::string s) {
             SetLe16(s, 8, kHeader + 3);
             return s.insert(kHeader, "\0\0\0"s);
         }},
        {"garbage after the NUL of a field name",
         [](std::string s) {
             // The name casa takes offsets 32 to 35 and its NUL 36, so 37 and 41 lie behind it.
             s.at(32 + 5) = 'Q';
             s.at(32 + 9) = 'Z';
             return s;
         }},
    };
    for (const auto& [what, change] : cases) {
        const std::string path = dir.File("ok.dbf");
        WriteBytes(path, change(good));
        EXPECT_EQ(ReadFile(path), expected) << what;
    }
    // Deleted records among the uncounted ones are still skipped.
    std::string s = good;
    // Records 2 and 3 are now uncounted, and offset 353 + 290 = 643 is the flag of the third.
    // Record 2 must still come out.
    SetLe32(s, 4, 1);
    s.at(kHeader + 2 * kRecord) = '*';
    WriteBytes(dir.File("ok.dbf"), s);
    EXPECT_EQ(ReadFile(dir.File("ok.dbf")), (std::vector<std::vector<std::string>>{expected[0], expected[1]}));
}

}  // namespace
}  // namespace kelvo::db::dbf::test
