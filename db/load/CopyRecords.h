// The load's copy step: every record of the dBase source becomes a posted row of the client dataset.
#pragma once

#include "db/dataset/SimpleDataSet.h"
#include "db/dbf/Dbf.h"

namespace kelvo::db {

// From the source's first record to its end: a new row, each field's value written into the column of
// the field's name (looked up by name for every value, letter case not counting), the row posted.
// Sends nothing; an error leaves at once, the row being filled not posted.
void CopyRecords(dbf::Table& source, SimpleDataSet& target);

}  // namespace kelvo::db
