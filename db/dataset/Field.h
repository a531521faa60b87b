// A field of a client dataset: name and type from the query's column, value of the current row.
#pragma once

#include "db/Variant.h"

#include <libpq-fe.h>

#include <string>
#include <string_view>

namespace kelvo::db {

class SimpleDataSet;

enum FieldType {
    ftUnknown,
    ftString,  // Size() characters at most; 0 means unlimited (text)
    ftSmallint,
    ftInteger,
    ftLargeint,
    ftBoolean,
    ftFloat,
    ftDate,
    ftDateTime,
    ftBytes,
};

class Field {
public:
    // cppcheck-suppress passedByValue ; moved into the member, which cppcheck 2.10 misses in a noexcept constructor
    Field(SimpleDataSet& owner, int index, std::string name, FieldType type, int size, Oid typeOid) noexcept
        : owner_(&owner), index_(index), name_(std::move(name)), type_(type), size_(size), typeOid_(typeOid) {}

    const std::string& FieldName() const noexcept { return name_; }
    FieldType DataType() const noexcept { return type_; }
    int Size() const noexcept { return size_; }
    int Index() const noexcept { return index_; }
    Oid TypeOid() const noexcept { return typeOid_; }
    SimpleDataSet& DataSet() const noexcept { return *owner_; }

    // Of the current row: the row being filled while inserting, else the current posted row.
    bool IsNull() const;
    Variant Value() const;
    std::string AsString() const;

    // Only while a row is being filled (Insert); converts as the column's type requires.
    void SetValue(const Variant& v);
    // As a grid edit: an empty text clears the value of a non-text field.
    void SetAsString(std::string_view text);
    void Clear();

private:
    SimpleDataSet* owner_;
    int index_;
    std::string name_;
    FieldType type_;
    int size_;
    Oid typeOid_;
};

}  // namespace kelvo::db
