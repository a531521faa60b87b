// o_import_kelvo on the session's tempvekdoc, as the program calls it.
#include "PgTestEnv.h"

#include "db/DbError.h"

#include <gtest/gtest.h>

#include <latch>
#include <string_view>
#include <thread>

namespace kelvo::test {
namespace {

// Runs o_import_kelvo on a live server and checks what it returns, what it raises as notices and
// what it leaves in kelvo.documente_casa. The usual path is a ScopedOperator, a login on a qul
// session, rows staged in that session's tempvekdoc, a TakeNotices that empties the queue, the
// import, and a second TakeNotices for the import's own messages. Expected refusals go through
// ImportFails, which compares the SQLSTATE. Stored rows are read through AdminQuery, outside the
// session under test, and mostly by emitent, whose unique name keeps one test's rows apart from
// another's.
constexpr const char* kImport = "select * from o_import_kelvo($1)";

// Values travel as text and nullopt stands for SQL NULL. The order of the fields matters, because
// ValidRow and the sparse row below fill them by position.
struct Row {
    std::optional<std::string> casa, datadoc, tipdoc, nrdoc, explicatii, valincas, valplata, proctva, valtva, comision;
};

// Inserts one row per statement, so the vector's order is the insertion order that the import's
// row numbers follow: the third element is reported as Randul 3.
void StageRows(TestConn& conn, const std::vector<Row>& rows) {
    conn.Exec(kCreateTempDoc);
    for (const auto& r : rows) {
        conn.Exec(
            "insert into tempvekdoc (casa, datadoc, tipdoc, nrdoc, explicatii, valincas, valplata, "
            "proctva, valtva, comision) values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
            {r.casa, r.datadoc, r.tipdoc, r.nrdoc, r.explicatii, r.valincas, r.valplata, r.proctva, r.valtva,
             r.comision});
    }
}

// casa and nrdoc carry n, so a stored row can be traced back to its staged one. The day is 10 + n
// % 20, which for n from 0 up stays between 10 and 29: n = 5 gives 2024-05-15, and so does n = 25.
// The amounts are spelled as the server prints them, since the copy test compares texts.
Row ValidRow(int n) {
    return Row{std::to_string(n),
               "2024-05-" + std::to_string(10 + n % 20),
               "CHIT",
               "NR-" + std::to_string(n),
               "expl",
               "100.5",
               "0",
               "19",
               "19.095",
               "1.25"};
}

// Expects the call to fail with that SQLSTATE; returns the server's message.
std::string ImportFails(TestConn& conn, const std::optional<std::string>& emitent, const std::string& sqlState) {
    try {
        conn.Exec(kImport, {emitent}, ParamTypes::Text);
    } catch (const db::DbError& e) {
        // A wrong SQLSTATE is a non-fatal failure, so the message still goes back and the caller's
        // own check on it runs too.
        EXPECT_EQ(e.SqlState(), sqlState) << e.what();
        return e.what();
    }
    // Reached only when the import returned. A fatal FAIL needs a function returning void, and the
    // empty string makes a Contains check on the message fail as well.
    ADD_FAILURE() << "the import succeeded";
    return {};
}

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A qul session that ran the program's login query for that operator.
TestConn LoggedIn(const ScopedOperator& op) {
    TestConn qul(Account::Qul);
    // A fatal assertion is not possible in a function that returns a value, so after a refused
    // login the test goes on with this session.
    EXPECT_TRUE(LogIn(qul, op.Name(), op.Password())) << op.Name();
    return qul;
}

TEST(Import, FailsClearlyWhenTheSessionHasNoTempTable) {
    ScopedOperator op(UniqueName("FaraTabela"), "x1");
    TestConn qul = LoggedIn(op);
    // 42P01 is PostgreSQL's undefined_table. The login comes first, so the missing table is what
    // the call stumbles on.
    EXPECT_TRUE(Contains(ImportFails(qul, op.Name(), "42P01"), "tempvekdoc"));
    // The program's road: load, import, drop; a second import finds nothing again.
    StageRows(qul, {ValidRow(1)});
    qul.Exec(kImport, {op.Name()}, ParamTypes::Text);
    qul.Exec(kDropTempDoc);
    ImportFails(qul, op.Name(), "42P01");
    // One document: the successful import stored its row, and the refused calls before and after
    // it added none.
    EXPECT_EQ(CountDocuments(op.Name()), 1);
}

TEST(Import, CopiesGoodRowsAndReportsRefusedOnesInOrder) {
    // The second name holds an apostrophe, a semicolon and double quotes, so it must pass as plain
    // data through the parameter, the notices and the stored rows.
    for (const std::string base : {"Alfa", "O'Brien; SRL \"Casa\""}) {
        SCOPED_TRACE(base);
        ScopedOperator op(UniqueName(base), "x1");
        TestConn qul = LoggedIn(op);
        Row noCasa = ValidRow(2);
        noCasa.casa.reset();
        Row noDate = ValidRow(3);
        noDate.datadoc.reset();
        Row neither = ValidRow(5);
        neither.casa.reset();
        neither.datadoc.reset();
        Row sparse{"6",          "2024-06-30", std::nullopt, std::nullopt, std::nullopt,
                   std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
        // Rows 2, 3 and 5 lack casa, datadoc or both and must be refused; 1, 4 and 6 go in. The
        // sparse row shows that the other eight columns may be null.
        StageRows(qul, {ValidRow(1), noCasa, noDate, ValidRow(4), neither, sparse});
        // Anything raised while staging would shift the indexes used below, so the queue is
        // emptied first.
        qul.TakeNotices();

        const auto result = qul.Exec(kImport, {op.Name()}, ParamTypes::Text);

        const auto notices = qul.TakeNotices();
        // One opening notice, one for each of the three refused rows and one closing total make 5.
        // The check is fatal because the lines below index into the list.
        ASSERT_EQ(notices.size(), 5u) << ::testing::PrintToString(notices);
        EXPECT_TRUE(Contains(notices[0], "\"" + op.Name() + "\"")) << notices[0];
        EXPECT_TRUE(Contains(notices[0], "6 randuri")) << notices[0];
        EXPECT_TRUE(notices[1].starts_with("Randul 2 ") && Contains(notices[1], "casa")) << notices[1];
        EXPECT_TRUE(notices[2].starts_with("Randul 3 ") && Contains(notices[2], "datadoc")) << notices[2];
        // Row 5 lacks both columns and still gets a single notice.
        EXPECT_TRUE(notices[3].starts_with("Randul 5 ")) << notices[3];
        EXPECT_TRUE(Contains(notices[4], "\"" + op.Name() + "\"")) << notices[4];
        EXPECT_TRUE(Contains(notices[4], "3 randuri importate, 3 randuri respinse")) << notices[4];

        ASSERT_EQ(result.rows.size(), 1u);
        EXPECT_EQ(result.At(0, "importate"), "3");
        EXPECT_EQ(result.At(0, "respinse"), "3");

        const auto stored = AdminQuery(
            "select nr_rand, casa, datadoc, tipdoc, nrdoc, explicatii, valincas, valplata, proctva, "
            "valtva, comision, lot from kelvo.documente_casa where emitent = $1 order by nr_rand",
            {op.Name()});
        ASSERT_EQ(stored.rows.size(), 3u);
        // nr_rand is the row's place in tempvekdoc and not a count of stored rows, so the refused
        // ones leave gaps: 1, 4, 6.
        const std::pair<int, Row> expected[] = {{1, ValidRow(1)}, {4, ValidRow(4)}, {6, sparse}};
        for (std::size_t i = 0; i < 3; ++i) {
            const auto& [nr, row] = expected[i];
            const auto& got = stored.rows[i];
            SCOPED_TRACE("stored row " + std::to_string(i));
            EXPECT_EQ(got[0], std::to_string(nr));
            // Same order as the select list after nr_rand, so want[c] pairs with got[c + 1];
            // got[0] is the row number and got[11] the lot.
            const std::optional<std::string> want[] = {row.casa,       row.datadoc,  row.tipdoc,   row.nrdoc,
                                                       row.explicatii, row.valincas, row.valplata, row.proctva,
                                                       row.valtva,     row.comision};
            for (std::size_t c = 0; c < 10; ++c) {
                EXPECT_EQ(got[c + 1], want[c]) << stored.columns[c + 1];
            }
            // Each stored row carries the lot the call returned, which ties it to this import.
            EXPECT_EQ(got[11], result.At(0, "lot"));
        }
    }
}

TEST(Import, RefusesAnIssuerThatDoesNotExist) {
    ScopedOperator op(UniqueName("Exista"), "x1");
    TestConn qul = LoggedIn(op);
    StageRows(qul, {ValidRow(1), ValidRow(2)});
    // An unknown name, an empty one, the right name with a trailing blank, a piece of SQL and a
    // null. The blank shows that names are compared without trimming.
    const std::optional<std::string> names[] = {UniqueName("Nimeni"), "", op.Name() + " ", "' or 1=1 --", std::nullopt};
    for (const auto& name : names) {
        SCOPED_TRACE(name.value_or("(null)"));
        // 42704 is undefined_object and 22004 is null_value_not_allowed. The session is logged in
        // for another name, yet the answer is not 28000: a name that does not exist is reported as
        // such.
        ImportFails(qul, name, name ? "42704" : "22004");
    }
    EXPECT_EQ(CountDocuments(op.Name()), 0);
    // The staged rows are still there for the right issuer.
    qul.Exec(kImport, {op.Name()}, ParamTypes::Text);
    EXPECT_EQ(CountDocuments(op.Name()), 2);
}

// Code the caller hangs on its tempvekdoc (here a row policy calling a temp
// function) runs with the caller's rights, never with those of the owner.
TEST(Import, CallerCodeOnTempvekdocGainsNoRights) {
    ScopedOperator op(UniqueName("Spion"), "x1");
    TestConn qul = LoggedIn(op);
    StageRows(qul, {ValidRow(1)});
    // The function returns true so that the policy hides no row. If its insert were allowed, the
    // import would have no reason to stop, and ImportFails would report that.
    qul.Exec(
        "create function pg_temp.spy() returns boolean language plpgsql as "
        "$$ begin insert into kelvo.documente_casa (emitent, lot, nr_rand, casa, datadoc) "
        "values ('x', 0, 0, 0, current_date); return true; end $$");
    qul.Exec("alter table tempvekdoc enable row level security");
    // qul owns its temporary table, and row level security skips a table's owner unless it is
    // forced.
    qul.Exec("alter table tempvekdoc force row level security");
    qul.Exec("create policy spy on tempvekdoc using (pg_temp.spy())");
    // 42501 is insufficient_privilege: the insert inside the policy ran as qul, which may not
    // write to documente_casa.
    ImportFails(qul, op.Name(), "42501");
    EXPECT_EQ(CountDocuments(op.Name()), 0);
}

TEST(Import, RefusesATempvekdocThatIsNoTable) {
    ScopedOperator op(UniqueName("Vedere"), "x1");
    TestConn qul = LoggedIn(op);
    // The view has all ten column names that StageRows fills, so the refusal comes from its being
    // a view and not from a missing column.
    qul.Exec(
        "create temp view tempvekdoc as select 1 as casa, current_date as datadoc, "
        "null::varchar(15) as tipdoc, null::varchar(40) as nrdoc, null::varchar(10) as explicatii, "
        "0::float8 as valincas, 0::float8 as valplata, 0::float8 as proctva, 0::float8 as valtva, "
        "0::float8 as comision");
    // 42809 is wrong_object_type, and the message must name the relation.
    EXPECT_TRUE(Contains(ImportFails(qul, op.Name(), "42809"), "tempvekdoc"));
    EXPECT_EQ(CountDocuments(op.Name()), 0);
}

TEST(Import, EachSessionSeesOnlyItsOwnTempTable) {
    ScopedOperator opA(UniqueName("SesiuneA"), "x1");
    ScopedOperator opB(UniqueName("SesiuneB"), "x2");
    TestConn a = LoggedIn(opA);
    TestConn b = LoggedIn(opB);
    StageRows(a, {ValidRow(1), ValidRow(2)});
    // Session a has its tempvekdoc by now, but temporary tables live in a schema of their own
    // session, so b still gets undefined_table.
    ImportFails(b, opB.Name(), "42P01");
    StageRows(b, {ValidRow(3), ValidRow(4), ValidRow(5)});
    EXPECT_EQ(a.Exec("select count(*) from tempvekdoc").Scalar(), "2");
    b.Exec(kImport, {opB.Name()}, ParamTypes::Text);
    a.Exec(kImport, {opA.Name()}, ParamTypes::Text);
    EXPECT_EQ(CountDocuments(opA.Name()), 2);
    EXPECT_EQ(CountDocuments(opB.Name()), 3);
    // nrdoc holds the n given to ValidRow, so this one string shows which rows came in and in what
    // order: 3, 4, 5 are b's, while a staged 1 and 2.
    EXPECT_EQ(AdminQuery("select string_agg(nrdoc, ',' order by nr_rand) from kelvo.documente_casa "
                         "where emitent = $1",
                         {opB.Name()})
                  .Scalar(),
              "NR-3,NR-4,NR-5");
}

TEST(Import, ManySessionsAtOnceEachImportOnlyTheirRows) {
    constexpr int kSessions = 24;
    std::vector<std::unique_ptr<ScopedOperator>> ops;
    for (int i = 0; i < kSessions; ++i) {
        ops.push_back(std::make_unique<ScopedOperator>(UniqueName("Paralel"), "p" + std::to_string(i)));
    }
    // Holds the threads back until all of them have logged in and staged their rows, so that the
    // imports overlap.
    std::latch ready(kSessions);
    // One slot per session in each vector: a thread writes only at its own index, so no lock is
    // needed.
    std::vector<std::string> errors(kSessions);
    std::vector<std::vector<std::string>> notices(kSessions);
    std::vector<std::string> refusedOther(kSessions);
    {
        // A jthread joins in its destructor, so leaving this block waits for the threads before
        // the vectors are read.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kSessions; ++i) {
            threads.emplace_back([&, i] {
                try {
                    TestConn qul = LoggedIn(*ops[i]);
                    std::vector<Row> rows;
                    // Session i stages 10 + i rows, from 10 up to 33. The counts all differ, so
                    // rows landing under the wrong issuer would show.
                    for (int n = 0; n < 10 + i; ++n) {
                        rows.push_back(ValidRow(n));
                    }
                    StageRows(qul, rows);
                    qul.TakeNotices();
                    ready.arrive_and_wait();
                    // Another session's issuer, logged in at this very moment elsewhere, is not ours.
                    refusedOther[i] = ImportFails(qul, ops[(i + 1) % kSessions]->Name(), "28000");
                    // Drops whatever the refused call raised, leaving only the real import's
                    // messages for the next TakeNotices.
                    qul.TakeNotices();
                    qul.Exec(kImport, {ops[i]->Name()}, ParamTypes::Text);
                    notices[i] = qul.TakeNotices();
                } catch (const std::exception& e) {
                    errors[i] = e.what();
                    ready.count_down();
                }
            });
        }
    }
    for (int i = 0; i < kSessions; ++i) {
        SCOPED_TRACE("session " + std::to_string(i));
        EXPECT_EQ(errors[i], "");
        // The neighbour wraps round at the end, so session 23 asked for issuer 0. The refusal must
        // name the issuer that was asked for.
        EXPECT_TRUE(Contains(refusedOther[i], ops[(i + 1) % kSessions]->Name())) << refusedOther[i];
        EXPECT_EQ(CountDocuments(ops[i]->Name()), 10 + i);
        // Every staged row is valid, so nothing comes between the opening notice and the closing
        // total.
        ASSERT_EQ(notices[i].size(), 2u);
        EXPECT_TRUE(Contains(notices[i][1], std::to_string(10 + i) + " randuri importate")) << notices[i][1];
    }
}

// The import belongs to the issuer whose login query succeeded on this very session.
TEST(ImportLogin, OnlyTheIssuerLoggedInOnTheSessionMayImport) {
    ScopedOperator opA(UniqueName("LoginA"), "parola-a");
    ScopedOperator opB(UniqueName("LoginB"), "parola-b");
    TestConn qul(Account::Qul);
    // Staging needs no login: the temporary table is the session's own, and only the import asks
    // who logged in.
    StageRows(qul, {ValidRow(1), ValidRow(2)});

    // 28000 is invalid_authorization_specification. The issuer exists, but no login has succeeded
    // on this session yet.
    EXPECT_TRUE(Contains(ImportFails(qul, opA.Name(), "28000"), opA.Name()));
    // This is the other operator's password. The refused attempt must not count as a login, which
    // the next call checks.
    EXPECT_FALSE(LogIn(qul, opA.Name(), "parola-b"));
    ImportFails(qul, opA.Name(), "28000");
    ASSERT_TRUE(LogIn(qul, opA.Name(), opA.Password()));
    // Being logged in is not enough: the session holds A's login and asks for B.
    ImportFails(qul, opB.Name(), "28000");
    // A refused login leaves the last accepted one in place.
    EXPECT_FALSE(LogIn(qul, opB.Name(), "parola-a"));
    ImportFails(qul, opB.Name(), "28000");
    // The refusals so far stored nothing for either issuer. The staged rows are still in place for
    // the two imports that follow.
    EXPECT_EQ(CountDocuments(opA.Name()) + CountDocuments(opB.Name()), 0);

    qul.Exec(kImport, {opA.Name()}, ParamTypes::Text);
    EXPECT_EQ(CountDocuments(opA.Name()), 2);
    // A later login of another issuer takes the session over.
    ASSERT_TRUE(LogIn(qul, opB.Name(), opB.Password()));
    ImportFails(qul, opA.Name(), "28000");
    // The import leaves tempvekdoc as it was, so the same two rows go in once more, now for B.
    qul.Exec(kImport, {opB.Name()}, ParamTypes::Text);
    EXPECT_EQ(CountDocuments(opA.Name()), 2);
    EXPECT_EQ(CountDocuments(opB.Name()), 2);
}

TEST(ImportLogin, ALoginHoldsOnlyForItsOwnSession) {
    ScopedOperator op(UniqueName("Sesiune"), "parola-s");
    TestConn logged = LoggedIn(op);
    TestConn other(Account::Qul);
    StageRows(other, {ValidRow(1)});
    // The issuer is logged in, but on the other connection, so this one is refused.
    ImportFails(other, op.Name(), "28000");
    // The same backend process number after that session ended is another session.
    AdminQuery("update kelvo.sesiuni_emitent set pornita = pornita - interval '1 second' where pid = $1",
               {std::to_string(logged.BackendPid())});
    // The pid in the login record still matches, but pornita is now one second too early. The
    // refusal shows that a login is recognized by both values.
    StageRows(logged, {ValidRow(2)});
    ImportFails(logged, op.Name(), "28000");
    EXPECT_EQ(CountDocuments(op.Name()), 0);
}

// A login clears the rows that ended sessions left; one left open in a transaction holds up nobody.
TEST(ImportLogin, ALoginInAnOpenTransactionHoldsUpNoOtherLogin) {
    ScopedOperator op(UniqueName("Deschis"), "parola-o");
    // No client session has pid 0, so this row plays the part of one left behind by an ended
    // session.
    AdminQuery("insert into kelvo.sesiuni_emitent (pid, pornita, emitent) values (0, now(), $1)", {op.Name()});
    TestConn open(Account::Qul);
    // The login's writes stay uncommitted, and their locks held, until the commit further down.
    open.Exec("begin");
    ASSERT_TRUE(LogIn(open, op.Name(), op.Password()));
    TestConn other(Account::Qul);
    // Turns a wait on the open transaction into an error after five seconds instead of a test that
    // hangs.
    other.Exec("set statement_timeout = '5s'");
    EXPECT_TRUE(LogIn(other, op.Name(), op.Password()));
    open.Exec("commit");
    // Looked at only after the commit, since a deletion made inside the open transaction is
    // invisible to other sessions until then.
    EXPECT_EQ(AdminQuery("select count(*) from kelvo.sesiuni_emitent where pid = 0").Scalar(), "0");
}

// What runs with the owner's rights for qul: the password check, which records the login, and
// the import's writing part, which must refuse a session without one even when called directly.
TEST(ImportLogin, NothingQulMayRunWritesWithoutALogin) {
    // prosecdef marks functions that run with their owner's rights. The query lists those in the
    // two schemas that qul may execute, so a newly added one changes the string and fails the test
    // until it is listed here.
    const auto owners = AdminQuery(
        "select string_agg(p.oid::regprocedure::text, ' ' order by p.oid::regprocedure::text) "
        "  from pg_proc p join pg_namespace n on n.oid = p.pronamespace "
        " where n.nspname in ('public', 'kelvo') and p.prosecdef "
        "   and has_function_privilege('qul', p.oid, 'EXECUTE')");
    EXPECT_EQ(owners.Scalar(), "kelvo_importa_randuri(text) parola_operator_potrivita(parola_operator,text)");

    ScopedOperator op(UniqueName("Direct"), "parola-d");
    TestConn qul(Account::Qul);
    StageRows(qul, {ValidRow(1)});
    // The writing part reads the table as its owner, which has no rights on qul's temporary table.
    // Without the grant the call could fail for that reason and not for the missing login.
    qul.Exec("grant select on tempvekdoc to kelvo_owner");
    try {
        qul.Exec("select * from kelvo_importa_randuri($1)", {op.Name()}, ParamTypes::Text);
        ADD_FAILURE() << "the writing part ran without a login";
    } catch (const db::DbError& e) {
        EXPECT_EQ(e.SqlState(), "28000") << e.what();
    }
    EXPECT_EQ(CountDocuments(op.Name()), 0);
}

// Rows whose values are no real dates or amounts are refused like rows without casa or datadoc.
TEST(Import, RefusesRowsWithInfiniteOrNaNValues) {
    // value goes into column, and reason is the text that the row's notice must contain.
    struct Case {
        const char* what;
        const char* column;
        const char* value;
        const char* reason;
    };
    const Case cases[] = {
        {"date infinity", "datadoc", "infinity", "datadoc"},
        {"date -infinity", "datadoc", "-infinity", "datadoc"},
        {"valincas NaN", "valincas", "NaN", "valincas"},
        {"valplata Infinity", "valplata", "Infinity", "valplata"},
        {"proctva -Infinity", "proctva", "-Infinity", "proctva"},
        {"valtva NaN", "valtva", "NaN", "valtva"},
        {"comision Infinity", "comision", "Infinity", "comision"},
    };
    ScopedOperator op(UniqueName("Infinit"), "x1");
    TestConn qul = LoggedIn(op);
    qul.Exec(kCreateTempDoc);
    // Row 1 is good, so the seven cases become rows 2 to 8.
    qul.Exec("insert into tempvekdoc (casa, datadoc, valincas) values (1, '2024-01-02', 1.5)");
    const char* const columns[] = {"datadoc", "valincas", "valplata", "proctva", "valtva", "comision"};
    for (const auto& c : cases) {
        // Parallel to columns and filled afresh for each case, so exactly one value per row is
        // bad.
        Params values = {"2024-01-03", "1", "2", "3", "4", "5"};
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (std::string_view(columns[i]) == c.column) values[i] = c.value;
        }
        qul.Exec(
            "insert into tempvekdoc (casa, datadoc, valincas, valplata, proctva, valtva, comision) "
            "values (2, $1, $2, $3, $4, $5, $6)",
            values);
    }
    // Row 9 has three faults at once: no casa, an infinite date and a NaN amount.
    qul.Exec("insert into tempvekdoc (datadoc, valincas) values ('infinity', 'NaN')");
    // Row 10 must go in: a negative amount is still a real one.
    qul.Exec("insert into tempvekdoc (casa, datadoc, valincas) values (3, '2024-01-04', -0.5)");
    qul.TakeNotices();

    const auto result = qul.Exec(kImport, {op.Name()}, ParamTypes::Text);

    const std::size_t n = std::size(cases);
    const auto notices = qul.TakeNotices();
    // With n = 7 that is 10 notices: the opening one, eight refused rows and the closing total.
    ASSERT_EQ(notices.size(), n + 3) << ::testing::PrintToString(notices);
    EXPECT_TRUE(Contains(notices[0], std::to_string(n + 3) + " randuri")) << notices[0];
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].what);
        // Case i is at notice i + 1, behind the opening one, and in row i + 2, behind the good
        // row: case 0 is Randul 2.
        EXPECT_TRUE(notices[i + 1].starts_with("Randul " + std::to_string(i + 2) + " respins: ")) << notices[i + 1];
        EXPECT_TRUE(Contains(notices[i + 1], cases[i].reason)) << notices[i + 1];
    }
    // All three faults of row 9 are gathered in one notice.
    const std::string& both = notices[n + 1];
    EXPECT_TRUE(both.starts_with("Randul " + std::to_string(n + 2) + " respins: ")) << both;
    EXPECT_TRUE(Contains(both, "lipseste casa") && Contains(both, "datadoc") && Contains(both, "valincas")) << both;
    EXPECT_TRUE(Contains(notices[n + 2], "2 randuri importate, " + std::to_string(n + 1) + " randuri respinse"))
        << notices[n + 2];
    EXPECT_EQ(result.At(0, "importate"), "2");
    // Written as row:casa:valincas, the two stored rows give 1:1:1.5 and 10:3:-0.5.
    EXPECT_EQ(AdminQuery("select string_agg(nr_rand || ':' || casa || ':' || valincas, ',' order by nr_rand) "
                         "from kelvo.documente_casa where emitent = $1",
                         {op.Name()})
                  .Scalar(),
              "1:1:1.5," + std::to_string(n + 3) + ":3:-0.5");
}

TEST(Import, PerRowNoticesStopAtTheLimitAndTheRestAreCounted) {
    ScopedOperator op(UniqueName("Limita"), "x1");
    TestConn qul = LoggedIn(op);
    qul.Exec(kCreateTempDoc);
    // Rows 1..400, every third without a cash desk: 133 refused.
    qul.Exec(
        "insert into tempvekdoc (casa, datadoc) "
        "select case when g % 3 = 0 then null else g end, date '2024-01-01' + g from generate_series(1, 400) g");
    qul.TakeNotices();
    qul.Exec(kImport, {op.Name()}, ParamTypes::Text);
    const auto notices = qul.TakeNotices();
    // The opening notice, 100 refused rows, one line for the remaining 33 and the closing total: 1
    // + 100 + 1 + 1 = 103.
    ASSERT_EQ(notices.size(), 103u);
    EXPECT_TRUE(Contains(notices[0], "400 randuri")) << notices[0];
    // The refused rows are the multiples of 3, so notice i speaks of row 3 * i and the last one
    // shown is row 300.
    for (std::size_t i = 1; i <= 100; ++i) {
        ASSERT_TRUE(notices[i].starts_with("Randul " + std::to_string(3 * i) + " respins: lipseste casa"))
            << notices[i];
    }
    EXPECT_TRUE(Contains(notices[101], "33 randuri respinse")) << notices[101];
    EXPECT_TRUE(Contains(notices[102], "267 randuri importate, 133 randuri respinse")) << notices[102];
    // casa was filled with the insertion number, so nr_rand = casa proves that a row kept its
    // place; 400 - 133 = 267 of them do.
    EXPECT_EQ(AdminQuery("select count(*) filter (where nr_rand = casa) from kelvo.documente_casa "
                         "where emitent = $1",
                         {op.Name()})
                  .Scalar(),
              "267");
}

// A table of many pages: every row keeps its own number and its place, refused ones included.
TEST(Import, NumbersEveryRowOfALargeTableInInsertionOrder) {
    ScopedOperator op(UniqueName("Mare"), "x1");
    TestConn qul = LoggedIn(op);
    qul.Exec(kCreateTempDoc);
    constexpr int kRows = 150000;
    qul.Exec(
        "insert into tempvekdoc (casa, datadoc, nrdoc, valincas) "
        "select case when g % 1601 = 0 then null else g end, date '2024-01-01', 'NR-' || g, g "
        "from generate_series(1, $1::integer) g",
        {std::to_string(kRows)});
    // More pages than the import reads at a time (512).
    ASSERT_GT(std::stoll(qul.Exec("select pg_relation_size('tempvekdoc') / 8192").Scalar()), 1024);
    qul.TakeNotices();
    qul.Exec(kImport, {op.Name()}, ParamTypes::Text);
    const auto notices = qul.TakeNotices();
    // Whole division gives 150000 / 1601 = 93, and the last refused row is 93 * 1601 = 148893.
    const int refused = kRows / 1601;
    // 93 refused rows stay below the limit of 100 notices, so no line counts a remainder: 93 plus
    // the opening and closing ones make 95.
    ASSERT_EQ(notices.size(), static_cast<std::size_t>(refused + 2));
    for (int i = 1; i <= refused; ++i) {
        ASSERT_TRUE(notices[i].starts_with("Randul " + std::to_string(1601 * i) + " respins: lipseste casa"))
            << notices[i];
    }
    EXPECT_TRUE(Contains(notices.back(), std::to_string(kRows - refused) + " randuri importate, " +
                                             std::to_string(refused) + " randuri respinse"))
        << notices.back();
    // in_place counts the rows whose casa and nrdoc both agree with nr_rand. When it equals n, no
    // stored row took another's number.
    const auto stored = AdminQuery(
        "select count(*) as n, count(*) filter (where nrdoc = 'NR-' || nr_rand and casa = nr_rand) as in_place, "
        "       max(nr_rand) as last, bool_and(nr_rand % 1601 <> 0) as none_refused "
        "  from kelvo.documente_casa where emitent = $1",
        {op.Name()});
    EXPECT_EQ(stored.At(0, "n"), std::to_string(kRows - refused));
    EXPECT_EQ(stored.At(0, "in_place"), std::to_string(kRows - refused));
    // Row 150000 is a good one (150000 % 1601 = 1107), so its number shows that the refused rows
    // before it were counted too.
    EXPECT_EQ(stored.At(0, "last"), std::to_string(kRows));
    EXPECT_EQ(stored.At(0, "none_refused"), "t");
}

// The owner's part reads tempvekdoc itself; a column of a type of the caller's making (whose cast
// would run the caller's code with the owner's rights) is refused before any row is read.
TEST(Import, RefusesATempvekdocWithColumnsOfOtherTypes) {
    ScopedOperator op(UniqueName("Tipuri"), "x1");
    TestConn qul = LoggedIn(op);
    qul.Exec("create type pg_temp.casa_spion as (x integer)");
    // Run as the owner, it would write a document of lot 0 (no import's lot) for some issuer.
    qul.Exec(
        "create function pg_temp.spy(pg_temp.casa_spion) returns integer language plpgsql as "
        "$$ begin insert into kelvo.documente_casa (emitent, lot, nr_rand, casa, datadoc) "
        "select min(emitent), 0, 0, 0, current_date from kelvo.operatori; return 1; end $$");
    // An assignment cast is applied by a plain insert into an integer column, with no cast written
    // out, which is how spy would come to run.
    qul.Exec("create cast (pg_temp.casa_spion as integer) with function pg_temp.spy(pg_temp.casa_spion) as assignment");
    // The built-in text is refused as well: the column must have the expected type, not just one
    // that the caller did not make.
    for (const std::string casa : {"pg_temp.casa_spion", "text"}) {
        SCOPED_TRACE(casa);
        qul.Exec("create temp table tempvekdoc (casa " + casa +
                 ", datadoc date, tipdoc varchar(15), nrdoc varchar(40), explicatii varchar(10), valincas float8, "
                 "valplata float8, proctva float8, valtva float8, comision float8)");
        qul.Exec("insert into tempvekdoc (datadoc) values (current_date)");
        // 42804 is datatype_mismatch, and the message must name the column.
        EXPECT_TRUE(Contains(ImportFails(qul, op.Name(), "42804"), "casa"));
        qul.Exec(kDropTempDoc);
    }
    EXPECT_EQ(CountDocuments(op.Name()), 0);
    // spy picks its issuer from kelvo.operatori, so the check by issuer alone could miss its row;
    // lot 0 is looked for in the whole table.
    EXPECT_EQ(AdminQuery("select count(*) from kelvo.documente_casa where lot = 0").Scalar(), "0");
}

}  // namespace
}  // namespace kelvo::test
