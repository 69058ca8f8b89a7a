// The capture source of columns read back from bytes: no job has a capture.
#pragma once

#include "ql_simprep/surface_join/join_captures.hpp"

namespace ql_simprep::surface_columns_blob {

class NoCaptures final : public surface_join::JoinCaptures {
 public:
  bool wants(std::size_t) const override { return false; }
  std::string_view capture(std::size_t) const override { return {}; }
};

}  // namespace ql_simprep::surface_columns_blob
