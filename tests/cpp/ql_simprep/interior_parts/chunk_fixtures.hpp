// Small range chunks and floors as the daylight worker writes them, for the rejoin tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace chunk_fixtures {

struct Chunk {
  std::uint64_t start = 0, end = 0, total = 0;
  // Empty unless given: the tests spell out only the leading fields of a chunk.
  std::vector<std::string> sensors{};
  std::optional<std::string> meta{};
  std::string w = "1.0", a = "1.0", rho = "0.5";
  std::uint64_t free = 0;
  bool trailing_comma = false;

  std::string text() const {
    std::string s = R"({"output":[)";
    for (std::size_t i = 0; i < sensors.size(); ++i) s += (i ? "," : "") + sensors[i];
    if (trailing_comma) s += ',';
    s += R"(],"min-legend":0,"max-legend":100,"sensor-range":{"start":)" + std::to_string(start) +
         R"(,"end":)" + std::to_string(end) + R"(,"total":)" + std::to_string(total) +
         R"(},"irc-floor-wide":{"window-area":)" + w + R"(,"floor-area":)" + a + R"(,"rho-avg":)" + rho +
         R"(,"sum-sc":0.0,"count":)" + std::to_string(sensors.size()) + R"(,"free-count":)" + std::to_string(free) + "}";
    if (meta) s += R"(,"room-meta":)" + *meta;
    return s + "}";
  }
};

// A sensor of a chunk: coordinates from i, then the given members (room, sc and df).
inline std::string sensor(int i, const std::string& tail) {
  return R"({"x":)" + std::to_string(i) + R"(.5,"y":2.0,"z":0.8)" + tail + "}";
}
// A sensor in the df form, with an optional room text.
inline std::string df(int i, const std::string& value, const std::string& room = "") {
  return sensor(i, (room.empty() ? "" : R"(,"room":)" + room) + R"(,"sc":1.0,"df":)" + value);
}

// A worker result of the given floors (key, floor text) and warnings.
inline std::string result(const std::vector<std::pair<std::string, std::string>>& floors,
                          const std::vector<std::string>& warnings = {}) {
  std::string s = R"({"floors":{)";
  for (std::size_t i = 0; i < floors.size(); ++i) s += (i ? ",\"" : "\"") + floors[i].first + "\":" + floors[i].second;
  s += '}';
  if (!warnings.empty()) {
    s += R"(,"warnings":[)";
    for (std::size_t i = 0; i < warnings.size(); ++i) s += (i ? ",\"" : "\"") + warnings[i] + "\"";
    s += ']';
  }
  return s + "}";
}

}  // namespace chunk_fixtures
