// libFuzzer target for the reuse-state readers and the planner. Besides "no crash", it checks
// that the fast reading from text never disagrees with the exact route (tree, then
// parse_reuse_state), and that every plan keeps its invariants.
//
// Build and run (from the repository root):
//   clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
//     -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Isrc \
//     tests/fuzz/reuse_state_fuzz.cpp src/ql_base/json/{pull,reader,typed,plain_writer}.cpp \
//     src/ql_base/debug_quote/quote.cpp src/ql_base/numtext/numtext.cpp \
//     src/ql_geo/geometry_reuse/geometry_reuse.cpp -o /tmp/reuse_state_fuzz
//   /tmp/reuse_state_fuzz -max_total_time=60 /tmp/reuse_corpus
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ql_base/json/reader.hpp"
#include "ql_geo/geometry_reuse/geometry_reuse.hpp"

namespace gr = ql_geo::geometry_reuse;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto fast = gr::read_reuse_state_fast(text);
  auto value = ql_base::json::parse(text);
  if (fast) check(value.has_value());
  if (!value) return 0;
  auto exact = gr::parse_reuse_state(*value);
  if (fast) check(exact && *fast == *exact);
  if (!exact) return 0;
  const gr::GroupHashes current = {{"geometries", "h"}, {"context-geometry", "c"}, {"vegetation", "v"}};
  for (const double now : {0.0, 10.0}) {
    auto plan = gr::plan_geometry_reuse(current, *exact, now);
    if (!plan) continue;
    check(!(plan->reference && plan->upload));
    std::size_t named = plan->inline_groups.size() + (plan->upload ? plan->upload->groups.size() : 0);
    if (plan->reference)
      for (const auto& d : exact->documents)
        if (d.key == *plan->reference) {
          named += d.groups.size();
          break;
        }
    check(named == current.size());
  }
  return 0;
}
