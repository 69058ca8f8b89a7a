// Site.artifacts and Site.facade_archive: the uploads of a site's tile range, and the archive of
// one facade job's frame with the host's optional DEFLATE step.
#include <optional>
#include <string>
#include <string_view>

#include "ql_simprep/site_artifacts/archive.hpp"
#include "ql_simprep/site_handle/artifacts/artifacts.hpp"
#include "site.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/owned_bytes.hpp"
#include "support/python.hpp"
#include "support/registry.hpp"
#include "support/release.hpp"

namespace quenlor_core::site {

namespace {

namespace sa = ql_simprep::site_artifacts;

// Builds a Python str from an explicit length rather than a NUL terminator, so the view need not
// be terminated; it returns null with the exception already set when the bytes are not valid
// UTF-8.
PyObject* text(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// Fills a list of exactly items.size() slots, in order, with one converted object per item; on the
// first null conversion it returns null and the Ref drops the partly filled list.
template <class T, class F>
PyObject* list_of(const std::vector<T>& items, F&& item) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* o = item(items[i]);
    if (!o) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), o);  // steals o
  }
  return list.release();
}

// Takes any vector of string-like items that text() accepts, such as the digest, encoding and hash
// lists below.
PyObject* texts(const auto& items) { return list_of(items, [](const auto& s) { return text(s); }); }
PyObject* ints(const std::vector<std::uint64_t>& items) {
  return list_of(items, [](std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); });
}

}  // namespace

// Site.artifacts(start, end, *, limits..., include_facts=False) returns a 7-tuple, or an 11-tuple
// when include_facts is true.
PyObject* artifacts(PyObject* self, PyObject* args, PyObject* kw) {
  return registry::guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"start",      "end",           "max_total_bytes", "max_metadata_bytes",
                                   "max_meshes", "max_instances", "include_facts",   nullptr};
    PyObject* o[7] = {};
    // The "|$" format lets every keyword-only argument be omitted, so the loop below makes the
    // four limits required while leaving include_facts optional.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OO|$OOOOO:artifacts", const_cast<char**>(kwlist), &o[0], &o[1],
                                     &o[2], &o[3], &o[4], &o[5], &o[6]))
      return nullptr;
    for (int k = 2; k <= 5; ++k)
      if (!o[k]) {
        PyErr_Format(PyExc_TypeError, "artifacts() missing required keyword-only argument: '%s'", kwlist[k]);
        return nullptr;
      }
    auto start = arg::u64(o[0], "start");
    if (!start) return nullptr;
    auto end = arg::u64(o[1], "end");
    if (!end) return nullptr;
    auto total = arg::u64(o[2], "max_total_bytes");
    if (!total) return nullptr;
    // Only max_metadata_bytes is read as u32; the other limits and the range bounds are u64.
    auto metadata = arg::u32(o[3], "max_metadata_bytes");
    if (!metadata) return nullptr;
    auto meshes = arg::u64(o[4], "max_meshes");
    if (!meshes) return nullptr;
    auto instances = arg::u64(o[5], "max_instances");
    if (!instances) return nullptr;
    bool include_facts = false;
    if (o[6]) {
      auto b = arg::boolean(o[6], "include_facts");
      if (!b) return nullptr;
      include_facts = *b;
    }
    // ArtifactLimits takes its fields in the order total, meshes, instances, metadata, which is
    // not the keyword order: max_metadata_bytes goes last.
    const sa::encode::ArtifactLimits limits{*total, *meshes, *instances, *metadata};
    // The shared hold keeps the kernel site alive while the kernel runs without the interpreter
    // lock.
    const auto site = site_of(self);
    auto result = without_gil([&] {
      return ql_simprep::site_handle::artifacts::site_artifacts(*site, *start, *end, limits, site->site_lon,
                                                                site->site_lat);
    });
    if (!result) return errors::value_error(result.error());
    auto& r = *result;
    Ref items[11];
    // Once the archives have their bytes object, the string is replaced by an empty one so its
    // storage can go before the remaining conversions.
    items[0] = Ref(owned_bytes::bytes(r.archives.data(), r.archives.size()));
    if (!items[0]) return nullptr;
    r.archives = std::string();
    items[1] = Ref(owned_bytes::u32(std::move(r.offsets)));
    if (!items[1]) return nullptr;
    // The chain stops at the first failed conversion; the Refs already filled release their
    // objects when the function returns.
    if (!(items[2] = Ref(texts(r.artifact_digests))) || !(items[3] = Ref(texts(r.content_digests))) ||
        !(items[4] = Ref(texts(r.encodings))) ||
        !(items[5] = Ref(owned_bytes::bytes(r.present.data(), r.present.size()))) ||
        !(items[6] = Ref(texts(r.mesh_group_hashes))))
      return nullptr;
    // The four fact lists are built only on request; when include_facts is false, slots 7 to 10
    // stay empty and are never read.
    if (include_facts)
      if (!(items[7] = Ref(ints(r.frame_byte_lengths))) || !(items[8] = Ref(ints(r.metadata_byte_lengths))) ||
          !(items[9] = Ref(ints(r.mesh_counts))) || !(items[10] = Ref(ints(r.instance_counts))))
        return nullptr;
    const Py_ssize_t n = include_facts ? 11 : 7;
    Ref tuple(PyTuple_New(n));
    if (!tuple) return nullptr;
    // Every slot below n is filled at this point, and PyTuple_SetItem steals each released
    // reference.
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SetItem(tuple.get(), i, items[i].release());
    result = std::unexpected(std::string());
    return tuple.release();
  });
}

// Site.facade_archive(frame, *, deflater=None) archives one frame's bytes and returns a dict with
// "archive", "artifact_digest", "content_digest" and "encoding".
PyObject* facade_archive(PyObject* self, PyObject* args, PyObject* kw) {
  return registry::guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"frame", "deflater", nullptr};
    PyObject* frame_obj = nullptr;
    PyObject* deflater = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|$O:facade_archive", const_cast<char**>(kwlist), &frame_obj,
                                     &deflater))
      return nullptr;
    auto frame = arg::bytes(frame_obj, "frame");
    if (!frame) return nullptr;
    const auto site = site_of(self);  // held for the call; nothing of it is read
    (void)site;
    std::optional<std::string> deflated;
    // The deflater is called only when one is given and the frame has at least kDeflateThreshold
    // bytes; smaller frames reach the archive step with no deflated candidate.
    if (deflater != Py_None && frame->size() >= sa::archive::kDeflateThreshold) {
      Ref result(PyObject_CallFunctionObjArgs(deflater, frame_obj, nullptr));
      if (!result) return nullptr;
      // The deflater's result may be any object PyBytes_FromObject accepts; its bytes are copied
      // into a std::string so the archive step can run without the interpreter lock.
      Ref converted(PyBytes_FromObject(result.get()));
      if (!converted) return nullptr;
      deflated.emplace(PyBytes_AsString(converted.get()), static_cast<std::size_t>(PyBytes_Size(converted.get())));
    }
    auto archived = without_gil([&] {
      return sa::archive::archive_frame_bytes(*frame,
                                              deflated ? std::optional<std::string_view>(*deflated) : std::nullopt);
    });
    // The deflated copy is dropped as soon as the archive step has returned, before the answer
    // dict is built.
    deflated.reset();
    if (!archived) return errors::value_error(archived.error());
    Ref out(PyDict_New());
    if (!out) return nullptr;
    if (!set_item(out.get(), "archive", owned_bytes::bytes(archived->archive.data(), archived->archive.size())) ||
        !set_item(out.get(), "artifact_digest", text(archived->artifact_digest)) ||
        !set_item(out.get(), "content_digest", text(archived->content_digest)) ||
        !set_item(out.get(), "encoding", text(archived->encoding)))
      return nullptr;
    return out.release();
  });
}

}  // namespace quenlor_core::site
