// Sequence renders on a render farm. The sequence splits into chunks of
// consecutive frames; each chunk is one task that runs this renderer, with
// the user's options and absolute paths, as a plain argument list with
// --skip-existing, so a task that runs again redoes only what is missing. A
// last job, started when every task has ended, checks that every frame is
// there and complete. The split, the commands and the checks are the same for
// every farm manager; a manager adds only its job-description writer and its
// submit and follow steps (farm_slurm.h).
#pragma once

#include <string>
#include <vector>

#include "tools/farm/farm_options.h"
#include "tools/sequence/frame_check.h"
#include "tools/sequence/frames.h"

namespace prismatte::tool {

// What a farm render and --verify take from the command line.
struct FarmRun : FarmOptions {
    std::string output; // OUTPUT, as the user wrote it
    std::string frames; // --frames
};

// Frames per task when --chunk is not given: enough that loading the module
// and starting the task (about a second) is small beside the renders.
constexpr long kDefaultChunk = 10;

// frames in chunks of chunk frames, in order; only the last may be shorter.
std::vector<FrameList> SplitFrames(const FrameList& frames, long chunk);

// What every farm manager submits.
struct FarmJob {
    std::string name;                     // shown in the farm's queue
    std::vector<std::string> render;      // a task's command without its frames
    std::vector<std::string> check;       // the final check's command without its frames
    std::string module;                   // the effect module the tasks load
    std::string output;                   // OUTPUT pattern, absolute
    FrameList frames;
    std::vector<FrameList> chunks;        // one per task
    std::string workDir;                  // the submitter's working directory
    std::string logDir;                   // absolute; scripts and logs
    std::string lookFile;                 // in logDir: the look the tasks read
    std::string partition;                // "" lets the farm choose
    std::vector<std::string> farmOptions; // given to the submit command as they are
};

// The command of task i: the render command with its chunk's --frames.
std::vector<std::string> TaskCommand(const FarmJob& job, size_t task);
// The final check of every frame.
std::vector<std::string> CheckCommand(const FarmJob& job);

// The frames whose files (pattern plain) are missing or do not read back
// whole.
std::vector<long> IncompleteFrames(const FramePattern& pattern, const std::string& plain, const FrameList& frames);

// The frames whose files exist; a cheap count for progress.
long PresentFrames(const FramePattern& pattern, const std::string& plain, const FrameList& frames);

// Frame numbers in runs: "3, 7-9, 12, 21-29x4".
std::string ListFrames(const std::vector<long>& frames);

// --verify: checks the frames of OUTPUT; 0 when every one is complete and of
// one of forms (those of the render, when known; else the form most frames
// share), 1 with the others listed.
int VerifyFrames(const FarmRun& run, FrameForms forms);

// --farm: builds the job from the command line and submits it (and follows it
// with --wait). exe and module are what this process runs; lookJson is the
// resolved look as a settings file, which the tasks read from the job's
// folder instead of the user's settings files and presets. Exit status as
// main's.
int RenderOnFarm(const FarmRun& run, const std::string& exe, const std::string& module,
                 const std::string& lookJson);

} // namespace prismatte::tool
