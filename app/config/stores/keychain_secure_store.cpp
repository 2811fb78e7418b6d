#include "config/stores/keychain_secure_store.h"

#include "config/stores/platform_stores.h"
#include "runtime/errors.h"

#include <QCoroSignal>
#include <QVariantMap>

#include <qt6keychain/keychain.h>

#include <memory>

namespace velmor {

namespace {

// Jobs finish inside their own signal emission, so they are released later, never deleted.
struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

template<typename JobType>
using JobPtr = std::unique_ptr<JobType, DeleteLater>;

template<typename JobType>
JobPtr<JobType> makeJob(const QString &service, const QString &key) {
    JobPtr<JobType> job(new JobType(service));
    job->setAutoDelete(false);
    // Never a plain-text QSettings copy of a secret when no keychain answers.
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

// Starts `job` and waits for its end. The wait is connected before the start, so a job that
// ends at once is not missed.
runtime::Task<void> runJob(QKeychain::Job *job) {
    auto finished = qCoro(job, &QKeychain::Job::finished);
    job->start();
    co_await std::move(finished);
}

QString errorName(QKeychain::Error error) {
    switch (error) {
    case QKeychain::NoError:
        return QStringLiteral("NoError");
    case QKeychain::EntryNotFound:
        return QStringLiteral("EntryNotFound");
    case QKeychain::CouldNotDeleteEntry:
        return QStringLiteral("CouldNotDeleteEntry");
    case QKeychain::AccessDeniedByUser:
        return QStringLiteral("AccessDeniedByUser");
    case QKeychain::AccessDenied:
        return QStringLiteral("AccessDenied");
    case QKeychain::NoBackendAvailable:
        return QStringLiteral("NoBackendAvailable");
    case QKeychain::NotImplemented:
        return QStringLiteral("NotImplemented");
    case QKeychain::OtherError:
        break;
    }
    return QStringLiteral("OtherError");
}

// OtherError is what the Secret Service backend gives for D-Bus and daemon failures: the
// ones a second try after a pause may get past. The rest (locked or refused keychain, no
// backend) will not change by themselves. A missing session bus also arrives as OtherError,
// so it costs one extra try before the caller sees it.
QString codeFor(QKeychain::Error error) {
    if (error == QKeychain::OtherError) {
        return QString::fromLatin1(SecureStore::kStorageError);
    }
    return errorName(error);
}

runtime::PlatformError failure(const QKeychain::Job &job, const QString &operation, const QString &key,
                               const QString &secret = {}) {
    QString detail = job.errorString();
    // The backend's text is not ours: drop it rather than let it carry the value being written.
    if (!secret.isEmpty() && detail.contains(secret)) {
        detail.clear();
    }
    QString message = QStringLiteral("Keychain %1 of \"%2\" failed").arg(operation, key);
    if (!detail.isEmpty()) {
        message += QStringLiteral(": ") + detail;
    }
    const QVariantMap details{
        {QStringLiteral("operation"), operation},
        {QStringLiteral("key"), key},
        {QStringLiteral("keychainError"), errorName(job.error())},
    };
    return runtime::PlatformError(codeFor(job.error()), message, details);
}

} // namespace

KeychainSecureStore::KeychainSecureStore(QString service) : service_(std::move(service)) {}

runtime::Task<std::optional<QString>> KeychainSecureStore::read(QString key) {
    auto job = makeJob<QKeychain::ReadPasswordJob>(service_, key);
    co_await runJob(job.get());
    switch (job->error()) {
    case QKeychain::NoError:
        co_return job->textData();
    case QKeychain::EntryNotFound:
        co_return std::nullopt;
    default:
        throw failure(*job, QStringLiteral("read"), key);
    }
}

runtime::Task<void> KeychainSecureStore::write(QString key, QString value) {
    auto job = makeJob<QKeychain::WritePasswordJob>(service_, key);
    job->setTextData(value);
    co_await runJob(job.get());
    if (job->error() != QKeychain::NoError) {
        throw failure(*job, QStringLiteral("write"), key, value);
    }
}

runtime::Task<void> KeychainSecureStore::remove(QString key) {
    auto job = makeJob<QKeychain::DeletePasswordJob>(service_, key);
    co_await runJob(job.get());
    const auto error = job->error();
    if (error != QKeychain::NoError && error != QKeychain::EntryNotFound) {
        throw failure(*job, QStringLiteral("delete"), key);
    }
}

std::unique_ptr<SecureStore> createPlatformSecureStore() {
    return std::make_unique<KeychainSecureStore>();
}

} // namespace velmor
