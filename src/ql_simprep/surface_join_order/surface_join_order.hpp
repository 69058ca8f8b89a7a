// The canonical job order of a surface join: entry ids compared naturally (runs of ASCII digits
// by value), stably, so the joined columns never depend on the order the host listed the jobs.
// And the view that lets the join address captures by canonical position.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_simprep/surface_join/join_captures.hpp"

namespace ql_simprep::surface_join_order {

// Negative, zero or positive; zero only for identical ids.
int natural(std::string_view a, std::string_view b) noexcept;

// order[g] is the argument index of the job at canonical position g.
std::vector<std::size_t> canonical_order(std::span<const std::string> entry_ids);

// A source indexed by argument index, read by canonical position. Lives for one join.
class OrderedCaptures final : public surface_join::JoinCaptures {
 public:
  OrderedCaptures(const surface_join::JoinCaptures& inner, std::span<const std::size_t> order)
      : inner_(inner), order_(order) {}

  bool wants(std::size_t g) const override { return inner_.wants(order_[g]); }
  std::string_view capture(std::size_t g) const override { return inner_.capture(order_[g]); }
  std::optional<std::vector<std::optional<std::string_view>>> slices() const override;
  std::optional<surface_join::CaptureKey> key(std::size_t g) const override { return inner_.key(order_[g]); }
  surface_join::SharedBuffers cached(const surface_join::CaptureKey& key, std::string_view synth_key) const override {
    return inner_.cached(key, synth_key);
  }
  void cache(const surface_join::CaptureKey& key, surface_join::SynthKey synth_key,
             surface_join::SharedBuffers buffers) const override {
    inner_.cache(key, std::move(synth_key), std::move(buffers));
  }
  void release(std::size_t g) const override { inner_.release(order_[g]); }

 private:
  const surface_join::JoinCaptures& inner_;
  std::span<const std::size_t> order_;
};

}  // namespace ql_simprep::surface_join_order
