#include "ql_simprep/surface_capture/capture_synthesis.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ql_base/parallel/parallel.hpp"
#include "ql_simprep/surface_capture_stream/surface_capture_stream.hpp"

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

std::uint64_t measured_bytes(const CaptureBuffers& b) noexcept {
  std::uint64_t eights = b.points.size() + b.normals.size();
  for (const auto& f : b.frames) eights += f.cells.size();
  std::uint64_t fours = 0;
  if (b.cell_area) fours += b.cell_area->size();
  if (b.cell_tris) fours += b.cell_tris->size();
  if (b.cell_tris_offsets) fours += b.cell_tris_offsets->size();
  return 8 * eights + 4 * fours;
}

void batch(std::span<const std::string_view> documents, const CaptureSynthParams& params,
           const std::function<bool(std::size_t, CaptureResult&)>& callback) {
  const BorrowedDocuments list(documents);
  const std::size_t n = documents.size();
  const std::size_t threads = ql_base::parallel::serial_active() ? 1 : ql_base::parallel::concurrency();
  // A pool task that waited for other tasks could leave the pool without a free thread: it runs
  // the documents itself, with the same answers in the same order.
  const bool sequential = threads < 2 || n < 2 || ql_base::parallel::in_task();
  // The calling thread only waits for answers and hands them on, so the tasks get every thread
  // of the pool's size, not the pool less the caller's slot.
  std::optional<ql_base::parallel::Workers> workers;
  if (!sequential) workers.emplace();
  // Freed last, after every task ended; then every thread that ran a task returns what it freed,
  // so nothing the call held stays mapped after it.
  struct Released {
    std::optional<ql_base::parallel::Workers>& workers;
    ~Released() {
      if (!workers) return;
      try {
        (void)workers->release_freed();
      } catch (...) {
      }
    }
  } released{workers};
  // Spent column lists beyond one per thread would wait for a synthesis that no thread is free
  // to run: they are freed.
  run::Reuse reuse(threads);
  auto hand_on = [&](std::size_t i, run::Result r) {
    CaptureResult result = buffers_result(std::move(r));
    const bool stop = callback(i, result);
    if (result) reuse.give_back(std::move(*result));
    return stop;
  };
  if (sequential) {
    run::run_range(list, 0, n, params, false, hand_on, &reuse);
    return;
  }
  std::vector<std::uint64_t> lengths(n);
  for (std::size_t i = 0; i < n; ++i) lengths[i] = documents[i].size();
  surface_capture_stream::stream_parallel<run::Result>(
      lengths, threads,
      [&](std::size_t x, std::size_t y, const std::function<bool(std::size_t, run::Result)>& emit) {
        run::run_range(list, x, y, params, false, emit, &reuse);
      },
      [](const run::Result& r) -> std::optional<std::uint64_t> {
        if (!r || r->index() != 0) return std::nullopt;
        return measured_bytes(std::get<0>(*r));
      },
      hand_on, nullptr,
      // A task works in one store at a time, and no more tasks run at once than the pool's threads.
      [&](std::size_t tasks) { return reuse.working_bytes(std::min(tasks, threads)); }, &*workers);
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
