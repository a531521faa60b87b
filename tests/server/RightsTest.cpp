// What the program's account qul may and may not do.
#include "PgTestEnv.h"

#include "db/DbError.h"

#include <gtest/gtest.h>

namespace kelvo::test {
namespace {

// The tests compare this SQLSTATE and not the message, so a statement that fails for another
// reason, such as an unknown table (42P01), counts as a failure and not as a refusal.
constexpr const char* kInsufficientPrivilege = "42501";

TEST(QulRights, RefusedOutsideWhatTheProgramNeeds) {
    struct Case {
        const char* what;
        const char* sql;
    };
    const Case cases[] = {
        {"read the operators' table", "select * from kelvo.operatori"},
        {"read the documents", "select count(*) from kelvo.documente_casa"},
        {"insert a document",
         "insert into kelvo.documente_casa (emitent, lot, nr_rand, casa, datadoc) "
         "values ('x', 1, 1, 1, current_date)"},
        {"change documents", "update kelvo.documente_casa set casa = 0"},
        {"insert an issuer through the view", "insert into emitent (emitent) values ('x')"},
        {"rename issuers through the view", "update emitent set emitent = emitent"},
        {"delete issuers through the view", "delete from emitent"},
        {"create a table in the default schema", "create table documente (a integer)"},
        {"create a table in public", "create table public.documente (a integer)"},
        {"create a view in public", "create view public.v as select 1 as a"},
        {"create a function in public", "create function public.f() returns integer language sql as 'select 1'"},
        {"create a schema", "create schema qul"},
        {"add an operator", "select kelvo.kelvo_add_operator('x', 'y')"},
        {"record a login by hand",
         "insert into kelvo.sesiuni_emitent (pid, pornita, emitent) values (pg_backend_pid(), now(), 'x')"},
        {"read when its session started as the owner sees it", "select kelvo.kelvo_sesiune_pornita()"},
        {"reach the crypto functions", "select kelvo_crypto.gen_salt('bf')"},
    };
    // One session serves every case. No transaction is opened, so each statement stands alone and
    // a refused one leaves the session usable for the next.
    TestConn qul(Account::Qul);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            qul.Exec(c.sql);
            // This failure does not end the test, so the remaining cases still run and one pass
            // reports every right that is too wide.
            ADD_FAILURE() << "qul was allowed to: " << c.sql;
        } catch (const db::DbError& e) {
            EXPECT_EQ(e.SqlState(), kInsufficientPrivilege) << e.what();
        }
    }
}

TEST(QulRights, StagesRowsInItsOwnTempTable) {
    TestConn qul(Account::Qul);
    qul.Exec(kCreateTempDoc);
    // Both values travel as strings. The default ParamTypes::Inferred lets the server take the
    // parameter types from the target columns.
    qul.Exec("insert into tempvekdoc (casa, datadoc) values ($1, $2)", {"1", "2024-03-01"});
    EXPECT_EQ(qul.Exec("select count(*) from tempvekdoc").Scalar(), "1");
    // The first drop stays outside the try block, so an error here fails the test instead of being
    // taken for the expected one below.
    qul.Exec(kDropTempDoc);
    try {
        qul.Exec(kDropTempDoc);
        ADD_FAILURE() << "a second drop found a table";
    } catch (const db::DbError& e) {
        EXPECT_EQ(e.SqlState(), "42P01") << e.what();
    }
}

// A function running as its owner must not take its search path from the
// caller, and nobody but the granted roles may run it.
TEST(ServerObjects, OwnerRightsFunctionsArePinnedAndClosed) {
    // A null proacl means the built-in defaults, which let PUBLIC execute a function, so
    // acldefault stands in for it. Grantee 0 is PUBLIC. The coalesce around proconfig gives a
    // function without settings an empty string, so *row[1] below has a value.
    const auto r = AdminQuery(
        "select p.oid::regprocedure::text, "
        "       coalesce(array_to_string(p.proconfig, ' '), ''), "
        "       exists (select from aclexplode(coalesce(p.proacl, acldefault('f', p.proowner))) a "
        "               where a.grantee = 0 and a.privilege_type = 'EXECUTE') "
        "  from pg_proc p join pg_namespace n on n.oid = p.pronamespace "
        " where n.nspname in ('public', 'kelvo') and p.prosecdef");
    // With no rows the loop would check nothing and the test would pass.
    ASSERT_FALSE(r.rows.empty());
    for (const auto& row : r.rows) {
        SCOPED_TRACE(*row[0]);
        EXPECT_NE(row[1]->find("search_path=pg_catalog"), std::string::npos) << *row[1];
        EXPECT_EQ(row[2], "f") << "PUBLIC may execute it";
    }
    for (const char* fn : {"public.o_import_kelvo(text)", "kelvo.kelvo_add_operator(text,text)"}) {
        SCOPED_TRACE(fn);
        // The cast to regprocedure raises an error for an unknown signature, so a renamed function
        // also fails here. The expected value follows the schema: the public one must give "t",
        // the kelvo one "f".
        EXPECT_EQ(AdminQuery("select has_function_privilege('qul', $1::regprocedure, 'EXECUTE')", {fn}).Scalar(),
                  std::string(fn).starts_with("public.") ? "t" : "f");
    }
}

}  // namespace
}  // namespace kelvo::test
