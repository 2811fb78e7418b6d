#include "config/stores/keychain_secure_store.h"

#include <QScopeGuard>

#include "config/stores/platform_stores.h"
#include "runtime/errors.h"

#include <QCoroSignal>
#include <QMetaObject>
#include <QVariantMap>

#include <qt6keychain/keychain.h>

#include <memory>

namespace velmor {

namespace {

// A locked keyring may wait for an unlock prompt that nobody answers; a job that takes longer
// than this fails, so it cannot hold the settings write chain for ever.
constexpr std::chrono::seconds kJobLimit{60};

// Jobs finish inside their own signal emission, so they are released later, never deleted.
// Shared: a job that outlives its caller's time limit is kept until it ends.
template<typename JobType>
std::shared_ptr<JobType> makeJob(const QString &service, const QString &key) {
    std::shared_ptr<JobType> job(new JobType(service), [](QObject *object) { object->deleteLater(); });
    job->setAutoDelete(false);
    // Never a plain-text QSettings copy of a secret when no keychain answers.
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

runtime::Task<void> awaitFinished(std::shared_ptr<QKeychain::Job> job) {
    co_await qCoro(job.get(), &QKeychain::Job::finished);
}

// Starts `job` on the next turn of the loop, after the wait for its end is connected (QCoro
// connects when the awaiting coroutine suspends), and waits at most kJobLimit.
int jobsInFlight = 0;

runtime::Task<void> runJob(std::shared_ptr<QKeychain::Job> job, const char *operation) {
    QMetaObject::invokeMethod(job.get(), &QKeychain::Job::start, Qt::QueuedConnection);
    ++jobsInFlight;
    const auto counted = qScopeGuard([] { --jobsInFlight; });
    try {
        co_await runtime::withTimeout(awaitFinished(job), kJobLimit);
    } catch (const runtime::TimeoutError &) {
        throw runtime::PlatformError(
            QStringLiteral("KeychainTimeout"),
            QStringLiteral("Keychain %1 did not finish in time").arg(QLatin1String(operation)));
    }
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

int KeychainSecureStore::jobsInFlightInProcess() {
    return jobsInFlight;
}

KeychainSecureStore::KeychainSecureStore(QString service) : service_(std::move(service)) {}

runtime::Task<std::optional<QString>> KeychainSecureStore::read(QString key) {
    auto job = makeJob<QKeychain::ReadPasswordJob>(service_, key);
    co_await runJob(job, "read");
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
    co_await runJob(job, "write");
    if (job->error() != QKeychain::NoError) {
        throw failure(*job, QStringLiteral("write"), key, value);
    }
}

runtime::Task<void> KeychainSecureStore::remove(QString key) {
    auto job = makeJob<QKeychain::DeletePasswordJob>(service_, key);
    co_await runJob(job, "delete");
    const auto error = job->error();
    if (error != QKeychain::NoError && error != QKeychain::EntryNotFound) {
        throw failure(*job, QStringLiteral("delete"), key);
    }
}

std::unique_ptr<SecureStore> createPlatformSecureStore() {
    return std::make_unique<KeychainSecureStore>();
}

} // namespace velmor
