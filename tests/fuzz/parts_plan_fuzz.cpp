// libFuzzer target: the strict readers of a parts plan and of one part. Any input must be read or
// refused with a positioned reader error, never a crash; a plan that is read must write and read
// back to the same document, and each of its parts, written alone, must read as a part.
//
// Build and run: tests/fuzz/run_all.sh [seconds] [work dir] parts_plan_fuzz
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ql_simprep/interior_parts/plan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ip = ql_simprep::interior_parts;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto part = ip::plan::read_part(text);
  if (!part && part.error().message().empty()) std::abort();
  auto plan = ip::plan::read_plan(text);
  if (!plan) {
    if (plan.error().line == 0) std::abort();  // every reader error has a position
    return 0;
  }
  const std::string written = ip::plan::write(*plan);
  auto again = ip::plan::read_plan(written);
  if (!again || ip::plan::write(*again) != written) std::abort();
  for (const auto& p : plan->parts) {
    ip::PartsPlan single;
    single.parts.push_back(p);
    const std::string w = ip::plan::write(single);
    const auto at = w.find("[{") + 1;
    auto back = ip::plan::read_part(std::string_view(w).substr(at, w.rfind("}],") - at + 1));
    if (!back || back->sensors != p.sensors || back->key != p.key) std::abort();
  }
  return 0;
}
