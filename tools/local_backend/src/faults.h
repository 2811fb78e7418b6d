#pragma once

// Faults that tests inject into the API listeners through the control endpoint: a delay, a
// status, a raw body (malformed on purpose) or a dropped connection, for requests whose path
// starts with a prefix.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
class Server;
}

namespace velmor::local_backend {

struct Fault {
    std::string pathPrefix;
    std::optional<int> status; // answered instead of the route
    std::chrono::milliseconds delay{0};
    std::optional<std::string> body; // answered as is (status 200 unless given)
    bool refuse = false;             // the connection is dropped without an answer
    std::optional<int> times;        // applies this many times, then goes; none: until cleared
};

class Faults {
public:
    static constexpr std::chrono::milliseconds maxDelay{600'000};

    // Faults apply in the order they were added: the first still active one whose prefix
    // matches a request's path is used (and one of its times spent).
    void add(Fault fault);
    // The number of faults removed.
    std::size_t clear();
    std::vector<Fault> active() const;

    // What a request for this path meets, if anything.
    std::optional<Fault> take(const std::string &path);

    // Applies faults to every route of `server` (a pre-routing handler) and stamps each answer
    // with an "X-Request-ID".
    void install(httplib::Server &server);

    // Cuts running delays short and makes later ones return at once; for shutdown.
    void shutdown();

    // Waits up to `delay`; false when cut short by shutdown().
    bool sleep(std::chrono::milliseconds delay);

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool shuttingDown_ = false;
    std::vector<Fault> faults_;
};

} // namespace velmor::local_backend
