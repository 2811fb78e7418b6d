/*
 * Runs a real HTTP or HTTPS server inside the test process, and a listening socket that never
 * answers. The constructor binds a port, starts a listen thread and returns once that thread is
 * running; each accepted connection then goes through `CountingQueue` to a worker, which calls
 * `Impl::serve` for its requests. `serve` records the request, looks up a handler by path and
 * fills in the reply. Handlers, recorded requests and the stop flag share one mutex, while the
 * counters are atomics. `stop()` first wakes delayed replies, then joins the listen thread.
 */
#include "testing/loopback_server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmor::testing {

namespace {

// The size test comes first because `std::equal` is given no end for `b`. The casts matter:
// `std::tolower` is undefined for a negative `char`, which a non-ASCII byte can be.
bool sameName(const std::string &a, const std::string &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The server's worker pool, counting the connections the listen loop hands it (one task per
// accepted socket).
class CountingQueue final : public httplib::TaskQueue {
public:
    explicit CountingQueue(std::atomic<std::size_t> &connections)
        : pool_(CPPHTTPLIB_THREAD_POOL_COUNT),
          connections_(connections) {}
    void enqueue(std::function<void()> task) override {
        // Counted on hand-over, before a worker touches the socket, so a connection that fails its
        // TLS handshake is included.
        ++connections_;
        pool_.enqueue(std::move(task));
    }
    // Waits for the workers to finish, which is how joining the listen thread in
    // `LoopbackServer::stop()` also waits for running handlers.
    void shutdown() override { pool_.shutdown(); }

private:
    httplib::ThreadPool pool_;
    std::atomic<std::size_t> &connections_;
};

// A self-signed certificate and its key in a temporary directory that goes with this object.
struct TestCertificate {
    // Stays empty when the files were given by the caller; the destructor goes by this to delete
    // only what this object made.
    std::filesystem::path directory;
    std::string certificatePath;
    std::string keyPath;
    std::string pem;

    // Given files: read, never removed.
    explicit TestCertificate(const LoopbackServer::TlsFiles &files)
        : certificatePath(files.certificatePath),
          keyPath(files.keyPath) {
        std::ifstream file(certificatePath);
        if (!file) {
            throw std::runtime_error("loopback server: cannot read " + certificatePath);
        }
        std::stringstream text;
        text << file.rdbuf();
        pem = text.str();
    }

    TestCertificate() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmor-loopback-XXXXXX").string();
        // `mkdtemp` writes the final name over the X characters, so it needs a mutable buffer and
        // `pattern` holds the real path afterwards.
        if (!mkdtemp(pattern.data())) {
            throw std::runtime_error("loopback server: cannot make a temporary directory");
        }
        directory = pattern;
        certificatePath = (directory / "cert.pem").string();
        keyPath = (directory / "key.pem").string();
        // `-nodes` leaves the key unencrypted, so the server can load it without a passphrase. The
        // subjectAltName entry is needed because clients match an IP address against it.
        const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                                    " -keyout '" +
                                    keyPath + "' -out '" + certificatePath +
                                    "' -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
                                    " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            // A constructor that throws never gets its destructor run, so the directory has to be
            // removed here.
            std::filesystem::remove_all(directory);
            throw std::runtime_error("loopback server: openssl could not make a certificate");
        }
        std::ifstream file(certificatePath);
        std::stringstream text;
        text << file.rdbuf();
        pem = text.str();
    }
    ~TestCertificate() {
        if (!directory.empty()) {
            // The `error_code` overload keeps a failed removal from throwing out of the
            // destructor.
            std::error_code ignored;
            std::filesystem::remove_all(directory, ignored);
        }
    }
    TestCertificate(const TestCertificate &) = delete;
    TestCertificate &operator=(const TestCertificate &) = delete;
};

} // namespace

std::string RecordedRequest::header(const std::string &name) const {
    for (const auto &[key, value] : headers) {
        if (sameName(key, name)) {
            return value;
        }
    }
    return {};
}

struct LoopbackServer::Impl {
    std::unique_ptr<TestCertificate> certificate; // TLS only; outlives the server
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = -1;
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> active{0};
    std::atomic<std::size_t> maxActive{0};

    // Guards `stopped`, `handlers` and `requests`, which the workers and the test's thread both
    // use.
    mutable std::mutex mutex;
    std::condition_variable stopping;
    bool stopped = false;
    std::map<std::string, Handler> handlers;
    std::vector<RecordedRequest> requests;

    void serve(const httplib::Request &req, httplib::Response &res) {
        const std::size_t now = ++active;
        std::size_t seen = maxActive.load();
        // Raises the peak without a lock. A failed exchange reloads `seen`: with `now` 3 and
        // `seen` 2, another worker storing 4 first makes `seen` 4 and ends the loop, so the peak
        // never goes down.
        while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
        }
        // Lowers `active` however `serve` is left. The delay below lies within its lifetime, so a
        // held-back reply counts as a request being handled.
        struct Leave {
            std::atomic<std::size_t> &active;
            ~Leave() { --active; }
        } leave{active};

        RecordedRequest recorded;
        recorded.method = req.method;
        recorded.path = req.path;
        // Taken from the raw target, so escapes are kept: `/a?x=%20` records `x=%20`.
        if (const auto mark = req.target.find('?'); mark != std::string::npos) {
            recorded.query = req.target.substr(mark + 1);
        }
        recorded.headers.assign(req.headers.begin(), req.headers.end());
        recorded.body = req.body;

        // Copied out under the lock and called after its release, so handlers can run in parallel
        // and may themselves call `on()` or `requests()`. The request is already recorded by then.
        Handler handler;
        {
            std::lock_guard lock(mutex);
            requests.push_back(recorded);
            if (const auto it = handlers.find(recorded.path); it != handlers.end()) {
                handler = it->second;
            }
        }

        LoopbackResponse response{404, "not found"};
        if (handler) {
            try {
                response = handler(recorded);
            } catch (const std::exception &error) {
                response = {500, error.what()};
            }
        }
        if (response.delay.count() > 0) {
            std::unique_lock lock(mutex);
            // Releases the mutex while waiting. The predicate is checked first, so once the server
            // is stopping the delay is skipped altogether.
            stopping.wait_for(lock, response.delay, [this] { return stopped; });
        }
        res.status = response.status;
        for (const auto &[name, value] : response.headers) {
            res.set_header(name, value);
        }
        res.set_content(response.body, response.contentType.c_str());
    }
};

LoopbackServer::LoopbackServer(const TlsFiles &files) : LoopbackServer(Mode::tls, &files) {}

LoopbackServer::LoopbackServer(Mode mode) : LoopbackServer(mode, nullptr) {}

// `files` counts only in TLS mode, where null means that a certificate is generated.
LoopbackServer::LoopbackServer(Mode mode, const TlsFiles *files) : impl_(std::make_unique<Impl>()) {
    if (mode == Mode::tls) {
        impl_->certificate = files ? std::make_unique<TestCertificate>(*files) : std::make_unique<TestCertificate>();
        impl_->server = std::make_unique<httplib::SSLServer>(impl_->certificate->certificatePath.c_str(),
                                                             impl_->certificate->keyPath.c_str());
        if (!impl_->server->is_valid()) {
            throw std::runtime_error("loopback server: the TLS server rejected its certificate");
        }
    } else {
        impl_->server = std::make_unique<httplib::Server>();
    }
    auto &server = *impl_->server;
    // The listen loop owns the queue returned here and deletes it when it ends; the counter lives
    // in `Impl`, so the count can still be read after `stop()`.
    server.new_task_queue = [impl = impl_.get()] { return new CountingQueue(impl->connections); };
    auto serve = [impl = impl_.get()](const httplib::Request &req, httplib::Response &res) { impl->serve(req, res); };
    // Every path matches, so the choice by path is left to the `handlers` map, which can change
    // while the server runs.
    const char *any = ".*";
    server.Get(any, serve);
    server.Post(any, serve);
    server.Put(any, serve);
    server.Patch(any, serve);
    server.Delete(any, serve);
    server.Options(any, serve);
    // In seconds. An idle keep-alive connection occupies a worker until this runs out.
    server.set_keep_alive_timeout(1);

    // Binding before the thread starts means the port is known, and a failure can be thrown, while
    // there is nothing to join.
    impl_->port = server.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) {
        throw std::runtime_error("loopback server: cannot bind 127.0.0.1");
    }
    impl_->thread = std::thread([&server] { server.listen_after_bind(); });
    // A stop() that comes before the listen loop has started is lost and the join then hangs,
    // so the server is handed out only once it runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server.is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::terminate(); // neither stoppable nor joinable: nothing sane is left to do
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

LoopbackServer::~LoopbackServer() {
    stop();
}

int LoopbackServer::port() const {
    return impl_->port;
}

bool LoopbackServer::isTls() const {
    return impl_->certificate != nullptr;
}

std::string LoopbackServer::baseUrl() const {
    return std::string(isTls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string LoopbackServer::certificatePem() const {
    return isTls() ? impl_->certificate->pem : std::string();
}

void LoopbackServer::on(const std::string &path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    // A request already past its lookup keeps the handler it copied; later ones get the new one.
    impl_->handlers[path] = std::move(handler);
}

void LoopbackServer::respond(const std::string &path, int status, std::string body) {
    on(path, [status, body = std::move(body)](const RecordedRequest &) { return LoopbackResponse{status, body}; });
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t LoopbackServer::requestCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.size();
}

std::size_t LoopbackServer::connectionCount() const {
    return impl_->connections.load();
}

std::size_t LoopbackServer::maxConcurrentRequests() const {
    return impl_->maxActive.load();
}

void LoopbackServer::stop() {
    {
        // Setting the flag under the mutex keeps a worker from missing the wake-up between testing
        // `stopped` and going to sleep. Without the wake-up the join would last as long as the
        // longest delay.
        std::lock_guard lock(impl_->mutex);
        impl_->stopped = true;
    }
    impl_->stopping.notify_all();
    // False after the first call, which makes the destructor's call harmless after an explicit
    // one. Do not call this from a handler: the join would wait for the very worker that is
    // calling.
    if (impl_->thread.joinable()) {
        impl_->server->stop();
        impl_->thread.join();
    }
}

SilentListener::SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free one; `getsockname` below reads the choice back into
    // `address`.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        // The destructor does not run after a throw here, so the descriptor is closed by hand if
        // it was opened.
        if (fd_ >= 0) {
            ::close(fd_);
        }
        throw std::runtime_error("silent listener: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() {
    ::close(fd_);
}

std::string SilentListener::url(const std::string &scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
}

} // namespace velmor::testing
