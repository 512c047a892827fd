// A real HTTPS server on 127.0.0.1 (port 0), run as a child process for the
// lifetime of the object; see https_server.py for the paths it serves.
#pragma once

#include <string>
#include <sys/types.h>

namespace prismatte::test {

class HttpsServer {
public:
    // Serves files under `root` with the PEM certificate and key given;
    // with both empty, plain HTTP.
    HttpsServer(const std::string& certPem, const std::string& keyPem, const std::string& root);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    int Port() const { return port_; }
    std::string Host() const; // "127.0.0.1:PORT"
    std::string Url(const std::string& path) const; // https:// or http://
    // Everything logged so far: one line per accepted connection
    // ("connection") and per request ("GET /path [headers]").
    std::string Log() const;
    int Connections() const;

private:
    std::string dir_;
    bool plain_ = false;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

// A TCP listener that never accepts: connections complete in the kernel and
// then hear nothing, not even a TLS handshake.
class MuteListener {
public:
    MuteListener();
    ~MuteListener();
    MuteListener(const MuteListener&) = delete;
    MuteListener& operator=(const MuteListener&) = delete;
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

} // namespace prismatte::test
