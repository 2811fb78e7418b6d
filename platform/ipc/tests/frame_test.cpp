/*
 * Exercises the two layers of the control protocol: length-prefixed frames, written by encodeFrame
 * and read by FrameReader, and the CBOR maps inside them, converted by toCbor and parseMessage.
 * Well-formed traffic is built with the encoder, while broken bodies are framed by hand through
 * rawFrame. The layers fail differently, and the tests keep them apart: a framing error ends the
 * reader for good, whereas a map of unknown shape merely yields no message.
 */
#include "ipc/frame.h"

#include <QCborArray>
#include <QtEndian>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace velmor::ipc {
namespace {

// Text comparison lets a failed expectation print both maps in readable form.
QString diag(const QCborMap &map) {
    return QCborValue(map).toDiagnosticNotation();
}

// Prefixes the body with its length as a 32-bit big-endian number, without checking the body: 10
// bytes give the header 00 00 00 0A, and an empty body gives a header of zeros with nothing after
// it.
QByteArray rawFrame(const QByteArray &body) {
    QByteArray frame(kFrameHeaderBytes, Qt::Uninitialized);
    qToBigEndian(static_cast<quint32>(body.size()), frame.data());
    return frame + body;
}

// A map whose CBOR encoding is exactly `bytes` long (a one-entry map holding a byte string).
QCborMap mapOfEncodedSize(qint64 bytes) {
    // map(1) + text "b" (2) + byte-string header (5, for lengths >= 65536)
    return QCborMap{{QStringLiteral("b"), QByteArray(bytes - 8, 'x')}};
}

TEST(FrameTest, EveryMessageShapeSurvivesEncodingAndParsing) {
    // Replies and events appear with both a value and an error, and one reply carries null, which
    // has to count as a result rather than as a missing one.
    const std::vector<Message> messages = {
        Request{1, QStringLiteral("disconnect"), std::nullopt},
        Request{2, QStringLiteral("logDecision"), QCborValue(QStringLiteral("line"))},
        Reply{3, QCborValue(nullptr)},
        Reply{4, ErrorBody{QStringLiteral("err_vpn_conflict"), QStringLiteral("other VPN"),
                           QCborValue(QCborMap{{QStringLiteral("reason"), QStringLiteral("admin")}})}},
        Event{QString::fromLatin1(kStatusEvent), QCborValue(QStringLiteral("connected"))},
        Event{QString::fromLatin1(kStatusEvent), ErrorBody{QStringLiteral("x"), QStringLiteral("y"), std::nullopt}},
        Refusal{{QString::fromLatin1(kPermissionDeniedCode), QStringLiteral("not allowed"), std::nullopt}},
    };
    FrameReader reader;
    // All frames are queued before the first is read, so the loop below also checks frame
    // boundaries and order.
    for (const auto &message : messages) {
        reader.append(encodeFrame(message));
    }
    for (const auto &message : messages) {
        const auto map = reader.next();
        ASSERT_TRUE(map.has_value());
        const auto parsed = parseMessage(*map);
        ASSERT_TRUE(parsed.has_value()) << diag(*map).toStdString();
        // The index shows that the same alternative of the variant came back; the next line
        // compares the contents by converting both messages to CBOR again.
        EXPECT_EQ(parsed->index(), message.index());
        EXPECT_EQ(diag(toCbor(*parsed)), diag(toCbor(message)));
    }
    EXPECT_FALSE(reader.next().has_value());
    EXPECT_FALSE(reader.hasPartialFrame());
}

TEST(FrameTest, RequestWithoutArgumentsHasNoArgsKey) {
    const QCborMap map = toCbor(Request{7, QStringLiteral("disconnect"), std::nullopt});
    // An absent argument has to leave out the key instead of writing null, or the receiver could
    // not tell it from the explicit null tested below.
    EXPECT_FALSE(map.contains(QStringLiteral("args")));
    const auto parsed = parseMessage(map);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(std::get<Request>(*parsed).args.has_value());
    // A null argument is an argument.
    const auto withNull = parseMessage(toCbor(Request{8, QStringLiteral("m"), QCborValue(nullptr)}));
    ASSERT_TRUE(withNull);
    EXPECT_TRUE(std::get<Request>(*withNull).args.has_value());
}

TEST(FrameTest, ReassemblesFramesWhateverTheCuts) {
    const QByteArray first = encodeFrame(Request{1, QStringLiteral("status"), std::nullopt});
    const QByteArray second = encodeFrame(Reply{1, QCborValue(QStringLiteral("connected"))});
    const QByteArray stream = first + second;

    // One byte at a time: the header itself is split too.
    FrameReader slow;
    std::vector<QCborMap> seen;
    for (const char byte : stream) {
        slow.append(QByteArray(1, byte));
        while (auto map = slow.next()) {
            seen.push_back(*map);
        }
        // Until the first frame is complete, the reader must report a partial one. Once one frame
        // is seen either state is accepted, because the buffer is empty exactly at the boundary
        // and partly filled from the next byte on.
        if (seen.size() < 2) {
            EXPECT_TRUE(slow.hasPartialFrame() || seen.size() == 1);
        }
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(slow.hasPartialFrame());

    // Both frames and half of a third in one read.
    const QByteArray third = encodeFrame(Request{2, QStringLiteral("status"), std::nullopt});
    FrameReader fast;
    // Five bytes end just past the four-byte length, so the third frame has a known size but an
    // incomplete body. Two reads succeed, the third yields nothing, and the kept bytes must join
    // the rest appended later.
    fast.append(stream + third.left(5));
    EXPECT_TRUE(fast.next());
    EXPECT_TRUE(fast.next());
    EXPECT_FALSE(fast.next());
    EXPECT_TRUE(fast.hasPartialFrame());
    fast.append(third.mid(5));
    EXPECT_TRUE(fast.next());
    EXPECT_FALSE(fast.hasPartialFrame());
}

TEST(FrameTest, AcceptsTheLimitAndRefusesOneByteMore) {
    const QCborMap largest = mapOfEncodedSize(kMaxFrameBytes);
    const QByteArray frame = encodeFrame(largest);
    // Guards the arithmetic of mapOfEncodedSize: 1 + 2 + 5 bytes of overhead plus a string of
    // limit - 8 bytes must hit the limit exactly, or the checks around it would test the wrong
    // size.
    ASSERT_EQ(frame.size(), kFrameHeaderBytes + kMaxFrameBytes);
    FrameReader reader;
    reader.append(frame);
    EXPECT_TRUE(reader.next().has_value());

    // This is the sending side of the limit: the encoder throws instead of producing a frame that
    // the reader would refuse.
    EXPECT_THROW(encodeFrame(mapOfEncodedSize(kMaxFrameBytes + 1)), std::length_error);
}

TEST(FrameTest, RefusesAnOversizeFrameOnItsHeaderAlone) {
    FrameReader reader;
    QByteArray header(kFrameHeaderBytes, Qt::Uninitialized);
    qToBigEndian(static_cast<quint32>(kMaxFrameBytes + 1), header.data());
    reader.append(header); // no body follows; nothing should be waited for
    EXPECT_FALSE(reader.next());
    EXPECT_EQ(reader.error(), FrameReader::Error::oversize);
    // The refused header must not count as the start of a frame still to be completed.
    EXPECT_FALSE(reader.hasPartialFrame());
}

TEST(FrameTest, BadFramesEndTheStream) {
    // This map takes five bytes, the last being the value of "id", so the truncated case ends
    // after a key that has no value.
    const QByteArray validMap = QCborValue(QCborMap{{QStringLiteral("id"), 1}}).toCbor();
    struct Case {
        const char *name;
        QByteArray body;
        FrameReader::Error error;
    };
    // A body that is not exactly one complete CBOR item is malformed; a complete item of another
    // type is notAMap. The extra byte in the third case is a valid integer by itself, so only its
    // position after the map is wrong.
    const std::vector<Case> cases = {
        {"empty body", QByteArray(), FrameReader::Error::malformed},
        {"truncated map", validMap.left(validMap.size() - 1), FrameReader::Error::malformed},
        {"bytes after the map", validMap + QByteArray(1, '\x01'), FrameReader::Error::malformed},
        {"reserved initial byte", QByteArray(1, '\x1c'), FrameReader::Error::malformed},
        {"list", QCborValue(QCborArray{1, 2}).toCbor(), FrameReader::Error::notAMap},
        {"integer", QCborValue(5).toCbor(), FrameReader::Error::notAMap},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader;
        // A good frame after the bad one is not read: the stream cannot be trusted any more.
        reader.append(rawFrame(c.body) + rawFrame(validMap));
        EXPECT_FALSE(reader.next());
        EXPECT_EQ(reader.error(), c.error);
        // The good frame already buffered must stay unread, and so must the one appended next: new
        // data does not clear the error.
        EXPECT_FALSE(reader.next());
        reader.append(rawFrame(validMap));
        EXPECT_FALSE(reader.next());
    }
}

TEST(FrameTest, MapsOfNoKnownShapeAreNotMessages) {
    struct Case {
        const char *name;
        QCborMap map;
    };
    // These are all valid CBOR maps that a reader would hand out, so the refusal has to come from
    // parseMessage. The "text id" case has a proper result, which leaves the type of its id as the
    // only reason.
    const std::vector<Case> cases = {
        {"empty", QCborMap{}},
        {"text id", QCborMap{{QStringLiteral("id"), QStringLiteral("1")}, {QStringLiteral("result"), 1}}},
        {"reply without outcome", QCborMap{{QStringLiteral("id"), 1}}},
        {"error without code",
         QCborMap{{QStringLiteral("id"), 1}, {QStringLiteral("error"), QCborMap{{QStringLiteral("message"), 1}}}}},
        {"error that is text", QCborMap{{QStringLiteral("id"), 1}, {QStringLiteral("error"), QStringLiteral("x")}}},
        {"event name not text", QCborMap{{QStringLiteral("event"), 1}, {QStringLiteral("value"), 1}}},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(parseMessage(c.map).has_value()) << c.name;
    }
}

} // namespace
} // namespace velmor::ipc
