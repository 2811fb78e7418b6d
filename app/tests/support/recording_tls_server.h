#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace velmor::testing {

// A TLS server on 127.0.0.1 straight on OpenSSL, for what cpp-httplib cannot do: it offers
// HTTP/2 by ALPN ("h2", then "http/1.1") and keeps every byte a client sends once a handshake is
// done, whatever its shape. It answers nothing but HTTP/2's own settings, as a server of that
// protocol does first, so whatever a client sends stays in the record.
class RecordingTlsServer {
public:
    // PEM files: the certificates to present (the leaf first, then what else to send) and the
    // leaf's key.
    RecordingTlsServer(const std::string &chainPath, const std::string &keyPath);
    ~RecordingTlsServer();
    RecordingTlsServer(const RecordingTlsServer &) = delete;
    RecordingTlsServer &operator=(const RecordingTlsServer &) = delete;

    int port() const;
    // "https://127.0.0.1:<port><path>"
    std::string url(const std::string &path) const;

    // Handshakes that completed, and the protocol each agreed ("" without ALPN).
    std::vector<std::string> handshakes() const;
    // Every byte received after a handshake, over all connections.
    std::string received() const;
    // Connections accepted, and those the client has closed again.
    std::size_t connections() const;
    std::size_t closedConnections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace velmor::testing
