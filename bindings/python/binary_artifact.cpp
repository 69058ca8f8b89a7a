// The binary upload route of one request body: the body read, encoded into a geometry document
// under the caller's limits and archived with its digests, without the interpreter lock. The lock
// is taken back only to call the caller's DEFLATE step and to build the result.
#include <optional>
#include <string>
#include <variant>

#include "ql_base/json/reader.hpp"
#include "ql_simprep/site_artifacts/archive.hpp"
#include "ql_simprep/site_artifacts/body.hpp"
#include "ql_simprep/site_artifacts/encode.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/owned_bytes.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"

namespace {

using namespace quenlor_core;
namespace sa = ql_simprep::site_artifacts;

// Builds a Python str from the view's bytes, taking the length explicitly so the view need not be
// NUL-terminated. It returns null with an exception set when the bytes are not valid UTF-8 or
// allocation fails.
PyObject* text(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// Read, encode and check the metadata cap: the lock-free part shared by both roads.
std::expected<sa::encode::EncodedFrame, std::string> encode_body(std::string_view body_text,
                                                                 const sa::encode::ArtifactLimits& limits,
                                                                 bool preserve) {
  // The preserve flag reaches both the reader and the encoder. On a read failure, its error string
  // is moved into the result rather than copied.
  auto input = sa::body::read_body(body_text, preserve);
  if (!input) return std::unexpected(std::move(input.error()));
  auto frame = sa::encode::encode_frame(input->body.input, limits, preserve);
  // encode_frame returns the same expected type as this function, so a failure is passed back
  // unchanged.
  if (!frame) return frame;
  // The metadata length is known only after the frame is built, so this cap is checked after
  // encoding. With a max_metadata_bytes of 4096, metadata of 4100 bytes is rejected here even
  // though the frame encoded.
  if (frame->metadata_byte_length > limits.max_metadata_bytes)
    return std::unexpected(std::string("the frame metadata exceeds the server's maxMetadataBytes"));
  return frame;
}

// Parses and checks every argument with the lock held, then takes one of two roads. Without
// preserve_body_shape, encoding and archiving run in a single lock-free step. With it, encoding
// runs lock-free, the deflater may be called with the lock held, archiving runs lock-free again,
// and the frame and its counts are added to the result.
PyObject* py_geometry_artifact(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"body_json",   "max_total_bytes",     "max_metadata_bytes", "max_meshes",
                                 "max_instances", "preserve_body_shape", "deflater",           nullptr};
  PyObject* objs[7] = {};
  // After `$`, all six remaining parameters are keyword-only and optional to the parser. The four
  // limits are therefore checked for presence by hand just below.
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O|$OOOOOO:geometry_artifact", const_cast<char**>(kwlist), &objs[0],
                                   &objs[1], &objs[2], &objs[3], &objs[4], &objs[5], &objs[6]))
    return nullptr;
  // Slots 1 to 4 hold the four limits; kwlist[k] gives the matching name for the error text.
  for (int k = 1; k <= 4; ++k)
    if (!objs[k]) {
      PyErr_Format(PyExc_TypeError, "geometry_artifact() missing required keyword-only argument: '%s'", kwlist[k]);
      return nullptr;
    }
  sa::encode::ArtifactLimits limits;
  auto total = arg::u64(objs[1], "max_total_bytes");
  if (!total) return nullptr;
  auto metadata = arg::u32(objs[2], "max_metadata_bytes");
  if (!metadata) return nullptr;
  auto meshes = arg::u64(objs[3], "max_meshes");
  if (!meshes) return nullptr;
  auto instances = arg::u64(objs[4], "max_instances");
  if (!instances) return nullptr;
  // The braces fill ArtifactLimits in its member order, which is not the argument order: total,
  // meshes, instances, then metadata.
  limits = {*total, *meshes, *instances, *metadata};
  bool preserve = false;
  if (objs[5]) {
    auto b = arg::boolean(objs[5], "preserve_body_shape");
    if (!b) return nullptr;
    preserve = *b;
  }
  // Passing None for deflater is treated the same as leaving it out.
  PyObject* deflater = objs[6] == Py_None ? nullptr : objs[6];
  auto body = json_arg::json_arg(objs[0]);
  if (!body) return nullptr;
  // This check comes after the body is converted, so a bad body raises its own error before this
  // one.
  if (deflater && !preserve) return errors::value_error("deflater requires preserve_body_shape");

  if (!preserve) {
    // The lambda captures by reference. The view into `body` stays valid because `body` lives
    // until this function returns.
    auto artifact = without_gil([&]() -> std::expected<sa::encode::Artifact, std::string> {
      auto frame = encode_body(body->view(), limits, false);
      if (!frame) return std::unexpected(std::move(frame.error()));
      return sa::encode::archive_frame(*frame);
    });
    if (!artifact) return errors::value_error(artifact.error());
    Ref out(PyDict_New());
    if (!out) return nullptr;
    if (!set_item(out.get(), "archive", owned_bytes::bytes(artifact->archive.data(), artifact->archive.size())) ||
        !set_item(out.get(), "artifact_digest", text(artifact->artifact_digest)) ||
        !set_item(out.get(), "content_digest", text(artifact->content_digest)) ||
        !set_item(out.get(), "encoding", text(artifact->encoding)))
      return nullptr;
    return out.release();
  }

  // Only encoding happens here. The deflater is Python code and needs the lock, so archiving has
  // to wait until after it runs.
  auto encoded = without_gil([&] { return encode_body(body->view(), limits, true); });
  if (!encoded) return errors::value_error(encoded.error());
  const sa::encode::EncodedFrame& frame = *encoded;
  Ref frame_bytes;
  std::optional<std::string> deflated;
  // Frames below kDeflateThreshold never reach the deflater. They are archived with no supplied
  // stream.
  if (deflater && frame.frame.size() >= sa::archive::kDeflateThreshold) {
    // This bytes object is reused as the result's "frame" entry further down, so a deflated frame
    // is copied into Python only once.
    frame_bytes = Ref(owned_bytes::bytes(frame.frame.data(), frame.frame.size()));
    if (!frame_bytes) return nullptr;
    Ref result(PyObject_CallFunctionObjArgs(deflater, frame_bytes.get(), nullptr));
    if (!result) return nullptr;
    // The deflater may return any object PyBytes_FromObject accepts, not only bytes. Anything else
    // raises.
    Ref converted(PyBytes_FromObject(result.get()));
    if (!converted) return nullptr;
    // The stream is copied into a std::string because `converted` is released at the end of this
    // block. The lock-free archive step below needs bytes that do not belong to a Python object.
    deflated.emplace(PyBytes_AsString(converted.get()), static_cast<std::size_t>(PyBytes_Size(converted.get())));
  }
  const std::string_view frame_view(reinterpret_cast<const char*>(frame.frame.data()), frame.frame.size());
  auto archived = without_gil([&] {
    // The deflated stream is passed only when a deflater ran; otherwise the argument is nullopt.
    return sa::archive::archive_frame_bytes(frame_view,
                                            deflated ? std::optional<std::string_view>(*deflated) : std::nullopt);
  });
  // The copied stream is dropped as soon as archiving is done, before the Python result is
  // allocated.
  deflated.reset();
  if (!archived) return errors::value_error(archived.error());
  // frame_bytes is still empty here when no deflater was given or the frame was under the
  // threshold.
  if (!frame_bytes) {
    frame_bytes = Ref(owned_bytes::bytes(frame.frame.data(), frame.frame.size()));
    if (!frame_bytes) return nullptr;
  }
  Ref out(PyDict_New());
  if (!out) return nullptr;
  if (!set_item(out.get(), "archive", owned_bytes::bytes(archived->archive.data(), archived->archive.size())) ||
      !set_item(out.get(), "artifact_digest", text(archived->artifact_digest)) ||
      !set_item(out.get(), "content_digest", text(archived->content_digest)) ||
      !set_item(out.get(), "encoding", text(archived->encoding)) || !set_item(out.get(), "frame", frame_bytes.release()) ||
      !set_item(out.get(), "frame_byte_length", PyLong_FromUnsignedLongLong(frame.frame.size())) ||
      !set_item(out.get(), "metadata_byte_length", PyLong_FromUnsignedLongLong(frame.metadata_byte_length)) ||
      !set_item(out.get(), "mesh_count", PyLong_FromUnsignedLongLong(frame.mesh_count)) ||
      !set_item(out.get(), "instance_count", PyLong_FromUnsignedLongLong(frame.instance_count)))
    return nullptr;
  return out.release();
}

}  // namespace

QL_PY_FUNCTION(geometry_artifact, py_geometry_artifact,
               "geometry_artifact(body_json, *, max_total_bytes, max_metadata_bytes, max_meshes, max_instances,\n"
               "                  preserve_body_shape=False, deflater=None)\n--\n\n"
               "Encode a request body into its geometry document (QLBF family 1, schema 2) and the one-entry ZIP\n"
               "artifact \"geometry.qlbf\", with its artifact and content digests. With preserve_body_shape the\n"
               "result also holds the frame and its counts, and `deflater(frame)` may supply the raw DEFLATE\n"
               "stream of a frame of 262,144 bytes or more.");
