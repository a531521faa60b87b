/*
 * Moves the source's own cursor and leaves it at the end; an empty source posts nothing, because
 * Eof is tested before Insert.
 */
#include "db/load/CopyRecords.h"

namespace kelvo::db {

void CopyRecords(dbf::Table& source, SimpleDataSet& target) {
    source.First();
    while (!source.Eof()) {
        target.Insert();
        for (int i = 0; i < source.FieldCount(); ++i) {
            const dbf::Field& field = source.Fields(i);
            target.FieldByName(field.FieldName()).SetValue(field.Value());
        }
        target.Post();
        source.Next();
    }
}

}  // namespace kelvo::db
