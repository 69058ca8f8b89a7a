// libFuzzer target: the interior binary-route artifact. Any request must be archived or refused
// with a message, never a crash; and where the quick split of a request answers and every group
// entity it delimited reads as JSON (what the artifact's entity reader then checks), the full split
// must accept the request too and give the same members, values and group entities (so the quick
// road can never answer what the Part's order of checks would refuse or word otherwise).
//
// Build and run: tests/fuzz/run_all.sh [seconds] [work dir] interior_artifact_fuzz
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ql_base/json/pull.hpp"
#include "ql_simprep/interior_parts/artifact.hpp"
#include "ql_simprep/interior_parts/raw_entries.hpp"

namespace {

bool group(std::string_view k) {
  for (std::string_view g : {"barriers", "openings", "spatialVolumes", "sensor-surfaces", "context-geometry",
                             "ground-geometry"})
    if (k == g) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ip = ql_simprep::interior_parts;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto quick = ip::artifact::detail::quick_split(text);
  bool entities_read = quick.has_value();
  if (quick)
    for (const auto& m : *quick)
      if (m.members)
        for (const auto& e : *m.members) entities_read = entities_read && ql_base::json::validate(e.value).has_value();
  if (entities_read) {
    auto full = ip::plan::raw_entries_nested(text, "the request", group);
    if (!full || full->size() != quick->size()) std::abort();
    for (std::size_t i = 0; i < quick->size(); ++i) {
      const auto& a = (*quick)[i];
      const auto& b = (*full)[i];
      if (a.key != b.key || a.value != b.value || a.members.has_value() != b.members.has_value()) std::abort();
      if (a.members) {
        if (a.members->size() != b.members->size()) std::abort();
        for (std::size_t k = 0; k < a.members->size(); ++k)
          if ((*a.members)[k].key != (*b.members)[k].key || (*a.members)[k].value != (*b.members)[k].value) std::abort();
      }
    }
  }
  const ql_simprep::site_artifacts::encode::ArtifactLimits limits{1 << 20, 64, 0, 1 << 16};
  auto made = ip::artifact::interior_artifact(text, "daylight-factor", limits);
  if (!made && made.error().message().empty()) std::abort();
  return 0;
}
