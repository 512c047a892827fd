#include "support/renderer.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include "tools/cli/render_main.h"

#if defined(__SANITIZE_ADDRESS__)
// The renderer runs in this process: OpenImageIO 2.4's movie reader leaks
// its codec context on every open (it closes the codec but never frees it),
// which LeakSanitizer would blame on the test. FFmpeg's allocator has no
// frame pointers, so the stack ends in it and only it can be named.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions()
{
    return "leak:libavutil.so\n";
}
#endif

namespace prismatte::test {
namespace {

// Points a standard stream's descriptor at a file until destroyed.
class Redirect {
public:
    Redirect(int fd, const std::string& path) : fd_(fd), saved_(dup(fd))
    {
        const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(file, 0) << path;
        if (file >= 0) {
            dup2(file, fd_);
            close(file);
        }
    }
    ~Redirect()
    {
        dup2(saved_, fd_);
        close(saved_);
    }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

private:
    int fd_, saved_;
};

// Sets variables for its lifetime and puts back what was there.
class Environment {
public:
    explicit Environment(const std::vector<std::pair<std::string, std::string>>& vars)
    {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name.c_str());
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~Environment()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Makes dir the working directory for its lifetime.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& dir) : saved_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
    }
    ~WorkingDirectory()
    {
        if (saved_ >= 0) {
            EXPECT_EQ(fchdir(saved_), 0);
            close(saved_);
        }
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    int saved_;
};

void FlushAll()
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

} // namespace

const char* RendererPath() { return PRISMATTE_RENDER; }

Result RunRenderer(const std::vector<std::string>& args, const std::string& dir, const std::string& env,
                   const std::string& prefix)
{
    return RunShell((env.empty() ? "" : "env " + env + " ") + prefix + QuoteWords(Args({PRISMATTE_RENDER}, args)),
                    dir);
}

Result RenderHere(const std::vector<std::string>& args, const std::string& dir,
                  const std::vector<std::pair<std::string, std::string>>& env)
{
    static std::mutex oneAtATime;
    std::lock_guard<std::mutex> lock(oneAtATime);
    std::vector<std::string> words = Args({PRISMATTE_RENDER}, args);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string out = dir + "/.stdout", err = dir + "/.stderr";
    Result r;
    FlushAll();
    {
        Environment vars(env);
        WorkingDirectory in(dir);
        Redirect toOut(STDOUT_FILENO, out), toErr(STDERR_FILENO, err);
        r.code = tool::RenderMain(static_cast<int>(words.size()), argv.data(), PRISMATTE_RENDER);
        FlushAll();
    }
    r.out = Slurp(out);
    r.err = Slurp(err);
    unlink(out.c_str());
    unlink(err.c_str());
    return r;
}

tool::Image LoadImage(const std::string& path)
{
    tool::Image image;
    std::string error;
    EXPECT_TRUE(tool::ReadImage(path, image, error)) << error;
    return image;
}

void SaveImage(const std::string& path, const tool::Image& image)
{
    std::string error;
    ASSERT_TRUE(tool::WriteImageAtomic(path, image, error)) << error;
}

} // namespace prismatte::test
