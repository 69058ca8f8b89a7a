// The facade job methods of the Site class: planning a tile range's facade jobs. Arguments are
// read with the interpreter lock held; planning, the memory purge and the answer's writing run
// without it.
#include <string>
#include <vector>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_simprep/site_handle/facade_frames/facade_frames.hpp"
#include "ql_simprep/site_handle/facade_frames/facade_scenes.hpp"

#include "ql_simprep/site_handle/facade_batches/facade_batches.hpp"
#include "site.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/owned_bytes.hpp"
#include "support/registry.hpp"
#include "support/release.hpp"

namespace quenlor_core::site {
namespace {

namespace facade_batches_kernel = ql_simprep::site_handle::facade_batches;

// The view holds only pointers into the site, so the caller must keep the site alive while it is
// in use; either geometry document is null when the site has none.
facade_batches_kernel::SiteView view_of(const ql_simprep::site_handle::Site& site) {
  return facade_batches_kernel::SiteView{
      &site.assignment, &site.layers, site.documents.geometries ? &*site.documents.geometries : nullptr,
      site.documents.context_geometry ? &*site.documents.context_geometry : nullptr, site.tiles};
}

namespace frames = ql_simprep::site_handle::facade_frames;

// Same pointers as view_of, plus the site origin and config.step_m; it has the same lifetime rule.
frames::FacadeSite facade_site(const ql_simprep::site_handle::Site& site) {
  return frames::FacadeSite{&site.assignment,
                            &site.layers,
                            site.documents.geometries ? &*site.documents.geometries : nullptr,
                            site.documents.context_geometry ? &*site.documents.context_geometry : nullptr,
                            site.tiles,
                            site.site_lon,
                            site.site_lat,
                            site.config.step_m};
}

// A sequence (never a `str`) of (tile, active ids) tuples; every failure names `name`.
std::optional<std::vector<frames::FacadeJob>> jobs_arg(PyObject* o, const char* name) {
  // A str is refused even though it is a sequence, because its characters are not job tuples.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    arg::set_conversion_error(o, name, "Sequence");
    return std::nullopt;
  }
  Ref held = Ref::borrow(o);
  // A negative size means the length lookup failed and the exception is already set.
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return std::nullopt;
  std::vector<frames::FacadeJob> jobs;
  jobs.reserve(arg::reserve_hint(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref pair(PySequence_GetItem(o, i));
    if (!pair) return std::nullopt;
    if (!PyTuple_Check(pair.get())) {
      arg::set_conversion_error(pair.get(), name, "PyTuple");
      return std::nullopt;
    }
    // Each job must be a 2-tuple such as (5, ["a", "b"]), a u64 tile followed by a sequence of id
    // strings.
    if (PyTuple_Size(pair.get()) != 2) {
      PyErr_Format(PyExc_ValueError, "argument '%s': expected a tuple of length 2 (got %zd)", name,
                   PyTuple_Size(pair.get()));
      return std::nullopt;
    }
    Ref tile = Ref::borrow(PyTuple_GetItem(pair.get(), 0));
    Ref ids = Ref::borrow(PyTuple_GetItem(pair.get(), 1));
    // Both conversions report failures under the whole argument's name, not the job's index.
    auto t = arg::u64(tile.get(), name);
    if (!t) return std::nullopt;
    auto a = arg::str_seq(ids.get(), name);
    if (!a) return std::nullopt;
    // Jobs keep the order of the input sequence.
    jobs.push_back(frames::FacadeJob{*t, std::move(*a)});
  }
  return jobs;
}

// Always takes over value: it is released whether or not the insert succeeds. A null value means
// its constructor failed with the exception set, so a constructor call can be passed in directly;
// it returns dict on success and null on failure, so calls can be chained with `!`.
PyObject* set_item(PyObject* dict, const char* key, PyObject* value) {
  if (!value) return nullptr;
  const int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc < 0 ? nullptr : dict;
}

// Same shape as list_of in the artifacts source: a list of exact length, given up on the first
// failed str.
PyObject* str_list(const std::vector<std::string>& items) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* s = PyUnicode_FromStringAndSize(items[i].data(), static_cast<Py_ssize_t>(items[i].size()));
    if (!s) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

// Any number of keyword arguments at the end: None and absence mean the same.
PyObject* kw_item(PyObject* kw, const char* key) {
  // kw is null when the call had no keyword arguments; the lookup returns a borrowed reference.
  if (!kw) return nullptr;
  PyObject* v = PyDict_GetItemString(kw, key);
  return v == Py_None ? nullptr : v;
}

}  // namespace

// "frame_byte_length" is taken from the frame's actual size, not from a stored count; on any
// failure the partly built dict is dropped.
PyObject* frame_dict(const ql_simprep::site_artifacts::encode::EncodedFrame& f) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  if (!set_item(dict.get(), "frame", owned_bytes::bytes(f.frame.data(), f.frame.size())) ||
      !set_item(dict.get(), "frame_byte_length", PyLong_FromUnsignedLongLong(f.frame.size())) ||
      !set_item(dict.get(), "metadata_byte_length", PyLong_FromUnsignedLongLong(f.metadata_byte_length)) ||
      !set_item(dict.get(), "mesh_count", PyLong_FromUnsignedLongLong(f.mesh_count)) ||
      !set_item(dict.get(), "instance_count", PyLong_FromUnsignedLongLong(f.instance_count)))
    return nullptr;
  return dict.release();
}

// Arguments are parsed by hand because the method also takes open **options, of which only
// terrain_alignment is accepted.
PyObject* facade_frames(PyObject* self, PyObject* args, PyObject* kw) {
  return registry::guarded([&]() -> PyObject* {
    static const char* const kKnown[] = {"jobs", "body", "identity", "capture", "artifact",
                                         "max_total_bytes", "max_metadata_bytes", "max_meshes", "max_instances"};
    const Py_ssize_t npos = PyTuple_Size(args);
    if (npos > 1) {
      PyErr_Format(PyExc_TypeError, "facade_frames() takes 1 positional argument but %zd were given", npos);
      return nullptr;
    }
    PyObject* o_jobs = npos == 1 ? PyTuple_GetItem(args, 0) : nullptr;
    // jobs may come by position or by keyword, but not both; it is required.
    if (kw && PyDict_GetItemString(kw, "jobs")) {
      if (o_jobs) return errors::type_error("facade_frames() got multiple values for argument 'jobs'");
      o_jobs = PyDict_GetItemString(kw, "jobs");
    }
    if (!o_jobs) return errors::type_error("facade_frames() missing required argument 'jobs' (pos 1)");
    Ref jobs_held = Ref::borrow(o_jobs);
    auto jobs = jobs_arg(o_jobs, "jobs");
    if (!jobs) return nullptr;
    // flags holds body, identity, capture and artifact, read from kKnown[1..4] and false when
    // absent. Here None is handed to arg::boolean rather than being treated as absent, unlike the
    // limits.
    bool flags[4] = {false, false, false, false};
    for (int i = 0; i < 4; ++i) {
      PyObject* v = kw ? PyDict_GetItemString(kw, kKnown[1 + i]) : nullptr;
      if (!v) continue;
      auto b = arg::boolean(v, kKnown[1 + i]);
      if (!b) return nullptr;
      flags[i] = *b;
    }
    // The limits come from kKnown[5..8]; max_metadata_bytes is read as u32 and held widened, so
    // the narrowing cast below cannot lose bits.
    std::optional<std::uint64_t> limits[4];
    for (int i = 0; i < 4; ++i) {
      PyObject* v = kw_item(kw, kKnown[5 + i]);
      if (!v) continue;
      if (i == 1) {
        auto u = arg::u32(v, kKnown[5 + i]);
        if (!u) return nullptr;
        limits[i] = *u;
      } else {
        auto u = arg::u64(v, kKnown[5 + i]);
        if (!u) return nullptr;
        limits[i] = *u;
      }
    }
    // The four limits are all or none; for example, max_total_bytes alone raises ValueError even
    // when artifact is false.
    const bool given = limits[0].has_value();
    if (limits[1].has_value() != given || limits[2].has_value() != given || limits[3].has_value() != given)
      return errors::value_error("facade_frames() needs all four artifact limits, or none");
    // The outer optional tells whether terrain_alignment was passed at all; the inner one is empty
    // when it was passed as None.
    std::optional<std::optional<std::string>> alignment;
    if (kw) {
      PyObject *key = nullptr, *value = nullptr;
      Py_ssize_t pos = 0;
      // Every keyword is walked, the known names are skipped, and any other name but
      // terrain_alignment is a TypeError naming it quoted; a non-str key fails in arg::str.
      while (PyDict_Next(kw, &pos, &key, &value)) {
        Ref k = Ref::borrow(key), v = Ref::borrow(value);
        auto name = arg::str(key, "**options");
        if (!name) return nullptr;
        bool known = false;
        for (const char* n : kKnown) known = known || *name == n;
        if (known) continue;
        if (*name != "terrain_alignment")
          return errors::type_error("facade_frames() got an unexpected keyword argument " +
                                    ql_base::debug_quote::quoted(*name));
        if (value == Py_None) {
          alignment.emplace(std::nullopt);
        } else {
          auto text = arg::str(value, "terrain_alignment");
          if (!text) return nullptr;
          alignment.emplace(std::move(*text));
        }
      }
    }
    frames::FacadeFramesRequest request;
    request.body = flags[0];
    request.identity = flags[1];
    // Capture is requested only when capture is true; it is aligned, with the possibly empty
    // alignment, whenever terrain_alignment was passed, and plain otherwise. terrain_alignment
    // without capture is accepted and has no effect.
    if (flags[2])
      request.capture = alignment ? frames::CaptureChoice::aligned(std::move(*alignment)) : frames::CaptureChoice::plain();
    if (flags[3]) {
      // Limits given without artifact=True pass the all-or-none check and are then not used.
      if (!given) return errors::value_error("facade_frames(artifact=True) needs the four artifact limits");
      request.artifact = ql_simprep::site_artifacts::encode::ArtifactLimits{*limits[0], *limits[2], *limits[3],
                                                                            static_cast<std::uint32_t>(*limits[1])};
    }
    const auto site = site_of(self);
    // site_of can return null, which is reported as a fault rather than a ValueError.
    if (!site) return errors::fault("the site was not built");
    auto results = without_gil([&] { return frames::facade_frames(facade_site(*site), *jobs, request); });
    Ref list(PyList_New(static_cast<Py_ssize_t>(results.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < results.size(); ++i) {
      Ref dict(PyDict_New());
      if (!dict) return nullptr;
      auto& r = results[i];
      // A failed job's dict holds only "error"; a successful one holds a key only for each part
      // the kernel produced.
      if (!r) {
        if (!set_item(dict.get(), "error", PyUnicode_FromStringAndSize(r.error().data(), static_cast<Py_ssize_t>(r.error().size()))))
          return nullptr;
      } else {
        if (r->body) {
          auto& b = *r->body;
          // The body tuple is (bytes, u32 offsets, hash list). Each part is built only if the one
          // before it succeeded, the parts already made are released on failure, and "N" hands all
          // three to the tuple.
          PyObject* bytes = owned_bytes::bytes(b.bytes.data(), b.bytes.size());
          PyObject* offsets = bytes ? owned_bytes::u32(std::move(b.arena_offsets)) : nullptr;
          PyObject* hashes = offsets ? str_list(b.hashes) : nullptr;
          if (!hashes) {
            Py_XDECREF(bytes);
            Py_XDECREF(offsets);
            return nullptr;
          }
          if (!set_item(dict.get(), "body", Py_BuildValue("(NNN)", bytes, offsets, hashes))) return nullptr;
        }
        if (r->identity) {
          const auto& id = *r->identity;
          // identity becomes (present as int, [hash 0, hash 1]), using only the first two hashes.
          if (!set_item(dict.get(), "identity",
                        Py_BuildValue("(i[s#s#])", static_cast<int>(id.present), id.hashes[0].data(),
                                      static_cast<Py_ssize_t>(id.hashes[0].size()), id.hashes[1].data(),
                                      static_cast<Py_ssize_t>(id.hashes[1].size()))))
            return nullptr;
        }
        if (r->capture && !set_item(dict.get(), "capture", owned_bytes::bytes(r->capture->data(), r->capture->size())))
          return nullptr;
        if (r->artifact) {
          // The artifact dict is frame_dict plus "target_ids"; PyDict_SetItemString does not
          // steal, so the Ref still drops its own reference.
          Ref artifact(frame_dict(r->artifact->frame));
          if (!artifact || !set_item(artifact.get(), "target_ids", str_list(r->artifact->target_ids))) return nullptr;
          if (PyDict_SetItemString(dict.get(), "artifact", artifact.get()) < 0) return nullptr;
        }
      }
      // PyList_SetItem steals the dict, so each list slot is filled exactly once.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), dict.release());
    }
    results.clear();
    results.shrink_to_fit();
    return list.release();
  });
}

// Site.facade_scenes returns (scenes, jobs); all four limits are keyword-only and enforced by the
// loop below, because "|$" lets them be omitted.
PyObject* facade_scenes(PyObject* self, PyObject* args, PyObject* kw) {
  return registry::guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"jobs", "max_total_bytes", "max_metadata_bytes", "max_meshes", "max_instances",
                                   nullptr};
    PyObject* o[5] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|$OOOO:facade_scenes", const_cast<char**>(kwlist), &o[0], &o[1],
                                     &o[2], &o[3], &o[4]))
      return nullptr;
    auto jobs = jobs_arg(o[0], "jobs");
    if (!jobs) return nullptr;
    std::uint64_t limits[4] = {};
    for (int i = 0; i < 4; ++i) {
      if (!o[1 + i]) {
        PyErr_Format(PyExc_TypeError, "facade_scenes() missing required keyword-only argument: '%s'", kwlist[1 + i]);
        return nullptr;
      }
      if (i == 1) {
        auto u = arg::u32(o[1 + i], kwlist[1 + i]);
        if (!u) return nullptr;
        limits[i] = *u;
      } else {
        auto u = arg::u64(o[1 + i], kwlist[1 + i]);
        if (!u) return nullptr;
        limits[i] = *u;
      }
    }
    // Same field order as in facade_frames: total, meshes, instances, then metadata narrowed from
    // a value already checked as u32.
    const ql_simprep::site_artifacts::encode::ArtifactLimits frame_limits{limits[0], limits[2], limits[3],
                                                                          static_cast<std::uint32_t>(limits[1])};
    const auto site = site_of(self);
    if (!site) return errors::fault("the site was not built");
    auto result = without_gil([&] { return frames::facade_scenes(facade_site(*site), *jobs, frame_limits); });
    Ref scenes(PyList_New(static_cast<Py_ssize_t>(result.scenes.size())));
    if (!scenes) return nullptr;
    for (std::size_t i = 0; i < result.scenes.size(); ++i) {
      // Each scene is frame_dict plus its "tile".
      Ref d(frame_dict(result.scenes[i].frame));
      if (!d || !set_item(d.get(), "tile", PyLong_FromUnsignedLongLong(result.scenes[i].tile))) return nullptr;
      PyList_SetItem(scenes.get(), static_cast<Py_ssize_t>(i), d.release());
    }
    Ref out_jobs(PyList_New(static_cast<Py_ssize_t>(result.jobs.size())));
    if (!out_jobs) return nullptr;
    for (std::size_t i = 0; i < result.jobs.size(); ++i) {
      Ref d(PyDict_New());
      if (!d) return nullptr;
      auto& job = result.jobs[i];
      // A job result is one of three cases: SceneTargets gives "targets" ({scene, start, count})
      // and "target_ids"; JobFrame gives "artifact" as in facade_frames; otherwise the string is
      // the job's "error".
      if (auto* t = std::get_if<frames::SceneTargets>(&job)) {
        PyObject* targets = Py_BuildValue("{s:K,s:I,s:I}", "scene", static_cast<unsigned long long>(t->scene), "start",
                                          static_cast<unsigned int>(t->start), "count", static_cast<unsigned int>(t->count));
        if (!set_item(d.get(), "targets", targets) || !set_item(d.get(), "target_ids", str_list(t->target_ids)))
          return nullptr;
      } else if (auto* f = std::get_if<frames::JobFrame>(&job)) {
        Ref artifact(frame_dict(f->frame));
        if (!artifact || !set_item(artifact.get(), "target_ids", str_list(f->target_ids))) return nullptr;
        if (PyDict_SetItemString(d.get(), "artifact", artifact.get()) < 0) return nullptr;
      } else {
        const std::string& e = std::get<std::string>(job);
        if (!set_item(d.get(), "error", PyUnicode_FromStringAndSize(e.data(), static_cast<Py_ssize_t>(e.size()))))
          return nullptr;
      }
      PyList_SetItem(out_jobs.get(), static_cast<Py_ssize_t>(i), d.release());
    }
    // The kernel result is emptied before the final tuple is built; "N" hands both lists to the
    // tuple.
    result = {};
    return Py_BuildValue("(NN)", scenes.release(), out_jobs.release());
  });
}

// Site.facade_batches(start, end, request_json) returns the written records as a str, or raises
// ValueError with the request's refusal text.
PyObject* facade_batches(PyObject* self, PyObject* args, PyObject* kw) {
  return registry::guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"start", "end", "request_json", nullptr};
    PyObject *o_start = nullptr, *o_end = nullptr, *o_request = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO:facade_batches", const_cast<char**>(kwlist), &o_start, &o_end,
                                     &o_request))
      return nullptr;
    const auto start = arg::u64(o_start, "start");
    if (!start) return nullptr;
    const auto end = arg::u64(o_end, "end");
    if (!end) return nullptr;
    auto request = json_arg::json_arg(o_request);
    if (!request) return nullptr;
    const auto site = site_of(self);
    if (!site) return errors::fault("the site was not built");
    auto answer = without_gil([&]() -> std::expected<std::string, std::string> {
      // Planning, the release_freed call and writing the records all run without the interpreter
      // lock; release_freed runs only after planning succeeds and before writing.
      auto records = facade_batches_kernel::facade_batches_request(view_of(*site), *start, *end, request->view());
      if (!records) return std::unexpected(std::move(records.error()));
      release::release_freed();
      return facade_batches_kernel::write_records(*records);
    });
    if (!answer) return errors::value_error(answer.error());
    return PyUnicode_FromStringAndSize(answer->data(), static_cast<Py_ssize_t>(answer->size()));
  });
}

}  // namespace quenlor_core::site
