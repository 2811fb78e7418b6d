/*
 * Accepts TLS connections on a loopback port of the kernel's choosing and records what arrives on
 * them. The constructor sets up the context, the listener and a wake-up pipe, then starts one
 * acceptor thread, which gives each accepted connection its own worker. The workers append to logs
 * shared by all connections, and the getters for these copy them under the same mutex. The
 * destructor shuts the open sockets down, wakes the acceptor and joins the threads before it frees
 * what they use.
 */
#include "support/recording_tls_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace velmor::testing {

namespace {

// ALPN's wire format: each name behind its length, in the order of preference.
const unsigned char kProtocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// HTTP/2's first frame of a server: SETTINGS, empty (length 0, type 4, no flags, stream 0).
const unsigned char kEmptySettings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};

// The server's list is passed first, so its order decides: a client that offers http/1.1 before h2
// still gets h2.
int selectProtocol(SSL *, const unsigned char **out, unsigned char *outLength, const unsigned char *in,
                   unsigned int inLength, void *) {
    unsigned char *chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLength, kProtocols, sizeof kProtocols, in, inLength) !=
        OPENSSL_NPN_NEGOTIATED) {
        // Without a common protocol the handshake goes on with no ALPN answer instead of failing.
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

} // namespace

struct RecordingTlsServer::Impl {
    SSL_CTX *context = nullptr;
    int listener = -1;
    int wake[2] = {-1, -1};
    int port = 0;
    std::thread acceptor;
    std::vector<std::thread> workers;

    // Guards the fields below, which the acceptor, the workers, the getters and the destructor
    // share.
    mutable std::mutex mutex;
    bool stopping = false;
    std::set<int> open;
    std::vector<std::string> handshakes;
    std::string received;
    std::size_t accepted = 0;
    std::size_t closed = 0;

    // Runs on a worker thread until the client hangs up, a read fails or the destructor shuts the
    // socket down. A failed handshake adds nothing to handshakes but still counts as closed.
    void serve(int fd) {
        SSL *ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            const unsigned char *name = nullptr;
            unsigned int length = 0;
            SSL_get0_alpn_selected(ssl, &name, &length);
            const std::string protocol(reinterpret_cast<const char *>(name), length);
            {
                std::lock_guard lock(mutex);
                handshakes.push_back(protocol);
            }
            if (protocol == "h2") {
                SSL_write(ssl, kEmptySettings, sizeof kEmptySettings);
            }
            char buffer[4096];
            for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) {
                std::lock_guard lock(mutex);
                received.append(buffer, static_cast<std::size_t>(n));
            }
        }
        SSL_free(ssl);
        std::lock_guard lock(mutex);
        // Erase and close share one lock because descriptor numbers are reused: were fd closed
        // first without it, the acceptor could insert the same number for a new connection, and
        // this erase would drop that one.
        open.erase(fd);
        ::close(fd);
        ++closed;
    }

    void acceptAll() {
        for (;;) {
            pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
            // Waits without a time limit; the byte the destructor writes to the pipe ends the
            // wait.
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) {
                return;
            }
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            std::lock_guard lock(mutex);
            // A connection taken after the destructor went through open would miss its shutdown,
            // and joining its worker could hang.
            if (stopping) {
                ::close(fd);
                return;
            }
            open.insert(fd);
            ++accepted;
            workers.emplace_back([this, fd] { serve(fd); });
        }
    }
};

RecordingTlsServer::RecordingTlsServer(const std::string &chainPath, const std::string &keyPath)
    : impl_(std::make_unique<Impl>()) {
    // A client that hangs up while the settings go out must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    impl_->context = SSL_CTX_new(TLS_server_method());
    if (!impl_->context || SSL_CTX_use_certificate_chain_file(impl_->context, chainPath.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->context, keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(impl_->context);
        throw std::runtime_error("recording TLS server: cannot load " + chainPath + " and " + keyPath);
    }
    SSL_CTX_set_alpn_select_cb(impl_->context, selectProtocol, nullptr);

    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Port 0 in the zeroed address lets the kernel pick one, and getsockname writes the choice
    // back. pipe2 comes last, so a failure here leaves no pipe ends to close.
    if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
        ::listen(impl_->listener, 16) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr *>(&address), &size) != 0 ||
        ::pipe2(impl_->wake, O_CLOEXEC) != 0) {
        if (impl_->listener >= 0) {
            ::close(impl_->listener);
        }
        SSL_CTX_free(impl_->context);
        throw std::runtime_error("recording TLS server: cannot listen on 127.0.0.1");
    }
    impl_->port = ntohs(address.sin_port);
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptAll(); });
}

RecordingTlsServer::~RecordingTlsServer() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        // Ends the reads of connections the client still holds open.
        for (const int fd : impl_->open) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    const char stop = 0;
    (void)!::write(impl_->wake[1], &stop, 1);
    // The acceptor goes first: once it has ended, workers can no longer grow while the loop below
    // joins them.
    impl_->acceptor.join();
    for (auto &worker : impl_->workers) {
        worker.join();
    }
    ::close(impl_->wake[0]);
    ::close(impl_->wake[1]);
    ::close(impl_->listener);
    SSL_CTX_free(impl_->context);
}

int RecordingTlsServer::port() const {
    return impl_->port;
}

std::string RecordingTlsServer::url(const std::string &path) const {
    return "https://127.0.0.1:" + std::to_string(impl_->port) + path;
}

std::vector<std::string> RecordingTlsServer::handshakes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->handshakes;
}

std::string RecordingTlsServer::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

// Counted at accept, before the handshake, so it can exceed the number of handshakes.
std::size_t RecordingTlsServer::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

std::size_t RecordingTlsServer::closedConnections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->closed;
}

} // namespace velmor::testing
