// Job records of the facade layout export: a job's fields, then every frame record, then every
// present cell's data. The writer produces one frame at a time (large jobs on the pool); the
// reader takes two passes, so that every frame's grid is known before any cell is read.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "ql_simprep/facade_layout/facade_layout.hpp"
#include "ql_simprep/facade_layout_export/facade_layout_export_io.hpp"

namespace ql_simprep::facade_layout_export::facade_layout_export_job {

// What the writer decided for a job before its frames are written.
struct JobPlan {
  bool area_complete = false;
  bool tris_complete = false;
};

JobPlan plan_job(const facade_layout::FacadeLayoutJob& job);

// Frame `f` of `job`: its record and its cell data.
std::expected<std::pair<std::string, std::string>, std::string> write_job(const facade_layout::FacadeLayoutJob& job,
                                                                         const JobPlan& plan, std::size_t f,
                                                                         double offset);

// The whole job record appended to `out`; frames on the pool from `parallel_from` frames on.
std::expected<void, std::string> write_job_record(std::string& out, const facade_layout::FacadeLayoutJob& job,
                                                  double offset, std::size_t parallel_from = 64);

std::expected<facade_layout::FacadeLayoutJob, std::string> read_job(facade_layout_export_io::Cursor& cur, double offset,
                                                                    facade_layout_export_io::DecodeBudget& budget);

}  // namespace ql_simprep::facade_layout_export::facade_layout_export_job
