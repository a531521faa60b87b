/*
 * Takes the path as it stands when something is there, and otherwise scans its folder for regular
 * files with the same stem and an extension equal but for case.
 */
#include "DbfFileName.h"

#include "db/DbError.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace kelvo::app {

namespace fs = std::filesystem;

namespace {
// Lengths must match too, as std::equal gets both ends; characters outside A to Z are compared
// byte for byte.
bool SameIgnoringAsciiCase(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}
}  // namespace

std::string ResolveDbfFileName(const std::string& path) {
    if (path.empty()) return path;
    const fs::path wanted(path);
    std::error_code ec;
    // A failed check, such as a denied folder, also returns the path, leaving the error to the
    // open.
    if (fs::exists(wanted, ec) || ec) return path;
    const std::string extension = wanted.extension().string();
    if (extension.size() < 2) return path;  // none, or a bare point: no letters whose case could differ
    const std::string stem = wanted.stem().string();
    const fs::path folder = wanted.has_parent_path() ? wanted.parent_path() : fs::path(".");

    std::vector<std::string> found;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path name = it->path().filename();
        std::error_code typeError;
        // For "casa.DBF", casa.dbf fits but Casa.dbf does not: the stem is compared exactly.
        if (name.stem().string() == stem && SameIgnoringAsciiCase(name.extension().string(), extension) &&
            it->is_regular_file(typeError))
            found.push_back((wanted.parent_path() / name).string());
    }
    if (found.empty()) return path;
    if (found.size() == 1) return found.front();
    // Directory order is unspecified; sorting keeps the message the same from run to run.
    std::sort(found.begin(), found.end());
    std::string names;
    for (const std::string& f : found) names += (names.empty() ? "" : ", ") + f;
    throw db::DbError("Cannot open " + path + ": no such file, and more than one file differs from it only in the " +
                      "letter case of its extension: " + names);
}

}  // namespace kelvo::app
