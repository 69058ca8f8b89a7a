// Deciding whether a synthesis is the layout the server used for a job, and gathering the
// outlines of its frames in the job's surface order. A refusal is a reason code with an optional
// detail, never an error: the join goes on without that job's rebuild.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_geo/surface_archive/surface_archive.hpp"
#include "ql_geo/surfgrid/surfgrid.hpp"
#include "ql_simprep/surface_capture/surface_capture.hpp"

namespace ql_simprep::surface_join_fit {

struct Mismatch {
  std::string reason;
  std::optional<std::string> detail;
};

// Quoted outside texts (ids, failure messages) are kept to this many Unicode scalar values.
inline constexpr std::size_t kDetailChars = 200;

// The first `chars` scalar values of a UTF-8 text (all of it when shorter).
std::string first_chars(std::string_view text, std::size_t chars = kDetailChars);

// One frame index per surface of the job, in the job's surface order. `version` is the job's
// echoed surfgrid version; it only words the detail of a hash mismatch.
std::expected<std::vector<std::uint32_t>, Mismatch> order_frames(const surface_capture::CaptureBuffers& synthesis,
                                                                 std::string_view expected_hash,
                                                                 std::uint32_t version,
                                                                 const ql_geo::surface_archive::SurfaceJobDecode& job);

struct Outline {
  std::vector<std::uint32_t> counts;  // outline triangles per surface
  std::vector<float> values;          // 6 per triangle
};

std::expected<Outline, Mismatch> outline_of(std::span<const ql_geo::surfgrid::SurfaceFrame> frames,
                                            std::span<const std::uint32_t> order);

}  // namespace ql_simprep::surface_join_fit
