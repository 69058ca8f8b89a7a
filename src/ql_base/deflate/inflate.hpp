// The system's one streaming DEFLATE decoder (zlib underneath; nobody else includes <zlib.h>
// for inflation). It never allocates output: the caller hands it input and an output window of
// the size it is willing to accept, so every limit on decoded size is enforced by the caller,
// step by step, before memory is committed.
//
//   Inflater inf(Inflater::Format::Zlib);
//   auto r = inf.step(input, window);   // consumes some input, fills some of the window
//   r.consumed, r.produced              // how far it got
//   r.status                            // Progress | StreamEnd | NeedDictionary | Stalled | Corrupt
//   inf.error()                         // after Corrupt: the decoder's short text
//
// Call step() again with the unconsumed input (or more input, or an empty span to drain what is
// pending) until it reports StreamEnd. Output is pending whenever a step filled its whole
// window: call again to fetch it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace ql_base::deflate {

class Inflater {
 public:
  enum class Format {
    Zlib,  // RFC 1950: two-byte header, DEFLATE data, Adler-32 trailer (header and trailer checked)
    Raw,   // RFC 1951: bare DEFLATE data, as inside ZIP and GZIP members
  };

  enum class Status {
    Progress,        // input consumed or output produced; the stream goes on
    StreamEnd,       // the final block (and the zlib trailer) has been read; later input is not used
    NeedDictionary,  // the zlib header asks for a preset dictionary; none is supported
    Stalled,         // neither input consumed nor output produced: the step had no input to
                     // work on (feed more, or the stream is truncated) or no output room
    Corrupt,         // the stream is malformed; error() describes it
  };

  struct Step {
    std::size_t consumed = 0;  // input bytes used by this step
    std::size_t produced = 0;  // bytes written to the front of the output window
    Status status = Status::Progress;
  };

  // Throws std::bad_alloc when the decoder state cannot be allocated.
  explicit Inflater(Format format);
  ~Inflater();
  Inflater(Inflater&&) noexcept;
  Inflater& operator=(Inflater&&) noexcept;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // One decoding step: reads from `input`, writes at most output.size() bytes. Once StreamEnd
  // or Corrupt has been reported, further steps report the same status and do nothing.
  Step step(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) noexcept;

  // After Corrupt: zlib's short description of the fault ("incorrect data check", "invalid
  // distance too far back", ...), or the name of its error code ("Data", "Stream", "Mem") when
  // zlib gives no text.
  const std::string& error() const noexcept { return error_; }

  // After Corrupt: zlib's own description of the fault ("incorrect data check", ...), or empty.
  const std::string& detail() const noexcept { return detail_; }

  bool finished() const noexcept;
  std::uint64_t total_in() const noexcept;
  std::uint64_t total_out() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::string error_;
  std::string detail_;
};

// One-shot raw DEFLATE inflation into a window the caller sized (libdeflate, about twice the
// streaming decoder's speed when the content size is known, as in ZIP and GZIP headers).
// Done: the stream ended within the window (`produced` bytes, `consumed` input bytes; input after
// the stream is not read). NoRoom: the content is larger than the window. Corrupt: the stream is
// malformed or ends early. Callers that must tell apart faults the way the streaming decoder
// does, or grow past the window, use Inflater.
struct OneShot {
  enum class Status { Done, NoRoom, Corrupt };
  Status status = Status::Corrupt;
  std::size_t consumed = 0;
  std::size_t produced = 0;
};
OneShot inflate_raw_once(std::span<const std::uint8_t> input, std::span<std::uint8_t> window) noexcept;
// The same for a zlib stream (header and Adler-32 checked; a wrong checksum is Corrupt).
OneShot inflate_zlib_once(std::span<const std::uint8_t> input, std::span<std::uint8_t> window) noexcept;

}  // namespace ql_base::deflate
