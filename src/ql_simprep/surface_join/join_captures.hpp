// How the surface join consults the captured facade scenes of its jobs, job by job, without
// knowing where they are kept: the capture store's view, the join's canonical-order view and a
// source without captures all answer through this one interface. Every operation may be called
// from any thread while the interpreter lock is released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_simprep/surface_capture/surface_capture.hpp"

namespace ql_simprep::surface_join {

// The SHA-256 digest of a capture's bytes, as they are: no tag, no framing.
using CaptureKey = std::array<std::uint8_t, 32>;

// Names one synthesis of a capture; built by the join, compared by the store as bytes only.
using SynthKey = std::string;

using SharedBuffers = std::shared_ptr<const surface_capture::CaptureBuffers>;

class JoinCaptures {
 public:
  virtual ~JoinCaptures() = default;

  // Whether the job has a capture to rebuild from.
  virtual bool wants(std::size_t job) const = 0;
  // The job's capture bytes, lent for as long as the source lives; empty when it has none.
  virtual std::string_view capture(std::size_t job) const = 0;
  // One entry per job (its capture or none), or none when the source cannot list them.
  virtual std::optional<std::vector<std::optional<std::string_view>>> slices() const { return std::nullopt; }
  virtual std::optional<CaptureKey> key(std::size_t /*job*/) const { return std::nullopt; }
  virtual SharedBuffers cached(const CaptureKey& /*key*/, std::string_view /*synth_key*/) const { return nullptr; }
  // Takes both the key and the synthesis; a source that keeps nothing drops them.
  virtual void cache(const CaptureKey& /*key*/, SynthKey /*synth_key*/, SharedBuffers /*buffers*/) const {}
  // The join is done with the job's capture.
  virtual void release(std::size_t /*job*/) const {}
};

}  // namespace ql_simprep::surface_join
