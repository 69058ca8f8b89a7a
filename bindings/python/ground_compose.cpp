// The ground-material layers of one tile from its roads and map areas. Arguments are converted
// with the lock held (the documents last); reading, composing and writing run without it.
#include <string>
#include <utility>

#include "ql_geodata/ground/ground.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

namespace arg = quenlor_core::arg;

struct Outcome {
  std::string text;
  bool ok = false;
};

PyObject* py_ground_materials_compose(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"roads_fc", "overture_fc", "origin_lon", "origin_lat", "bbox", nullptr};
  PyObject *roads_obj = nullptr, *overture_obj = nullptr, *lon_obj = nullptr, *lat_obj = nullptr, *bbox_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOO:ground_materials_compose", const_cast<char**>(kwlist), &roads_obj,
                                   &overture_obj, &lon_obj, &lat_obj, &bbox_obj))
    return nullptr;
  auto roads = quenlor_core::json_arg::json_arg(roads_obj);
  if (!roads) return nullptr;
  auto overture = quenlor_core::json_arg::json_arg(overture_obj);
  if (!overture) return nullptr;
  auto lon = arg::f64(lon_obj, "origin_lon");
  if (!lon) return nullptr;
  auto lat = arg::f64(lat_obj, "origin_lat");
  if (!lat) return nullptr;
  auto box = arg::f64_fixed(bbox_obj, "bbox", 4);
  if (!box) return nullptr;
  const ql_geodata::ground::Box b{(*box)[0], (*box)[1], (*box)[2], (*box)[3]};
  Outcome out = quenlor_core::without_gil([&]() -> Outcome {
    auto text = ql_geodata::ground::compose_text(roads->view(), overture->view(), *lon, *lat, b);
    if (!text) return {std::move(text.error()), false};
    return {std::move(*text), true};
  });
  if (!out.ok) return quenlor_core::area_merge::error(out.text);
  return PyBytes_FromStringAndSize(out.text.data(), static_cast<Py_ssize_t>(out.text.size()));
}

}  // namespace

QL_PY_FUNCTION(ground_materials_compose, py_ground_materials_compose,
               "ground_materials_compose(roads_fc, overture_fc, origin_lon, origin_lat, bbox)\n--\n\n"
               "The five ground-material layers of one tile (asphalt, concrete, water, soil, vegetation)\n"
               "as JSON bytes: roads buffered by their highway class in the area's frame at the origin,\n"
               "map areas clipped to bbox [min_lon, min_lat, max_lon, max_lat] and classified, and soil\n"
               "and vegetation cut back under streets and water.");
