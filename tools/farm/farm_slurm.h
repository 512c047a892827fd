// Slurm's job description: one job array with a task per chunk, and a check
// job that starts when every task has ended, however it ended. Clients are
// Slurm's own commands (sbatch, squeue), run without a shell.
#pragma once

#include <string>
#include <vector>

#include "tools/farm/farm.h"

namespace prismatte::tool {

// The array's batch script: the task's chunk by SLURM_ARRAY_TASK_ID, then the
// render command in quoted words.
std::string SlurmTaskScript(const FarmJob& job);
// The check job's batch script.
std::string SlurmCheckScript(const FarmJob& job);

// sbatch's arguments for the array, and for the check after the array arrayId.
std::vector<std::string> SbatchArrayArgs(const FarmJob& job, const std::string& script);
std::vector<std::string> SbatchCheckArgs(const FarmJob& job, const std::string& arrayId, const std::string& script);

// The job id in sbatch --parsable's answer ("123" or "123;cluster"), or "".
std::string ParseSbatchId(const std::string& answer);

// A Slurm job state in which a job has left the queue for good.
bool SlurmStateFinal(const std::string& state);

// Submits the array and its check; with wait, follows them to the end.
int SubmitSlurm(const FarmJob& job, bool wait);

} // namespace prismatte::tool
