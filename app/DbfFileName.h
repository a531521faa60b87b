// The dBase file that a path names. A dialog appends "DBF" to a typed "casa" while the file on disk may
// be casa.dbf: where the path names no file, the one file beside it whose name differs only in the
// letter case of its extension stands in, as the memo file is found beside its table. Qt-free.
#pragma once

#include <string>

namespace kelvo::app {

// The path itself when it names something that exists, is empty, has no extension, or has no such
// neighbour (the open then reports it); else the neighbour, in the path's own folder spelling.
// Throws db::DbError naming every neighbour when more than one fits.
std::string ResolveDbfFileName(const std::string& path);

}  // namespace kelvo::app
