// Named input parameters of a dataset's command text (":name").
#pragma once

#include "db/DbError.h"
#include "db/Variant.h"
#include "db/dataset/Field.h"

#include <deque>
#include <string>
#include <string_view>

namespace kelvo::db {

enum ParamType { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

class Param {
public:
    Param(FieldType type, std::string name, ParamType paramType)
        : Name(std::move(name)), DataType(type), ParamType(paramType) {}

    std::string Name;
    FieldType DataType;
    kelvo::db::ParamType ParamType;
    Variant Value;  // null until set

    // An empty text is an empty string, not a null.
    void SetAsString(std::string_view text) { Value = std::string(text); }
    std::string AsString() const;
    bool IsNull() const noexcept { return db::IsNull(Value); }
    void Clear() noexcept { Value = std::monostate{}; }  // NOLINT(bugprone-exception-escape): monostate cannot throw
};

class Params {
public:
    // A deque keeps every Param where it is when more are added.
    Param& CreateParam(FieldType type, std::string name, ParamType paramType);
    // First parameter whose name matches without regard to case; DbError when there is none.
    Param& ParamByName(std::string_view name);
    const Param& ParamByName(std::string_view name) const;
    Param* FindParam(std::string_view name) noexcept;
    const Param* FindParam(std::string_view name) const noexcept;

    int Count() const noexcept { return static_cast<int>(items_.size()); }
    Param& operator[](int i) { return items_.at(static_cast<std::size_t>(i)); }
    const Param& operator[](int i) const { return items_.at(static_cast<std::size_t>(i)); }
    void Clear() noexcept { items_.clear(); }

private:
    std::deque<Param> items_;
};

}  // namespace kelvo::db
