// The nine name=value lines the login writes into the connection before it connects.
#pragma once

#include <string>
#include <vector>

namespace kelvo::db {

// In their fixed order; only the server address and the password vary.
std::vector<std::string> ConnectionLines(const std::string& hostName, const std::string& password);

}  // namespace kelvo::db
