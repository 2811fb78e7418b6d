#include "vpn_service/framed_link.h"

#include "runtime/errors.h"
#include "runtime/reporting.h"

#include <QLocalSocket>

#include <utility>
#include <vector>

namespace velmor::vpn_service {

using runtime::PlatformError;

namespace {

PlatformError linkClosed(const QString &reason) {
    return PlatformError(QStringLiteral("link_closed"), QStringLiteral("The connection closed: ") + reason);
}

} // namespace

std::shared_ptr<FramedLink> FramedLink::adopt(QLocalSocket *socket, runtime::Duration stallLimit) {
    std::shared_ptr<FramedLink> link(new FramedLink(socket, stallLimit));
    std::weak_ptr<FramedLink> weak = link;
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [weak] {
        if (auto self = weak.lock()) {
            self->readAvailable();
        }
    });
    QObject::connect(socket, &QLocalSocket::disconnected, socket, [weak] {
        if (auto self = weak.lock()) {
            self->readAvailable(); // a last word before the close
            self->close(QStringLiteral("closed by peer"));
        }
    });
    QObject::connect(socket, &QLocalSocket::errorOccurred, socket, [weak](QLocalSocket::LocalSocketError) {
        if (auto self = weak.lock()) {
            self->readAvailable();
            self->close(QStringLiteral("socket error"));
        }
    });
    return link;
}

FramedLink::FramedLink(QLocalSocket *socket, runtime::Duration stallLimit) : socket_(socket), stallLimit_(stallLimit) {}

FramedLink::~FramedLink() {
    onClose_ = nullptr;
    onMessage_ = nullptr;
    close(QStringLiteral("released"));
}

void FramedLink::start() {
    started_ = true;
    readAvailable();
}

void FramedLink::expectRequestWithin(runtime::Duration limit) {
    if (requested_ || !socket_) {
        return;
    }
    std::weak_ptr<FramedLink> weak = weak_from_this();
    firstRequestTimer_ = runtime::Scheduler::instance().schedule(limit, [weak] {
        if (auto self = weak.lock()) {
            self->close(QStringLiteral("no request in time"));
        }
    });
}

int FramedLink::descriptor() const {
    return socket_ ? static_cast<int>(socket_->socketDescriptor()) : -1;
}

bool FramedLink::send(const ipc::Message &message) {
    if (!socket_) {
        return false;
    }
    QByteArray frame;
    try {
        frame = ipc::encodeFrame(message);
    } catch (const std::length_error &) {
        return false;
    }
    return socket_->write(frame) == frame.size();
}

runtime::Task<QCborValue> FramedLink::call(QString method, std::optional<QCborValue> args, runtime::Duration limit) {
    auto self = shared_from_this();
    runtime::Completer<QCborValue> result;
    auto outcome = result.future();
    const qint64 id = nextId_++;
    pending_.emplace(id, result);
    std::weak_ptr<FramedLink> weak = self;
    runtime::Timer deadline = runtime::Scheduler::instance().schedule(limit, [weak, id, method] {
        if (auto link = weak.lock()) {
            link->failPending(id, std::make_exception_ptr(PlatformError(QString::fromLatin1(kCallTimedOutCode),
                                                                        QStringLiteral("No answer to ") + method)));
        }
    });
    if (!send(ipc::Request{id, method, std::move(args)})) {
        failPending(id, std::make_exception_ptr(linkClosed(QStringLiteral("write failed"))));
    }
    QCborValue value = co_await outcome;
    co_return value;
}

void FramedLink::failPending(qint64 id, std::exception_ptr error) {
    const auto found = pending_.find(id);
    if (found == pending_.end()) {
        return;
    }
    auto completer = found->second;
    pending_.erase(found);
    completer.completeError(error);
}

void FramedLink::closeLater(runtime::Duration grace) {
    if (!socket_ || closeTimer_.isActive()) {
        return;
    }
    socket_->flush();
    std::weak_ptr<FramedLink> weak = weak_from_this();
    closeTimer_ = runtime::Scheduler::instance().schedule(grace, [weak] {
        if (auto self = weak.lock()) {
            self->close(QStringLiteral("closed by us"));
        }
    });
}

void FramedLink::close(const QString &reason) {
    QPointer<QLocalSocket> gone = std::exchange(socket_, nullptr);
    stallTimer_.cancel();
    closeTimer_.cancel();
    firstRequestTimer_.cancel();
    if (gone) {
        QObject::disconnect(gone, nullptr, nullptr, nullptr);
        gone->abort();
        gone->deleteLater();
    } else if (pending_.empty()) {
        return; // closed before
    }
    const auto failure = std::make_exception_ptr(linkClosed(reason));
    for (auto &[id, completer] : std::exchange(pending_, {})) {
        completer.completeError(failure);
    }
    if (gone) {
        if (auto handler = std::exchange(onClose_, nullptr)) {
            handler(reason);
        }
    }
}

void FramedLink::readAvailable() {
    if (!socket_ || !started_) {
        return;
    }
    auto keep = shared_from_this(); // a handler may drop the last owner
    reader_.append(socket_->readAll());
    while (auto map = reader_.next()) {
        const auto message = ipc::parseMessage(*map);
        if (!message) {
            close(QStringLiteral("unexpected message"));
            return;
        }
        if (std::holds_alternative<ipc::Request>(*message)) {
            requested_ = true;
            firstRequestTimer_.cancel();
        }
        if (const auto *reply = std::get_if<ipc::Reply>(&*message)) {
            const auto found = pending_.find(reply->id);
            if (found != pending_.end()) {
                auto completer = found->second;
                pending_.erase(found);
                if (const auto *error = std::get_if<ipc::ErrorBody>(&reply->outcome)) {
                    std::optional<QVariant> details;
                    if (error->details) {
                        details = error->details->toVariant();
                    }
                    completer.completeError(
                        std::make_exception_ptr(PlatformError(error->code, error->message, details)));
                } else {
                    completer.complete(std::get<QCborValue>(reply->outcome));
                }
            }
        } else if (onMessage_) {
            const auto handler = onMessage_;
            try {
                handler(*message);
            } catch (...) {
                runtime::reportUnhandled(std::current_exception(), QStringLiteral("framed link message"));
            }
        }
        if (!socket_) {
            return;
        }
    }
    if (reader_.failed()) {
        close(QStringLiteral("broken frame: ") + ipc::describe(reader_.error()));
        return;
    }
    if (!reader_.hasPartialFrame()) {
        stallTimer_.cancel();
    } else if (!stallTimer_.isActive()) {
        // Measured from the first byte of the unfinished frame: a trickle does not keep it open.
        std::weak_ptr<FramedLink> weak = weak_from_this();
        stallTimer_ = runtime::Scheduler::instance().schedule(stallLimit_, [weak] {
            if (auto self = weak.lock()) {
                self->close(QStringLiteral("stalled in a frame"));
            }
        });
    }
}

} // namespace velmor::vpn_service
