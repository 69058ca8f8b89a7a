/*
 * Rebuilds the fields JSON of a decoded surface job from its grid columns, writing each non-finite
 * number as null, and renders every SurfaceArchiveError kind as its fixed message. Some of those
 * messages wrap the payload text or a nested error's message.
 */
#include "ql_geo/surface_archive/surface_archive.hpp"

#include <cmath>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/numtext/numtext.hpp"

namespace ql_geo::surface_archive {

namespace {

// JSON has no NaN or infinity, so a non-finite value is written as null; for example, a NaN peak
// gives "peak":null.
void push_number(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  ql_base::numtext::push_rendered(out, x);
}

void push_triple(std::string& out, const Triple& t) {
  out += '[';
  push_number(out, t[0]);
  out += ',';
  push_number(out, t[1]);
  out += ',';
  push_number(out, t[2]);
  out += ']';
}

}  // namespace

// A stored text wins over the columns. Otherwise ids, grids, origins and cell_area_state are read
// at the same index s, so each must hold at least ids.size() entries.
std::string SurfaceJobDecode::fields_json() const {
  if (stored_fields_json) return *stored_fields_json;
  std::string out = "[";
  for (std::size_t s = 0; s < ids.size(); ++s) {
    if (s) out += ',';
    out += '[';
    ql_base::json::push_string(out, ids[s]);
    const SurfaceGrid& g = grids[s];
    out += ",{\"origin\":";
    push_triple(out, origins[s]);
    out += ",\"u-axis\":";
    push_triple(out, g.u_axis);
    out += ",\"v-axis\":";
    push_triple(out, g.v_axis);
    out += ",\"grid-size\":";
    push_number(out, g.grid_size);
    out += ",\"area\":";
    push_number(out, g.area);
    out += ",\"mean\":";
    push_number(out, g.mean);
    out += ",\"peak\":";
    push_number(out, g.peak);
    out += ",\"nu\":";
    ql_base::numtext::push_u64(out, g.nu);
    out += ",\"nv\":";
    ql_base::numtext::push_u64(out, g.nv);
    // Only the Array state leaves a trace, and only as the marker 0, never the cell array itself.
    // Absent and Null surfaces get no cell-area member.
    if (cell_area_state[s] == kStateArray) out += ",\"cell-area\":0";
    out += "}]";
  }
  out += ']';
  return out;
}

// Each Kind reads the payload alternative that its factory stored, so each std::get here matches
// the stored alternative. The trailing empty return is reached only for a kind_ outside the enum.
std::string SurfaceArchiveError::message() const {
  switch (kind_) {
    case Kind::Binary:
      return "binary surface result is invalid: " + std::get<binary_result::BinaryResultError>(payload_).message();
    case Kind::Archive: return std::get<result_archive::ResultArchiveError>(payload_).message();
    case Kind::NotUtf8: return "result archive is not valid UTF-8 JSON";
    case Kind::Json: return "invalid JSON surface result: " + std::get<std::string>(payload_);
    case Kind::RetiredField:
      return "malformed JSON result document: retired mixed-result field `" + std::get<std::string>(payload_) +
             "` is not accepted";
    case Kind::Invalid: return std::get<std::string>(payload_);
  }
  return {};
}

}  // namespace ql_geo::surface_archive
