// The facade job methods of the Site class: planning a tile range's facade jobs. Arguments are
// read with the interpreter lock held; planning, the memory purge and the answer's writing run
// without it.
#include <string>

#include "ql_simprep/site_handle/facade_batches/facade_batches.hpp"
#include "site.hpp"
#include "support/args.hpp"
#include "support/errors.hpp"
#include "support/gil.hpp"
#include "support/json_arg.hpp"
#include "support/registry.hpp"
#include "support/release.hpp"

namespace quenlor_core::site {
namespace {

namespace facade_batches_kernel = ql_simprep::site_handle::facade_batches;

facade_batches_kernel::SiteView view_of(const ql_simprep::site_handle::Site& site) {
  return facade_batches_kernel::SiteView{
      &site.assignment, &site.layers, site.documents.geometries ? &*site.documents.geometries : nullptr,
      site.documents.context_geometry ? &*site.documents.context_geometry : nullptr, site.tiles};
}

}  // namespace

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
