// libFuzzer target for the direct-sun context check: any latitude, window, longitude, time-zone
// offset, buffer and heights (NaN, infinities, huge and negative months, days and hours). The
// estimate must always come back (a value problem is a result of severity "info"), and its text
// must be one JSON object of the ten members in order, with a known severity.
//
// Input: the twelve fields in order (doubles and signed 64-bit integers, little-endian), the two
// optional ones present when the byte before them is odd; a byte before each double may instead
// pick a value from a table of edge cases.
//
//   CXX=clang++-16 JOBS=2 tests/fuzz/run_all.sh 30 /tmp/ql_fuzz sun_context_fuzz
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "ql_base/json/reader.hpp"
#include "ql_geo/preflight/sun_context/sun_context.hpp"

namespace {

namespace sc = ql_geo::preflight::sun_context;

class Bytes {
 public:
  Bytes(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  std::uint8_t byte() { return n_ ? (--n_, *p_++) : 0; }
  double real() {
    static const double kEdge[] = {0.0, -0.0, 1.0, -1.0, 90.0, -90.0, 89.999, 66.56, 180.0, -180.0, 14.0, -12.0,
                                   1e-300, 5e-324, 1e308, -1e308, std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity(), std::nan(""), 25.0, 128.0, 1000.0};
    const std::uint8_t pick = byte();
    if (pick < 2 * std::size(kEdge)) return kEdge[pick % std::size(kEdge)];
    double d = 0.0;
    take(&d, 8);
    return d;
  }
  std::int64_t integer() {
    const std::uint8_t pick = byte();
    if (pick < 200) return static_cast<std::int64_t>(pick % 40) - 4;  // around the calendar's ranges
    std::int64_t v = 0;
    take(&v, 8);
    return v;
  }

 private:
  void take(void* out, std::size_t k) {
    k = std::min(k, n_);
    std::memcpy(out, p_, k);
    p_ += k;
    n_ -= k;
  }
  const std::uint8_t* p_;
  std::size_t n_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes b(data, size);
  sc::SunContextInput in;
  in.lat = b.real();
  in.start_month = b.integer();
  in.start_day = b.integer();
  in.start_hour = b.integer();
  in.end_month = b.integer();
  in.end_day = b.integer();
  in.end_hour = b.integer();
  in.lon = b.real();
  if (b.byte() % 2) in.timezone_offset_h = b.real();
  in.buffer_m = b.real();
  in.typical_building_height_m = b.real();
  if (b.byte() % 2) in.max_building_height_m = b.real();

  const sc::SunContextResult r = sc::estimate(in);
  if (r.severity != "ok" && r.severity != "marginal" && r.severity != "warning" && r.severity != "critical" &&
      r.severity != "info")
    std::abort();
  const std::string text = sc::to_json(r);
  auto doc = ql_base::json::parse(text);
  if (!doc || !doc->is_object() || doc->as_object().size() != 10) std::abort();
  const auto& members = doc->as_object();
  if (members[0].key != "severity" || !members[0].value.is_string() || members[0].value.as_string() != r.severity)
    std::abort();
  return 0;
}
