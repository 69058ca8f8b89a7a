/*
 * Reads the parsed `groups` value into VegetationInstanceGroup records, taking each group as an
 * object or as a three-element array. read_groups checks that the list is an array and dispatches
 * each element by its kind. Each reader returns the first error it meets, and read_groups stops at
 * the first failing group, dropping the groups already read. Error texts come from the json
 * library's helpers for wrong types, missing fields and wrong lengths, each naming what was
 * expected.
 */
#include "ql_schemas/vegetation_instances/vegetation_instances.hpp"

#include <optional>

#include "ql_base/json/typed.hpp"

namespace ql_schemas::vegetation_instances {

using ql_base::json::Error;
using ql_base::json::Unexpected;
using ql_base::json::Value;

namespace {

// The expected text reported for a group that is neither an object nor an array.
constexpr std::string_view RECORD = "struct VegetationInstanceGroup";

Error invalid_type(const Value& found, std::string_view expected) {
  return Error{ql_base::json::invalid_type_text(Unexpected::of(found), expected)};
}

std::expected<std::string, Error> read_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.as_string();
}

// The first non-string id fails the whole list and reports that element's own type.
std::expected<std::vector<std::string>, Error> read_ids(const Value& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> ids;
  ids.reserve(v.as_array().size());
  for (const Value& id : v.as_array()) {
    if (!id.is_string()) return std::unexpected(invalid_type(id, "a string"));
    ids.push_back(id.as_string());
  }
  return ids;
}

std::expected<VegetationInstanceGroup, Error> read_object_group(const ql_base::json::Object& members) {
  std::optional<std::string> template_id;
  std::optional<std::vector<std::string>> ids;
  std::optional<std::string> instances_bin;
  // Types are checked in document order, as each member is met.
  for (const auto& m : members) {
    // If a member appears more than once, each occurrence is type-checked and the last one is
    // kept.
    if (m.key == "template") {
      auto s = read_string(m.value);
      if (!s) return std::unexpected(s.error());
      template_id = std::move(*s);
    } else if (m.key == "ids") {
      auto list = read_ids(m.value);
      if (!list) return std::unexpected(list.error());
      ids = std::move(*list);
    } else if (m.key == "instances_bin") {
      auto s = read_string(m.value);
      if (!s) return std::unexpected(s.error());
      instances_bin = std::move(*s);
    }
  }
  // Missing fields are judged only after the loop, in fixed order. So {"ids": 5} reports the bad
  // type of ids, not the missing template, and an empty object reports template.
  if (!template_id) return std::unexpected(Error{ql_base::json::missing_field_text("template")});
  if (!ids) return std::unexpected(Error{ql_base::json::missing_field_text("ids")});
  if (!instances_bin) return std::unexpected(Error{ql_base::json::missing_field_text("instances_bin")});
  return VegetationInstanceGroup{std::move(*template_id), std::move(*ids), std::move(*instances_bin)};
}

std::expected<VegetationInstanceGroup, Error> read_array_group(const ql_base::json::Array& elements) {
  // Elements are type-checked in order before the length is judged, so a short array whose
  // first element is wrong reports that element.
  auto too_short = [&] {
    return Error{ql_base::json::invalid_length_text(elements.size(), "struct VegetationInstanceGroup with 3 elements")};
  };
  // For example, [] and ["t"] report their lengths 0 and 1, and [5] reports the type of element 0.
  // A four-element array is checked in full before its length is refused.
  if (elements.size() < 1) return std::unexpected(too_short());
  auto template_id = read_string(elements[0]);
  if (!template_id) return std::unexpected(template_id.error());
  if (elements.size() < 2) return std::unexpected(too_short());
  auto ids = read_ids(elements[1]);
  if (!ids) return std::unexpected(ids.error());
  if (elements.size() < 3) return std::unexpected(too_short());
  auto instances_bin = read_string(elements[2]);
  if (!instances_bin) return std::unexpected(instances_bin.error());
  if (elements.size() > 3)
    return std::unexpected(Error{ql_base::json::invalid_length_text(elements.size(), "fewer elements in array")});
  return VegetationInstanceGroup{std::move(*template_id), std::move(*ids), std::move(*instances_bin)};
}

}  // namespace

std::expected<std::vector<VegetationInstanceGroup>, Error> read_groups(const Value& groups) {
  if (!groups.is_array()) return std::unexpected(invalid_type(groups, "a sequence"));
  std::vector<VegetationInstanceGroup> out;
  out.reserve(groups.as_array().size());
  for (const Value& g : groups.as_array()) {
    std::expected<VegetationInstanceGroup, Error> group;
    // Numbers, strings, booleans and null fail at once with the RECORD text.
    if (g.is_object())
      group = read_object_group(g.as_object());
    else if (g.is_array())
      group = read_array_group(g.as_array());
    else
      return std::unexpected(invalid_type(g, RECORD));
    if (!group) return std::unexpected(std::move(group.error()));
    out.push_back(std::move(*group));
  }
  return out;
}

}  // namespace ql_schemas::vegetation_instances
