/*
 * Streams one capture document once with a pull reader, keeping in an Envelope the last value of
 * each known top-level key and skipping the rest, then checks the envelope in a fixed order to
 * make a Capture or an error text. A JSON fault stops the stream without words: the text is then
 * made by validating the whole document, except for a mesh stream error, which is kept as it is.
 */
#include "ql_simprep/surface_capture_read/surface_capture_read.hpp"

#include <utility>

#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"

namespace ql_simprep::surface_capture_read {
namespace {

namespace json = ql_base::json;

// Why the streaming read stopped: a JSON fault (worded from the whole document afterwards) or
// the mesh stream's own error, kept as it is.
struct ReadStop {
  // Set only for an error of the mesh reader; when empty, the caller words the failure through
  // document_error.
  std::optional<std::string> mesh_error;
};

// Full validation of one slice; the ground texts are kept as raw slices that the pull reader
// checks for grammar only.
bool parses(std::string_view text) { return json::validate(text).has_value(); }

std::expected<void, ReadStop> read_member(json::PullReader& r, std::string_view key, Envelope& env) {
  // Any reader fault becomes an empty stop; its own text is dropped, since the caller words it
  // from the whole document.
  auto fault = [](auto&&) { return std::unexpected(ReadStop{}); };
  if (key == "v") {
    auto next = r.peek();
    if (!next) return fault(next);
    env.has_version = true;
    // Reset on every "v", so the last occurrence decides: {"v":1,"v":"1"} ends with the version
    // not one.
    env.version_is_one = false;
    if (*next == json::Next::Number) {
      auto n = r.read_number();
      if (!n) return fault(n);
      // Only a number read as an unsigned integer equal to 1 counts; any other number leaves the
      // flag false.
      env.version_is_one = n->kind == json::NumberKind::U64 && n->u == 1;
      return {};
    }
    if (auto s = r.skip_value(); !s) return fault(s);
    return {};
  }
  if (key == "geometries") {
    auto next = r.peek();
    if (!next) return fault(next);
    env.has_geometries = true;
    // Cleared so that a repeated key replaces the meshes rather than adding to them; a later
    // non-object leaves none.
    env.geometries.clear();
    env.geometries_is_object = *next == json::Next::Object;
    if (!env.geometries_is_object) {
      if (auto s = r.skip_value(); !s) return fault(s);
      return {};
    }
    auto meshes = ql_geo::mesh_wire::read_wire_meshes(r);
    if (!meshes) return std::unexpected(ReadStop{meshes.error().message()});
    env.geometries = std::move(*meshes);
    return {};
  }
  if (key == "ground-geometry") {
    auto raw = r.raw_value();
    if (!raw) return fault(raw);
    // A replaced text is checked once, here, so that a document of many repeats stays linear.
    if (env.ground && !parses(*env.ground)) env.earlier_ground_invalid = true;
    // A view into `bytes`; it is copied into an owned string only when the capture is made.
    env.ground = *raw;
    return {};
  }
  if (key == "terrain-alignment") {
    auto raw = r.raw_value();
    if (!raw) return fault(raw);
    auto value = json::parse(*raw);
    if (!value) return fault(value);  // worded from the whole document, with its position
    env.terrain_alignment = std::move(*value);
    return {};
  }
  // Any other key is skipped, checked for grammar only.
  if (auto s = r.skip_value(); !s) return fault(s);
  return {};
}

std::expected<Envelope, ReadStop> stream(std::string_view bytes) {
  // Skipped values are checked for grammar only, as a raw slice is; values the capture keeps
  // are converted where they are read.
  json::PullReader r(bytes, json::PullOptions{json::Numbers::GrammarOnly});
  Envelope env;
  auto next = r.peek();
  if (!next) return std::unexpected(ReadStop{});
  if (*next != json::Next::Object) {
    // A non-object top-level value is still consumed so the rest of the document is checked; its
    // refusal comes after the read.
    env.is_object = false;
    if (!r.skip_value()) return std::unexpected(ReadStop{});
  } else {
    if (!r.begin_object()) return std::unexpected(ReadStop{});
    for (;;) {
      auto key = r.next_key();
      if (!key) return std::unexpected(ReadStop{});
      // An empty key marks the end of the object.
      if (!*key) break;
      const std::string name(**key);  // the view dies at the next read
      if (auto m = read_member(r, name, env); !m) return std::unexpected(std::move(m.error()));
    }
  }
  // A fault in finishing the document is worded like any other JSON fault.
  if (!r.finish()) return std::unexpected(ReadStop{});
  return env;
}

}  // namespace

std::string document_error(std::string_view bytes) {
  if (auto checked = json::validate(bytes); !checked) return checked.error().message();
  // A document that validates as a whole failed only through a ground text, the one part checked
  // separately.
  return "facade capture ground-geometry is not valid JSON";
}

std::expected<Capture, std::string> read_capture_bytes(std::string_view bytes) {
  auto read = stream(bytes);
  if (!read) {
    if (read.error().mesh_error) return std::unexpected(std::move(*read.error().mesh_error));
    return std::unexpected(document_error(bytes));
  }
  Envelope& env = *read;
  // An invalid replaced ground is reported before any shape check, from the whole document.
  if (env.earlier_ground_invalid) return std::unexpected(document_error(bytes));
  if (!env.is_object) return std::unexpected(std::string("facade capture must be a JSON object"));
  const char* failed = nullptr;
  // The checks run in this order and the first one failing names the refusal; a ground text such
  // as "[1]", neither "null" nor an object, gets the third.
  if (!env.has_version || !env.version_is_one) {
    failed = "unsupported facade capture version";
  } else if (!env.has_geometries || !env.geometries_is_object) {
    failed = "facade capture geometries must be an object";
  } else if (!env.ground || (*env.ground != "null" && !env.ground->starts_with('{'))) {
    failed = "facade capture ground-geometry must be an object or null";
  }
  if (failed) {
    // An unparseable last ground outranks the shape refusal.
    if (env.ground && !parses(*env.ground)) return std::unexpected(document_error(bytes));
    return std::unexpected(std::string(failed));
  }
  Capture out;
  out.geometries = std::move(env.geometries);
  if (*env.ground != "null") out.ground.emplace(*env.ground);
  out.terrain_alignment = std::move(env.terrain_alignment);
  return out;
}

std::expected<Capture, std::string> read_capture(const surface_capture::CaptureDocuments& documents,
                                                 std::size_t index) {
  // A BorrowedDocuments list throws std::out_of_range for an index past its end.
  return read_capture_bytes(documents.document(index));
}

}  // namespace ql_simprep::surface_capture_read
