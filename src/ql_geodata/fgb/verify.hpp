// Strict verification of the two table kinds a map-data file carries (its header and each
// feature record) before any field is read. The walk is iterative, so a hostile nesting depth
// never grows the native stack, and every offset, length and alignment is checked against the
// buffer. A failure is described with the table and field path where it lies, one line each,
// innermost first.
//
// Limits per buffer (the caller's): nesting depth, number of tables visited and the apparent size
// (bytes covered by every checked range, counted each time a shared range is reached). The
// budget of tables across several buffers (all features of one call) is the caller's as well:
// shared tables in a directed acyclic layout would otherwise cost far more than their bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "ql_geodata/fgb/error.hpp"

namespace ql_geodata::fgb {

struct VerifyLimits {
  std::uint32_t max_depth = 64;
  std::uint64_t max_tables = 1'000'000;
  std::uint64_t max_apparent_size = std::uint64_t{1} << 31;
};

class Verifier {
 public:
  // `table_budget`: tables that all buffers verified through this object may visit together.
  explicit Verifier(VerifyLimits limits = {}, std::uint64_t table_budget = UINT64_MAX) noexcept
      : limits_(limits), budget_(table_budget) {}

  // `buffer` starts with the root offset (the size prefix already stripped).
  std::expected<void, FgbError> header(std::span<const std::uint8_t> buffer);
  std::expected<void, FgbError> feature(std::span<const std::uint8_t> buffer);

  enum class Root : std::uint8_t { Header, Feature };

 private:
  std::expected<void, FgbError> run(std::span<const std::uint8_t> buffer, Root root);

  VerifyLimits limits_;
  std::uint64_t budget_;
};

}  // namespace ql_geodata::fgb
