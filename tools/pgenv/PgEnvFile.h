// The env file that scripts/pgcluster.sh start writes for its throwaway cluster (KEY=VALUE lines),
// read the same way by the tests and the benchmarks.
#pragma once

#include <string>

namespace kelvo::pgenv {

struct PgEnvFile {
    std::string host;         // socket folder of the cluster
    std::string database;     // beta
    std::string quLPassword;  // password of qul, the program's account
    std::string adminUser;    // a superuser for setting up and checking
    std::string adminPassword;
};

// Throws std::runtime_error naming the file when it is unreadable or lacks one of the values.
PgEnvFile ReadPgEnvFile(const std::string& path);

}  // namespace kelvo::pgenv
