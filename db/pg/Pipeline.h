// The apply's road to the server: one transaction whose single-row statements travel in libpq's
// pipeline mode, with the affected-row check of every statement.
#pragma once

#include "db/DbError.h"
#include "db/pg/SQLConnection.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace kelvo::db {

class Pipeline {
public:
    // One statement as the caller binds it; what it points at must stay valid until the next fill.
    struct Statement {
        const std::string* text = nullptr;
        int count = 0;  // parameters
        const Oid* types = nullptr;
        const char* const* values = nullptr;  // nullptr is NULL
        const int* lengths = nullptr;
        const int* formats = nullptr;  // 1 binary, 0 text
    };
    // The statement that was refused, and why.
    struct Refusal {
        std::size_t index = 0;
        DbError error{""};
    };
    // Binds statement `index`; called once per statement, in order.
    using Fill = std::function<void(std::size_t index, Statement& out)>;

    explicit Pipeline(SQLConnection& connection) noexcept : c_(connection) {}

    // Each one exchange of its own, traced, with the hourglass while it runs.
    void Begin();
    // Throws when the server ended the transaction with a rollback instead.
    void Commit();
    void Rollback();
    // The session can still take a statement: not lost, not broken.
    bool SessionUsable() const noexcept;

    // Sends statements 0 .. count-1; each must affect exactly one row. The first one that does not, or
    // that the server refuses, ends the sending and is returned; the server skips the ones after it.
    // A lost session throws a DbError marked as broken.
    std::optional<Refusal> SendEach(std::size_t count, const Fill& fill);

private:
    PgResult RunTransactionStatement(const char* sql);
    SQLConnection& c_;
};

}  // namespace kelvo::db
