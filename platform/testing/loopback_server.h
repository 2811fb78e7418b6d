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

// A plain-HTTP server on 127.0.0.1 with an ephemeral port, for tests of network clients. It
// records every request and answers from per-path handlers (404 for the rest). Handlers run on
// the server's worker threads. Running from construction until stop() or destruction.
class LoopbackServer {
public:
    using Handler = std::function<LoopbackResponse(const RecordedRequest &)>;

    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    int port() const;
    // "http://127.0.0.1:<port>"
    std::string baseUrl() const;

    // Answers requests for exactly `path` (any method) with `handler`; replaces an earlier one.
    void on(const std::string &path, Handler handler);
    // Answers every request for `path` with `status` and `body`.
    void respond(const std::string &path, int status, std::string body = {});

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;

    // Closes the port and waits for the workers; later connections are refused. Idempotent.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace velmor::testing
