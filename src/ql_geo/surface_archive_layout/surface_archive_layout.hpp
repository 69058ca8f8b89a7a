// Checked surface entries laid out as the columns of one decoded surface result. In the usual
// document (every surface carries its values once, in order) the shared value buffer already is
// the value column, and a caller that lets it go has it adopted without a copy.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ql_geo/surface_archive/surface_archive.hpp"
#include "ql_geo/surface_archive_check/surface_archive_check.hpp"
#include "ql_geo/surface_archive_entry/surface_archive_entry.hpp"

namespace ql_geo::surface_archive_layout {

// One surface's share of a number buffer: an array run [start, end) or `cells` missing values.
struct Run {
  bool is_array = false;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t cells = 0;
};

// Every run's cells in one allocation of exactly their number (NaN for a run that is not an
// array). The buffer is the reader's scratch and stays with it.
std::vector<double> gather(const std::vector<double>& buffer, const std::vector<Run>& runs);

// The columns of the checked entries. Called only after every entry passed its checks and the
// running cell total fits 32 bits. Every column is allocated once at its size and copied from
// the reader's buffers, which the caller keeps for its next document; with `adopt_values`, a
// value buffer that holds exactly the value column is moved into it instead (the buffer is then
// left empty). The entries' ids are moved out, the list itself stays the caller's.
surface_archive::SurfaceJobDecode assemble(std::string root_json,
                                           std::vector<std::pair<std::string, surface_archive_entry::Entry>>& entries,
                                           std::vector<surface_archive_check::Scalars> scalars,
                                           surface_archive_entry::Buffers& buffers, bool adopt_values = false);

}  // namespace ql_geo::surface_archive_layout
