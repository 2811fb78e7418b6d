/*
 * Downloads, checks, caches and decodes remote images for a view. The loader starts a coroutine
 * for each new address, which asks the fetcher for the bytes and decodes them; the fetcher answers
 * from the cache or makes one restricted HTTP request. The cache holds encoded bytes, so a hit is
 * decoded again. Failures travel as exceptions as far as the loader, which logs them and turns
 * them into a status.
 */
#include "ui/common/secure_network_image.h"

#include "api/core/qt_http_adapter.h"
#include "runtime/errors.h"
#include "runtime/scheduler.h"
#include "util/log.h"

#include <QBuffer>
#include <QImageReader>
#include <QPointer>

namespace velmor {

std::optional<QByteArray> SecureImageCache::use(const QString &key) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) {
        return std::nullopt;
    }
    // Splicing moves the node to the most recent end without invalidating iterators, so the
    // position stored with the entry stays correct.
    order_.splice(order_.end(), order_, it->second);
    return it->first;
}

// Storing a known key replaces its bytes and makes it the most recent. The list and the map must
// change together, as each entry holds its key's place in the list. Eviction starts with the key
// unused for longest: after storing a and b and then using a, b goes first.
void SecureImageCache::store(const QString &key, QByteArray bytes) {
    if (const auto it = entries_.find(key); it != entries_.end()) {
        order_.erase(it->second);
        entries_.erase(it);
    }
    order_.push_back(key);
    entries_.insert(key, {std::move(bytes), std::prev(order_.end())});
    while (size() > capacity_) {
        entries_.remove(order_.front());
        order_.pop_front();
    }
}

QStringList SecureImageCache::keys() const {
    return QStringList(order_.begin(), order_.end());
}

namespace {
const std::shared_ptr<SecureImageCache> &sharedCache() {
    static const auto cache = std::make_shared<SecureImageCache>();
    return cache;
}
} // namespace

SecureImageCache &SecureImageCache::shared() {
    return *sharedCache();
}

SecureImageFetcher::SecureImageFetcher(std::shared_ptr<HttpAdapter> adapter, std::shared_ptr<SecureImageCache> cache,
                                       SecureImageLimits limits)
    : adapter_(std::move(adapter)),
      cache_(std::move(cache)),
      limits_(limits) {}

SecureImageFetcher &SecureImageFetcher::shared() {
    // Never destroyed: its transport must not outlive the application object at exit.
    static auto *fetcher = new SecureImageFetcher(std::make_shared<QtHttpAdapter>(), sharedCache());
    return *fetcher;
}

namespace {

// A free coroutine that takes its arguments by value: its frame holds its own copies, so a running
// download does not depend on the fetcher object.
runtime::Task<QByteArray> fetchImage(std::shared_ptr<HttpAdapter> adapter, std::shared_ptr<SecureImageCache> cache,
                                     SecureImageLimits limits, QUrl uri) {
    const QString key = uri.toString();
    if (auto hit = cache->use(key)) {
        co_return QByteArray(*hit);
    }
    // Encrypted addresses may name any host, plain http only this machine. Anything else is
    // refused before a request is made.
    const QString scheme = uri.scheme().toLower();
    if (!uri.isValid() || uri.host().isEmpty() ||
        !(scheme == QLatin1String("https") || (scheme == QLatin1String("http") && isLoopbackHost(uri.host())))) {
        throw SecureImageError(QStringLiteral("Refused image address"));
    }

    RequestOptions request;
    request.method = "GET";
    request.path = key;
    request.headers.set(QStringLiteral("Accept"), QStringLiteral("image/avif,image/webp,image/apng,image/*,*/*;q=0.8"));
    request.headers.set(QStringLiteral("User-Agent"), QStringLiteral("VelmorVPNApp/Linux"));
    request.responseType = ResponseType::bytes;
    // A redirect comes back as a status other than 200 and fails below, so it cannot lead to an
    // address that skipped the check above.
    request.followRedirects = false;
    request.maxResponseBytes = limits.maxBytes;
    // One limit for the whole exchange: it cancels the request wherever it stands.
    request.cancelToken = std::make_shared<CancelToken>();
    // Tells this function's own cancellation apart from other client errors, as both arrive as
    // HttpClientError.
    bool timedOut = false;
    runtime::Timer deadline =
        runtime::Scheduler::instance().schedule(limits.timeout, [token = request.cancelToken, &timedOut] {
            timedOut = true;
            token->cancel(QStringLiteral("time-out"));
        });

    HttpResponse response;
    try {
        response = co_await adapter->fetch(request);
    } catch (const HttpClientError &error) {
        if (timedOut) {
            throw runtime::TimeoutError(limits.timeout);
        }
        // The adapter wraps the real cause, and rethrowing it is the way to test its type. Only an
        // oversized body gets its own message. The empty catch-all drops other inner errors so
        // that the last throw passes on the original HttpClientError.
        try {
            if (error.inner()) {
                std::rethrow_exception(error.inner());
            }
        } catch (const ResponseTooLargeError &) {
            throw SecureImageError(
                QStringLiteral("Image exceeds maximum allowed size of %1 bytes").arg(limits.maxBytes));
        } catch (...) {
        }
        throw;
    }
    deadline.cancel();

    // All checks come before the store, so a refused answer never enters the cache and the next
    // request for it goes to the network again.
    if (response.statusCode != 200) {
        throw SecureImageError(QStringLiteral("Unexpected status code: %1").arg(response.statusCode));
    }
    const QString contentType = response.headers.value(QStringLiteral("content-type")).value_or(QString());
    if (!contentType.startsWith(QLatin1String("image/"), Qt::CaseInsensitive)) {
        throw SecureImageError(QStringLiteral("Invalid content type: ") + contentType);
    }
    // Checked again on the finished body, so the limit holds even with an adapter that does not
    // enforce maxResponseBytes.
    if (response.body.size() > limits.maxBytes) {
        throw SecureImageError(QStringLiteral("Image exceeds maximum allowed size of %1 bytes").arg(limits.maxBytes));
    }
    cache->store(key, response.body);
    co_return QByteArray(response.body);
}

} // namespace

runtime::Task<QByteArray> SecureImageFetcher::download(QUrl uri) {
    return fetchImage(adapter_, cache_, limits_, std::move(uri));
}

QImage decodeSecureImage(const QByteArray &bytes, int maxSide) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The bytes decide the format, whatever content type the server declared. Unrecognised content
    // gives an empty format, which the list below refuses.
    reader.setDecideFormatFromContent(true);
    const QByteArray format = reader.format().toLower();
    if (format != "png" && format != "jpeg" && format != "jpg" && format != "webp") {
        throw SecureImageError(QStringLiteral("Unsupported image format: ") + QString::fromLatin1(format));
    }
    // The size is taken before read(), so an image with huge dimensions is refused before its
    // pixels are decoded. Either side alone is enough: with a limit of 4096, an image of 5000 x 10
    // is refused.
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) {
        throw SecureImageError(QStringLiteral("Unreadable image header"));
    }
    if (size.width() > maxSide || size.height() > maxSide) {
        throw SecureImageError(QStringLiteral("Image of %1 x %2 pixels exceeds %3 pixels on a side")
                                   .arg(size.width())
                                   .arg(size.height())
                                   .arg(maxSide));
    }
    QImage image = reader.read();
    if (image.isNull()) {
        throw SecureImageError(QStringLiteral("Undecodable image: ") + reader.errorString());
    }
    return image;
}

// Only a reference is kept, so the fetcher must outlive the loader.
SecureNetworkImageLoader::SecureNetworkImageLoader(SecureImageFetcher &fetcher, QObject *parent)
    : QObject(parent),
      fetcher_(fetcher) {}

void SecureNetworkImageLoader::setUri(const QUrl &uri) {
    // Setting the same address again does nothing, even after a failure; it does not start another
    // attempt.
    if (status_ != Status::idle && uri == uri_) {
        return;
    }
    uri_ = uri;
    // The loading state is set before the spawn, so a load that finishes at once is not
    // overwritten by it.
    status_ = Status::loading;
    image_ = QImage();
    runtime::spawn(load(uri, ++generation_), QStringLiteral("SecureNetworkImageLoader"));
    Q_EMIT changed();
}

runtime::Task<void> SecureNetworkImageLoader::load(QUrl uri, quint64 generation) {
    // The loader can be destroyed while the download is suspended. Everything needed from its
    // members is therefore read before the wait, and this pointer is tested before they are
    // touched again.
    QPointer<SecureNetworkImageLoader> self(this);
    const int maxSide = fetcher_.limits().maxSide;
    auto download = fetcher_.download(uri);
    QImage image;
    try {
        image = decodeSecureImage(co_await std::move(download), maxSide);
    } catch (const std::exception &error) {
        // The view shows its error view; the reason is only logged.
        log::l(QStringLiteral("SecureNetworkImage"), QString::fromUtf8(error.what()));
    }
    // The view went, or was given another address meanwhile: the bytes stay cached, no more.
    if (!self || generation != generation_) {
        co_return;
    }
    // A caught error leaves the image null, which is what marks the load as failed. Status and
    // image are both set before the signal, so receivers see a matching pair.
    status_ = image.isNull() ? Status::failed : Status::ready;
    image_ = std::move(image);
    Q_EMIT changed();
}

} // namespace velmor
