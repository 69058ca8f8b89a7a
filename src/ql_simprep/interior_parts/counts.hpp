// Exact per-floor sensor counts of an interior daylight request, with optional SHA-256 digests of
// each floor's sensors: the request read, its tier chosen by key presence, the request-wide grid
// settings, one row per floor (or surface, or point list), and the count document. Every refusal
// is the worker's own text, so hosts can show it unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_simprep/interior_parts/error.hpp"
#include "ql_simprep/interior_parts/settings.hpp"

namespace ql_simprep::interior_parts {

enum class Tier : std::uint8_t { Floors, Floor, SensorPoints, SensorSurfaces, Buildings };

// "floors", "floor", "sensor-points", "sensor-surfaces", "buildings".
std::string_view tier_name(Tier tier) noexcept;

struct FloorCount {
  std::string key;
  ql_base::json::Value selector;
  std::optional<std::string> building;
  std::uint64_t sensors = 0;
  std::optional<std::string> sensors_sha256;  // 64 lowercase hexadecimal characters
};

struct SensorCounts {
  Tier tier = Tier::Floor;
  std::vector<FloorCount> floors;
  std::uint64_t total = 0;
  std::vector<std::string> notes;
};

// UTF-8 JSON bytes to a JSON object, key order kept (a repeated key at its first position with
// its last value).
std::expected<ql_base::json::Value, PartsError> parse_request(std::string_view bytes);

}  // namespace ql_simprep::interior_parts

namespace ql_simprep::interior_parts::counts {

// The digest of a sensor sequence: x, y, z of each sensor as 8-byte little-endian doubles, fed
// through a small staging block into one running SHA-256, never a buffer of all sensors.
class SensorDigest {
 public:
  SensorDigest();
  ~SensorDigest();
  SensorDigest(const SensorDigest&) = delete;
  SensorDigest& operator=(const SensorDigest&) = delete;
  void add(std::span<const Sensor> sensors);
  std::uint64_t count() const noexcept { return count_; }
  std::string finish_hex();

 private:
  struct Impl;
  Impl* impl_;
  std::uint64_t count_ = 0;
};

// A row of `sensors.size()` sensors, with their digest when `digest` is set.
FloorCount count(std::string key, ql_base::json::Value selector, std::optional<std::string> building,
                 std::span<const Sensor> sensors, bool digest);

// Counts the sensors of the request's tier. Takes the request by value.
std::expected<SensorCounts, PartsError> sensor_counts(ql_base::json::Value request, bool digest);

// The sensor-count document: compact JSON, keys "tier", "floors", "total", "notes".
std::string document(const SensorCounts& counts);

}  // namespace ql_simprep::interior_parts::counts
