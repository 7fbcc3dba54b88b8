// Background work of a module-level function: tasks, jobs, actors and workers
// of task queues and schedulers.
#pragma once

#include "detectors/function_facts.hpp"

namespace qv {

// Writes "job_info" and then "is_job" True, or "is_job" False alone.
void detect_background_job(const FunctionFacts& facts, py::handle record);

}  // namespace qv
