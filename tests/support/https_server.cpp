/*
 * Runs a Python HTTPS or plain HTTP server as a child process and learns its port from the first
 * integer the child prints. Certificate and key go into a private temporary directory, and the
 * script's log there is read back to count connections. MuteListener binds a loopback socket on a
 * kernel-chosen port and listens without accepting.
 */
#include "support/https_server.h"

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/pki.h"

// Passed to posix_spawnp, so the child inherits this process's environment.
extern char** environ;

namespace prismatte::test {

HttpsServer::HttpsServer(const std::string& certPem, const std::string& keyPem, const std::string& root)
    : dir_(MakeTempDir("prismatte-https")), plain_(certPem.empty() && keyPem.empty())
{
    // Both files are written even when empty; their paths reach the script only without --plain.
    WriteFile(dir_ + "/cert.pem", certPem);
    WriteFile(dir_ + "/key.pem", keyPem);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads the in pipe as stdin and writes the out pipe as stdout. Its copies of the
    // parent's ends are closed, so end-of-file works in both directions.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {"python3", PRISMATTE_HTTPS_SERVER, "--root", root, "--log", dir_ + "/log"};
    if (plain_)
        args.push_back("--plain");
    else
        args.insert(args.end(), {"--cert", dir_ + "/cert.pem", "--key", dir_ + "/key.pem"});
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    // The write end of the child's stdin stays open for the object's lifetime, and the destructor
    // closes it before sending SIGTERM.
    stdin_ = in[1];
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start python3");
    }
    std::FILE* f = fdopen(out[0], "r");
    // Anything other than a positive integer as the child's first output counts as a failed start.
    if (!f || std::fscanf(f, "%d", &port_) != 1 || port_ <= 0)
        port_ = 0;
    // fclose also closes out[0], so only the port line is ever read.
    if (f)
        std::fclose(f);
    if (port_ == 0)
        throw std::runtime_error("the HTTPS server did not start");
}

HttpsServer::~HttpsServer()
{
    close(stdin_);
    if (pid_ > 0) {
        // SIGTERM followed by a blocking waitpid reaps the child, so it does not outlive the
        // object.
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

std::string HttpsServer::Host() const
{
    return "127.0.0.1:" + std::to_string(port_);
}

std::string HttpsServer::Url(const std::string& path) const
{
    return (plain_ ? "http://" : "https://") + Host() + path;
}

std::string HttpsServer::Log() const
{
    return Slurp(dir_ + "/log");
}

int HttpsServer::Connections() const
{
    const std::string log = Log();
    int n = 0;
    // Counts non-overlapping occurrences; 11 is the length of "connection\n".
    for (std::size_t at = 0; (at = log.find("connection\n", at)) != std::string::npos; at += 11)
        ++n;
    return n;
}

MuteListener::MuteListener()
{
    // SOCK_CLOEXEC keeps the listening socket out of children spawned later, such as the HTTPS
    // server.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname reads
    // back.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Backlog 16: up to about that many connections can complete in the kernel and wait
    // unaccepted.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("listener");
    port_ = ntohs(addr.sin_port);
}

MuteListener::~MuteListener()
{
    if (fd_ >= 0)
        close(fd_);
}

} // namespace prismatte::test
