// The re-synthesis of captures as the join and the host use it: every result in document order
// as buffers or an error text, and the one-document forms behind synthesize_surfaces_from_capture.
#pragma once

#include <cstddef>
#include <expected>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "ql_simprep/surface_capture/surface_capture.hpp"
#include "ql_simprep/surface_capture_run/surface_capture_run.hpp"

namespace ql_simprep::surface_capture {

using surface_capture_run::CaptureSynthParams;
using CaptureResult = std::expected<CaptureBuffers, std::string>;

// A buffers run's result as the callers see it. A legacy output here is a broken invariant
// (thrown as std::logic_error), never a value.
CaptureResult buffers_result(surface_capture_run::Result&& result);

// Every document of the list, in order, on the calling thread; never stops early.
void buffers_from_capture_documents_with(const CaptureDocuments& documents, const CaptureSynthParams& params,
                                         const std::function<void(std::size_t, CaptureResult)>& callback);

// The measure of a result that the batch memory budget counts: 8 bytes per point, normal and
// frame cell value, 4 per cell area, cell triangle value and offset.
std::uint64_t measured_bytes(const CaptureBuffers& buffers) noexcept;

// Every document re-synthesised, on the shared pool when there are two or more documents and
// more than one pool thread, with `callback(i, result)` called on this thread for i = 0, 1, ...
// until it answers stop. The callback takes what it keeps by moving it out of the result; the
// column lists it leaves there are reused by the call's later syntheses and freed by the end of
// the call. Returns after every task it started has ended.
void batch(std::span<const std::string_view> documents, const CaptureSynthParams& params,
           const std::function<bool(std::size_t, CaptureResult&)>& callback);

// One capture document as buffers, at the version the parameters carry (already checked).
CaptureResult synthesize_buffers_from_capture_at_version(std::string_view capture, const CaptureSynthParams& params);

// One capture document in the legacy form's record.
std::expected<surface_capture_run::Legacy, std::string> synthesize_surfaces_from_capture(
    std::string_view capture, const CaptureSynthParams& params);

}  // namespace ql_simprep::surface_capture
