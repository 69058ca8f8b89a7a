#include "ql_base/deflate/inflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>

namespace ql_base::deflate {

struct Inflater::State {
  z_stream zs{};
  bool open = false;
  Status sticky = Status::Progress;  // StreamEnd or Corrupt once reached
};

namespace {

// The one name of each zlib error code: the short text a corrupt stream is reported with.
// zlib's own messages ("incorrect data check") are never passed on.
const char* code_name(int rc) {
  switch (rc) {
    case Z_DATA_ERROR: return "Data";
    case Z_STREAM_ERROR: return "Stream";
    case Z_MEM_ERROR: return "Mem";
    case Z_BUF_ERROR: return "Buf";
    case Z_VERSION_ERROR: return "Version";
    case Z_NEED_DICT: return "NeedDict";
    case Z_ERRNO: return "Errno";
    default: return "Unknown";
  }
}

// zlib counts in uInt; a larger window is worked through over several steps.
constexpr std::size_t kMaxStep = std::numeric_limits<uInt>::max();

}  // namespace

Inflater::Inflater(Format format) : state_(std::make_unique<State>()) {
  const int window_bits = format == Format::Zlib ? 15 : -15;
  const int rc = inflateInit2(&state_->zs, window_bits);
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  if (rc != Z_OK) {
    state_->sticky = Status::Corrupt;
    error_ = code_name(rc);
    return;
  }
  state_->open = true;
}

Inflater::~Inflater() {
  if (state_ && state_->open) inflateEnd(&state_->zs);
}

Inflater::Inflater(Inflater&&) noexcept = default;

Inflater& Inflater::operator=(Inflater&& other) noexcept {
  if (this != &other) {
    if (state_ && state_->open) inflateEnd(&state_->zs);
    state_ = std::move(other.state_);
    error_ = std::move(other.error_);
    detail_ = std::move(other.detail_);
  }
  return *this;
}

Inflater::Step Inflater::step(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) noexcept {
  Step r;
  if (!state_ || state_->sticky != Status::Progress) {
    r.status = state_ ? state_->sticky : Status::Corrupt;
    return r;
  }
  z_stream& zs = state_->zs;
  const std::size_t in_len = std::min(input.size(), kMaxStep);
  const std::size_t out_len = std::min(output.size(), kMaxStep);
  // zlib refuses null buffer pointers even with zero lengths; an empty span may carry one.
  static const Bytef no_input = 0;
  Bytef no_output = 0;
  zs.next_in = input.data() ? const_cast<Bytef*>(input.data()) : const_cast<Bytef*>(&no_input);
  zs.avail_in = static_cast<uInt>(in_len);
  zs.next_out = output.data() ? output.data() : &no_output;
  zs.avail_out = static_cast<uInt>(out_len);

  const int rc = inflate(&zs, Z_NO_FLUSH);
  r.consumed = in_len - zs.avail_in;
  r.produced = out_len - zs.avail_out;
  zs.next_in = nullptr;
  zs.next_out = nullptr;

  switch (rc) {
    case Z_OK:
      r.status = Status::Progress;
      break;
    case Z_STREAM_END:
      r.status = state_->sticky = Status::StreamEnd;
      break;
    case Z_NEED_DICT:
      r.status = Status::NeedDictionary;
      break;
    case Z_BUF_ERROR:  // no progress was possible; not an error of the stream itself
      r.status = Status::Stalled;
      break;
    default:
      r.status = state_->sticky = Status::Corrupt;
      error_ = code_name(rc);
      detail_ = zs.msg ? zs.msg : "";
      break;
  }
  return r;
}

bool Inflater::finished() const noexcept { return state_ && state_->sticky == Status::StreamEnd; }
std::uint64_t Inflater::total_in() const noexcept { return state_ ? state_->zs.total_in : 0; }
std::uint64_t Inflater::total_out() const noexcept { return state_ ? state_->zs.total_out : 0; }

}  // namespace ql_base::deflate
