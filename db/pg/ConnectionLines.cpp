/*
 * Builds the list in the form SQLConnection::ParamValue searches; Connect looks up only HostName,
 * Database, User_Name and Password there.
 */
#include "db/pg/ConnectionLines.h"

namespace kelvo::db {

std::vector<std::string> ConnectionLines(const std::string& hostName, const std::string& password) {
    return {
        "DriverName=PostgreSQL", "HostName=" + hostName, "Database=beta",
        "User_Name=qul",         "Password=" + password, "TransIsolation=ReadCommited",
        "BlockRead=False",       "RetainCursor=True",    "RowsetSize=100",
    };
}

}  // namespace kelvo::db
