#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmor::testing {

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string path; // without the query
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (any letter case); empty when absent.
    std::string header(const std::string &name) const;
};

struct LoopbackResponse {
    int status = 200;
    std::string body;
    std::string contentType = "text/plain";
    std::vector<std::pair<std::string, std::string>> headers;
    // Held back this long before answering (real time); cut short when the server stops.
    std::chrono::milliseconds delay{0};
};

// An HTTP or HTTPS server on 127.0.0.1 with an ephemeral port, for tests of network clients.
// It records every request and answers from per-path handlers (404 for the rest). Handlers run
// on the server's worker threads. Running from construction until stop() or destruction.
class LoopbackServer {
public:
    using Handler = std::function<LoopbackResponse(const RecordedRequest &)>;

    enum class Mode {
        plain,
        // A fresh self-signed certificate for 127.0.0.1 (EC P-256), made for this server only;
        // clients trust it through certificatePem().
        tls,
    };

    // A certificate and its key made beforehand (PEM files), for a server whose key a test
    // knows in advance.
    struct TlsFiles {
        std::string certificatePath;
        std::string keyPath;
    };

    LoopbackServer() : LoopbackServer(Mode::plain) {}
    explicit LoopbackServer(Mode mode);
    explicit LoopbackServer(const TlsFiles &files);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    int port() const;
    bool isTls() const;
    // "http://127.0.0.1:<port>", or "https://…" for a TLS server.
    std::string baseUrl() const;
    // The server's certificate (PEM); empty for a plain server.
    std::string certificatePem() const;

    // Answers requests for exactly `path` (any method) with `handler`; replaces an earlier one.
    void on(const std::string &path, Handler handler);
    // Answers every request for `path` with `status` and `body`.
    void respond(const std::string &path, int status, std::string body = {});

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    // TCP connections accepted so far (also those that never carried a request, such as a
    // failed TLS handshake).
    std::size_t connectionCount() const;
    // The most requests that were being handled at one time.
    std::size_t maxConcurrentRequests() const;

    // Closes the port and waits for the workers; later connections are refused. Idempotent.
    void stop();

private:
    LoopbackServer(Mode mode, const TlsFiles *files);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A TCP port on 127.0.0.1 that listens but never accepts: connections complete in the kernel's
// backlog, then nothing is ever read or answered. Requests to it hang before any answer (a TLS
// client hangs in its handshake; a large upload stalls once the buffers are full).
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;

    int port() const { return port_; }
    // "<scheme>://127.0.0.1:<port>"
    std::string url(const std::string &scheme = "http") const;

private:
    int fd_ = -1;
    int port_ = -1;
};

} // namespace velmor::testing
