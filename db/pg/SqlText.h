// Named parameters (":name") of a command text, turned into libpq's positional "$n".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo::db {

struct PositionalSql {
    std::string text;                // the command with $1, $2, ... in place of the names
    std::vector<std::string> names;  // names[i] is $(i+1); a name used twice shares its number
};

// Equal when ASCII letter case is not counted, as names of parameters, fields and lines are compared.
bool IEquals(std::string_view a, std::string_view b) noexcept;

// A column or table name as a quoted identifier, for any name the server may report.
void AppendQuotedIdentifier(std::string& out, std::string_view name);

// libpq reads a text parameter up to its first NUL, so a text holding one would reach the server cut:
// throws a DbError naming the parameter.
void RefuseNul(std::string_view parameter, std::string_view value);

// Quoted text, quoted identifiers, comments and "::" casts are left alone.
PositionalSql ToPositional(std::string_view sql);

// The table a "select ... from NAME" command reads, as written; empty when it is not that simple.
std::string TableOfSelect(std::string_view sql);

}  // namespace kelvo::db
