#pragma once

#include "api/core/http_types.h"

#include <QNetworkReply>

#include <chrono>
#include <functional>
#include <memory>

namespace velmor {

// The inner error of a failure that Qt's network stack reported, with Qt's code and text.
class NetworkReplyError : public std::runtime_error {
public:
    NetworkReplyError(QNetworkReply::NetworkError code, const QString &text)
        : std::runtime_error(text.toStdString()),
          code_(code) {}
    QNetworkReply::NetworkError code() const { return code_; }
    QString text() const { return QString::fromUtf8(what()); }

private:
    QNetworkReply::NetworkError code_;
};

// The transport over Qt's network stack (one QNetworkAccessManager with its own connection
// pool). Redirects are never left to Qt: a GET follows up to `maxRedirects` redirects within
// its own origin (scheme, host and port), so headers such as a bearer token never reach
// another host; other methods and cross-origin redirects hand the 3xx answer to the caller.
//
// Time-outs run on the process's scheduler and abort the reply:
// - connect: from the start until the connection shows itself (the request was sent, TLS was
//   set up, or bytes went either way);
// - send: while the body uploads, since the last progress;
// - receive: after the upload, since the last bytes received.
// A limit of zero disables that time-out.
class QtHttpAdapter final : public HttpAdapter {
public:
    enum class ReplyPhase {
        beforeSend, // the reply was just made: nothing has gone out yet
        finished,   // the exchange ended; also on a reused connection (no TLS signals then)
    };
    // Sees every reply (each redirect hop too). May abort it with `refuse`, then or later
    // (from a signal of the reply it connected to). Each new connection's TLS handshake shows
    // on the reply that opened it (`encrypted`) before any byte of a request goes out over it,
    // so a hook can judge every connection before it carries anything: a transport with a hook
    // speaks HTTP/1.1 only, since Qt raises `encrypted` for the first request of a new HTTP/2
    // connection alone and sends those multiplexed beside it without waiting.
    using ReplyHook = std::function<void(QNetworkReply *reply, ReplyPhase phase)>;

    struct Config {
        // Requests in flight per origin; more wait their turn. 0 leaves it to Qt (six
        // connections per host). Qt has no such knob, so this bounds the connections by
        // bounding the requests.
        int maxConnectionsPerHost = 0;
        // With nothing in flight for this long, the pooled connections are closed. 0 leaves it
        // to Qt and the servers.
        std::chrono::milliseconds idleTimeout{0};
        ReplyHook replyHook;
    };

    QtHttpAdapter();
    explicit QtHttpAdapter(Config config);
    ~QtHttpAdapter() override;
    QtHttpAdapter(const QtHttpAdapter &) = delete;
    QtHttpAdapter &operator=(const QtHttpAdapter &) = delete;

    const Config &config() const;

    runtime::Task<HttpResponse> fetch(RequestOptions options) override;
    // force: requests in flight fail with connectionError at once. Otherwise they finish and
    // the pool closes after the last one. Either way new requests fail.
    void close(bool force) override;
    bool isClosed() const;
    // Requests started and not yet ended (also those waiting for a per-host turn).
    int inFlight() const;
    // inFlight summed over every adapter of the process.
    static int inFlightInProcess();

    // Aborts `reply` from a hook; its request fails with `kind` and `message`.
    static void refuse(QNetworkReply *reply, HttpErrorKind kind, const QString &message);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A transport whose inner transport can be swapped for a fresh one (new connections) between
// two requests; each request stays on the inner transport it started on.
class RenewableHttpClientAdapter final : public HttpAdapter {
public:
    using Factory = std::function<std::shared_ptr<HttpAdapter>()>;

    explicit RenewableHttpClientAdapter(Factory factory);

    runtime::Task<HttpResponse> fetch(RequestOptions options) override;
    // Makes a fresh inner transport current and closes the previous one gracefully: its
    // requests in flight finish, then its connections close. Nothing once closed.
    void renew();
    // Closes for good; the current inner transport is closed with `force`.
    void close(bool force) override;
    void close() { close(true); }
    bool isClosed() const { return closed_; }
    const std::shared_ptr<HttpAdapter> &current() const { return current_; }

private:
    Factory factory_;
    std::shared_ptr<HttpAdapter> current_;
    bool closed_ = false;
};

} // namespace velmor
