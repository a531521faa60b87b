// The session's staging table as the import window drops, creates and reads it; the tests and the
// benchmarks stage their rows with the same texts.
#pragma once

namespace kelvo::db {

inline constexpr const char* kDropTempDoc = "drop table tempvekdoc";
inline constexpr const char* kCreateTempDoc =
    "create temp table tempvekdoc ( casa integer, datadoc date, tipdoc varchar(15), nrdoc varchar(40), "
    "explicatii varchar(10), valincas float8, valplata float8, proctva float8, valtva float8, comision float8 ); ";
inline constexpr const char* kSelectTempDoc = "select * from tempvekdoc";

}  // namespace kelvo::db
