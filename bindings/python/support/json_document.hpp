// Document arguments of the area functions: one JSON value of an expected shape read through
// JsonArg (`bytes` in place, `str` as UTF-8). A failure raises ValueError "{name}: {reader's
// text} at line L column C"; a refused type keeps JsonArg's TypeError unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/area_categorical/area_categorical.hpp"
#include "support/python.hpp"

namespace quenlor_core::area_merge {

// The three shapes.
struct StringArrays {  // an array of arrays of strings
  using type = std::vector<std::vector<std::string>>;
};
struct LabelArrays {  // an array of arrays of strings or null, each distinct text kept once
  using type = ql_geo::area_categorical::LabelTiles;
};
struct AnyValue {  // any JSON value
  using type = ql_base::json::Value;
};

template <class Shape>
std::optional<typename Shape::type> json_document(PyObject* argument, const char* name);

extern template std::optional<StringArrays::type> json_document<StringArrays>(PyObject*, const char*);
extern template std::optional<LabelArrays::type> json_document<LabelArrays>(PyObject*, const char*);
extern template std::optional<AnyValue::type> json_document<AnyValue>(PyObject*, const char*);

}  // namespace quenlor_core::area_merge
