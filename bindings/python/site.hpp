// The Site class's kernel record as the method bindings of other sources reach it.
#pragma once

#include <memory>

#include "ql_simprep/site_artifacts/encode.hpp"
#include "ql_simprep/site_handle/site_handle.hpp"
#include "support/python.hpp"

namespace quenlor_core::site {

// A shared hold of the kernel site behind a `Site` object, kept for the length of a call.
std::shared_ptr<const ql_simprep::site_handle::Site> site_of(PyObject* self);

// The dictionary of an encoded geometry frame: "frame", "frame_byte_length",
// "metadata_byte_length", "mesh_count", "instance_count".
PyObject* frame_dict(const ql_simprep::site_artifacts::encode::EncodedFrame& frame);

// Site.facade_frames(jobs, *, body, identity, capture, artifact, limits..., **options).
PyObject* facade_frames(PyObject* self, PyObject* args, PyObject* kw);

// Site.facade_scenes(jobs, *, max_total_bytes, max_metadata_bytes, max_meshes, max_instances).
PyObject* facade_scenes(PyObject* self, PyObject* args, PyObject* kw);

// Site.facade_batches(start, end, request_json).
PyObject* facade_batches(PyObject* self, PyObject* args, PyObject* kw);

}  // namespace quenlor_core::site
