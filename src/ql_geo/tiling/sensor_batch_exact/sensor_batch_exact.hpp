// Exact facade batches: the error every exact batching step shares, the verified batch record,
// and the two steps that turn counted candidates into batches: verification by halving and the
// attachment of buildings that retain no sensor to the nearest batch that can take them. How a
// candidate is counted is the caller's (a callback), so the rules stay apart from synthesis.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace ql_geo::tiling::sensor_batch_exact {

class ExactBatchError {
 public:
  enum class Kind : std::uint8_t { Invalid, Failed, AboveTarget, AboveBudget, NoSensors };

  static ExactBatchError invalid(std::string message) { return {Kind::Invalid, std::move(message), 0, 0}; }
  static ExactBatchError failed(std::string message) { return {Kind::Failed, std::move(message), 0, 0}; }
  static ExactBatchError above_target(std::string id, std::uint64_t sensors, std::uint64_t cap) {
    return {Kind::AboveTarget, std::move(id), sensors, cap};
  }
  static ExactBatchError above_budget(std::string id, std::uint64_t cells, std::uint64_t budget) {
    return {Kind::AboveBudget, std::move(id), cells, budget};
  }
  static ExactBatchError no_sensors(std::string id) { return {Kind::NoSensors, std::move(id), 0, 0}; }

  Kind kind() const noexcept { return kind_; }
  // The message of Invalid and Failed; the building id of the others.
  const std::string& text() const noexcept { return text_; }
  // The display text raised to hosts; building ids in quoted form, numbers in plain decimal.
  std::string message() const;

  friend bool operator==(const ExactBatchError&, const ExactBatchError&) = default;

 private:
  ExactBatchError(Kind kind, std::string text, std::uint64_t a, std::uint64_t b)
      : kind_(kind), text_(std::move(text)), a_(a), b_(b) {}

  Kind kind_;
  std::string text_;
  std::uint64_t a_;
  std::uint64_t b_;
};

// One verified job: building ids ascending by bytes, and their exact retained sensor count
// counted together (1 to the cap).
struct ExactBatch {
  std::vector<std::string> building_ids;
  std::uint64_t sensor_count = 0;

  friend bool operator==(const ExactBatch&, const ExactBatch&) = default;
};

// A verified batch, or a building that retains no sensor alone (its id).
using VerifiedCandidate = std::variant<ExactBatch, std::string>;

// The outcome of counting one candidate: its retained sensors, or the report that its walk would
// pass the work budget.
struct CandidateCount {
  bool over_budget = false;
  std::uint64_t sensors = 0;  // when not over budget
  std::uint64_t cells = 0;    // when over budget: the candidate's region grid cells
  std::uint64_t budget = 0;   // when over budget
};

// Counts the buildings of a candidate together, in the order given.
using CountCandidate = std::function<std::expected<CandidateCount, ExactBatchError>(std::span<const std::string>)>;

// Counts `ids`; appends one batch when it fits under the cap, a zero-sensor entry for a single
// building that retains nothing, or verifies the two halves in turn (first half first, the
// second counted afresh). A single building above the cap or over the budget fails.
std::expected<void, ExactBatchError> verify_candidate(std::span<const std::string> ids, std::uint64_t cap,
                                                      const CountCandidate& count,
                                                      std::vector<VerifiedCandidate>& verified);

// The batches in position order, every zero-sensor building merged (ids re-sorted, recounted) into
// the nearest batch, by position, that still verifies with it; earlier before later at equal
// distance. Fails NoSensors when there is no batch at all or no batch takes a building.
std::expected<std::vector<ExactBatch>, ExactBatchError> attach_zero_candidates(std::vector<VerifiedCandidate> verified,
                                                                               std::uint64_t cap,
                                                                               const CountCandidate& count);

}  // namespace ql_geo::tiling::sensor_batch_exact
