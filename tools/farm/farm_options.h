// What rendering on a farm takes from the command line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace prismatte::tool {

struct FarmOptions {
    std::string farm;                     // the farm manager: "slurm"
    int chunk = 0;                        // frames per task; 0 chooses
    std::string partition;
    std::vector<std::string> farmOptions; // handed to the farm's submit command as given
    bool wait = false;                    // follow the farm's jobs to the end
    std::vector<std::string> farmShared;  // directories the user says the nodes see
    // The command line again for the farm's tasks: every argument but the
    // farm's own, --frames, --skip-existing and --verify, with each
    // "--name=value" split in two; taskPaths are the indices of file names.
    std::vector<std::string> taskArgs;
    std::vector<size_t> taskPaths;
    // Where in taskArgs the look's options start (--settings, --preset,
    // --set, each followed by its value): a farm job carries the look it
    // was submitted with in a file of its own instead.
    std::vector<size_t> taskLook;
};

} // namespace prismatte::tool
