// The command-line renderer never reaches the network and never writes the
// user's settings: run it with every proxy variable pointing at a trap and a
// settings file of its own, then look at both.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/pki.h"

namespace {

// A listening socket nobody should ever connect to.
struct Trap {
    int fd = -1;
    int port = 0;
    Trap()
    {
        // SOCK_NONBLOCK lets accept in Touched return at once when no connection is queued, rather
        // than hang the test, and SOCK_CLOEXEC keeps this socket out of the spawned renderer.
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // The port is left at zero, so bind picks a free loopback port, and getsockname below
        // reads it back.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // A client that connects finishes its handshake into this backlog even though nothing
        // accepts during the run, so Touched can still find the connection afterwards.
        EXPECT_EQ(listen(fd, 16), 0);
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~Trap() { close(fd); }
    // Takes at most one queued connection and reports whether there was one; with none queued,
    // accept fails and this returns false.
    bool Touched() const
    {
        int c = accept(fd, nullptr, nullptr);
        if (c >= 0)
            close(c);
        return c >= 0;
    }
};

// Copies the strings so data() yields the writable char* that posix_spawn wants. argv[0] must be a
// full path because posix_spawn does no PATH search, and env is the child's entire environment.
// Returns the exit code, or -1 if spawning failed or the child did not exit normally.
int RunTool(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    std::vector<char*> argv, envp;
    std::vector<std::string> a = args, e = env;
    for (std::string& s : a)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    for (std::string& s : e)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RenderOffline, RendererLeavesTheNetworkAndTheSettingsAlone)
{
    const std::string root = prismatte::test::MakeTempDir("prismatte-offline");
    // Parents come before children in this list, so each mkdir finds its parent already made.
    for (const char* d : {"/home", "/config", "/config/Moru", "/config/Moru/Prismatte", "/tmp"})
        mkdir((root + d).c_str(), 0700);
    const std::string settings = root + "/config/Moru/Prismatte/settings.txt";
    const std::string before = "last_check=0\nseen=1.0.0\n";
    prismatte::test::WriteFile(settings, before);
    Trap trap;
    const std::string proxy = "http://127.0.0.1:" + std::to_string(trap.port);
    // Only these variables, the proxies and PATH reach the renderer, so its home, config and temp
    // directories all sit inside root.
    std::vector<std::string> env = {"HOME=" + root + "/home", "XDG_CONFIG_HOME=" + root + "/config",
                                    "TMPDIR=" + root + "/tmp"};
    // Both cases of each name are set because clients differ in which spelling they read; any
    // proxy-honouring request would land on the trap.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        env.push_back(std::string(name) + "=" + proxy);
    if (const char* path = std::getenv("PATH"))
        env.push_back(std::string("PATH=") + path);

    const std::string out = root + "/chart.png";
    // ASSERT stops the test here if the render fails, so the later checks judge only a successful
    // run.
    ASSERT_EQ(RunTool({PRISMATTE_RENDER, "--preset", "Prism", "--sample", "chart", out}, env), 0);
    struct stat st{};
    EXPECT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_FALSE(trap.Touched());
    EXPECT_EQ(prismatte::test::Slurp(settings), before);
    // A debug log appearing beside the settings would count as writing to the user's
    // configuration.
    EXPECT_EQ(access((root + "/config/Moru/Prismatte/debug.log").c_str(), F_OK), -1);
}

} // namespace
