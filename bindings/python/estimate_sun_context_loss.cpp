// The direct-sun context check before a "direct-sun-hours" run. A full year is 8 760 sun
// samples, quick enough to keep the interpreter lock; every value problem comes back as an
// "info" result, so only argument conversion raises.
#include <optional>
#include <string>

#include "ql_geo/preflight/sun_context/sun_context.hpp"
#include "support/args.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

namespace arg = quenlor_core::arg;
namespace sc = ql_geo::preflight::sun_context;

PyObject* py_estimate_sun_context_loss(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"lat",      "start_month", "start_day", "start_hour", "end_month",
                                 "end_day",  "end_hour",    "lon",       "timezone_offset_h",
                                 "buffer_m", "typical_building_height_m", "max_building_height_m", nullptr};
  PyObject* o[12] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOOOO|OOOOO:estimate_sun_context_loss", const_cast<char**>(kwlist),
                                   &o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &o[6], &o[7], &o[8], &o[9], &o[10],
                                   &o[11]))
    return nullptr;
  sc::SunContextInput in;
  auto lat = arg::f64(o[0], "lat");
  if (!lat) return nullptr;
  in.lat = *lat;
  std::int64_t* ints[] = {&in.start_month, &in.start_day, &in.start_hour, &in.end_month, &in.end_day, &in.end_hour};
  for (int k = 0; k < 6; ++k) {
    auto v = arg::i64(o[1 + k], kwlist[1 + k]);
    if (!v) return nullptr;
    *ints[k] = *v;
  }
  // lon, buffer_m and typical_building_height_m take a number only (None is refused); the
  // offset and the maximum height may be None.
  const auto real = [&](int k, double& slot) {
    if (!o[k]) return true;
    auto v = arg::f64(o[k], kwlist[k]);
    if (!v) return false;
    slot = *v;
    return true;
  };
  const auto optional_real = [&](int k, std::optional<double>& slot) {
    if (!o[k] || o[k] == Py_None) return true;
    auto v = arg::f64(o[k], kwlist[k]);
    if (!v) return false;
    slot = *v;
    return true;
  };
  if (!real(7, in.lon) || !optional_real(8, in.timezone_offset_h) || !real(9, in.buffer_m) ||
      !real(10, in.typical_building_height_m) || !optional_real(11, in.max_building_height_m))
    return nullptr;
  const std::string out = sc::to_json(sc::estimate(in));
  return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

}  // namespace

QL_PY_FUNCTION(estimate_sun_context_loss, py_estimate_sun_context_loss,
               "estimate_sun_context_loss(lat, start_month, start_day, start_hour, end_month, end_day, end_hour, "
               "lon=0.0, timezone_offset_h=None, buffer_m=128.0, typical_building_height_m=25.0, "
               "max_building_height_m=None)\n--\n\n"
               "Whether the context buffer still covers the shadows at the lowest useful sun of the window:\n"
               "severity, message, lowest elevation and when, pattern, breakeven height and shadow lengths\n"
               "as a JSON object. Value problems give severity \"info\", never an exception.");
