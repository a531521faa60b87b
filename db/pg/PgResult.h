// RAII owner of a libpq result with typed accessors.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string_view>

namespace kelvo::db {

class PgResult {
public:
    PgResult() = default;
    explicit PgResult(PGresult* res) noexcept : res_(res) {}

    PGresult* get() const noexcept { return res_.get(); }
    explicit operator bool() const noexcept { return res_ != nullptr; }
    ExecStatusType Status() const noexcept { return PQresultStatus(res_.get()); }
    // A command or a query that succeeded; a missing result is a failure.
    bool Succeeded() const noexcept {
        const ExecStatusType st = res_ ? Status() : PGRES_FATAL_ERROR;
        return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
    }

    int Rows() const noexcept { return PQntuples(res_.get()); }
    int Columns() const noexcept { return PQnfields(res_.get()); }
    std::string_view ColumnName(int c) const noexcept { return PQfname(res_.get(), c); }
    Oid ColumnType(int c) const noexcept { return PQftype(res_.get(), c); }
    int ColumnTypeMod(int c) const noexcept { return PQfmod(res_.get(), c); }
    bool IsNull(int r, int c) const noexcept { return PQgetisnull(res_.get(), r, c) != 0; }
    std::string_view Text(int r, int c) const noexcept {
        return {PQgetvalue(res_.get(), r, c), static_cast<std::size_t>(PQgetlength(res_.get(), r, c))};
    }
    // Rows the command affected ("" for commands that report none gives -1).
    long AffectedRows() const noexcept;

private:
    struct Clear {
        void operator()(PGresult* r) const noexcept { PQclear(r); }
    };
    std::unique_ptr<PGresult, Clear> res_;
};

}  // namespace kelvo::db
