// The document reader of the area functions (declared in support/json_document.hpp). It sits
// beside the binding groups, not in support/, because it reads through the kernel's readers.
#include "support/json_document.hpp"

#include "ql_base/json/reader.hpp"
#include "ql_geo/area_categorical/documents.hpp"
#include "support/errors.hpp"
#include "support/json_arg.hpp"

namespace quenlor_core::area_merge {

namespace {

auto read(StringArrays, std::string_view text) { return ql_geo::area_categorical::read_string_arrays(text); }
auto read(LabelArrays, std::string_view text) { return ql_geo::area_categorical::read_label_arrays(text); }
auto read(AnyValue, std::string_view text) { return ql_base::json::parse(text); }

}  // namespace

template <class Shape>
std::optional<typename Shape::type> json_document(PyObject* argument, const char* name) {
  auto doc = json_arg::json_arg(argument);
  if (!doc) return std::nullopt;
  auto value = read(Shape{}, doc->view());
  if (!value) {
    errors::value_error(std::string(name) + ": " + value.error().message());
    return std::nullopt;
  }
  return std::move(*value);
}

template std::optional<StringArrays::type> json_document<StringArrays>(PyObject*, const char*);
template std::optional<LabelArrays::type> json_document<LabelArrays>(PyObject*, const char*);
template std::optional<AnyValue::type> json_document<AnyValue>(PyObject*, const char*);

}  // namespace quenlor_core::area_merge
