/*
 * Plays the peer of the tunnel's link on one end of a socketpair. When bytes arrive, the frames
 * they complete are parsed in turn: requests are listed and answered, state and network events are
 * reduced to what tests compare, and replies are kept for lookup by id. Nothing here waits, so a
 * test sets the scripted profile before it sends a request, then runs the event loop until the
 * record it wants has appeared.
 */
#pragma once

// The VPN service's end of the socketpair, for tests: answers the tunnel's requests from a
// script and records what the tunnel sends.

#include "ipc/frame.h"
#include "ipc/provider_protocol.h"

#include <QCborMap>
#include <QLocalSocket>
#include <QStringList>

#include <optional>
#include <vector>

namespace velmor::tunnel::testing {

namespace protocol = ipc::provider;

class ServiceEnd {
public:
    explicit ServiceEnd(int fd) {
        socket_.setSocketDescriptor(fd);
        QObject::connect(&socket_, &QLocalSocket::readyRead, &socket_, [this] { read(); });
    }

    void send(const ipc::Message &message) {
        socket_.write(ipc::encodeFrame(message));
        socket_.flush();
    }
    qint64 request(const QString &method, std::optional<QCborValue> args) {
        // Ids start at 100 and rise by one, so each reply can be matched even while other requests
        // are open.
        const qint64 id = nextId_++;
        send(ipc::Request{id, method, std::move(args)});
        return id;
    }
    // Empty until the reply has been read, which is what tests poll on; a lookup does not remove
    // the reply.
    std::optional<ipc::Reply> replyTo(qint64 id) const {
        for (const auto &reply : replies) {
            if (reply.id == id) {
                return reply;
            }
        }
        return std::nullopt;
    }

    QCborValue profile;
    // Instead of the profile: this error, or no answer at all.
    std::optional<ipc::ErrorBody> profileError;
    // Checked before profileError, so with both set there is no answer. The request is still
    // listed in requests.
    bool profileSilent = false;
    QStringList requests;
    QStringList states;
    std::vector<ipc::Reply> replies;
    std::vector<QCborValue> settings;
    std::vector<QCborValue> cancels;
    std::vector<QCborMap> networkChanges;

private:
    void read() {
        reader_.append(socket_.readAll());
        // A stream socket keeps no message boundaries: one readyRead can bring several frames, so
        // the reader is drained before returning.
        while (auto map = reader_.next()) {
            const auto message = ipc::parseMessage(*map);
            if (!message) {
                continue;
            }
            if (const auto *request = std::get_if<ipc::Request>(&*message)) {
                requests.append(request->method);
                QCborValue result(nullptr);
                if (request->method == QString::fromLatin1(protocol::kProviderConfiguration)) {
                    if (profileSilent) {
                        continue;
                    }
                    if (profileError) {
                        send(ipc::Reply{request->id, *profileError});
                        continue;
                    }
                    result = profile;
                } else if (request->method == QString::fromLatin1(protocol::kSetTunnelNetworkSettings)) {
                    settings.push_back(request->args->toMap().value(QStringLiteral("settings")));
                } else if (request->method == QString::fromLatin1(protocol::kCancelTunnel)) {
                    // A cancel without arguments is stored as an undefined value, so cancels still
                    // grows by one per request.
                    cancels.push_back(request->args.value_or(QCborValue()));
                }
                send(ipc::Reply{request->id, result});
            } else if (const auto *event = std::get_if<ipc::Event>(&*message)) {
                if (event->event == QString::fromLatin1(protocol::kStateEvent)) {
                    const QCborMap value = std::get<QCborValue>(event->outcome).toMap();
                    // The state "down" with the reason "x" is stored as "down:x", and without a
                    // reason as plain "down".
                    QString state = value.value(QStringLiteral("state")).toString();
                    if (value.contains(QStringLiteral("reason"))) {
                        state += QLatin1Char(':') + value.value(QStringLiteral("reason")).toString();
                    }
                    states.append(state);
                } else if (event->event == QString::fromLatin1(protocol::kNetworkChangeEvent)) {
                    networkChanges.push_back(std::get<QCborValue>(event->outcome).toMap());
                }
            } else if (const auto *reply = std::get_if<ipc::Reply>(&*message)) {
                replies.push_back(*reply);
            }
        }
    }

    QLocalSocket socket_;
    ipc::FrameReader reader_;
    qint64 nextId_ = 100;
};

} // namespace velmor::tunnel::testing
