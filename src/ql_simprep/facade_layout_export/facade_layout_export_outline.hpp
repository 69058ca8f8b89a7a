// Frame outlines in the export: each (u, v) coordinate as a u16 fraction of its frame's extent.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "ql_simprep/facade_layout_export/facade_layout_export_io.hpp"

namespace ql_simprep::facade_layout_export::facade_layout_export_outline {

// Appends T and the 6T u16 values, or the whole-triangles / outside-the-frame text.
std::expected<void, std::string> write_outline(std::string& out, const std::string& key,
                                               const std::vector<float>& outline, std::uint32_t nu, std::uint32_t nv);

std::expected<std::vector<float>, std::string> read_outline(facade_layout_export_io::Cursor& cur,
                                                            facade_layout_export_io::DecodeBudget& budget,
                                                            std::uint32_t nu, std::uint32_t nv);

}  // namespace ql_simprep::facade_layout_export::facade_layout_export_outline
