#include "ql_simprep/facade_layout_export/facade_layout_export.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "ql_base/deflate/deflate.hpp"
#include "ql_base/deflate/inflate.hpp"
#include "ql_simprep/facade_layout_export/facade_layout_export_io.hpp"
#include "ql_simprep/facade_layout_export/facade_layout_export_job.hpp"

namespace ql_simprep::facade_layout_export {

namespace io = facade_layout_export_io;
using facade_layout::FacadeLayout;

std::expected<std::string, std::string> to_bytes(const FacadeLayout& layout, std::size_t parallel_from) {
  std::size_t reserve = 256;
  for (const auto& job : layout.jobs) reserve += 256 + 150 * job.buffers.frames.size() + 20 * (job.buffers.points.size() / 3);
  std::string payload;
  payload.reserve(reserve);
  const auto& p = layout.synth_params;
  io::write_str(payload, layout.layout_key);
  io::write_le<std::uint32_t>(payload, layout.surfgrid_version);
  io::write_str(payload, layout.core_version);
  io::write_str(payload, p.mode);
  io::write_le<double>(payload, p.grid_size);
  io::write_le<double>(payload, p.offset);
  io::write_le<std::uint64_t>(payload, p.max_sensors);
  payload.push_back(p.partial_cells ? 1 : 0);
  io::write_le<double>(payload, p.min_coverage);
  io::write_str(payload, p.mesh_cleaning);
  payload.push_back(p.emit_cell_tris ? 1 : 0);
  io::write_le<std::uint32_t>(payload, static_cast<std::uint32_t>(layout.jobs.size()));
  for (const auto& job : layout.jobs)
    if (auto w = facade_layout_export_job::write_job_record(payload, job, p.offset, parallel_from); !w)
      return std::unexpected(std::move(w.error()));
  if (payload.size() > kMaxPayload)
    return std::unexpected(io::fail_text(std::to_string(payload.size()) + " bytes exceeds the " +
                                         std::to_string(kMaxPayload) +
                                         "-byte decode limit (ql_geo::bin_encoding::MAX_INFLATED_BYTES) this format's "
                                         "own reader enforces"));
  std::string out("FLX2\x03", 5);
  io::write_le<std::uint32_t>(out, static_cast<std::uint32_t>(payload.size()));
  ql_base::deflate::deflate_zlib_into(payload, out);
  return out;
}

namespace {

std::string inflate_failed(std::string_view why) { return io::fail_text("inflate failed (" + std::string(why) + ")"); }

// The payload, at most `declared` bytes, grown by doubling from a start sized by the input: the
// stepwise path, which tells every fault apart.
std::expected<std::vector<std::uint8_t>, std::string> inflate_stepwise(std::span<const std::uint8_t> stream,
                                                                       std::uint32_t declared) {
  std::size_t cap = std::min<std::uint64_t>(declared, 2ull * stream.size());
  std::vector<std::uint8_t> out(cap);
  ql_base::deflate::Inflater inf(ql_base::deflate::Inflater::Format::Zlib);
  std::size_t produced = 0, consumed = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() < declared) {
        out.resize(std::min<std::uint64_t>(declared, std::max<std::uint64_t>(1, 2ull * out.size())));
      } else {
        // Full at the declared size: the stream must end here.
        std::uint8_t probe[1];
        auto r = inf.step(stream.subspan(consumed), probe);
        consumed += r.consumed;
        if (r.produced) return std::unexpected(inflate_failed("output limit reached"));
        if (r.status == ql_base::deflate::Inflater::Status::StreamEnd) break;
        if (r.status == ql_base::deflate::Inflater::Status::Progress) continue;
        if (r.status == ql_base::deflate::Inflater::Status::Stalled) return std::unexpected(inflate_failed("input ended early"));
        return std::unexpected(inflate_failed(inf.detail() == "incorrect data check" ? "checksum mismatch" : "corrupt data"));
      }
    }
    auto r = inf.step(stream.subspan(consumed), std::span<std::uint8_t>(out).subspan(produced));
    consumed += r.consumed;
    produced += r.produced;
    using S = ql_base::deflate::Inflater::Status;
    if (r.status == S::StreamEnd) break;
    if (r.status == S::Progress) continue;
    if (r.status == S::Stalled) {
      if (produced == out.size()) continue;
      return std::unexpected(inflate_failed("input ended early"));
    }
    return std::unexpected(inflate_failed(inf.detail() == "incorrect data check" ? "checksum mismatch" : "corrupt data"));
  }
  out.resize(produced);
  return out;
}

// The inflated payload: one buffer of the declared size, or the stepwise path's.
struct Payload {
  std::unique_ptr<std::uint8_t[]> once;
  std::vector<std::uint8_t> grown;
  std::size_t size = 0;
  std::string_view view() const {
    return {reinterpret_cast<const char*>(once ? once.get() : grown.data()), size};
  }
};

// DEFLATE expands at most 1032 to 1 (a 258-byte match in two bits), so a declared size within
// that bound of the stream is the payload's own size, not a claim the input cannot back: the
// buffer is allocated once at that size, left untouched until inflated into, and the stream is
// inflated in one pass. Anything else, a stream that does not fit or does not end cleanly
// included, takes the stepwise path, so sizes and fault words stay the same.
std::expected<Payload, std::string> inflate_payload(std::span<const std::uint8_t> stream, std::uint32_t declared) {
  Payload p;
  if (declared <= 1032ull * stream.size() + 64) {
    p.once.reset(new (std::nothrow) std::uint8_t[std::max<std::size_t>(declared, 1)]);
    if (p.once) {
      const auto r = ql_base::deflate::inflate_zlib_once(stream, std::span<std::uint8_t>(p.once.get(), declared));
      if (r.status == ql_base::deflate::OneShot::Status::Done) {
        p.size = r.produced;
        return p;
      }
      p.once.reset();
    }
  }
  auto grown = inflate_stepwise(stream, declared);
  if (!grown) return std::unexpected(std::move(grown.error()));
  p.grown = std::move(*grown);
  p.size = p.grown.size();
  return p;
}

}  // namespace

std::expected<FacadeLayout, std::string> from_bytes(std::string_view bytes, std::uint64_t decode_budget) {
  if (bytes.size() <= 8 || bytes.substr(0, 4) != "FLX2") return std::unexpected(io::fail_text("bad magic"));
  const auto version = static_cast<std::uint8_t>(bytes[4]);
  if (version == 2) return std::unexpected(io::fail_text("layout v2 has no outline; re-run the analysis"));
  if (version != 3)
    return std::unexpected(io::fail_text("unsupported format version " + std::to_string(version) + " (expected 3)"));
  std::uint32_t declared;
  std::memcpy(&declared, bytes.data() + 5, 4);
  if (declared > kMaxPayload)
    return std::unexpected(io::fail_text("declared size " + std::to_string(declared) + " exceeds the decode limit"));
  auto payload = inflate_payload(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 9, bytes.size() - 9), declared);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // The declared length bounds the payload; a stream that ends short of it is read as it is.
  const std::string_view text = payload->view();
  io::DecodeBudget budget(text.size(), bytes.size(), decode_budget);
  io::Cursor cur(text);
  FacadeLayout layout;
#define QL_TRY(target, expr)                                \
  {                                                         \
    auto v_ = (expr);                                       \
    if (!v_) return std::unexpected(std::move(v_.error())); \
    target = std::move(*v_);                                \
  }
  QL_TRY(layout.layout_key, cur.read_str());
  QL_TRY(layout.surfgrid_version, cur.read_u32());
  QL_TRY(layout.core_version, cur.read_str());
  QL_TRY(layout.synth_params, io::read_params(cur));
  layout.synth_params.surfgrid_version = layout.surfgrid_version;
  std::uint32_t jobs = 0;
  QL_TRY(jobs, cur.read_count(36));
  layout.jobs.reserve(jobs);
  for (std::uint32_t j = 0; j < jobs; ++j) {
    facade_layout::FacadeLayoutJob job;
    QL_TRY(job, facade_layout_export_job::read_job(cur, layout.synth_params.offset, budget));
    layout.jobs.push_back(std::move(job));
  }
#undef QL_TRY
  return layout;
}

}  // namespace ql_simprep::facade_layout_export
