/*
 * Runs image downloads over real loopback sockets and checks what is accepted, kept, decoded and
 * shown. A fetcher checks the address, sends the request through the HTTP adapter, tests status,
 * type and size, and stores accepted bytes in a cache the test shares, so its size and keys reveal
 * what was kept. Decoding is a separate step with its own limits, and the loader joins both for a
 * view. Time limits are measured on the test scheduler while sockets need real input and output,
 * so waits on the network pass kRealIo. Handlers are registered before the download that needs
 * them.
 */
#include "ui/common/secure_network_image.h"

#include "api/core/qt_http_adapter.h"
#include "runtime/errors.h"
#include "testing/loopback_server.h"
#include "testing/virtual_time.h"

#include "support/real_io.h"

#include <QBuffer>
#include <QImage>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor {
namespace {

using testing::kRealIo;
using testing::LoopbackResponse;
using testing::LoopbackServer;
using testing::RecordedRequest;

// 512 × 1024 bytes. The expected messages below spell the number out, so they have to change
// together with it.
constexpr qint64 kCap = 524288;

// Returns the encoded file as a string, the form the loopback server takes for a body. save()
// returns false when Qt has no writer for the format, so a missing image plugin shows up here and
// not as a puzzling decode failure later. EXPECT is used because ASSERT needs a function that
// returns void.
std::string encoded(const QImage &image, const char *format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format));
    return bytes.toStdString();
}

std::string pngOf(int width, int height) {
    // One bit per pixel keeps even the 6000 × 6000 image at about 4.5 MB in memory, where 32 bits
    // would need 144 MB. A new QImage holds uninitialised pixels, so it is filled; a uniform area
    // also compresses to very little.
    QImage image(width, height, QImage::Format_Mono);
    image.fill(0);
    return encoded(image, "PNG");
}

// Qt reads GIF but does not write it.
const std::string kOnePixelGif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00"
                               "\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02"
                               "D\x01\x00;",
                               43);

// A ready answer with the given body and type. Callers change the status, headers or delay on the
// returned object before they hand it to the server.
LoopbackResponse image(std::string body, std::string type = "image/png") {
    LoopbackResponse response;
    response.body = std::move(body);
    response.contentType = std::move(type);
    return response;
}

// An HTTP server in the test's own thread that answers every request with `head` and `body`
// and then keeps the connection open, sending nothing more.
class StallingServer {
public:
    StallingServer(QByteArray head, QByteArray body) {
        // No port is given, so the system picks a free one and several servers can run side by
        // side; url() reads the chosen port back.
        server_.listen(QHostAddress::LocalHost);
        // The head and body are captured by value, because the handlers run long after the
        // constructor's parameters are gone.
        QObject::connect(&server_, &QTcpServer::newConnection, [this, head, body] {
            // One signal may stand for several waiting connections, so the queue is emptied.
            while (QTcpSocket *socket = server_.nextPendingConnection()) {
                ++connections;
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, head, body] {
                    socket->readAll();
                    // A request may arrive in several pieces, each with its own readyRead. The
                    // mark on the socket keeps the answer from being written more than once.
                    if (!socket->property("answered").toBool()) {
                        socket->setProperty("answered", true);
                        // The head already ends with a line break, so this extra one forms the
                        // blank line that separates the headers from the body.
                        socket->write(head + "\r\n" + body);
                    }
                });
            }
        });
    }
    QString url(const char *path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(QLatin1String(path));
    }
    int connections = 0;

private:
    QTcpServer server_;
};

class SecureNetworkImageTest : public testing::VirtualTimeTest {
protected:
    QUrl url(const std::string &path) const { return QUrl(QString::fromStdString(server.baseUrl() + path)); }

    // Blocks until the download ends and returns its bytes, or throws its error. failureOf()
    // builds on it.
    QByteArray download(const QUrl &uri) { return testing::runToEnd(fetcher.download(uri), kRealIo); }

    // The message of the download's failure; empty when it succeeded.
    std::string failureOf(const QUrl &uri) {
        // Turns three kinds of failure into text that a table can compare, with a prefix for
        // time-outs and client errors so that they are not mistaken for a refusal by the fetcher.
        // Other exceptions pass through and fail the test.
        try {
            download(uri);
            return {};
        } catch (const SecureImageError &error) {
            return error.message().toStdString();
        } catch (const runtime::TimeoutError &error) {
            return "time-out after " + std::to_string(error.limit().count()) + " ms";
        } catch (const HttpClientError &error) {
            return "client error: " + error.message().toStdString();
        }
    }

    LoopbackServer server;
    // Declared before the fetcher, since members are initialised in order and the fetcher's
    // initialiser copies this pointer. Sharing it lets tests inspect the cache from outside.
    std::shared_ptr<SecureImageCache> cache = std::make_shared<SecureImageCache>();
    SecureImageFetcher fetcher{std::make_shared<QtHttpAdapter>(), cache};
};

TEST_F(SecureNetworkImageTest, FetchesAnImageOnceAndServesRepeatsFromMemory) {
    const std::string png = pngOf(16, 8);
    server.on("/flags/de.png", [&](const RecordedRequest &) { return image(png); });

    EXPECT_EQ(download(url("/flags/de.png")).toStdString(), png);
    ASSERT_EQ(server.requestCount(), 1U);
    const RecordedRequest request = server.requests().front();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("Accept"), "image/avif,image/webp,image/apng,image/*,*/*;q=0.8");
    EXPECT_EQ(request.header("User-Agent"), "VelmorVPNApp/Linux");
    // The header lookup gives an empty string for a header that was not sent: an image request
    // carries neither a session token nor cookies.
    EXPECT_EQ(request.header("Authorization"), "");
    EXPECT_EQ(request.header("Cookie"), "");

    EXPECT_EQ(download(url("/flags/de.png")).toStdString(), png);
    EXPECT_EQ(server.requestCount(), 1U) << "a repeated address is served from memory";
}

TEST_F(SecureNetworkImageTest, RefusesAnswersThatAreNoImageOfAllowedSize) {
    // The target exists and would answer with a good image, so a refusal can only come from not
    // following the redirect. The last loop confirms that the target was not requested.
    server.on("/redirected.png", [](const RecordedRequest &) {
        LoopbackResponse response = image(pngOf(4, 4));
        response.status = 302;
        response.headers = {{"Location", "/target.png"}};
        return response;
    });
    server.on("/target.png", [](const RecordedRequest &) { return image(pngOf(4, 4)); });
    struct Case {
        const char *name;
        LoopbackResponse response;
        std::string failure; // empty: accepted
    };
    // The size limit is inclusive: 524288 bytes pass and 524289 do not. The body of x characters
    // is no image and is still accepted, because a download checks status, type and size but does
    // not decode. The type is compared without regard to case and has to begin with the image
    // family, not merely contain it.
    const std::vector<Case> cases = {
        {"exactly the cap", image(std::string(kCap, 'x')), ""},
        {"one byte over the cap", image(std::string(kCap + 1, 'x')),
         "Image exceeds maximum allowed size of 524288 bytes"},
        {"far over the cap", image(std::string(4 * kCap, 'x')), "Image exceeds maximum allowed size of 524288 bytes"},
        {"a web page", image("<html></html>", "text/html"), "Invalid content type: text/html"},
        {"a type that only mentions images", image("x", "text/image/png"), "Invalid content type: text/image/png"},
        {"a type in capitals", image(pngOf(4, 4), "IMAGE/PNG"), ""},
        {"not found",
         [] {
             auto r = image("no");
             r.status = 404;
             return r;
         }(),
         "Unexpected status code: 404"},
        {"no content",
         [] {
             auto r = image("");
             r.status = 204;
             return r;
         }(),
         "Unexpected status code: 204"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The element's position in the vector gives each case its own path, so no case is
        // answered from an earlier one's cache entry. The loop has to take its elements by
        // reference for this subtraction to work.
        const std::string path = "/case-" + std::to_string(&c - cases.data()) + ".png";
        server.on(path, [response = c.response](const RecordedRequest &) { return response; });
        const int cached = cache->size();
        EXPECT_EQ(failureOf(url(path)), c.failure);
        // An accepted answer adds one entry and a refused one adds none.
        EXPECT_EQ(cache->size(), cached + (c.failure.empty() ? 1 : 0)) << "only accepted images are kept";
    }

    EXPECT_EQ(failureOf(url("/redirected.png")), "Unexpected status code: 302");
    for (const auto &request : server.requests()) {
        EXPECT_NE(request.path, "/target.png") << "the redirect was followed";
    }
}

TEST_F(SecureNetworkImageTest, StopsReceivingOnceTheBodyPassesTheCap) {
    // Each server sends part of its answer and then nothing more: only a download that stops at
    // the cap ends before the time-out.
    StallingServer declared("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 10000000\r\n",
                            QByteArray(100000, 'x'));
    // Forty chunks of 16384 bytes make 655360. The first 32 add up to exactly the cap, so the 33rd
    // passes it. The closing empty chunk is left out, so the body has no end. The other server
    // sends just 100000 bytes, below the cap, and must be refused for the length it declares.
    QByteArray chunks;
    for (int i = 0; i < 40; ++i) {
        chunks += QByteArray::number(16384, 16) + "\r\n" + QByteArray(16384, 'x') + "\r\n";
    }
    StallingServer chunked("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nTransfer-Encoding: chunked\r\n", chunks);
    for (const StallingServer *stalling : {&declared, &chunked}) {
        EXPECT_EQ(failureOf(QUrl(stalling->url("/big.png"))), "Image exceeds maximum allowed size of 524288 bytes");
        // One connection each: a refused download is not tried again.
        EXPECT_EQ(stalling->connections, 1);
    }
    EXPECT_EQ(cache->size(), 0);
}

TEST_F(SecureNetworkImageTest, TheWholeRequestHasTenSeconds) {
    testing::SilentListener silent;
    // Both readings come from the test scheduler, which is why the elapsed time can be compared
    // for equality with 10000 ms and the test does not really wait that long.
    const auto started = scheduler.now();
    EXPECT_EQ(failureOf(QUrl(QString::fromStdString(silent.url("http") + "/slow.png"))), "time-out after 10000 ms");
    EXPECT_EQ(scheduler.now() - started, std::chrono::milliseconds(10000));

    // A server that answers its headers at once and then trickles: the same limit for the body.
    StallingServer trickle("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 1000\r\n", "x");
    // The server has sent its headers and 1 byte of the 1000 declared. Data that has arrived does
    // not start the limit afresh.
    EXPECT_EQ(failureOf(QUrl(trickle.url("/slow.png"))), "time-out after 10000 ms");
}

TEST_F(SecureNetworkImageTest, OnlyHttpsOrPlainHttpToThisMachineIsFetched) {
    // The list covers plain HTTP to a named host and to a private network address, a different
    // scheme on the local machine, a local file, and HTTPS without a host. All of them get the
    // same message, so the scheme and the host are both part of the check.
    for (const char *address : {"http://velmorvpn.example/flag.png", "http://10.0.0.1/flag.png",
                                "ftp://127.0.0.1/flag.png", "file:///etc/passwd", "https:///flag.png"}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(failureOf(QUrl(QString::fromLatin1(address))), "Refused image address");
    }
    EXPECT_EQ(server.requestCount(), 0U);
}

TEST_F(SecureNetworkImageTest, TheCacheDropsTheImageUsedLongestAgo) {
    for (int i = 1; i <= 41; ++i) {
        // The body is the image's own number, so a download shows which entry it came from. The
        // number is captured by value because the loop variable is gone when the handler runs.
        server.on("/" + std::to_string(i) + ".png", [i](const RecordedRequest &) { return image(std::to_string(i)); });
    }
    const auto icon = [&](int i) { return url("/" + std::to_string(i) + ".png"); };
    // Fills the default cache to its capacity of 40, with 1 as the oldest entry and 40 as the
    // newest.
    for (int i = 1; i <= 40; ++i) {
        download(icon(i));
    }
    EXPECT_EQ(server.requestCount(), 40U);
    // A hit moves the entry to the newest end, so 2 is now the oldest.
    EXPECT_EQ(download(icon(1)), QByteArray("1")) << "a hit";
    EXPECT_EQ(server.requestCount(), 40U);

    // The 41st image needs room and 2 is dropped. The order is then 3, 4 and so on to 40, followed
    // by 1 and 41, with the oldest at the front.
    download(icon(41));
    EXPECT_EQ(cache->size(), 40);
    EXPECT_EQ(cache->keys().front(), icon(3).toString()) << "the 2nd went: the 1st was used since";
    download(icon(1));
    EXPECT_EQ(server.requestCount(), 41U);
    // Fetching 2 again is the 42nd request; the read of 1 just before was a hit and left the count
    // at 41.
    EXPECT_EQ(download(icon(2)), QByteArray("2"));
    EXPECT_EQ(server.requestCount(), 42U) << "the evicted image is fetched again";
}

TEST(SecureImageCache, KeepsAtMostItsCapacityInOrderOfUse) {
    SecureImageCache cache(3);
    cache.store("a", "1");
    cache.store("b", "2");
    cache.store("c", "3");
    // Reading a moves it to the end: b, c, a. Storing b again replaces its value without adding an
    // entry and moves it to the end as well: c, a, b. Storing d then exceeds the capacity of 3 and
    // drops c from the front.
    EXPECT_EQ(cache.use("a"), QByteArray("1"));
    cache.store("b", "2'");
    EXPECT_EQ(cache.keys(), (QStringList{"c", "a", "b"}));
    cache.store("d", "4");
    EXPECT_EQ(cache.keys(), (QStringList{"a", "b", "d"}));
    // A miss returns no value, which differs from an entry with empty bytes.
    EXPECT_EQ(cache.use("c"), std::nullopt);
    EXPECT_EQ(cache.use("b"), QByteArray("2'"));
}

TEST(SecureImageDecoding, ReadsTheHeaderBeforeDecodingAndRefusesLargeOrOtherImages) {
    struct Case {
        const char *name;
        std::string bytes;
        QSize size; // invalid: refused
    };
    QImage photo(40, 30, QImage::Format_RGB32);
    photo.fill(Qt::darkCyan);
    // The limit of 2048 applies to each side by itself: 2048 × 1 passes while 2049 × 1 and 1 ×
    // 3000 do not, however few pixels they have. The formats accepted here are PNG, JPEG and WebP;
    // GIF, TIFF and SVG are refused. The cut-off PNG keeps 40 bytes, enough for the signature and
    // the size header, which take 33, so its size reads well and the failure comes from the
    // missing pixel data.
    const std::vector<Case> cases = {
        {"a small PNG", pngOf(24, 24), QSize(24, 24)},
        {"a JPEG", encoded(photo, "JPEG"), QSize(40, 30)},
        {"as wide as allowed", pngOf(2048, 1), QSize(2048, 1)},
        {"too wide", pngOf(2049, 1), QSize()},
        {"too tall", pngOf(1, 3000), QSize()},
        // Small on the wire, 36 megapixels once decoded.
        {"a compressed giant", pngOf(6000, 6000), QSize()},
        {"a WebP", encoded(photo, "WEBP"), QSize(40, 30)},
        {"a GIF", kOnePixelGif, QSize()},
        {"a TIFF", encoded(photo, "TIFF"), QSize()},
        {"an SVG", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>", QSize()},
        {"not an image", "hello", QSize()},
        {"a cut-off PNG", pngOf(24, 24).substr(0, 40), QSize()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray bytes = QByteArray::fromStdString(c.bytes);
        // A default QSize is invalid, which marks the cases that have to throw.
        if (c.size.isValid()) {
            EXPECT_EQ(decodeSecureImage(bytes, 2048).size(), c.size);
        } else {
            EXPECT_THROW(decodeSecureImage(bytes, 2048), SecureImageError);
        }
    }
}

TEST_F(SecureNetworkImageTest, TheViewsStateFollowsTheLatestAddressOnly) {
    server.on("/slow.png", [](const RecordedRequest &) {
        LoopbackResponse response = image(pngOf(10, 10));
        response.delay = std::chrono::milliseconds(300);
        return response;
    });
    server.on("/fast.png", [](const RecordedRequest &) { return image(pngOf(20, 20)); });
    // This image and the page after it fail at different stages: the page is refused by its type
    // during the download, while the image downloads well and is too wide to decode.
    server.on("/giant.png", [](const RecordedRequest &) { return image(pngOf(4000, 10)); });
    server.on("/page.png", [](const RecordedRequest &) { return image("<html/>", "text/html"); });

    SecureNetworkImageLoader loader(fetcher);
    int changes = 0;
    QObject::connect(&loader, &SecureNetworkImageLoader::changed, [&changes] { ++changes; });
    EXPECT_EQ(loader.status(), SecureNetworkImageLoader::Status::idle);

    loader.setUri(url("/slow.png"));
    EXPECT_EQ(loader.status(), SecureNetworkImageLoader::Status::loading);
    // Set while the first download is still running. The loader turns to the new address, but the
    // old download is not cancelled.
    loader.setUri(url("/fast.png"));
    // Two cache entries mean that the slow answer has arrived too. Waiting only for the ready
    // state could end before it came and would not test that it is ignored. The flush then lets a
    // late completion reach the loader before its state is read.
    ASSERT_TRUE(testing::driveUntil([&] { return cache->size() == 2; }, kRealIo));
    testing::flush(kRealIo);
    EXPECT_EQ(loader.status(), SecureNetworkImageLoader::Status::ready);
    EXPECT_EQ(loader.image().size(), QSize(20, 20)) << "the slow answer came last and was dropped";
    EXPECT_EQ(loader.uri(), url("/fast.png"));

    const int requests = static_cast<int>(server.requestCount());
    // Reset so that the count covers just the repeated address. Neither a signal nor a request may
    // follow from it.
    changes = 0;
    loader.setUri(url("/fast.png"));
    testing::flush(kRealIo);
    EXPECT_EQ(changes, 0) << "the same address starts nothing";
    EXPECT_EQ(static_cast<int>(server.requestCount()), requests);

    for (const char *failing : {"/giant.png", "/page.png"}) {
        SCOPED_TRACE(failing);
        loader.setUri(url(failing));
        ASSERT_TRUE(
            testing::driveUntil([&] { return loader.status() != SecureNetworkImageLoader::Status::loading; }, kRealIo));
        EXPECT_EQ(loader.status(), SecureNetworkImageLoader::Status::failed);
        // The picture from the previous address is cleared on failure, so a view does not show it
        // under the new address.
        EXPECT_TRUE(loader.image().isNull());
    }

    // A view that goes before its download ends: the bytes are still kept.
    auto leaving = std::make_unique<SecureNetworkImageLoader>(fetcher);
    server.on("/late.png", [](const RecordedRequest &) {
        LoopbackResponse response = image(pngOf(8, 8));
        response.delay = std::chrono::milliseconds(200);
        return response;
    });
    // The loader is destroyed right after the download starts, before any answer can be handled.
    // The fetcher and the cache belong to the fixture and outlive it, so the download can still
    // finish and store its bytes.
    leaving->setUri(url("/late.png"));
    leaving.reset();
    // With the loader gone, the cache is the one place where the end of the download can be seen,
    // and its keys are the addresses as strings.
    ASSERT_TRUE(testing::driveUntil([&] { return cache->keys().contains(url("/late.png").toString()); }, kRealIo));
}

} // namespace
} // namespace velmor
