#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QString>

#include <optional>

namespace velmor::host {

// Where a session bus address points, for the probe: a Unix socket by path or by abstract name.
struct BusSocket {
    QString name;
    bool abstract = false;
    friend bool operator==(const BusSocket &, const BusSocket &) = default;
};

// The first Unix socket of a D-Bus address ("unix:path=...,guid=...;tcp:..."); none when the
// address names no Unix socket (the probe cannot tell, so it does not try).
std::optional<BusSocket> busSocketOf(const QString &address);

// Asks the bus at `socket` to start the authentication D-Bus begins with, without blocking:
// answered(true) once the bus replies with anything, answered(false) when it refuses the
// connection or drops it. A bus that accepts and never replies never answers: the caller
// bounds the wait. libdbus blocks without a limit on such a bus.
class SessionBusProbe : public QObject {
    Q_OBJECT
public:
    explicit SessionBusProbe(const BusSocket &socket, QObject *parent = nullptr);
    ~SessionBusProbe() override;

Q_SIGNALS:
    void answered(bool alive);

private:
    void finish(bool alive);

    // A plain socket: the program reaches this before anything loads Qt's network module.
    int fd_ = -1;
    QSocketNotifier *readable_ = nullptr;
    bool done_ = false;
};

} // namespace velmor::host
