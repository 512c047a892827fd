#include "tools/farm/farm.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

#include "tools/farm/farm_slurm.h"
#include "tools/io/image_io.h"
#include "tools/io/staged_file.h"
#include "tools/sequence/progress.h"
#include "tools/system/filesystems.h"
#include "tools/system/run_program.h"
#include "tools/system/shell.h"

namespace prismatte::tool {
namespace {

constexpr int kUsageError = 2;
constexpr int kFailure = 1;

int Fail(int code, const std::string& message)
{
    std::fprintf(stderr, "prismatte-render: %s\n", message.c_str());
    return code;
}

std::string DirectoryOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string CurrentDirectory()
{
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

std::string DoublePercents(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '%' ? std::string("%%") : std::string(1, c);
    return out;
}

// A file name argument as an absolute one that names the same files. The
// working directory goes in front with its '%' doubled for a pattern; a
// result that does not name the same first frame is refused, so a task never
// reads or writes other files than the user meant.
bool AbsoluteArgument(const std::string& arg, const std::string& cwd, long frame, std::string& out,
                      std::string& error)
{
    if (!arg.empty() && arg[0] == '/') {
        out = arg;
        return true;
    }
    FramePattern given, made;
    std::string ignored;
    if (!ParsePattern(arg, given, ignored)) {
        error = ignored;
        return false;
    }
    out = (given.isPattern ? DoublePercents(cwd) : cwd) + "/" + arg;
    if (!ParsePattern(out, made, ignored) || made.isPattern != given.isPattern ||
        FrameName(made, out, frame) != cwd + "/" + FrameName(given, arg, frame)) {
        error = "cannot hand '" + arg + "' to the farm's tasks as an absolute name (the working directory " + cwd +
                " has a '%' in it): give it as an absolute name";
        return false;
    }
    return true;
}

bool MakeDirectory(const std::string& dir, std::string& error)
{
    if (mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST)
        return true;
    error = "cannot create '" + dir + "': " + std::strerror(errno);
    return false;
}

// Where a job keeps its scripts and logs: beside the outputs, which the nodes
// see, one directory per submission.
bool MakeLogDirectory(const std::string& outputDir, std::string& dir, std::string& error)
{
    std::string base = outputDir + "/.prismatte-farm";
    if (!MakeDirectory(base, error))
        return false;
    char stamp[64];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    for (int n = 0; n < 1000; ++n) {
        dir = base + "/" + stamp + (n ? "-" + std::to_string(n) : std::string());
        if (mkdir(dir.c_str(), 0777) == 0)
            return true;
        if (errno != EEXIST)
            break;
    }
    error = "cannot create a log directory in '" + base + "': " + std::strerror(errno);
    return false;
}

// Whether the user said the nodes see dir: it is one of the directories
// given with --farm-shared or in $PRISMATTE_FARM_SHARED (':' between them),
// or inside one. Compared as the real paths, so links do not matter.
bool DeclaredShared(const std::string& dir, std::vector<std::string> shared)
{
    if (const char* env = std::getenv("PRISMATTE_FARM_SHARED"))
        for (std::string rest = env; !rest.empty();) {
            const size_t colon = rest.find(':');
            shared.push_back(rest.substr(0, colon));
            rest = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
        }
    char buf[PATH_MAX];
    if (!realpath(dir.c_str(), buf))
        return false;
    const std::string real = buf;
    for (const std::string& s : shared) {
        if (s.empty() || !realpath(s.c_str(), buf))
            continue;
        const std::string root = buf;
        if (real == root || (real.compare(0, root.size(), root) == 0 &&
                             (root == "/" || (real.size() > root.size() && real[root.size()] == '/'))))
            return true;
    }
    return false;
}

struct FarmManager {
    const char* name;
    const char* program; // the submit command, looked for before anything is written
    const char* install; // what to do when it is missing
    int (*submit)(const FarmJob& job, bool wait);
};

// Another manager is one more row: its writer and its submit and follow step.
constexpr FarmManager kFarmManagers[] = {
    {"slurm", "sbatch", "install Slurm's client commands (Debian: slurm-client) or submit from a machine of the cluster",
     SubmitSlurm},
};

} // namespace

std::vector<FrameList> SplitFrames(const FrameList& frames, long chunk)
{
    std::vector<FrameList> chunks;
    const size_t size = static_cast<size_t>(std::max(chunk, 1L));
    for (size_t first = 0; first < frames.size(); first += size)
        chunks.emplace_back(frames.begin() + static_cast<long>(first),
                            frames.begin() + static_cast<long>(std::min(frames.size(), first + size)));
    return chunks;
}

std::vector<std::string> TaskCommand(const FarmJob& job, size_t task)
{
    std::vector<std::string> argv = job.render;
    argv.push_back("--frames");
    argv.push_back(FormatFrameList(job.chunks.at(task)));
    return argv;
}

std::vector<std::string> CheckCommand(const FarmJob& job)
{
    std::vector<std::string> argv = job.check;
    argv.push_back("--frames");
    argv.push_back(FormatFrameList(job.frames));
    return argv;
}

std::vector<long> IncompleteFrames(const FramePattern& pattern, const std::string& plain, const FrameList& frames)
{
    std::vector<long> incomplete;
    for (long f : frames)
        if (!FrameComplete(FrameName(pattern, plain, f)))
            incomplete.push_back(f);
    return incomplete;
}

long PresentFrames(const FramePattern& pattern, const std::string& plain, const FrameList& frames)
{
    long count = 0;
    for (long f : frames) {
        struct stat st {};
        if (stat(FrameName(pattern, plain, f).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            ++count;
    }
    return count;
}

std::string ListFrames(const std::vector<long>& frames)
{
    std::string text;
    for (const FrameRun& r : FrameRuns(frames)) {
        text += (text.empty() ? "" : ", ") + std::to_string(r.first);
        if (r.last != r.first)
            text += "-" + std::to_string(r.last);
        if (r.step > 1)
            text += "x" + std::to_string(r.step);
    }
    return text;
}

int VerifyFrames(const FarmRun& o, FrameForms forms)
{
    FramePattern pattern;
    FrameList frames;
    std::string error;
    if (!ParsePattern(o.output, pattern, error) || !ParseFrameList(o.frames, frames, error))
        return Fail(kUsageError, error);
    if (!pattern.isPattern)
        return Fail(kUsageError, "--verify needs a frame pattern in OUTPUT, such as out.%04d.png");
    // Without the render to ask, a frame unlike the others (left by another
    // render) is the odd one out: the form most frames share stands.
    const bool own = forms.empty();
    if (own) {
        std::vector<std::pair<OIIO::ImageSpec, long>> seen;
        for (long f : frames) {
            Image header;
            if (!ReadImageLayout(FrameName(pattern, o.output, f), header, error))
                continue;
            auto it = std::find_if(seen.begin(), seen.end(),
                                   [&](const auto& s) { return SameForm(s.first, header.layout->spec); });
            if (it == seen.end())
                seen.emplace_back(header.layout->spec, 1);
            else
                ++it->second;
        }
        error.clear();
        auto most = std::max_element(seen.begin(), seen.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
        if (most != seen.end())
            forms.push_back(most->first);
    }
    std::vector<long> missing, foreign;
    for (long f : frames) {
        const std::string name = FrameName(pattern, o.output, f);
        if (FrameComplete(name, forms))
            continue;
        missing.push_back(f);
        if (Image header; ReadImageLayout(name, header, error) && FrameComplete(name))
            foreign.push_back(f);
    }
    const long total = static_cast<long>(frames.size());
    if (!missing.empty()) {
        std::string text = std::to_string(missing.size()) + " of " + std::to_string(total) + " frames of " +
                           o.output + " are missing or incomplete: " + ListFrames(missing);
        if (!foreign.empty())
            text += "\n(" + ListFrames(foreign) + (foreign.size() == 1 ? " is" : " are") +
                    " whole but not what this render writes, " + DescribeForm(forms.front()) +
                    (own ? ", as the other frames are)" : ")");
        return Fail(kFailure, text);
    }
    if (!Quiet())
        std::printf("All %ld frame%s of %s %s complete\n", total, total == 1 ? "" : "s", o.output.c_str(),
                    total == 1 ? "is" : "are");
    return 0;
}

int RenderOnFarm(const FarmRun& o, const std::string& exe, const std::string& module, const std::string& lookJson)
{
    const FarmManager* manager = nullptr;
    std::string known;
    for (const FarmManager& m : kFarmManagers) {
        if (o.farm == m.name)
            manager = &m;
        known += std::string(known.empty() ? "" : ", ") + m.name;
    }
    if (!manager)
        return Fail(kUsageError, "unknown farm manager '" + o.farm + "'; --farm takes " + known);

    FarmJob job;
    std::string error;
    if (!ParseFrameList(o.frames, job.frames, error))
        return Fail(kUsageError, error);
    const std::string cwd = CurrentDirectory();
    if (cwd.empty())
        return Fail(kFailure, std::string("cannot tell the working directory: ") + std::strerror(errno));

    // The task's command: this renderer, the same options, every file name
    // absolute, and --skip-existing so a task that runs again keeps its
    // finished frames.
    job.render.push_back(exe);
    std::vector<std::string> paths;
    for (size_t i = 0; i < o.taskArgs.size(); ++i) {
        // The look goes to the tasks as the file written at submission.
        if (std::find(o.taskLook.begin(), o.taskLook.end(), i) != o.taskLook.end()) {
            ++i;
            continue;
        }
        std::string arg = o.taskArgs[i];
        if (std::find(o.taskPaths.begin(), o.taskPaths.end(), i) != o.taskPaths.end()) {
            std::string absolute;
            if (!AbsoluteArgument(arg, cwd, job.frames.front(), absolute, error))
                return Fail(kUsageError, error);
            arg = absolute;
            paths.push_back(arg);
        }
        job.render.push_back(arg);
    }
    job.render.push_back("--skip-existing");
    if (!AbsoluteArgument(o.output, cwd, job.frames.front(), job.output, error))
        return Fail(kUsageError, error);
    // The check knows the render, so a frame of another size or kind fails it.
    job.check = job.render;
    job.check.back() = "--verify";
    job.module = module;
    job.workDir = cwd;
    job.chunks = SplitFrames(job.frames, o.chunk > 0 ? o.chunk : kDefaultChunk);
    job.partition = o.partition;
    job.farmOptions = o.farmOptions;
    job.name = "prismatte " + BaseNameOf(job.output);

    // The nodes read the inputs and write the outputs: refuse what only this
    // machine can see, and say so where it cannot tell.
    FramePattern outPattern;
    ParsePattern(job.output, outPattern, error);
    const std::string outputDir = DirectoryOf(FrameName(outPattern, job.output, job.frames.front()));
    std::vector<std::string> dirs;
    for (const std::string& path : paths) {
        FramePattern p;
        if (!ParsePattern(path, p, error))
            return Fail(kUsageError, error);
        std::string dir = DirectoryOf(FrameName(p, path, job.frames.front()));
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end())
            dirs.push_back(dir);
    }
    // The renderer and module are often installed on every node alike: only
    // a memory filesystem is worth a word there.
    const size_t fileDirs = dirs.size();
    for (const std::string& program : {exe, module})
        dirs.push_back(DirectoryOf(program));
    for (size_t i = 0; i < dirs.size(); ++i) {
        const std::string& dir = dirs[i];
        std::string type;
        Sharing sharing = DirectorySharing(dir, type);
        if (i >= fileDirs && sharing != Sharing::LocalOnly)
            continue;
        if (sharing == Sharing::LocalOnly)
            return Fail(kUsageError, "'" + dir + "' is on " + type + ", which only this machine sees: the farm's "
                                     "nodes cannot reach it; use a directory on a shared filesystem");
        if (sharing == Sharing::Unknown && !DeclaredShared(dir, o.farmShared))
            Note("cannot tell whether '" + dir + "' (" + type + ") is shared with the farm's nodes; they must see "
                 "it at the same path (--farm-shared DIR or $PRISMATTE_FARM_SHARED says they do)");
    }
    if (FindProgram(manager->program).empty())
        return Fail(kFailure, std::string(manager->program) + " not found on PATH: --farm " + manager->name +
                                  " submits with it; " + manager->install);
    if (long present = PresentFrames(outPattern, job.output, job.frames); present > 0)
        Note(std::to_string(present) + " of the frames exist already; the tasks keep those that are complete "
             "(remove them to render them again)");
    if (!MakeLogDirectory(outputDir, job.logDir, error))
        return Fail(kFailure, error);
    // A job renders what was submitted: the look as it resolved now, in the
    // job's own folder, not the user's files, which may change while it runs.
    job.lookFile = job.logDir + "/look.json";
    StagedFile look;
    if (!look.Stage(job.lookFile, std::vector<unsigned char>(lookJson.begin(), lookJson.end()), error) ||
        !look.Commit(error)) {
        rmdir(job.logDir.c_str());
        return Fail(kFailure, error);
    }
    for (std::vector<std::string>* command : {&job.render, &job.check})
        command->insert(command->begin() + 1, {"--settings", job.lookFile});
    return manager->submit(job, o.wait);
}

} // namespace prismatte::tool
