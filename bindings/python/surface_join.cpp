// join_surface_jobs: every downloaded archive of a surface area run joined into one columns
// dict in the canonical job order. Arguments, archive views and the store reference are taken
// with the interpreter lock held; decoding, the verdicts, the capture view and the join run
// without it; the dict is built with it, each column copied once into its bytes.
#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture_store.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_simprep/capture_store/capture_store.hpp"
#include "ql_simprep/surface_join/surface_join.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/owned_bytes.hpp"
#include "support/registry.hpp"
#include "support/release.hpp"

namespace quenlor_core::surface_join {
namespace {

namespace json = ql_base::json;
namespace sj = ql_simprep::surface_join;
namespace sv = ql_geo::surface_values;

// Columns from this size on are copied into their bytes on the pool: the copy is the first
// touch of the bytes' pages, and faulting megabytes in on one thread is most of its cost.
constexpr std::size_t kSpreadBytes = std::size_t{1} << 20;
constexpr std::size_t kChunkBytes = std::size_t{256} << 10;

// New bytes objects holding `sources`, filled on the pool (the workers only copy bytes, so the
// lock stays with the caller, as a plain copy would keep it). False with the error set when an
// object cannot be made.
bool fill_bytes(std::span<const std::span<const char>> sources, std::span<PyObject*> out) {
  std::vector<char*> into(sources.size());
  std::size_t total = 0;
  for (std::size_t k = 0; k < sources.size(); ++k) {
    out[k] = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(sources[k].size()));
    if (!out[k]) {
      for (std::size_t j = 0; j < k; ++j) Py_DECREF(out[j]);
      return false;
    }
    into[k] = PyBytes_AsString(out[k]);
    total += sources[k].size();
  }
  // One task per chunk of each source, so one large column spreads as well as many small ones.
  std::vector<std::pair<std::size_t, std::size_t>> chunks;  // (source, first byte)
  for (std::size_t k = 0; k < sources.size(); ++k)
    for (std::size_t at = 0; at < sources[k].size(); at += kChunkBytes) chunks.emplace_back(k, at);
  auto copy = [&](std::size_t c) {
    const auto [k, at] = chunks[c];
    std::memcpy(into[k] + at, sources[k].data() + at, std::min(kChunkBytes, sources[k].size() - at));
  };
  if (total >= kSpreadBytes && chunks.size() >= 2) {
    ql_base::parallel::for_each_index(chunks.size(), copy);
  } else {
    for (std::size_t c = 0; c < chunks.size(); ++c) copy(c);
  }
  return true;
}

template <class T>
std::span<const char> bytes_of(std::span<const T> v) {
  return {reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T)};
}

// The vector's bytes, the vector freed right after.
template <class T>
PyObject* take(std::vector<T>& v) {
  const std::span<const char> source = bytes_of(std::span<const T>(v));
  PyObject* out = nullptr;
  const bool ok = fill_bytes(std::span(&source, 1), std::span(&out, 1));
  v = {};
  return ok ? out : nullptr;
}

PyObject* str_of(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// A tuple of the sequence's items, holding each: nothing read from it can be freed meanwhile.
PyObject* held_items(PyObject* o, const char* name) {
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    arg::set_conversion_error(o, name, "PySequence");
    return nullptr;
  }
  return PySequence_Tuple(o);
}

}  // namespace

// The column's bytes in its own dtype; the column is consumed.
PyObject* values_bytes(sv::ValueColumn&& column) {
  sv::ValueColumn c = std::move(column);
  return std::visit(
      [](auto& cells) -> PyObject* {
        using T = std::decay_t<decltype(cells)>;
        if constexpr (std::is_same_v<T, sv::F16Cells>) return take(cells.bits);
        else return take(cells.values);
      },
      c.cells());
}

// Compact JSON text of an object.
PyObject* json_text(const json::Value& object) {
  std::string text;
  json::write_plain(text, object);
  return str_of(text);
}

PyObject* columns_dict(sj::SurfaceJoin&& joined, std::vector<std::span<const float>>&& positions) {
  sj::SurfaceJoin j = std::move(joined);
  PyObject* d = PyDict_New();
  if (!d) return nullptr;
  auto fail = [&]() -> PyObject* {
    Py_DECREF(d);
    return nullptr;
  };
  {
    std::vector<std::string_view> reasons;
    for (const auto& f : j.fallbacks)
      if (f.reason != "already_present") reasons.push_back(f.reason);
    std::sort(reasons.begin(), reasons.end());
    reasons.erase(std::unique(reasons.begin(), reasons.end()), reasons.end());
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(reasons.size()));
    if (!list) return fail();
    for (std::size_t i = 0; i < reasons.size(); ++i) {
      PyObject* s = str_of(reasons[i]);
      if (!s) {
        Py_DECREF(list);
        return fail();
      }
      PyList_SetItem(list, static_cast<Py_ssize_t>(i), s);
    }
    if (!set_item(d, "fallback_reasons", list)) return fail();
  }
  if (!set_item(d, "surface_count", PyLong_FromSize_t(j.area.size()))) return fail();
  {
    const std::size_t count = j.id_offsets.size() >= 2 ? j.id_offsets.size() - 1 : 0;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
    if (!list) return fail();
    for (std::size_t s = 0; s < count; ++s) {
      PyObject* id = str_of(std::string_view(j.ids).substr(j.id_offsets[s], j.id_offsets[s + 1] - j.id_offsets[s]));
      if (!id) {
        Py_DECREF(list);
        return fail();
      }
      PyList_SetItem(list, static_cast<Py_ssize_t>(s), id);
    }
    j.ids = {};
    if (!set_item(d, "ids", list)) return fail();
  }
  if (!set_item(d, "origin", take(j.origin)) || !set_item(d, "u_axis", take(j.u_axis)) ||
      !set_item(d, "v_axis", take(j.v_axis)) || !set_item(d, "grid_size", take(j.grid_size)) ||
      !set_item(d, "area", take(j.area)) || !set_item(d, "mean", take(j.mean)) || !set_item(d, "peak", take(j.peak)))
    return fail();
  {
    static constexpr const char* kTags[] = {"f2", "f4", "i2", "f8"};
    const auto kind = static_cast<std::size_t>(j.values.cells().index());
    std::uint32_t divisor = 1;
    PyObject* valid = nullptr;
    if (auto* i16 = std::get_if<sv::I16Cells>(&j.values.cells())) {
      divisor = i16->divisor;
      valid = take(i16->valid);
    } else {
      Py_INCREF(Py_None);
      valid = Py_None;
    }
    if (!valid) return fail();
    if (!set_item(d, "values_dtype", PyUnicode_FromString(kTags[kind])) ||
        !set_item(d, "value_divisor", PyLong_FromUnsignedLong(divisor))) {
      Py_DECREF(valid);
      return fail();
    }
    if (!set_item(d, "values_valid", valid) || !set_item(d, "values", values_bytes(std::move(j.values)))) return fail();
  }
  if (!set_item(d, "cell_area", take(j.cell_area)) || !set_item(d, "nu", take(j.nu)) || !set_item(d, "nv", take(j.nv)) ||
      !set_item(d, "cell_offsets", take(j.cell_offsets)) || !set_item(d, "cell_area_state", take(j.cell_area_state)))
    return fail();
  if (j.outline_offsets.empty()) {
    Py_INCREF(Py_None);
    Py_INCREF(Py_None);
    if (!set_item(d, "outline", Py_None) || !set_item(d, "outline_offsets", Py_None)) return fail();
  } else if (!set_item(d, "outline", take(j.outline)) || !set_item(d, "outline_offsets", take(j.outline_offsets))) {
    return fail();
  }
  {
    json::Object extra;
    extra.reserve(j.extra.size());
    for (auto& [index, object] : j.extra) extra.push_back({std::to_string(index), json::Value(std::move(object))});
    j.extra.clear();
    if (!set_item(d, "extra_json", json_text(json::Value(std::move(extra))))) return fail();
    if (!set_item(d, "aggregates_json", json_text(j.aggregates.to_value()))) return fail();
  }
  if (!set_item(d, "min_legend", PyFloat_FromDouble(j.min_legend)) ||
      !set_item(d, "max_legend", PyFloat_FromDouble(j.max_legend)) ||
      !set_item(d, "sensor_count", PyLong_FromUnsignedLongLong(j.sensor_count)))
    return fail();
  if (!j.triangles) {
    positions.clear();
    Py_INCREF(Py_None);
    if (!set_item(d, "triangles", Py_None)) return fail();
  } else {
    auto& t = *j.triangles;
    PyObject* td = PyDict_New();
    if (!td) return fail();
    bool ok = set_item(td, "cell_offsets", take(t.cell_offsets)) && set_item(td, "drawn", take(t.drawn)) &&
              set_item(td, "group_surfaces", take(t.group_surfaces)) &&
              set_item(td, "group_triangles", take(t.group_triangles)) &&
              set_item(td, "group_engaged", take(t.group_engaged)) && set_item(td, "anchors", take(t.anchors));
    PyObject* list = ok ? PyList_New(static_cast<Py_ssize_t>(positions.size())) : nullptr;
    if (list) {
      std::vector<std::span<const char>> sources;
      sources.reserve(positions.size());
      for (const auto p : positions) sources.push_back(bytes_of(p));
      std::vector<PyObject*> made(positions.size());
      if (!fill_bytes(sources, made)) {
        Py_DECREF(list);
        list = nullptr;
      } else {
        for (std::size_t g = 0; g < made.size(); ++g) PyList_SetItem(list, static_cast<Py_ssize_t>(g), made[g]);
      }
      positions.clear();
      j.position_owners.clear();  // the syntheses and gathered lists behind the positions
    }
    ok = list && set_item(td, "positions", list);
    if (!ok || !set_item(d, "triangles", td)) {
      if (!ok) Py_DECREF(td);
      return fail();
    }
  }
  {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(j.fallbacks.size()));
    if (!list) return fail();
    for (std::size_t i = 0; i < j.fallbacks.size(); ++i) {
      const auto& f = j.fallbacks[i];
      PyObject* detail = f.detail ? str_of(*f.detail) : (Py_INCREF(Py_None), Py_None);
      PyObject* t = detail ? Py_BuildValue("(nNN)", static_cast<Py_ssize_t>(f.job), str_of(f.reason), detail) : nullptr;
      if (!t) {
        Py_DECREF(list);
        return fail();
      }
      PyList_SetItem(list, static_cast<Py_ssize_t>(i), t);
    }
    if (!set_item(d, "fallbacks", list)) return fail();
  }
  {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(j.job_order.size()));
    if (!list) return fail();
    for (std::size_t g = 0; g < j.job_order.size(); ++g) {
      PyObject* v = PyLong_FromSize_t(j.job_order[g]);
      if (!v) {
        Py_DECREF(list);
        return fail();
      }
      PyList_SetItem(list, static_cast<Py_ssize_t>(g), v);
    }
    if (!set_item(d, "job_order", list)) return fail();
  }
  return d;
}

namespace {

bool limit(PyObject* o, const char* name) {
  if (o) return true;
  PyErr_Format(PyExc_TypeError, "join_surface_jobs() missing required keyword-only argument: '%s'", name);
  return false;
}

PyObject* py_join_surface_jobs(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"archives", "entry_ids", "anchors", "max_total_bytes", "max_metadata_bytes",
                                 "max_cells", "max_triangle_values", "store", "job_ids", "emit_cell_tris", nullptr};
  PyObject *archives_obj, *ids_obj, *anchors_obj;
  PyObject *total_obj = nullptr, *meta_obj = nullptr, *cells_obj = nullptr, *tris_obj = nullptr;
  PyObject *store_obj = Py_None, *job_ids_obj = Py_None, *emit_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO|$OOOOOOO:join_surface_jobs", const_cast<char**>(kwlist), &archives_obj,
                                   &ids_obj, &anchors_obj, &total_obj, &meta_obj, &cells_obj, &tris_obj, &store_obj,
                                   &job_ids_obj, &emit_obj))
    return nullptr;
  // The archives stay held by this tuple until the join is over, whatever happens to the
  // caller's sequence meanwhile.
  PyObject* held = held_items(archives_obj, "archives");
  if (!held) return nullptr;
  struct Drop {
    PyObject* o;
    ~Drop() { Py_XDECREF(o); }
  } drop_held{held};
  const Py_ssize_t n = PyTuple_Size(held);
  std::vector<std::string_view> archives;
  archives.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto view = arg::bytes(PyTuple_GetItem(held, i), "archives");
    if (!view) return nullptr;
    archives.push_back(*view);
  }
  auto entry_ids = arg::str_seq(ids_obj, "entry_ids");
  if (!entry_ids) return nullptr;
  auto anchors = arg::f64_seq(anchors_obj, "anchors");
  if (!anchors) return nullptr;
  if (!limit(total_obj, "max_total_bytes") || !limit(meta_obj, "max_metadata_bytes") || !limit(cells_obj, "max_cells") ||
      !limit(tris_obj, "max_triangle_values"))
    return nullptr;
  ql_geo::surface_archive::SurfaceDecodeLimits limits;
  auto total = arg::u64(total_obj, "max_total_bytes");
  if (!total) return nullptr;
  auto meta = arg::u32(meta_obj, "max_metadata_bytes");
  if (!meta) return nullptr;
  auto cells = arg::u64(cells_obj, "max_cells");
  if (!cells) return nullptr;
  auto tri_values = arg::u64(tris_obj, "max_triangle_values");
  if (!tri_values) return nullptr;
  limits = {*total, *meta, *cells, *tri_values};
  std::shared_ptr<ql_simprep::capture_store::CaptureStore> store;
  if (store_obj != Py_None) {
    store = capture_store::store_of(store_obj);
    if (!store) {
      arg::set_conversion_error(store_obj, "store", "CaptureStore");
      return nullptr;
    }
  }
  std::optional<std::vector<std::optional<std::string>>> job_ids;
  if (job_ids_obj != Py_None) {
    PyObject* items = held_items(job_ids_obj, "job_ids");
    if (!items) return nullptr;
    Drop drop_items{items};
    job_ids.emplace();
    for (Py_ssize_t i = 0; i < PyTuple_Size(items); ++i) {
      PyObject* item = PyTuple_GetItem(items, i);
      if (item == Py_None) {
        job_ids->emplace_back();
        continue;
      }
      auto id = arg::str(item, "job_ids");
      if (!id) return nullptr;
      job_ids->emplace_back(std::move(*id));
    }
  }
  bool emit = false;
  if (emit_obj) {
    auto b = arg::boolean(emit_obj, "emit_cell_tris");
    if (!b) return nullptr;
    emit = *b;
  }
  const std::size_t jobs = archives.size();
  if (entry_ids->size() != jobs || anchors->size() != 2 * jobs || (job_ids && job_ids->size() != jobs))
    return errors::value_error("archives, entry_ids, anchors and job_ids must name the same jobs");
  if (!job_ids) job_ids.emplace(jobs);

  // Views of each job's cell-triangle positions, kept valid by the join's position owners until
  // the dict copies them into their bytes.
  std::vector<std::span<const float>> positions;
  auto joined = without_gil([&]() -> std::expected<sj::SurfaceJoin, std::string> {
    // Pages freed while the join runs (archive texts, decoded columns, the syntheses' working
    // lists) are reused by its next steps instead of being returned and faulted in again; the
    // call's scope returns them once the join is over, whatever its outcome.
    auto decodes = sj::decode_job_archives(archives, limits);
    std::vector<sj::JoinEntry> entries;
    entries.reserve(jobs);
    std::optional<std::string> failure;
    for (std::size_t i = 0; i < jobs; ++i) {
      std::string entry_id = (*entry_ids)[i];
      auto& result = decodes[i];
      if (failure) continue;
      if (!result) {
        failure = result.error().message();
      } else if (std::holds_alternative<ql_geo::surface_archive::NotSurface>(*result)) {
        failure = "surface entry " + entry_id + " returned a non-surface result";
      } else {
        entries.push_back(sj::JoinEntry{std::move(entry_id), std::move(std::get<ql_geo::surface_archive::SurfaceJobDecode>(*result)),
                                        {(*anchors)[2 * i], (*anchors)[2 * i + 1]}});
      }
    }
    decodes.clear();
    if (failure) return std::unexpected(std::move(*failure));
    // Without a store, an empty one of the call's own: no job has a capture.
    auto source = store ? store : std::make_shared<ql_simprep::capture_store::CaptureStore>();
    ql_simprep::capture_store::StoreCaptures view(source, std::move(*job_ids));
    positions.resize(jobs);
    auto result = sj::join_surface_entries(std::move(entries), view,
                                           [&](std::size_t g, std::span<const float> values) { positions[g] = values; },
                                           emit);
    if (!result) return std::unexpected(result.error().message());
    return std::move(*result);
  });
  if (!joined) return errors::value_error(joined.error());
  return columns_dict(std::move(*joined), std::move(positions));
}

}  // namespace
}  // namespace quenlor_core::surface_join

QL_PY_FUNCTION(join_surface_jobs, quenlor_core::surface_join::py_join_surface_jobs,
               "join_surface_jobs(archives, entry_ids, anchors, *, max_total_bytes, max_metadata_bytes, max_cells, "
               "max_triangle_values, store=None, job_ids=None, emit_cell_tris=False)\n--\n\n"
               "Every surface job archive of an area run joined into one columns dict, in the canonical job order.");
