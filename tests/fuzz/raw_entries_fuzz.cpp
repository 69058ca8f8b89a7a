// libFuzzer target: splitting a JSON object into raw members and writing part bodies from it.
// Any input must be split or refused with a labelled, positioned reader text, never a crash; a
// split object written back and split again gives the same members; and the three kinds of part
// body are written or refused without a crash, a body being itself an object that splits.
//
// Build and run: tests/fuzz/run_all.sh [seconds] [work dir] raw_entries_fuzz
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "ql_base/json/value.hpp"
#include "ql_simprep/interior_parts/body.hpp"
#include "ql_simprep/interior_parts/raw_entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ip = ql_simprep::interior_parts;
  namespace json = ql_base::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = ip::plan::raw_entries(text, "the request");
  if (!entries) {
    const std::string& m = entries.error().message();
    if (m.rfind("the request is not a JSON object: ", 0) != 0 || m.find(" at line ") == std::string::npos) std::abort();
  } else {
    std::string written;
    ip::plan::write_object(written, *entries);
    auto again = ip::plan::raw_entries(written, "again");
    if (!again || again->size() != entries->size()) std::abort();
    for (std::size_t i = 0; i < entries->size(); ++i)
      if ((*again)[i].key != (*entries)[i].key || (*again)[i].value != (*entries)[i].value) std::abort();
  }

  // The one-pass split of two levels answers what two splits answer: the same members, the same
  // refusal text, and the members of every object value it was asked to descend into.
  auto nested = ip::plan::raw_entries_nested(text, "the request", [](std::string_view k) { return k.size() % 2 == 0; });
  if (nested.has_value() != entries.has_value()) std::abort();
  if (!nested) {
    if (nested.error().message() != entries.error().message()) std::abort();
  } else {
    if (nested->size() != entries->size()) std::abort();
    for (std::size_t i = 0; i < nested->size(); ++i) {
      const auto& n = (*nested)[i];
      if (n.key != (*entries)[i].key || n.value != (*entries)[i].value) std::abort();
      auto inner = ip::plan::raw_entries(n.value, "inner");
      const bool asked = n.key.size() % 2 == 0;
      if (n.members.has_value() != (asked && inner.has_value())) std::abort();
      if (n.members) {
        if (n.members->size() != inner->size()) std::abort();
        for (std::size_t k = 0; k < inner->size(); ++k)
          if ((*n.members)[k].key != (*inner)[k].key || (*n.members)[k].value != (*inner)[k].value) std::abort();
      }
    }
  }

  ip::Part floors;
  floors.floors = std::vector<json::Value>{json::Value(std::uint64_t{2}), json::Value(std::string("a\"\x01"))};
  ip::Part range = floors;
  range.range = std::pair<std::uint64_t, std::uint64_t>{0, 1000};
  ip::Part buildings;
  buildings.building_floors = std::vector<ip::BuildingFloors>{{"B1", {json::Value(std::uint64_t{0})}, {"0"}}};
  const ip::Part whole;
  for (const ip::Part* p : std::initializer_list<const ip::Part*>{&floors, &range, &buildings, &whole}) {
    auto body = ip::plan::part_body(text, *p);
    if (!body) {
      if (body.error().message().empty()) std::abort();
      continue;
    }
    if (!ip::plan::raw_entries(*body, "body")) std::abort();
  }
  return 0;
}
