// Files found beside a table, letter case not counting: its memo and code page files, and the table
// itself when the path it was asked by differs from its name only in the case of its extension.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

namespace kelvo::db::dbf {

// The file beside `table` with the same stem and one of the extensions, letter case not counting
// (FOO.DBF may come with foo.dbt or FOO.FPT).
std::optional<std::filesystem::path> FindBeside(const std::filesystem::path& table,
                                                std::initializer_list<const char*> extensions);

// The file a table's path names. A dialog appends "DBF" to a typed "casa" while the file on disk may be
// casa.dbf: where the path names no file, the one file beside it whose name differs only in the letter
// case of its extension stands in, in the path's own folder spelling. The path itself when it names
// something that exists, is empty, has no extension, or has no such neighbour (the open then reports it).
// Throws DbfError naming every neighbour when more than one fits.
std::string ResolveTableFileName(const std::string& path);

}  // namespace kelvo::db::dbf
