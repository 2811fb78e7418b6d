#pragma once

#include "api/core/http_types.h"
#include "runtime/async.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <list>
#include <memory>
#include <optional>
#include <stdexcept>

namespace velmor {

// Why a remote image was refused; the text is for logs, never shown.
class SecureImageError : public std::runtime_error {
public:
    explicit SecureImageError(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

// Remote images kept in memory by address, the one used longest ago dropped first.
class SecureImageCache {
public:
    static constexpr int kCapacity = 40;

    explicit SecureImageCache(int capacity = kCapacity) : capacity_(capacity) {}

    // The bytes stored under `key`, which then count as used most recently.
    std::optional<QByteArray> use(const QString &key);
    // Stores (or replaces) the bytes under `key` as used most recently; drops the entry used
    // longest ago when there are more than the capacity.
    void store(const QString &key, QByteArray bytes);
    int size() const { return static_cast<int>(order_.size()); }
    // The keys, used longest ago first.
    QStringList keys() const;

    // The process's one cache, shared by every remote image.
    static SecureImageCache &shared();

private:
    int capacity_;
    std::list<QString> order_;
    QHash<QString, std::pair<QByteArray, std::list<QString>::iterator>> entries_;
};

// Limits of remote images, which are untrusted content.
struct SecureImageLimits {
    qint64 maxBytes = 524288;
    runtime::Duration timeout{10000}; // the whole request, body included
    int maxSide = 2048;               // pixels on either side, read from the header before decoding
};

// Downloads remote images: https only (plain http to a loopback host only), no redirects
// followed, an image content type, a body capped while it arrives, the whole request bounded in
// time; accepted bytes are cached.
class SecureImageFetcher {
public:
    SecureImageFetcher(std::shared_ptr<HttpAdapter> adapter, std::shared_ptr<SecureImageCache> cache,
                       SecureImageLimits limits = {});

    // The image bytes at `uri`: from the cache without a request, else from one GET. Fails with
    // SecureImageError, runtime::TimeoutError or the transport's HttpClientError.
    runtime::Task<QByteArray> download(QUrl uri);

    const SecureImageLimits &limits() const { return limits_; }

    // The process's fetcher: a transport of its own (no credentials, no interceptors) and the
    // shared cache.
    static SecureImageFetcher &shared();

private:
    std::shared_ptr<HttpAdapter> adapter_;
    std::shared_ptr<SecureImageCache> cache_;
    SecureImageLimits limits_;
};

// Decodes PNG, JPEG or WebP bytes after reading the header: an image of another format, a header
// that does not read, or a side longer than `maxSide` is refused before any pixel is decoded.
// Throws SecureImageError.
QImage decodeSecureImage(const QByteArray &bytes, int maxSide);

// The state of one remote image on screen: loading, ready with its image, or failed. A new
// address starts a new download; the result of an earlier one is dropped.
class SecureNetworkImageLoader : public QObject {
    Q_OBJECT
public:
    enum class Status { idle, loading, ready, failed };

    explicit SecureNetworkImageLoader(SecureImageFetcher &fetcher = SecureImageFetcher::shared(),
                                      QObject *parent = nullptr);

    // Starts a download when `uri` differs from the previous one (compared by value).
    void setUri(const QUrl &uri);
    const QUrl &uri() const { return uri_; }
    Status status() const { return status_; }
    const QImage &image() const { return image_; }

Q_SIGNALS:
    void changed();

private:
    runtime::Task<void> load(QUrl uri, quint64 generation);

    SecureImageFetcher &fetcher_;
    QUrl uri_;
    Status status_ = Status::idle;
    QImage image_;
    quint64 generation_ = 0;
};

} // namespace velmor
