/*
 * Turns control-socket messages into length-prefixed CBOR frames and back. On the way out, toCbor
 * builds the map of a message and encodeFrame puts the size header before its encoded bytes. On
 * the way in, append collects raw bytes, next cuts out one map per call, and parseMessage decides
 * from the keys present which message it is. One read may complete several frames, so next has to
 * be called until it gives nullopt. A framing error sticks to the reader and ends its stream,
 * while a map of unknown shape only makes parseMessage return nullopt.
 */
#include "ipc/frame.h"

#include <QCborStreamReader>
#include <QtEndian>

#include <stdexcept>
#include <utility>

namespace velmor::ipc {

namespace {

const QString kId = QStringLiteral("id");
const QString kMethod = QStringLiteral("method");
const QString kArgs = QStringLiteral("args");
const QString kResult = QStringLiteral("result");
// Shared by replies, events and refusals: the "id" or "event" beside it tells them apart.
const QString kError = QStringLiteral("error");
const QString kEvent = QStringLiteral("event");
const QString kValue = QStringLiteral("value");
const QString kCode = QStringLiteral("code");
const QString kMessage = QStringLiteral("message");
const QString kDetails = QStringLiteral("details");

QCborValue outcomeValue(const std::variant<QCborValue, ErrorBody> &outcome) {
    if (const auto *error = std::get_if<ErrorBody>(&outcome)) {
        return error->toCbor();
    }
    return std::get<QCborValue>(outcome);
}

} // namespace

QCborMap ErrorBody::toCbor() const {
    QCborMap map{{kCode, code}, {kMessage, message}};
    if (details) {
        map.insert(kDetails, *details);
    }
    return map;
}

std::optional<ErrorBody> ErrorBody::fromCbor(const QCborValue &value) {
    if (!value.isMap()) {
        return std::nullopt;
    }
    const QCborMap map = value.toMap();
    if (!map.value(kCode).isString()) {
        return std::nullopt;
    }
    ErrorBody body{map.value(kCode).toString(), map.value(kMessage).toString(), std::nullopt};
    // Tested by presence, so a details key holding null stays distinct from no details.
    if (map.contains(kDetails)) {
        body.details = map.value(kDetails);
    }
    return body;
}

QCborMap toCbor(const Request &request) {
    QCborMap map{{kId, request.id}, {kMethod, request.method}};
    if (request.args) {
        map.insert(kArgs, *request.args);
    }
    return map;
}

QCborMap toCbor(const Reply &reply) {
    const bool failed = std::holds_alternative<ErrorBody>(reply.outcome);
    // A null result still gets its key: parseMessage rejects an id that has no method, error or
    // result beside it.
    return QCborMap{{kId, reply.id}, {failed ? kError : kResult, outcomeValue(reply.outcome)}};
}

QCborMap toCbor(const Event &event) {
    const bool failed = std::holds_alternative<ErrorBody>(event.outcome);
    return QCborMap{{kEvent, event.event}, {failed ? kError : kValue, outcomeValue(event.outcome)}};
}

QCborMap toCbor(const Refusal &refusal) {
    return QCborMap{{kError, refusal.error.toCbor()}};
}

QCborMap toCbor(const Message &message) {
    // Each alternative needs its own overload. One without it would convert back to Message and
    // recurse here endlessly.
    return std::visit([](const auto &m) { return toCbor(m); }, message);
}

// The order of the tests settles ambiguous maps: an integer id with a text method is a request
// whatever else it carries, and an error wins over a result or value.
std::optional<Message> parseMessage(const QCborMap &map) {
    const QCborValue id = map.value(kId);
    if (id.isInteger()) {
        if (map.value(kMethod).isString()) {
            Request request{id.toInteger(), map.value(kMethod).toString(), std::nullopt};
            if (map.contains(kArgs)) {
                request.args = map.value(kArgs);
            }
            return request;
        }
        if (map.contains(kError)) {
            auto error = ErrorBody::fromCbor(map.value(kError));
            if (!error) {
                return std::nullopt;
            }
            return Reply{id.toInteger(), *error};
        }
        if (map.contains(kResult)) {
            return Reply{id.toInteger(), map.value(kResult)};
        }
        return std::nullopt;
    }
    // Without this stop, {"id": "7", "error": {...}} would fall through and be read as a refusal
    // of the whole connection.
    if (map.contains(kId)) {
        return std::nullopt; // an id that is not an integer
    }
    if (map.value(kEvent).isString()) {
        const QString name = map.value(kEvent).toString();
        if (map.contains(kError)) {
            auto error = ErrorBody::fromCbor(map.value(kError));
            if (!error) {
                return std::nullopt;
            }
            return Event{name, *error};
        }
        // An event without a value key is still accepted, with an undefined value.
        return Event{name, map.value(kValue)};
    }
    if (auto error = ErrorBody::fromCbor(map.value(kError))) {
        return Refusal{*error};
    }
    return std::nullopt;
}

QByteArray encodeFrame(const QCborMap &map) {
    const QByteArray body = map.toCborValue().toCbor();
    if (body.size() > kMaxFrameBytes) {
        throw std::length_error("control frame larger than the limit");
    }
    QByteArray frame(kFrameHeaderBytes, Qt::Uninitialized);
    // A body of 300 bytes gets the header 00 00 01 2C, making a frame of 304 bytes.
    qToBigEndian(static_cast<quint32>(body.size()), frame.data());
    frame.append(body);
    return frame;
}

QByteArray encodeFrame(const Message &message) {
    return encodeFrame(toCbor(message));
}

void FrameReader::append(const QByteArray &bytes) {
    if (failed()) {
        return;
    }
    // Drops the frames already taken, once per read, and resets the offset with them: 100 buffered
    // bytes with 60 consumed leave 40 before the new ones.
    buffer_.remove(0, std::exchange(consumed_, 0));
    buffer_.append(bytes);
}

// nullopt means either "wait for more bytes" or "stream failed"; failed() tells which.
std::optional<QCborMap> FrameReader::next() {
    const qsizetype unread = buffer_.size() - consumed_;
    if (failed() || unread < kFrameHeaderBytes) {
        return std::nullopt;
    }
    const qint64 length = qFromBigEndian<quint32>(buffer_.constData() + consumed_);
    // Refused on the header alone: waiting for the body would let a peer make us buffer it.
    if (length > maxFrameBytes_) {
        fail(Error::oversize);
        return std::nullopt;
    }
    // Nothing is consumed yet, so the same header is read again after the next append.
    if (unread - kFrameHeaderBytes < length) {
        return std::nullopt;
    }
    // Frames are taken from the front without moving the rest each time: a read of many small
    // frames costs its length, not its length times their number.
    const QByteArray body = buffer_.mid(consumed_ + kFrameHeaderBytes, length);
    consumed_ += kFrameHeaderBytes + length;
    if (consumed_ == buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
    }

    QCborStreamReader reader(body);
    const QCborValue value = QCborValue::fromCbor(reader);
    // The body must be exactly one item: trailing bytes mean the length and the item disagree.
    if (reader.lastError() != QCborError::NoError || reader.currentOffset() != body.size()) {
        fail(Error::malformed);
        return std::nullopt;
    }
    if (!value.isMap()) {
        fail(Error::notAMap);
        return std::nullopt;
    }
    return value.toMap();
}

// Discards the frames behind the bad one too, and append ignores later input, so the buffer stays
// empty.
void FrameReader::fail(Error error) {
    error_ = error;
    buffer_.clear();
    consumed_ = 0;
}

QString describe(FrameReader::Error error) {
    switch (error) {
    case FrameReader::Error::none:
        return QStringLiteral("no error");
    case FrameReader::Error::oversize:
        return QStringLiteral("frame larger than the limit");
    case FrameReader::Error::malformed:
        return QStringLiteral("malformed CBOR frame");
    case FrameReader::Error::notAMap:
        return QStringLiteral("frame is not a CBOR map");
    }
    // Reached only by a value outside the enumerators; having no default lets compilers warn when
    // a new one is not handled.
    return QStringLiteral("unknown frame error");
}

} // namespace velmor::ipc
