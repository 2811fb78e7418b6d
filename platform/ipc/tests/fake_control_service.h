#pragma once

#include "ipc/control_client.h"
#include "ipc/frame.h"

#include <QByteArray>
#include <QCborValue>
#include <QLocalServer>
#include <QLocalSocket>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace velmor::testing {

// A stand-in for the VPN service: a QLocalServer on a socket in a temporary directory that speaks
// the control framing, answers per method from a script and records every request. Runs on the
// test's thread, so it serves while the test drives the event loop.
// Unscripted methods answer the not-implemented error, like the service; "nativeInit" answers
// the protocol version unless scripted.
class FakeControlService {
public:
    // The bytes to send back for one request; empty sends nothing (the call stays unanswered).
    using Script = std::function<QByteArray(const ipc::Request &request)>;

    FakeControlService();
    ~FakeControlService();
    FakeControlService(const FakeControlService &) = delete;
    FakeControlService &operator=(const FakeControlService &) = delete;

    QString socketPath() const;
    // Options of a client of this service; the peer check expects our own uid.
    ipc::ControlClientOptions clientOptions() const;

    void reply(const QString &method, QCborValue result);
    void fail(const QString &method, const QString &code, const QString &message,
              std::optional<QCborValue> details = std::nullopt);
    // Records the request and never answers it.
    void hold(const QString &method);
    void script(const QString &method, Script script);
    // Every new connection gets a refusal with `code` and is closed.
    void refuseConnections(const QString &code, const QString &message);

    void push(const QString &event, QCborValue value);
    void pushError(const QString &event, const QString &code, const QString &message);
    // Raw bytes to every open connection.
    void sendRaw(const QByteArray &bytes);
    // Answers an unanswered request later, by id.
    void answer(qint64 id, QCborValue result);

    void dropConnections();
    // Closes the server and removes its socket: later connections find nothing.
    void stop();
    // Stops, then listens again on the same path, as a restarted service does.
    void restart();

    int connectionCount() const;
    std::vector<ipc::Request> requests() const { return requests_; }
    std::vector<ipc::Request> requestsOf(const QString &method) const;
    // The requests of each connection ever accepted, in the order the connections came.
    const std::vector<std::vector<ipc::Request>> &requestsByConnection() const { return byConnection_; }

    static QByteArray replyFrame(qint64 id, QCborValue result);
    static QByteArray errorFrame(qint64 id, const QString &code, const QString &message,
                                 std::optional<QCborValue> details = std::nullopt);

private:
    struct Connection {
        QLocalSocket *socket = nullptr;
        ipc::FrameReader reader;
        std::size_t serial = 0; // its index in byConnection_
    };

    void listen();
    void onNewConnection();
    void onReadyRead(QLocalSocket *socket);
    void sendToAll(const QByteArray &bytes);

    QTemporaryDir dir_;
    std::unique_ptr<QLocalServer> server_;
    std::map<QLocalSocket *, std::shared_ptr<Connection>> connections_;
    std::map<QString, Script> scripts_;
    std::optional<std::pair<QString, QString>> refusal_;
    std::vector<ipc::Request> requests_;
    std::vector<std::vector<ipc::Request>> byConnection_;
};

} // namespace velmor::testing
