// Reading a tiling preset back from the JSON text that get_tiling_config returned to the host:
// shared by the tile merges and the per-tile layer functions, which receive it as `config_json`.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "ql_base/json/value.hpp"
#include "ql_base/json/error.hpp"
#include "ql_geo/tiling/config/config.hpp"
#include "support/errors.hpp"

namespace quenlor_core::tiling_merge {

// The preset read from a parsed `config_json`, or the message to raise as ValueError.
inline std::expected<ql_geo::tiling::config::TilingConfig, std::string> tiling_config_from_value(
    const ql_base::json::Value& value) {
  return ql_geo::tiling::config::from_value(value);
}

// MemoryError for a merged grid of h x w cells that could not be had, naming the cells asked for.
inline PyObject* grid_no_memory(std::uint64_t h, std::uint64_t w) {
  const std::string text = "the merged grid of " + std::to_string(h) + " x " + std::to_string(w) + " cells (" +
                           std::to_string(h * w) + " cells) does not fit in memory";
  PyErr_SetString(PyExc_MemoryError, text.c_str());
  return nullptr;
}

// A JSON reading fault as ValueError: the reader's description, with " at line {} column {}"
// when it has a position.
inline PyObject* json_error(const ql_base::json::Error& e) { return errors::raise(e); }

}  // namespace quenlor_core::tiling_merge
