#pragma once

#include <QByteArrayView>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace velmor::vpn_service {

// A netlink socket that has joined multicast groups, read in the event loop: every datagram
// goes to `datagram`; `lost` hears when the kernel dropped notifications (the socket overran);
// `batchEnd` runs once after each batch read at once.
class NetlinkListener {
public:
    struct Handlers {
        std::function<void(QByteArrayView datagram)> datagram;
        std::function<void()> lost;
        std::function<void()> batchEnd;
    };

    // `what` names the notifications in log lines ("nftables changes").
    NetlinkListener(int protocol, std::vector<int> groups, QString what, Handlers handlers,
                    std::function<void(const QString &line)> log);
    ~NetlinkListener();
    NetlinkListener(const NetlinkListener &) = delete;
    NetlinkListener &operator=(const NetlinkListener &) = delete;

    // Joins the groups; false (logged) when the kernel refuses.
    bool start();

private:
    void readPending();

    int protocol_;
    std::vector<int> groups_;
    QString what_;
    Handlers handlers_;
    std::function<void(const QString &line)> log_;
    int fd_ = -1;
    std::vector<char> buffer_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace velmor::vpn_service
