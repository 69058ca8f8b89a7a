// The only writer of daylight-points frames: a DaylightTable checked against every rule of the
// format (structure, then metadata, container limits and section payloads) and written into
// one buffer allocated at its final length.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "ql_geo/binary_frame/types.hpp"
#include "ql_geo/binary_result/daylight/table.hpp"
#include "ql_geo/binary_result/error.hpp"

namespace ql_geo::binary_result::daylight::encode {

// The metadata text of a table with n sensors, g groups and r rooms: compact, keys in the
// format's order, integers plain, floats rendered (so they read back as floats).
std::string metadata_text(const table::DaylightTable& t, std::uint64_t n, std::uint64_t g, std::uint64_t r);

std::expected<std::vector<std::uint8_t>, BinaryResultError> encode(const table::DaylightTable& t,
                                                                   const binary_frame::FrameLimits& limits);

// Memory of the caller's for a frame once its length is known (a result object's own buffer, so
// the frame is written once where it ends up). `place` answers `size` writable bytes, or null to
// leave the frame in the writer's own buffer. Asked at most once per encode, on the thread that
// called it, after every structural check has passed.
class FrameMemory {
 public:
  virtual std::uint8_t* place(std::uint64_t size) = 0;

 protected:
  ~FrameMemory() = default;
};

// `encode`, written into `memory` when it gives memory: then the returned list is empty and the
// frame is the first `size` bytes it gave. A refusal after that leaves those bytes undefined.
std::expected<std::vector<std::uint8_t>, BinaryResultError> encode(const table::DaylightTable& t,
                                                                   const binary_frame::FrameLimits& limits,
                                                                   FrameMemory* memory);

}  // namespace ql_geo::binary_result::daylight::encode
