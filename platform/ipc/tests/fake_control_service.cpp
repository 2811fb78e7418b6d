/*
 * Accepts local-socket clients, cuts the bytes of each into frames with its own reader, and
 * answers every parsed request from a map of scripts keyed by method. The calls that set a result,
 * an error or silence all go through script, so the latest one for a method decides its answer.
 * Each served request is stored in an overall list and in a list for its connection, and both
 * outlive the connection. Events, raw bytes and late answers skip the scripts and go to all open
 * connections.
 */
#include "fake_control_service.h"

#include <unistd.h>

#include <stdexcept>

namespace velmor::testing {

FakeControlService::FakeControlService() : server_(std::make_unique<QLocalServer>()) {
    if (!dir_.isValid()) {
        throw std::runtime_error("no temporary directory for the fake service");
    }
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] { onNewConnection(); });
    listen();
    reply(QStringLiteral("nativeInit"),
          QCborMap{{QString::fromLatin1(ipc::kProtocolVersionKey), ipc::kProtocolVersion}});
}

FakeControlService::~FakeControlService() {
    // A test may have stopped the service already; then the map is empty and the server closed, so
    // this second stop finds nothing to do.
    stop();
}

QString FakeControlService::socketPath() const {
    return dir_.filePath(QStringLiteral("control.sock"));
}

ipc::ControlClientOptions FakeControlService::clientOptions() const {
    ipc::ControlClientOptions options;
    options.socketPath = socketPath();
    options.requiredPeerUid = ::geteuid();
    return options;
}

void FakeControlService::reply(const QString &method, QCborValue result) {
    // The result is captured by value and only the id comes from the request, so one entry answers
    // any number of calls.
    script(method, [result](const ipc::Request &request) { return replyFrame(request.id, result); });
}

void FakeControlService::fail(const QString &method, const QString &code, const QString &message,
                              std::optional<QCborValue> details) {
    script(method, [=](const ipc::Request &request) { return errorFrame(request.id, code, message, details); });
}

void FakeControlService::hold(const QString &method) {
    // onReadyRead takes an empty array as "send nothing". The request is recorded before its
    // script runs, so a test can read its id from requests() and pass it to answer().
    script(method, [](const ipc::Request &) { return QByteArray(); });
}

void FakeControlService::script(const QString &method, Script script) {
    scripts_[method] = std::move(script);
}

void FakeControlService::refuseConnections(const QString &code, const QString &message) {
    // onReadyRead tests this field too, so connections accepted earlier stop being served as well.
    // Nothing clears it, not even restart.
    refusal_.emplace(code, message);
}

void FakeControlService::push(const QString &event, QCborValue value) {
    sendToAll(ipc::encodeFrame(ipc::Event{event, std::move(value)}));
}

void FakeControlService::pushError(const QString &event, const QString &code, const QString &message) {
    sendToAll(ipc::encodeFrame(ipc::Event{event, ipc::ErrorBody{code, message, std::nullopt}}));
}

void FakeControlService::sendRaw(const QByteArray &bytes) {
    sendToAll(bytes);
}

void FakeControlService::answer(qint64 id, QCborValue result) {
    sendToAll(replyFrame(id, std::move(result)));
}

void FakeControlService::dropConnections() {
    // The map is emptied before any socket is touched, so connectionCount is already 0 and a
    // running onReadyRead finds its socket gone.
    for (auto &[socket, connection] : std::exchange(connections_, {})) {
        // This must come before abort, which can emit disconnected at once; that handler would
        // then schedule the deletion a second time.
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
        socket->abort();
        // A script may drop connections while its socket is still emitting readyRead, so deletion
        // waits for the event loop.
        socket->deleteLater();
    }
}

void FakeControlService::stop() {
    dropConnections();
    if (server_) {
        server_->close();
        // A socket file left at the path would make the next listen on it fail.
        QLocalServer::removeServer(socketPath());
    }
}

void FakeControlService::restart() {
    // Scripts, the refusal and the recorded requests survive; only the connections are lost.
    stop();
    listen();
}

void FakeControlService::listen() {
    if (!server_->listen(socketPath())) {
        throw std::runtime_error("the fake service could not listen: " + server_->errorString().toStdString());
    }
}

int FakeControlService::connectionCount() const {
    return static_cast<int>(connections_.size());
}

std::vector<ipc::Request> FakeControlService::requestsOf(const QString &method) const {
    std::vector<ipc::Request> found;
    for (const auto &request : requests_) {
        if (request.method == method) {
            found.push_back(request);
        }
    }
    return found;
}

QByteArray FakeControlService::replyFrame(qint64 id, QCborValue result) {
    return ipc::encodeFrame(ipc::Reply{id, std::move(result)});
}

QByteArray FakeControlService::errorFrame(qint64 id, const QString &code, const QString &message,
                                          std::optional<QCborValue> details) {
    return ipc::encodeFrame(ipc::Reply{id, ipc::ErrorBody{code, message, std::move(details)}});
}

void FakeControlService::onNewConnection() {
    // One signal may stand for several waiting clients, so the queue is drained until it returns
    // null.
    while (QLocalSocket *socket = server_->nextPendingConnection()) {
        // The serial is read before the list grows: the first connection gets 0 and the list at
        // index 0, the second gets 1. A refused connection takes an index too, and its list stays
        // empty.
        connections_[socket] =
            std::make_shared<Connection>(Connection{socket, ipc::FrameReader(), byConnection_.size()});
        byConnection_.emplace_back();
        if (refusal_) {
            // Left open for the client to close, as the service does: closing at once could
            // fail the client's first write before it has read why.
            socket->write(ipc::encodeFrame(ipc::Refusal{{refusal_->first, refusal_->second, std::nullopt}}));
            socket->flush();
            QObject::connect(socket, &QLocalSocket::disconnected, socket, [this, socket] {
                connections_.erase(socket);
                socket->deleteLater();
            });
            continue;
        }
        QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] { onReadyRead(socket); });
        QObject::connect(socket, &QLocalSocket::disconnected, socket, [this, socket] {
            connections_.erase(socket);
            socket->deleteLater();
        });
    }
}

void FakeControlService::onReadyRead(QLocalSocket *socket) {
    const auto found = connections_.find(socket);
    if (found == connections_.end()) {
        return;
    }
    // This copy keeps the reader alive through the loop below even if a script drops the
    // connections and so empties the map.
    auto connection = found->second;
    if (refusal_) {
        socket->readAll(); // a refused client is not served
        return;
    }
    connection->reader.append(socket->readAll());
    // One read may hold several frames or part of one; an incomplete tail stays in the reader
    // until more bytes arrive.
    while (auto map = connection->reader.next()) {
        const auto message = ipc::parseMessage(*map);
        const auto *request = message ? std::get_if<ipc::Request>(&*message) : nullptr;
        // Anything that is not a request, such as a reply or an unknown map, is skipped without
        // being recorded or answered.
        if (!request) {
            continue;
        }
        requests_.push_back(*request);
        byConnection_[connection->serial].push_back(*request);
        const auto scripted = scripts_.find(request->method);
        const QByteArray answer = scripted != scripts_.end()
                                      ? scripted->second(*request)
                                      : errorFrame(request->id, QString::fromLatin1(ipc::kNotImplementedCode),
                                                   QStringLiteral("unknown method"));
        // The script may have dropped this connection, so membership is checked again by pointer
        // before writing.
        if (!answer.isEmpty() && connections_.contains(socket)) {
            socket->write(answer);
        }
    }
}

void FakeControlService::sendToAll(const QByteArray &bytes) {
    // Refused connections that are still open are included, and a late answer also reaches clients
    // that never sent its id.
    for (auto &[socket, connection] : connections_) {
        socket->write(bytes);
        socket->flush();
    }
}

} // namespace velmor::testing
