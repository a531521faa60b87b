// The program's login query against emitent, with the parameters typed as the
// program sends them and untyped.
#include "PgTestEnv.h"

#include "db/DbError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace kelvo::test {
namespace {

constexpr const char* kLoginQuery =
    "select emitent,operator_parola from emitent where emitent= $1 and operator_parola= $2";

class LoginQuery : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        plain_ = std::make_unique<ScopedOperator>(UniqueName("Casier"), "Parola7");
        tricky_ = std::make_unique<ScopedOperator>(UniqueName("O'Brien; SRL"), "p'a;ss\" --");
    }
    static void TearDownTestSuite() {
        plain_.reset();
        tricky_.reset();
    }
    static std::unique_ptr<ScopedOperator> plain_;
    static std::unique_ptr<ScopedOperator> tricky_;
};
std::unique_ptr<ScopedOperator> LoginQuery::plain_;
std::unique_ptr<ScopedOperator> LoginQuery::tricky_;

std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

TEST_F(LoginQuery, AcceptsExactlyTheNameWithItsPassword) {
    const std::string a = plain_->Name();
    const std::string pa = plain_->Password();
    const std::string b = tricky_->Name();
    const std::string pb = tricky_->Password();
    struct Case {
        const char* what;
        std::optional<std::string> name, password;
        bool accepted;
    };
    const Case cases[] = {
        {"exact", a, pa, true},
        {"name and password with quotes and semicolons", b, pb, true},
        {"name in other case", Upper(a), pa, false},
        {"password in other case", a, Upper(pa), false},
        {"trailing blank in name", a + " ", pa, false},
        {"leading blank in name", " " + a, pa, false},
        {"trailing blank in password", a, pa + " ", false},
        {"wrong password", a, "Parola8", false},
        {"empty password", a, "", false},
        {"empty name and password", "", "", false},
        {"another operator's password", a, pb, false},
        {"the shown column value as password", a, a, false},
        {"SQL in the password", a, "' or '1'='1", false},
        {"SQL in the name", "' or 1=1 --", pa, false},
        {"statement after a semicolon", a + "'; select 1; --", pa, false},
        {"null password", a, std::nullopt, false},
        {"null name", std::nullopt, pa, false},
    };
    TestConn qul(Account::Qul);
    for (const auto types : {ParamTypes::Text, ParamTypes::Inferred}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (types == ParamTypes::Text ? " (text)" : " (untyped)"));
            const auto r = qul.Exec(kLoginQuery, {c.name, c.password}, types);
            ASSERT_EQ(r.rows.size(), c.accepted ? 1u : 0u);
            if (c.accepted) {
                EXPECT_EQ(r.At(0, "emitent"), c.name);
                // The password column must give away neither the password nor its hash.
                ASSERT_TRUE(r.At(0, "operator_parola").has_value());
                EXPECT_NE(r.At(0, "operator_parola"), c.password);
                EXPECT_EQ(r.At(0, "operator_parola")->find("$2"), std::string::npos);
            }
        }
    }
}

TEST_F(LoginQuery, NewPasswordReplacesTheOldOne) {
    ScopedOperator op(UniqueName("Schimb"), "veche1");
    AddOperator(op.Name(), "noua22");
    TestConn qul(Account::Qul);
    EXPECT_TRUE(qul.Exec(kLoginQuery, {op.Name(), "veche1"}, ParamTypes::Text).rows.empty());
    EXPECT_EQ(qul.Exec(kLoginQuery, {op.Name(), "noua22"}, ParamTypes::Text).rows.size(), 1u);
}

TEST_F(LoginQuery, QulSeesNoClearPasswordAnywhere) {
    TestConn qul(Account::Qul);
    const auto all = qul.Exec("select emitent, operator_parola::text from emitent");
    ASSERT_GE(all.rows.size(), 2u);
    for (const auto& row : all.rows) {
        ASSERT_TRUE(row[1].has_value());
        EXPECT_NE(*row[1], plain_->Password());
        EXPECT_NE(*row[1], tricky_->Password());
        EXPECT_EQ(row[1]->find("$2"), std::string::npos) << "a bcrypt hash is visible";
    }
}

TEST(ClusterAuthentication, QulNeedsItsPassword) {
    EXPECT_NO_THROW(TestConn("qul", TestEnv().quLPassword));
    for (const std::string& wrong : {std::string(), std::string("qul"), TestEnv().adminPassword}) {
        SCOPED_TRACE("password '" + wrong + "'");
        EXPECT_THROW(TestConn("qul", wrong), db::DbError);
    }
}

TEST(AddOperator, RefusesEmptyNameOrPassword) {
    EXPECT_THROW(AddOperator("", "x"), db::DbError);
    EXPECT_THROW(AddOperator(UniqueName("Gol"), ""), db::DbError);
}

}  // namespace
}  // namespace kelvo::test
