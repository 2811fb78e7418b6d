#include "testing/loopback_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velmor::testing {

namespace {

bool sameName(const std::string &a, const std::string &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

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
    // Kept behind a pointer so that a TLS server (a subclass) can take its place.
    std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>();
    std::thread thread;
    int port = -1;

    mutable std::mutex mutex;
    std::condition_variable stopping;
    bool stopped = false;
    std::map<std::string, Handler> handlers;
    std::vector<RecordedRequest> requests;

    void serve(const httplib::Request &req, httplib::Response &res) {
        RecordedRequest recorded;
        recorded.method = req.method;
        recorded.path = req.path;
        if (const auto mark = req.target.find('?'); mark != std::string::npos) {
            recorded.query = req.target.substr(mark + 1);
        }
        recorded.headers.assign(req.headers.begin(), req.headers.end());
        recorded.body = req.body;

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
            stopping.wait_for(lock, response.delay, [this] { return stopped; });
        }
        res.status = response.status;
        for (const auto &[name, value] : response.headers) {
            res.set_header(name, value);
        }
        res.set_content(response.body, response.contentType.c_str());
    }
};

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {
    auto &server = *impl_->server;
    auto serve = [impl = impl_.get()](const httplib::Request &req, httplib::Response &res) { impl->serve(req, res); };
    const char *any = ".*";
    server.Get(any, serve);
    server.Post(any, serve);
    server.Put(any, serve);
    server.Patch(any, serve);
    server.Delete(any, serve);
    server.Options(any, serve);
    server.set_keep_alive_timeout(1);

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

LoopbackServer::~LoopbackServer() { stop(); }

int LoopbackServer::port() const { return impl_->port; }

std::string LoopbackServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void LoopbackServer::on(const std::string &path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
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

void LoopbackServer::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopped = true;
    }
    impl_->stopping.notify_all();
    if (impl_->thread.joinable()) {
        impl_->server->stop();
        impl_->thread.join();
    }
}

} // namespace velmor::testing
