// Ranking the stations of a catalogue by great-circle distance from a site.
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geodata/weather/stations.hpp"

namespace ql_geodata::weather::stations {
namespace {

namespace json = ql_base::json;

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kEarthRadiusKm = 6378.1;

// What a station contributes: its coordinates when both are numbers, and the source text of the
// three members it hands on (empty when absent).
struct Candidate {
  double distance = 0.0;
  std::string_view uuid, file_name, location_data;
};

struct Station {
  std::optional<double> lat, lon;
  std::string_view uuid, file_name, location_data;
};

std::expected<Station, json::Error> read_station(json::PullReader& r) {
  Station s;
  if (auto e = r.begin_object(); !e) return std::unexpected(std::move(e.error()));
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const std::string_view k = **key;
    // A key given twice keeps its last value, as the tree readers do.
    if (k == "lat" || k == "lon") {
      const bool is_lat = k == "lat";
      auto next = r.peek();
      if (!next) return std::unexpected(std::move(next.error()));
      std::optional<double> v;
      if (*next == json::Next::Number) {
        auto num = r.read_number();
        if (!num) return std::unexpected(std::move(num.error()));
        v = num->to_double();
      } else if (auto e = r.skip_value(); !e) {
        return std::unexpected(std::move(e.error()));
      }
      (is_lat ? s.lat : s.lon) = v;
    } else if (k == "uuid" || k == "fileName" || k == "location_data") {
      std::string_view* slot = k == "uuid" ? &s.uuid : k == "fileName" ? &s.file_name : &s.location_data;
      auto raw = r.raw_value();
      if (!raw) return std::unexpected(std::move(raw.error()));
      *slot = *raw;
    } else if (auto e = r.skip_value(); !e) {
      return std::unexpected(std::move(e.error()));
    }
  }
  return s;
}

// The member's source text rewritten in the plain compact form (numbers keep value and kind).
void push_member(std::string& out, std::string_view raw) {
  if (raw.empty()) {
    out += "null";
    return;
  }
  auto v = json::parse(raw);  // already read once by the same grammar: cannot fail
  if (v) json::write_plain(out, *v);
  else out += "null";
}

}  // namespace

std::expected<std::string, std::string> nearest_stations_text(std::string_view catalog_json, double lat, double lon,
                                                              double radius_km, std::uint64_t limit) {
  json::PullReader r(catalog_json);
  const double cq = std::cos(lat * kDegToRad);
  std::vector<Candidate> candidates;
  bool have_stations = false;  // the last `stations` member seen is an array
  bool is_object = false;

  auto read = [&]() -> std::expected<void, json::Error> {
    auto next = r.peek();
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next != json::Next::Object) return r.skip_value();
    is_object = true;
    if (auto e = r.begin_object(); !e) return e;
    for (;;) {
      auto key = r.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      if (**key != "stations") {
        if (auto e = r.skip_value(); !e) return e;
        continue;
      }
      // A repeated `stations` member: the last one is the catalogue.
      candidates.clear();
      have_stations = false;
      auto kind = r.peek();
      if (!kind) return std::unexpected(std::move(kind.error()));
      if (*kind != json::Next::Array) {
        if (auto e = r.skip_value(); !e) return e;
        continue;
      }
      have_stations = true;
      if (auto e = r.begin_array(); !e) return e;
      for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto k = r.peek();
        if (!k) return std::unexpected(std::move(k.error()));
        if (*k != json::Next::Object) {
          if (auto e = r.skip_value(); !e) return e;
          continue;
        }
        auto st = read_station(r);
        if (!st) return std::unexpected(std::move(st.error()));
        if (!st->lat || !st->lon) continue;
        const double phi = *st->lat, lambda = *st->lon;
        double s1 = std::sin(((phi - lat) * kDegToRad) * 0.5);
        s1 = s1 * s1;
        const double cs = std::cos(phi * kDegToRad) * cq;
        double s2 = std::sin(((lambda - lon) * kDegToRad) * 0.5);
        s2 = s2 * s2;
        const double a = s2 * cs + s1;
        double b = 1.0 - a;
        if (b < 0.0) b = 0.0;
        const double c = std::atan2(std::sqrt(a), std::sqrt(b));
        const double d = (c + c) * kEarthRadiusKm;
        if (d <= radius_km) candidates.push_back({d, st->uuid, st->file_name, st->location_data});
      }
    }
    return {};
  };
  if (auto e = read(); !e) return std::unexpected(e.error().message());
  if (auto e = r.finish(); !e) return std::unexpected(e.error().message());
  if (!is_object || !have_stations) return std::unexpected(WeatherError::catalog_missing_stations().message());

  // Candidates hold no NaN distance (d <= radius is false for NaN), so the order is total.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& x, const Candidate& y) { return x.distance < y.distance; });
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(limit, candidates.size()));
  std::string out;
  out.reserve(2 + kept * 96);
  out.push_back('[');
  for (std::size_t i = 0; i < kept; ++i) {
    const Candidate& c = candidates[i];
    if (i) out.push_back(',');
    out += "{\"uuid\":";
    push_member(out, c.uuid);
    out += ",\"fileName\":";
    push_member(out, c.file_name);
    out += ",\"location_data\":";
    push_member(out, c.location_data);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

}  // namespace ql_geodata::weather::stations
