#pragma once

// The device's network path as the tunnel sees it: whether a usable default route exists
// outside our own tunnel, and over which kind of interface. The real monitor follows rtnetlink
// (links, addresses, routes); tests put a scripted one in its place.

#include "runtime/scheduler.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace velmor::tunnel {

struct NetworkPath {
    enum class Status { satisfied, unsatisfied, requiresConnection };

    Status status = Status::unsatisfied;
    // "wifi", "cellular", "ethernet" or "other"; empty without a usable interface.
    QString interfaceType;
    QString interfaceName;
    bool isExpensive = false;

    static QString statusName(Status status);
    friend bool operator==(const NetworkPath &, const NetworkPath &) = default;
};

class PathMonitor {
public:
    using Handler = std::function<void(const NetworkPath &)>;

    virtual ~PathMonitor() = default;
    // Delivers a first update right after the start (on a later turn of the loop), then one for
    // every change of the path.
    virtual void start(Handler handler) = 0;
    virtual void cancel() = 0;
};

// The kind of an interface, from its link type (ARPHRD_*) and its sysfs entries: "wifi" for a
// wireless device, "cellular" for a WWAN device, "ethernet" for any other Ethernet-framed link,
// else "other". `sysClassNet` is normally "/sys/class/net".
QString interfaceTypeOf(const QString &sysClassNet, const QString &name, int arpType);

// Follows the kernel's routing tables. The path is satisfied when the main table has a default
// route (IPv4 or IPv6) through a link that is up with carrier; the one of lowest metric names the
// interface. Routes through `ownInterface` (our TUN) and routes outside the main table (ours live
// in a table of their own) are ignored.
class RtnetlinkPathMonitor final : public PathMonitor {
public:
    RtnetlinkPathMonitor(QString ownInterface, runtime::Scheduler &scheduler = runtime::Scheduler::instance(),
                         QString sysClassNet = QStringLiteral("/sys/class/net"));
    ~RtnetlinkPathMonitor() override;

    void start(Handler handler) override;
    void cancel() override;

    // Reads the path now; none when the routing tables cannot be read.
    std::optional<NetworkPath> read() const;

private:
    struct Subscription;

    void changed();

    QString ownInterface_;
    runtime::Scheduler &scheduler_;
    QString sysClassNet_;
    Handler handler_;
    std::unique_ptr<Subscription> subscription_;
    std::optional<NetworkPath> last_;
    runtime::Timer first_;
};

} // namespace velmor::tunnel
