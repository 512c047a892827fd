/*
 * Submits a FarmJob to Slurm and, when asked, follows it to the end. SubmitSlurm writes the task
 * and check scripts into the job's log folder and submits the task script as a job array with one
 * task per chunk. It then submits the check script, which depends on the array with afterany. If
 * anything fails before the array is queued, the scripts, the look file and the empty folders are
 * removed; if the check is refused, the array is cancelled. With wait, WaitForJobs polls squeue
 * with a growing interval and counts the frames on disk for progress. It judges the result from
 * the final job states or, once Slurm has forgotten the jobs, from the frames themselves.
 */
#include "tools/farm/farm_slurm.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "tools/sequence/progress.h"
#include "tools/system/run_program.h"
#include "tools/system/shell.h"

namespace prismatte::tool {
namespace {

// The exit status of every failure here, as main's.
constexpr int kFailure = 1;

// Prints the message with the program's prefix on stderr and returns kFailure, so callers can
// return its result directly.
int Fail(const std::string& message)
{
    std::fprintf(stderr, "prismatte-render: %s\n", message.c_str());
    return kFailure;
}

// sbatch expands %-fields in log names; a '%' of the directory is doubled.
// A backslash anywhere turns the expansion off and is dropped, so such a
// directory cannot be named to sbatch: the scripts write their logs
// themselves (ScriptLog) and sbatch's own output goes nowhere.
bool SbatchCanNameLogs(const FarmJob& job) { return job.logDir.find('\\') == std::string::npos; }

// With a logDir of "/r/50%", this gives "/r/50%%/task-%A_%a.log", so sbatch expands only the
// fields of the name. When sbatch cannot name the logs, its output goes to /dev/null and ScriptLog
// takes over.
std::string LogPattern(const FarmJob& job, const std::string& name)
{
    if (!SbatchCanNameLogs(job))
        return "/dev/null";
    std::string out;
    for (char c : job.logDir)
        out += c == '%' ? std::string("%%") : std::string(1, c);
    return out + "/" + name;
}

// The shell's redirection into the log that sbatch would have named.
std::string ScriptLog(const FarmJob& job, const std::string& nameInShell)
{
    // Empty when sbatch names the logs, so the script adds no redirection. nameInShell comes
    // already in double quotes and is left outside ShellQuote, so its Slurm variables still
    // expand.
    if (SbatchCanNameLogs(job))
        return {};
    return "exec >>" + ShellQuote(job.logDir + "/") + nameInShell + " 2>&1\n";
}

std::vector<std::string> CommonArgs(const FarmJob& job)
{
    // Every file name is absolute already; the tasks start where the user
    // was all the same, in case an option takes a name relative to it.
    std::vector<std::string> args = {"sbatch", "--parsable", "--chdir=" + job.workDir};
    // An empty partition adds no option and leaves the choice to Slurm.
    if (!job.partition.empty())
        args.push_back("--partition=" + job.partition);
    return args;
}

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    // Blank or empty text gives "": when no character is kept, b is npos.
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool WriteText(const std::string& path, const std::string& text, std::string& error)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // The stream is tested after close, so a failed open, a failed write or a failed flush on
    // close all report an error.
    if (!out) {
        error = "cannot write '" + path + "'";
        return false;
    }
    return true;
}

std::string ReadText(const std::string& path)
{
    // A missing or unreadable file gives an empty string, which WaitForJobs treats as a check that
    // said nothing.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A submission that did not happen leaves nothing behind.
void Discard(const FarmJob& job, const std::vector<std::string>& files)
{
    for (const std::string& f : files)
        unlink(f.c_str());
    // The look file lives in logDir, so it is removed before the folder.
    if (!job.lookFile.empty())
        unlink(job.lookFile.c_str());
    // rmdir removes the folder only when it is empty, so any other file in it keeps the folder in
    // place.
    rmdir(job.logDir.c_str());
    // For a logDir of "/w/farm/job1", this is "/w/farm".
    rmdir(job.logDir.substr(0, job.logDir.find_last_of('/')).c_str()); // only when empty
}

// One line of squeue's "%i|%T" answer.
struct JobState {
    std::string id;    // "123" or "123_4" for an array task
    std::string state; // PENDING, RUNNING, COMPLETED, FAILED, ...
};

// Ok carries fresh states. Gone means squeue knows none of the ids. Failed means squeue could not
// run or failed for another reason.
enum class Query { Ok, Gone, Failed };

// The states of the array's tasks and of the check. Without accounting
// squeue is the one source, and it keeps ended jobs only for a while
// (MinJobAge): jobs it no longer knows are Gone.
Query QueryJobs(const std::string& ids, std::vector<JobState>& jobs, std::string& error)
{
    ProgramResult r;
    if (!RunProgram({"squeue", "--noheader", "--array", "--states=all", "--jobs=" + ids, "--format=%i|%T"}, r,
                    error))
        return Query::Failed;
    if (r.status != 0) {
        // squeue fails with this message for ids it has dropped, rather than listing nothing, so
        // this counts as Gone.
        if (r.err.find("Invalid job id") != std::string::npos)
            return Query::Gone;
        error = "squeue: " + Trim(r.err.empty() ? r.out : r.err);
        return Query::Failed;
    }
    // jobs is cleared only on success, so after Failed the caller still holds the states of the
    // last answer.
    jobs.clear();
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        size_t bar = line.find('|');
        if (bar != std::string::npos)
            jobs.push_back({Trim(line.substr(0, bar)), Trim(line.substr(bar + 1))});
    }
    // An answer with no job lines also means Slurm no longer knows the jobs.
    return jobs.empty() ? Query::Gone : Query::Ok;
}

std::string Plural(long n, const char* one, const char* many)
{
    // Plural(1, "task", "tasks") gives "1 task"; 0 gives "0 tasks".
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Follows the jobs until the check has ended, showing frames done from the
// outputs; the exit status says whether every task and the check completed.
int WaitForJobs(const FarmJob& job, const std::string& arrayId, const std::string& checkId)
{
    using Clock = std::chrono::steady_clock;
    // Both ids go into one squeue call, so each poll costs one process.
    const std::string ids = arrayId + "," + checkId;
    const long total = static_cast<long>(job.frames.size());
    FramePattern outPattern;
    std::string error;
    // The error is ignored. ParsePattern resets outPattern first, so a failed parse leaves it a
    // plain name.
    ParsePattern(job.output, outPattern, error);
    // On a terminal the bar is redrawn in place. Otherwise a line is printed only when it changes,
    // and in quiet mode nothing is printed.
    const bool terminal = !Quiet() && isatty(fileno(stderr));
    const auto start = Clock::now();
    auto lastContact = start;
    // The wait starts at 0.5 s and grows 1.5 times per poll up to 5 s: 0.5, 0.75, 1.125, 1.69,
    // 2.53, 3.80, then 5. It drops back to 0.5 s whenever the line changes.
    double interval = 0.5;
    std::string shown;
    std::vector<JobState> jobs;
    bool gone = false;
    for (;;) {
        Query q = QueryJobs(ids, jobs, error);
        if (q == Query::Failed) {
            // A busy controller may not answer for a while; give up only
            // after two minutes without one.
            if (Clock::now() - lastContact > std::chrono::minutes(2)) {
                if (terminal)
                    std::fputc('\n', stderr);
                return Fail("lost contact with Slurm (" + error + "); the jobs may still run: squeue -j " + ids);
            }
        } else {
            lastContact = Clock::now();
        }
        gone = q == Query::Gone;
        long pending = 0, running = 0, ended = 0;
        bool checkEnded = false;
        // After a Failed query, these are the states of the last answer.
        for (const JobState& j : jobs) {
            bool final = SlurmStateFinal(j.state);
            // The check job is kept out of the task counts; only whether it has ended matters.
            if (j.id == checkId) {
                checkEnded = final;
                continue;
            }
            if (final)
                ++ended;
            else if (j.state == "PENDING")
                ++pending;
            else
                ++running;
        }
        // Only whether each file exists is tested; completeness is left to the check job.
        const long frames = PresentFrames(outPattern, job.output, job.frames);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        std::string line = "frames " + std::to_string(frames) + "/" + std::to_string(total) + "; tasks: " +
                           std::to_string(running) + " running, " + std::to_string(pending) + " pending, " +
                           std::to_string(ended) + " ended";
        if (terminal) {
            std::string bar = ProgressLine(static_cast<int>(frames), static_cast<int>(total), elapsed, 40);
            // "\r" returns to the start of the line, and "\033[K" clears what a longer earlier
            // line left behind.
            std::fprintf(stderr, "\r%s  %s\033[K", bar.c_str(), line.c_str());
            std::fflush(stderr);
        } else if (line != shown && !Quiet()) {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        if (line != shown)
            interval = 0.5;
        shown = line;
        // The loop stops when Slurm has forgotten the jobs, or when a fresh answer shows the check
        // ended with no task left. Requiring Ok keeps stale states from ending the wait.
        if (gone || (q == Query::Ok && checkEnded && running == 0 && pending == 0))
            break;
        std::this_thread::sleep_for(std::chrono::duration<double>(interval));
        interval = std::min(interval * 1.5, 5.0);
    }
    if (terminal)
        std::fputc('\n', stderr);

    if (gone) {
        // Slurm has forgotten the jobs: the outputs are what is left to judge.
        std::vector<long> missing = IncompleteFrames(outPattern, job.output, job.frames);
        if (!missing.empty())
            return Fail("Slurm no longer knows jobs " + ids + "; " + std::to_string(missing.size()) + " of " +
                        std::to_string(total) + " frames are missing or incomplete: " + ListFrames(missing));
        if (!Quiet())
            std::printf("All %ld frames of %s are complete (Slurm no longer knows how jobs %s ended)\n", total,
                    job.output.c_str(), ids.c_str());
        return 0;
    }

    // The jobs ended while Slurm still knew them. Every task must be COMPLETED, and so must the
    // check.
    bool ok = true;
    std::string checkState = "unknown";
    for (const JobState& j : jobs) {
        if (j.id == checkId) {
            checkState = j.state;
            continue;
        }
        if (j.state == "COMPLETED")
            continue;
        ok = false;
        // "123_4" gives task "4" and chunk 4. An id without '_' is used whole. An id that is not a
        // plain in-range index gets no frame list.
        std::string task = j.id.substr(j.id.find('_') + 1);
        std::string frames;
        char* end = nullptr;
        unsigned long index = std::strtoul(task.c_str(), &end, 10);
        if (end && *end == '\0' && index < job.chunks.size())
            frames = " (frames " + FormatFrameList(job.chunks[index]) + ")";
        std::fprintf(stderr, "prismatte-render: task %s%s ended %s; its log: %s/task-%s.log\n", task.c_str(),
                     frames.c_str(), j.state.c_str(), job.logDir.c_str(), j.id.c_str());
    }
    // A check that squeue did not list stays "unknown". Its log, named as in check-%j.log, is
    // shown so the frames it named reach the user.
    if (checkState != "COMPLETED") {
        ok = false;
        const std::string log = job.logDir + "/check-" + checkId + ".log";
        std::string said = Trim(ReadText(log));
        std::fprintf(stderr, "prismatte-render: the check of the frames (job %s) ended %s%s%s\n", checkId.c_str(),
                     checkState.c_str(), said.empty() ? "" : ":\n", said.c_str());
    }
    if (!ok)
        return kFailure;
    if (!Quiet())
        std::printf("All %ld frames rendered on Slurm to %s (jobs %s)\n", total, job.output.c_str(), ids.c_str());
    return 0;
}

} // namespace

std::string SlurmTaskScript(const FarmJob& job)
{
    // A script that picks its chunk and then execs the render. Exec replaces the shell, so the
    // task's exit status is the render's.
    std::string s = std::string("#!/bin/sh\n"
                                "# prismatte-render on Slurm: each task of the job array renders one chunk of frames.\n") +
                    ScriptLog(job, "\"task-${SLURM_ARRAY_JOB_ID-}_${SLURM_ARRAY_TASK_ID-}.log\"") +
                    "case \"${SLURM_ARRAY_TASK_ID-}\" in\n";
    // Chunks 1-10 and 11-15 give cases 0 and 1. An unset SLURM_ARRAY_TASK_ID expands to "" through
    // "-}", falls to "*" and exits with status 2.
    for (size_t i = 0; i < job.chunks.size(); ++i)
        s += std::to_string(i) + ") frames=" + ShellQuote(FormatFrameList(job.chunks[i])) + " ;;\n";
    s += "*) echo \"prismatte-render: array task '${SLURM_ARRAY_TASK_ID-}' is not one of 0-" +
         std::to_string(job.chunks.size() - 1) + "\" >&2\n   exit 2 ;;\nesac\n";
    // The tasks load the module recorded in the job, exported before the render starts.
    s += "PRISMATTE_MODULE=" + ShellQuote(job.module) + "\nexport PRISMATTE_MODULE\n";
    // SLURMD_NODENAME names the node; if it is unset, uname -n does.
    s += "echo \"prismatte-render: frames $frames on ${SLURMD_NODENAME-$(uname -n)}\"\n";
    // $frames is double-quoted so the frame list reaches --frames as one word.
    s += "exec " + ShellCommand(job.render) + " --frames \"$frames\"\n";
    return s;
}

std::string SlurmCheckScript(const FarmJob& job)
{
    return "#!/bin/sh\n"
           "# prismatte-render on Slurm: checks every frame once the tasks have ended.\n" +
           ScriptLog(job, "\"check-${SLURM_JOB_ID-}.log\"") + "exec " + ShellCommand(CheckCommand(job)) + "\n";
}

std::vector<std::string> SbatchArrayArgs(const FarmJob& job, const std::string& script)
{
    std::vector<std::string> args = CommonArgs(job);
    args.push_back("--job-name=" + job.name);
    // Indices run from 0, to match the cases of SlurmTaskScript.
    args.push_back("--array=0-" + std::to_string(job.chunks.size() - 1));
    args.push_back("--output=" + LogPattern(job, "task-%A_%a.log"));
    // The user's farm options come after this program's own and before the script, which sbatch
    // takes as its last argument.
    args.insert(args.end(), job.farmOptions.begin(), job.farmOptions.end());
    args.push_back(script);
    return args;
}

std::vector<std::string> SbatchCheckArgs(const FarmJob& job, const std::string& arrayId, const std::string& script)
{
    std::vector<std::string> args = CommonArgs(job);
    args.push_back("--job-name=" + job.name + " check");
    // afterany: the check runs however the tasks ended, so it can name the
    // frames a failed task left out.
    args.push_back("--dependency=afterany:" + arrayId);
    // If the dependency can never be met, Slurm cancels the check instead of leaving it pending.
    args.push_back("--kill-on-invalid-dep=yes");
    args.push_back("--output=" + LogPattern(job, "check-%j.log"));
    args.insert(args.end(), job.farmOptions.begin(), job.farmOptions.end());
    args.push_back(script);
    return args;
}

std::string ParseSbatchId(const std::string& answer)
{
    // "123;cluster" gives "123". An empty or non-numeric id gives "".
    std::string id = Trim(answer.substr(0, answer.find(';')));
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
        return {};
    return id;
}

bool SlurmStateFinal(const std::string& state)
{
    // Any state not listed here, such as PENDING, RUNNING or COMPLETING, counts as not yet ended.
    static const char* const kFinal[] = {"COMPLETED", "FAILED",    "CANCELLED", "TIMEOUT",   "NODE_FAIL",
                                         "PREEMPTED", "BOOT_FAIL", "DEADLINE",  "OUT_OF_MEMORY", "SPECIAL_EXIT",
                                         "REVOKED"};
    for (const char* s : kFinal)
        if (state == s)
            return true;
    return false;
}

int SubmitSlurm(const FarmJob& job, bool wait)
{
    const std::string taskScript = job.logDir + "/render.sh";
    const std::string checkScript = job.logDir + "/check.sh";
    const std::vector<std::string> scripts = {taskScript, checkScript};
    std::string error;
    if (!WriteText(taskScript, SlurmTaskScript(job), error) || !WriteText(checkScript, SlurmCheckScript(job), error)) {
        Discard(job, scripts);
        return Fail(error);
    }

    ProgramResult r;
    if (!RunProgram(SbatchArrayArgs(job, taskScript), r, error)) {
        Discard(job, scripts);
        return Fail("cannot run sbatch: " + error);
    }
    // A nonzero status and an answer without an id are both treated as a refusal.
    const std::string arrayId = r.status == 0 ? ParseSbatchId(r.out) : std::string();
    if (arrayId.empty()) {
        std::string said = Trim(r.err.empty() ? r.out : r.err);
        // Clusters cap the tasks of an array (MaxArraySize, 1001 unless set).
        if (said.find("array") != std::string::npos)
            said += " (" + Plural(static_cast<long>(job.chunks.size()), "task", "tasks") +
                    "; a larger --chunk makes fewer)";
        Discard(job, scripts);
        return Fail("sbatch refused the job array: " + said);
    }

    std::string checkId;
    // If sbatch cannot be run, checkId stays empty and the message uses error; otherwise it uses
    // sbatch's stderr.
    if (RunProgram(SbatchCheckArgs(job, arrayId, checkScript), r, error))
        checkId = r.status == 0 ? ParseSbatchId(r.out) : std::string();
    if (checkId.empty()) {
        // Tasks without their check would look finished however they end.
        ProgramResult cancelled;
        std::string ignored;
        // scancel's result is ignored: the failure is reported either way. The scripts are kept,
        // because the array was submitted.
        RunProgram({"scancel", arrayId}, cancelled, ignored);
        return Fail("sbatch refused the check job (" + Trim(error.empty() ? r.err : error) +
                    "); job array " + arrayId + " was cancelled");
    }

    const long total = static_cast<long>(job.frames.size());
    if (!Quiet())
        std::printf("Submitted frames %s (%s) to Slurm: job array %s with %s of up to %s, then check job %s\n"
                "Follow them with: squeue -j %s,%s\n"
                "Scripts and logs: %s\n",
                FormatFrameList(job.frames).c_str(), Plural(total, "frame", "frames").c_str(), arrayId.c_str(),
                Plural(static_cast<long>(job.chunks.size()), "task", "tasks").c_str(),
                Plural(static_cast<long>(job.chunks.front().size()), "frame", "frames").c_str(),
                checkId.c_str(), arrayId.c_str(), checkId.c_str(), job.logDir.c_str());
    // The flush puts the job ids out before a long wait, even when stdout is a pipe.
    std::fflush(stdout);
    if (!wait)
        return 0;
    return WaitForJobs(job, arrayId, checkId);
}

} // namespace prismatte::tool
