/*
 * Loads KEY=VALUE lines into a map, then builds the struct from five required keys.
 */
#include "PgEnvFile.h"

#include <fstream>
#include <map>
#include <stdexcept>

namespace kelvo::pgenv {

PgEnvFile ReadPgEnvFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read the test cluster's env file " + path + "; is the cluster started?");
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(in, line);) {
        // Splits at the first '=', so A=b=c gives "b=c"; nothing is trimmed, and a repeated key
        // keeps its last value.
        if (const auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    const auto need = [&](const char* key) {
        const auto it = values.find(key);
        if (it == values.end() || it->second.empty())
            throw std::runtime_error("the env file " + path + " has no " + key);
        return it->second;
    };
    // Positional: the order must match the struct's fields, since all are strings and a swap would
    // still compile.
    return {need("KELVO_PGHOST"), need("KELVO_DATABASE"), need("KELVO_QUL_PASSWORD"), need("KELVO_ADMIN_USER"),
            need("KELVO_ADMIN_PASSWORD")};
}

}  // namespace kelvo::pgenv
