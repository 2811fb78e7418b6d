#pragma once

// Only for test targets that link Qt's D-Bus module.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServer>
#include <QDBusVirtualObject>
#include <QMetaObject>
#include <QObject>
#include <QTemporaryDir>
#include <QThread>
#include <QVariant>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace velmor::testing {

// A peer-to-peer D-Bus whose fake service lives on a thread of its own, so that it answers while
// the test's thread blocks in a call. Every peer that connects is served `service` at `path`;
// `connection()` is the test's end.
class PrivateBus {
public:
    PrivateBus(const QString &name, const QString &path, QDBusVirtualObject &service,
               QDBusConnection::VirtualObjectRegisterOption option = QDBusConnection::SingleNode)
        : name_(name),
          path_(path),
          service_(service),
          option_(option) {
        anchor_.moveToThread(&thread_);
        service_.moveToThread(&thread_);
        thread_.start();
        const QString address = QStringLiteral("unix:path=") + dir_.path() + QStringLiteral("/bus");
        onServer([this, address] {
            server_ = new QDBusServer(address);
            server_->setAnonymousAuthenticationAllowed(true);
            QObject::connect(server_, &QDBusServer::newConnection, server_, [this](const QDBusConnection &connection) {
                peer_ = std::make_unique<QDBusConnection>(connection);
                peer_->registerVirtualObject(path_, &service_, option_);
                peerReady_ = true;
            });
        });
        connection_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToPeer(server_->address(), name_));
    }

    ~PrivateBus() {
        QDBusConnection::disconnectFromPeer(name_);
        connection_.reset();
        onServer([this] {
            peer_.reset();
            delete server_;
        });
        thread_.quit();
        thread_.wait();
    }

    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    QDBusConnection &connection() { return *connection_; }
    // The service's side has taken the test's connection (it happens on the bus thread).
    bool peerReady() const { return peerReady_; }

    // Runs `work` on the bus thread and waits for it.
    void onServer(std::function<void()> work) {
        QMetaObject::invokeMethod(&anchor_, std::move(work), Qt::BlockingQueuedConnection);
    }

    // The service's end of the test's connection; use it on the bus thread only.
    QDBusConnection &peer() { return *peer_; }

    // The service emits a signal to the test's end.
    void emitSignal(const QString &path, const QString &interface, const QString &name, const QVariantList &arguments) {
        onServer([this, path, interface, name, arguments] {
            QDBusMessage signal = QDBusMessage::createSignal(path, interface, name);
            signal.setArguments(arguments);
            peer_->send(signal);
        });
    }

private:
    QString name_;
    QString path_;
    QDBusVirtualObject &service_;
    QDBusConnection::VirtualObjectRegisterOption option_;
    QTemporaryDir dir_;
    QThread thread_;
    QObject anchor_;
    QDBusServer *server_ = nullptr;
    std::unique_ptr<QDBusConnection> peer_;
    std::atomic<bool> peerReady_ = false;
    std::unique_ptr<QDBusConnection> connection_;
};

} // namespace velmor::testing
