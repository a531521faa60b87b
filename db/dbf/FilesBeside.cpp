/*
 * Finds files in a folder by stem and extension when the letter case of the name on disk is not
 * known. Both lookups try the name as given first and scan the folder only when that finds
 * nothing. FindBeside takes the first match of the first extension that has one, while
 * ResolveTableFileName refuses to choose between several and throws. File system errors go into
 * error codes and mostly count as no match.
 */
#include "db/dbf/FilesBeside.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "db/dbf/Dbf.h"

namespace kelvo::db::dbf {

namespace fs = std::filesystem;

namespace {

// Folds only A to Z, whatever the locale. The end iterators of both strings are passed, so a
// shorter name does not match as a prefix.
bool SameIgnoringAsciiCase(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The regular files of `dir` whose name passes `match`, in the folder's order.
template <class Match>
std::vector<fs::path> FilesIn(const fs::path& dir, Match match) {
    std::vector<fs::path> found;
    std::error_code ec;
    // A folder that cannot be read ends the loop instead of throwing, leaving what was found so
    // far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (match(it->path().filename()) && it->is_regular_file(typeError)) found.push_back(it->path());
    }
    return found;
}

fs::path FolderOf(const fs::path& p) { return p.has_parent_path() ? p.parent_path() : fs::path("."); }

}  // namespace

std::optional<fs::path> FindBeside(const fs::path& table, std::initializer_list<const char*> extensions) {
    const fs::path dir = FolderOf(table);
    const std::string stem = table.stem().string();
    // The order of the extensions is a priority: a scan for the first one comes before an exact
    // probe for the second.
    for (const char* ext : extensions) {
        std::error_code ec;
        for (const std::string& candidate : {stem + ext, stem + Upper(ext)})
            if (fs::is_regular_file(dir / candidate, ec)) return dir / candidate;
        const std::string wanted = stem + ext;
        const auto found =
            FilesIn(dir, [&](const fs::path& name) { return SameIgnoringAsciiCase(name.string(), wanted); });
        if (!found.empty()) return found.front();
    }
    return std::nullopt;
}

std::string ResolveTableFileName(const std::string& path) {
    if (path.empty()) return path;
    const fs::path wanted(path);
    std::error_code ec;
    // When the check itself fails, the path goes back unchanged.
    if (fs::exists(wanted, ec) || ec) return path;
    const std::string extension = wanted.extension().string();
    if (extension.size() < 2) return path;  // none, or a bare point: no letters whose case could differ
    const std::string stem = wanted.stem().string();

    std::vector<std::string> found;
    for (const fs::path& f : FilesIn(FolderOf(wanted), [&](const fs::path& name) {
             return name.stem().string() == stem && SameIgnoringAsciiCase(name.extension().string(), extension);
         }))
        found.push_back((wanted.parent_path() / f.filename()).string());
    if (found.empty()) return path;
    if (found.size() == 1) return found.front();
    // Folder order is arbitrary, so sorting keeps the message the same from run to run.
    std::sort(found.begin(), found.end());
    std::string names;
    for (const std::string& f : found) names += (names.empty() ? "" : ", ") + f;
    throw DbfError("Cannot open " + path + ": no such file, and more than one file differs from it only in the " +
                   "letter case of its extension: " + names);
}

}  // namespace kelvo::db::dbf
