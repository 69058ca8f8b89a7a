// synthesize_surfaces_from_capture: one captured facade batch re-synthesised for the host. The
// capture bytes are read in place; everything but argument extraction and the final conversion
// runs without the interpreter lock, and every intermediate is freed before the lock is taken.
#include <optional>
#include <string>
#include <utility>

#include "ql_geo/surfgrid/input.hpp"
#include "ql_simprep/surface_capture/capture_synthesis.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"
#include "surfgrid.hpp"

namespace quenlor_core::surface_capture {

namespace {

namespace sg = ql_geo::surfgrid;
namespace sc = ql_simprep::surface_capture;

// Always returns nullptr, so a caller can return its result straight away.
PyObject* missing_keyword(const char* name) {
  PyErr_Format(PyExc_TypeError, "synthesize_surfaces_from_capture() missing required keyword-only argument: '%s'",
               name);
  return nullptr;
}

PyObject* py_synthesize_surfaces_from_capture(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"capture",       "mode",          "grid_size",      "offset",
                                 "max_sensors",   "partial_cells", "min_coverage",   "emit_cell_tris",
                                 "return_buffers", "compact_cells", "mesh_cleaning", "surfgrid_version", nullptr};
  PyObject *capture_obj = nullptr, *mode_obj = nullptr, *grid_obj = nullptr, *offset_obj = nullptr,
           *cap_obj = nullptr, *partial_obj = nullptr, *cover_obj = nullptr, *emit_obj = nullptr,
           *buffers_obj = nullptr, *compact_obj = nullptr, *cleaning_obj = nullptr, *version_obj = nullptr;
  // The format makes every argument after "$" optional, so partial_cells and min_coverage are
  // checked for absence by hand below.
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOO|$OOOOOOO:synthesize_surfaces_from_capture",
                                   const_cast<char**>(kwlist), &capture_obj, &mode_obj, &grid_obj, &offset_obj,
                                   &cap_obj, &partial_obj, &cover_obj, &emit_obj, &buffers_obj, &compact_obj,
                                   &cleaning_obj, &version_obj))
    return nullptr;
  // Arguments are converted in declaration order; the first bad one sets the error and ends the
  // call.
  auto capture = arg::bytes(capture_obj, "capture");
  if (!capture) return nullptr;
  auto mode = arg::str(mode_obj, "mode");
  if (!mode) return nullptr;
  auto grid_size = arg::f64(grid_obj, "grid_size");
  if (!grid_size) return nullptr;
  auto offset = arg::f64(offset_obj, "offset");
  if (!offset) return nullptr;
  auto max_sensors = arg::u64(cap_obj, "max_sensors");
  if (!max_sensors) return nullptr;
  if (!partial_obj) return missing_keyword("partial_cells");
  auto partial_cells = arg::boolean(partial_obj, "partial_cells");
  if (!partial_cells) return nullptr;
  if (!cover_obj) return missing_keyword("min_coverage");
  auto min_coverage = arg::f64(cover_obj, "min_coverage");
  if (!min_coverage) return nullptr;
  // These defaults match the signature in the docstring.
  bool emit_cell_tris = true, return_buffers = true, compact_cells = false;
  if (emit_obj) {
    auto v = arg::boolean(emit_obj, "emit_cell_tris");
    if (!v) return nullptr;
    emit_cell_tris = *v;
  }
  if (buffers_obj) {
    auto v = arg::boolean(buffers_obj, "return_buffers");
    if (!v) return nullptr;
    return_buffers = *v;
  }
  if (compact_obj) {
    auto v = arg::boolean(compact_obj, "compact_cells");
    if (!v) return nullptr;
    compact_cells = *v;
  }
  std::string mesh_cleaning = "auto";
  // An absent argument and None both leave the cleaning mode at "auto".
  if (cleaning_obj && cleaning_obj != Py_None) {
    auto v = arg::str(cleaning_obj, "mesh_cleaning");
    if (!v) return nullptr;
    mesh_cleaning = std::move(*v);
  }
  std::optional<std::uint32_t> version;
  // Absent or None leaves version empty, which the buffer path reads as the current surfgrid
  // version.
  if (version_obj && version_obj != Py_None) {
    auto v = arg::u32(version_obj, "surfgrid_version");
    if (!v) return nullptr;
    version = *v;
  }
  // This is checked before the lock is released, so a conflicting pair of flags fails before any
  // capture is parsed.
  if (compact_cells && !return_buffers) return errors::value_error("compact_cells requires return_buffers=true");

  // Set inside the lambda, which captures it by reference, and read after it to shape the
  // converted result.
  bool with_terrain = false;
  auto output = without_gil([&]() -> std::expected<sg::SynthesisOutput, std::string> {
    // The params start at the current surfgrid version; the buffer path replaces it with the
    // checked one.
    sc::CaptureSynthParams params{*mode,          mesh_cleaning,  *grid_size,     *offset, *max_sensors,
                                  *min_coverage,  sg::SURFGRID_VERSION, *partial_cells, emit_cell_tris};
    if (return_buffers) {
      // Any requested version must pass check_version; an empty one falls back to the current
      // version.
      auto checked = sg::check_version(version.value_or(sg::SURFGRID_VERSION));
      if (!checked) return std::unexpected(checked.error().message());
      params.surfgrid_version = *checked;
      auto buffers = sc::synthesize_buffers_from_capture_at_version(*capture, params);
      if (!buffers) return std::unexpected(std::move(buffers.error()));
      with_terrain = buffers->has_terrain;
      return sg::SynthesisOutput(std::move(*buffers).into_synthesized());
    }
    // The legacy path knows only the current version, so naming that exact version still passes,
    // while any other value is refused.
    if (version && *version != sg::SURFGRID_VERSION)
      return std::unexpected(std::string("surfgrid_version requires return_buffers=True"));
    auto legacy = sc::synthesize_surfaces_from_capture(*capture, params);
    if (!legacy) return std::unexpected(std::move(legacy.error()));
    with_terrain = legacy->terrain.has_value();
    std::optional<sg::TerrainInput> terrain;
    // terrain lives in the lambda, so the pointer handed on stays valid for the whole
    // prepare_output call.
    if (legacy->terrain) terrain = sg::TerrainInput{legacy->terrain->coordinates, legacy->terrain->indices};
    return sg::prepare_output(std::move(legacy->synthesized), legacy->params, terrain ? &*terrain : nullptr,
                              with_terrain, false);
  });
  // Every failure the lambda returns is raised as ValueError once the lock is held again.
  if (!output) return errors::value_error(output.error());
  // Conversion to Python objects runs with the lock held and consumes the output.
  return surfgrid::output_to_py(std::move(*output), with_terrain, compact_cells);
}

}  // namespace

}  // namespace quenlor_core::surface_capture

// The signature text is parsed by the interpreter for introspection, so it must stay in step with
// kwlist and the defaults above.
QL_PY_FUNCTION(synthesize_surfaces_from_capture, quenlor_core::surface_capture::py_synthesize_surfaces_from_capture,
               "synthesize_surfaces_from_capture(capture, mode, grid_size, offset, max_sensors, *, partial_cells, "
               "min_coverage, emit_cell_tris=True, return_buffers=True, compact_cells=False, mesh_cleaning=None, "
               "surfgrid_version=None)\n--\n\n"
               "Rebuild one accepted facade sensor layout from the final submitted batch (the capture document).\n"
               "``capture`` is borrowed immutable bytes, read in place. Parsing, terrain merge, synthesis, buffer\n"
               "conversion and the release of intermediate results run without the interpreter lock. The result\n"
               "has the owned-buffer shape of synthesize_surfaces_on_terrain (or, with return_buffers=False, the\n"
               "legacy JSON text).");
