// What a host has learnt about geometry documents the service holds (the reuse state, read from
// the host's own JSON document), and the plan the reuse planner answers with. Maps are ordered
// by the UTF-8 bytes of their keys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ql_schemas::geometry_reuse_state {

// A document the service acknowledged under `key`; timestamps on the host's own time scale.
struct KnownDocument {
  std::string key;
  std::map<std::string, std::string> groups;  // group name → group hash
  double acknowledged_at = 0.0;
  double expires_at = 0.0;

  friend bool operator==(const KnownDocument&, const KnownDocument&) = default;
};

struct ReuseState {
  std::uint32_t schema_version = 1;
  std::map<std::string, std::string> last_hashes;  // the hashes the host last recorded per group
  std::vector<KnownDocument> documents;

  // A host that knows nothing yet.
  bool fresh() const noexcept { return last_hashes.empty() && documents.empty(); }

  friend bool operator==(const ReuseState&, const ReuseState&) = default;
};

// Groups proposed for a new document, with their hashes.
struct NewDocument {
  std::map<std::string, std::string> groups;
  friend bool operator==(const NewDocument&, const NewDocument&) = default;
};

// At most one of `reference` and `upload`; every current group named exactly once.
struct ReusePlan {
  std::optional<std::string> reference;
  std::vector<std::string> inline_groups;  // by UTF-8 bytes
  std::optional<NewDocument> upload;

  friend bool operator==(const ReusePlan&, const ReusePlan&) = default;
};

}  // namespace ql_schemas::geometry_reuse_state
