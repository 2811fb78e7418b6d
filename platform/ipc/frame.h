#pragma once

// Framing of the control socket between the client, the VPN service and the tunnel process.
//
// A frame is a u32 big-endian length followed by that many bytes of one CBOR map. Messages:
//   request   {"id": int, "method": text, "args": any}      ("args" absent when there are none)
//   reply     {"id": int, "result": any}                     (null when there is nothing to say)
//             {"id": int, "error": {"code", "message", "details"?}}
//   event     {"event": text, "value": any}                  pushed to every open connection
//             {"event": text, "error": {...}}                an error on that event stream
//   refusal   {"error": {...}}                               no id: the service refuses the whole
//                                                            connection (kPermissionDeniedCode: the
//                                                            peer check; kBusyCode: too many
//                                                            connections); it leaves closing to the
//                                                            client (or a short limit), so that the
//                                                            client reads the refusal before a
//                                                            write of its own fails on a closed
//                                                            socket
// A method the service does not know answers kNotImplementedCode. "nativeInit" offers the
// client's protocol version and its reply carries the version the connection speaks
// (control_contract.h).

#include <QByteArray>
#include <QCborMap>
#include <QCborValue>
#include <QString>

#include <cstdint>
#include <optional>
#include <variant>

namespace velmor::ipc {

// Raised when a message, a reply or the rules of a connection change. A package upgrade replaces
// the service under a running client, or the client beside a running service: each end still
// speaks the version before its own (kOldestProtocolVersion), and a connection speaks the older
// of its two ends' versions.
// 2: restartTunnel's "in_place", the kBusyCode refusal and error, and the greeting (nativeInit
//    with the client's offer) that opens each connection of the client, so that one made to
//    listen is not closed as silent and one made by a call speaks the client's version.
inline constexpr qint64 kProtocolVersion = 2;
inline constexpr qint64 kOldestProtocolVersion = 1;
inline constexpr const char *kProtocolVersionKey = "protocolVersion";

// Largest CBOR body of one frame; a bigger announced length is refused before it is read.
inline constexpr qint64 kMaxFrameBytes = 1024 * 1024;
inline constexpr qint64 kFrameHeaderBytes = 4;

inline constexpr const char *kDefaultControlSocketPath = "/run/velmorvpn/control.sock";

// Error codes that cross the socket.
inline constexpr const char *kNotImplementedCode = "not_implemented";
inline constexpr const char *kNotImplementedMessage = "plug-in unavailable";
inline constexpr const char *kPermissionDeniedCode = "vpn_permission_denied";
// The service is at a limit: the connection's refusal when there are too many connections, or
// a call's error when too many of its kind run at once (measureLatency). Later may succeed.
inline constexpr const char *kBusyCode = "busy";

// restartTunnel's answer when the running tunnel differed from the profile only in the kill
// switch or local-network access: the firewall changed in place, the tunnel and its engine run on.
inline constexpr const char *kRestartedInPlace = "in_place";

// Pushed event names.
inline constexpr const char *kStatusEvent = "status";
inline constexpr const char *kNetworkChangesEvent = "network_changes";

struct ErrorBody {
    QString code;
    QString message;
    std::optional<QCborValue> details;

    QCborMap toCbor() const;
    // nullopt when `value` is not a map with a text "code"; a missing message reads as empty.
    static std::optional<ErrorBody> fromCbor(const QCborValue &value);
};

struct Request {
    qint64 id = 0;
    QString method;
    std::optional<QCborValue> args; // nullopt: no "args" key at all
};

struct Reply {
    qint64 id = 0;
    std::variant<QCborValue, ErrorBody> outcome; // the result, or the error
};

struct Event {
    QString event;
    std::variant<QCborValue, ErrorBody> outcome; // the value, or an error on the stream
};

struct Refusal {
    ErrorBody error;
};

using Message = std::variant<Request, Reply, Event, Refusal>;

QCborMap toCbor(const Request &request);
QCborMap toCbor(const Reply &reply);
QCborMap toCbor(const Event &event);
QCborMap toCbor(const Refusal &refusal);
QCborMap toCbor(const Message &message);

// The message a map holds, or nullopt when it has none of the shapes above.
std::optional<Message> parseMessage(const QCborMap &map);

// One frame: the length header and the encoded map. Throws std::length_error when the encoded
// map is larger than kMaxFrameBytes.
QByteArray encodeFrame(const QCborMap &map);
QByteArray encodeFrame(const Message &message);

// Splits a byte stream into frames. Bytes may arrive in any cut: a frame split across reads,
// several frames in one read. The first bad frame ends the stream for good: the connection it
// came from cannot be re-synchronised.
class FrameReader {
public:
    enum class Error { none, oversize, malformed, notAMap };

    explicit FrameReader(qint64 maxFrameBytes = kMaxFrameBytes) : maxFrameBytes_(maxFrameBytes) {}

    void append(const QByteArray &bytes);
    // The next complete frame's map, or nullopt when none is complete yet or the stream failed.
    std::optional<QCborMap> next();

    Error error() const { return error_; }
    bool failed() const { return error_ != Error::none; }
    // Bytes of an unfinished frame are buffered (a reader may time such a stall out).
    bool hasPartialFrame() const { return !failed() && buffer_.size() > consumed_; }

private:
    void fail(Error error);

    qint64 maxFrameBytes_;
    QByteArray buffer_;
    qsizetype consumed_ = 0; // bytes at the front of buffer_ already taken as frames
    Error error_ = Error::none;
};

QString describe(FrameReader::Error error);

} // namespace velmor::ipc
