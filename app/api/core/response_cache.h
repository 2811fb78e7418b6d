#pragma once

#include "api/core/http_client.h"

#include <QHash>

#include <memory>

namespace velmor {

// Stored answers of GET requests, in memory, by cache key.
class MemoryCacheStore {
public:
    struct Entry {
        HttpResponse response;
        qint64 storedAtMs = 0; // scheduler wall time when stored or last refreshed
    };
    std::optional<Entry> get(const QString &key) const;
    void set(const QString &key, Entry entry);
    void remove(const QString &key);
    void clear();
    int size() const { return entries_.size(); }

private:
    QHash<QString, Entry> entries_;
};

struct CacheOptions {
    // Stored answers are never served past this age, whatever their HTTP freshness.
    std::chrono::milliseconds maxStale{std::chrono::seconds(3600)};
    // Failures with these statuses (or with no answer at all) are answered from the store.
    QList<int> hitCacheOnErrorCodes{500, 502, 503, 504, 408};
};

// Standard HTTP caching for GET requests, plus stale answers in place of failures.
class ResponseCacheInterceptor : public Interceptor {
public:
    ResponseCacheInterceptor(std::shared_ptr<MemoryCacheStore> store, CacheOptions options = {});

    // SHA-256 hex of the "Authorization" value (or of "anonymous"), ":", then the UUID v5 of
    // the URL text in the URL namespace.
    static QString cacheKey(const RequestOptions &options);

    runtime::Task<RequestStep> onRequest(RequestOptions options) override;
    runtime::Task<ResponseStep> onResponse(HttpResponse response) override;
    runtime::Task<ErrorStep> onError(HttpClientError error) override;

private:
    // The stored answer for `request` that may still be served; drops one past maxStale.
    std::optional<MemoryCacheStore::Entry> usableEntry(const RequestOptions &request) const;
    // The stored answer refreshed by a 304 to our revalidation, as the answer to its request.
    std::optional<HttpResponse> refreshed(const HttpResponse &notModified);

    std::shared_ptr<MemoryCacheStore> store_;
    CacheOptions options_;
};

} // namespace velmor
