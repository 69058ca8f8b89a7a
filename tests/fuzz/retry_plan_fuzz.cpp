// libFuzzer target for the retry-plan reader and planner. Besides "no crash", it checks that a
// planned schedule was valid JSON, that the plan itself is JSON of the documented shape, and
// that every failure carries its fixed prefix.
//
// Build and run: tests/fuzz/run_all.sh 60 /tmp/ql_fuzz retry_plan_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/area_retry/area_retry.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plan = ql_geo::area_retry::plan_retry_json(text);
  if (!plan) {
    const std::string& e = plan.error();
    check(e.starts_with("retry plan input: ") || e == "retry plan: the run id is empty" ||
          e == "retry plan: the schedule has no run id and no fresh run id was given");
    return 0;
  }
  check(ql_base::json::validate(text).has_value());
  auto out = ql_base::json::parse(*plan);
  check(out.has_value());
  check(plan->starts_with("{\"runId\":\""));
  return 0;
}
