// The one error type of the database layer.
#pragma once

#include <stdexcept>
#include <string>

namespace kelvo::db {

class DbError : public std::runtime_error {
public:
    explicit DbError(const std::string& message, std::string sqlState = {}, bool connectionBroken = false)
        : std::runtime_error(message), sqlState_(std::move(sqlState)), connectionBroken_(connectionBroken) {}

    // Five-character SQLSTATE when the server reported one, else empty.
    const std::string& SqlState() const noexcept { return sqlState_; }
    // True when the session is gone (server stopped, socket closed).
    bool ConnectionBroken() const noexcept { return connectionBroken_; }

private:
    std::string sqlState_;
    bool connectionBroken_;
};

}  // namespace kelvo::db
