// libFuzzer target: joining part results into the worker's JSON result. The input is cut at NUL
// bytes into the results of fixed plans (a floors plan with one floor divided into two range
// chunks between whole floors, a buildings plan, a one-part plan); any result must be joined or
// refused with a message, never a crash, and a join must be one JSON object that splits again.
//
// Build and run: tests/fuzz/run_all.sh [seconds] [work dir] daylight_merge_fuzz
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "ql_simprep/interior_parts/merge.hpp"
#include "ql_simprep/interior_parts/plan.hpp"
#include "ql_simprep/interior_parts/raw_entries.hpp"

namespace {

namespace ip = ql_simprep::interior_parts;

const ip::PartsPlan& plan_of(int which) {
  static const ip::PartsPlan plans[3] = {
      *ip::plan::read_plan(
          R"({"tier":"floors","target":2,"total_sensors":5,"parts":[)"
          R"({"key":"part0","floors":[0],"floor_keys":["A"],"sensors":1},)"
          R"({"key":"part1","floors":[1],"floor_keys":["B"],"sensors":2,"range":[0,2]},)"
          R"({"key":"part2","floors":[1],"floor_keys":["B"],"sensors":1,"range":[2,3]},)"
          R"({"key":"part3","floors":[2],"floor_keys":["C"],"sensors":1}],"unsplit_reason":null,"notes":[]})"),
      *ip::plan::read_plan(
          R"({"tier":"buildings","target":2,"total_sensors":3,"parts":[)"
          R"({"key":"part0","floors":null,"floor_keys":["A::0"],"sensors":1,)"
          R"("building_floors":[{"building":"A","floors":[0],"keys":["0"]}]},)"
          R"({"key":"part1","floors":null,"floor_keys":["A::1","B::0"],"sensors":2,)"
          R"("building_floors":[{"building":"A","floors":[1],"keys":["1"]},{"building":"B","floors":[0],"keys":["0"]}]}],)"
          R"("unsplit_reason":null,"notes":[]})"),
      *ip::plan::read_plan(
          R"({"tier":"floors","target":9,"total_sensors":1,"parts":[)"
          R"({"key":"part0","floors":[0],"floor_keys":["A"],"sensors":1}],"unsplit_reason":null,"notes":[]})"),
  };
  return plans[which];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ip::PartsPlan& plan = plan_of(data[0] % 3);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> results;
  std::size_t at = 0;
  for (;;) {
    const std::size_t nul = text.find('\0', at);
    results.push_back(text.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }
  auto joined = ip::merge::daylight_merge::join(plan, results);
  if (!joined) {
    if (joined.error().message().empty()) std::abort();
    return 0;
  }
  if (!ip::plan::raw_entries(*joined, "joined")) std::abort();
  return 0;
}
