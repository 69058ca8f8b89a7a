/*
 * Builds the text of exact batching errors and implements the two batching steps. verify_candidate
 * halves a candidate recursively and appends to `verified` from left to right, so a position in
 * `verified` follows id order. attach_zero_candidates uses those positions as distances when it
 * places each zero-sensor building. Both stop at the callback's first error.
 */
#include "ql_geo/tiling/sensor_batch_exact/sensor_batch_exact.hpp"

#include <algorithm>
#include <tuple>

#include "ql_base/debug_quote/quote.hpp"

namespace ql_geo::tiling::sensor_batch_exact {

std::string ExactBatchError::message() const {
  using ql_base::debug_quote::quoted;
  switch (kind_) {
    case Kind::Invalid:
    // These two kinds carry a ready message; the other kinds keep a building id in text_ and
    // numbers in a_ and b_.
    case Kind::Failed: return text_;
    case Kind::AboveTarget:
      return "building " + quoted(text_) + " retains " + std::to_string(a_) +
             " surface sensors, above the exact per-job target of " + std::to_string(b_);
    case Kind::AboveBudget:
      return "building " + quoted(text_) + " has " + std::to_string(a_) +
             " surfgrid region grid cells, above the exact-count work budget of " + std::to_string(b_);
    case Kind::NoSensors:
      return "building " + quoted(text_) + " has no retained surface sensors at the requested mode and grid size";
  }
  // Reached only for a Kind value outside the enumerators.
  return text_;
}

std::expected<void, ExactBatchError> verify_candidate(std::span<const std::string> ids, std::uint64_t cap,
                                                      const CountCandidate& count,
                                                      std::vector<VerifiedCandidate>& verified) {
  auto n = count(ids);
  if (!n) return std::unexpected(std::move(n.error()));
  // A group with zero sensors is not accepted as a batch; if it has several ids, it is split
  // further.
  if (!n->over_budget && n->sensors >= 1 && n->sensors <= cap) {
    verified.emplace_back(ExactBatch{std::vector<std::string>(ids.begin(), ids.end()), n->sensors});
    return {};
  }
  if (ids.size() == 1) {
    // The budget is checked before the zero count, so a lone building over budget fails even if it
    // would retain nothing.
    if (n->over_budget) return std::unexpected(ExactBatchError::above_budget(ids[0], n->cells, n->budget));
    if (n->sensors == 0) {
      verified.emplace_back(ids[0]);
      return {};
    }
    return std::unexpected(ExactBatchError::above_target(ids[0], n->sensors, cap));
  }
  // An odd count puts the extra id in the second half: 5 ids split into 2 and 3. Each half is
  // counted again rather than derived from the parent's count.
  const std::size_t h = ids.size() / 2;
  // An error in the first half returns before the second half is counted.
  if (auto ok = verify_candidate(ids.first(h), cap, count, verified); !ok) return ok;
  return verify_candidate(ids.subspan(h), cap, count, verified);
}

std::expected<std::vector<ExactBatch>, ExactBatchError> attach_zero_candidates(std::vector<VerifiedCandidate> verified,
                                                                               std::uint64_t cap,
                                                                               const CountCandidate& count) {
  // Each entry keeps its position in `verified`, which serves as the distance measure below.
  std::vector<std::pair<std::size_t, ExactBatch>> batches;
  std::vector<std::pair<std::size_t, std::string>> zeros;
  for (std::size_t pos = 0; pos < verified.size(); ++pos) {
    if (auto* b = std::get_if<ExactBatch>(&verified[pos]))
      batches.emplace_back(pos, std::move(*b));
    else
      zeros.emplace_back(pos, std::move(std::get<std::string>(verified[pos])));
  }
  // The error names the first zero-sensor building.
  if (!zeros.empty() && batches.empty()) return std::unexpected(ExactBatchError::no_sensors(zeros.front().second));

  std::vector<std::size_t> order(batches.size());
  for (const auto& [zpos, id] : zeros) {
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto rank = [&, zpos = zpos](std::size_t i) {
      const std::size_t bpos = batches[i].first;
      // Ranked by distance, then earlier before later, then index. For a zero at position 3 with
      // batches at 1 and 5, both are at distance 2, and the batch at 1 is tried first.
      return std::tuple(bpos > zpos ? bpos - zpos : zpos - bpos, bpos < zpos ? 0 : 1, i);
    };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
    bool taken = false;
    for (std::size_t i : order) {
      // The copy leaves the batch unchanged when the merged candidate is rejected.
      std::vector<std::string> merged = batches[i].second.building_ids;
      merged.push_back(id);
      // Re-sorting keeps the batch's ids ascending by bytes, as an ExactBatch requires.
      std::stable_sort(merged.begin(), merged.end());
      auto n = count(merged);
      if (!n) return std::unexpected(std::move(n.error()));
      // A merge that is over budget, empty or above the cap moves on to the next nearest batch; an
      // error from the callback aborts instead.
      if (n->over_budget || n->sensors < 1 || n->sensors > cap) continue;
      // The batch keeps its original position, so later zeros measure their distance to the merged
      // batch from that same position.
      batches[i].second = ExactBatch{std::move(merged), n->sensors};
      taken = true;
      break;
    }
    if (!taken) return std::unexpected(ExactBatchError::no_sensors(id));
  }
  std::vector<ExactBatch> out;
  out.reserve(batches.size());
  // Batches were collected in increasing position, so the output keeps that order.
  for (auto& [pos, b] : batches) out.push_back(std::move(b));
  return out;
}

}  // namespace ql_geo::tiling::sensor_batch_exact
