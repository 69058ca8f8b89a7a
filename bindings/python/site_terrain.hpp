// The SiteTerrain class's kernel handle, for the bindings that take a handle in place of a
// ground-geometry document (the site handle).
#pragma once

#include <memory>

#include "ql_geo/tiling/terrain_handle/terrain_handle.hpp"
#include "support/python.hpp"

namespace quenlor_core::site_terrain {

// The handle held by a SiteTerrain object; nullptr (no exception set) for any other object.
std::shared_ptr<ql_geo::tiling::terrain_handle::SiteTerrain> handle_of(PyObject* o);

}  // namespace quenlor_core::site_terrain
