#include "ql_simprep/surface_capture/capture_synthesis.hpp"

#include <optional>
#include <stdexcept>
#include <utility>

namespace ql_simprep::surface_capture {

namespace run = surface_capture_run;

CaptureResult buffers_result(run::Result&& result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if (result->index() != 0) throw std::logic_error("a buffers run gave a legacy output");
  return std::move(std::get<0>(*result));
}

void buffers_from_capture_documents_with(const CaptureDocuments& documents, const CaptureSynthParams& params,
                                         const std::function<void(std::size_t, CaptureResult)>& callback) {
  run::run_range(documents, 0, documents.count(), params, false, [&](std::size_t i, run::Result r) {
    callback(i, buffers_result(std::move(r)));
    return false;
  });
}

namespace {

// The one result of a one-document run.
run::Result run_single(std::string_view capture, const CaptureSynthParams& params, bool legacy) {
  const std::string_view list[1] = {capture};
  const BorrowedDocuments documents(list);
  std::optional<run::Result> answer;
  run::run_range(documents, 0, 1, params, legacy, [&](std::size_t, run::Result r) {
    answer.emplace(std::move(r));
    return false;
  });
  if (!answer) throw std::logic_error("one document has one answer");
  return std::move(*answer);
}

}  // namespace

CaptureResult synthesize_buffers_from_capture_at_version(std::string_view capture, const CaptureSynthParams& params) {
  return buffers_result(run_single(capture, params, false));
}

std::expected<run::Legacy, std::string> synthesize_surfaces_from_capture(std::string_view capture,
                                                                         const CaptureSynthParams& params) {
  run::Result r = run_single(capture, params, true);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->index() != 1) throw std::logic_error("a legacy run gave a buffers output");
  return std::move(std::get<1>(*r));
}

}  // namespace ql_simprep::surface_capture
