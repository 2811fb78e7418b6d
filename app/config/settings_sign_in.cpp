/*
 * Loads, saves and clears the sign-in session, its tokens and the login e-mail, which are kept in
 * the secure store. authRevision_ orders competing operations: saving, clearing and claiming raise
 * it, and work that captured an older number stops at its next check. Changes to the session run
 * as steps queued through write(), and the session and token readers drain that queue first, so
 * they see what was saved before them. cachedAccessToken_ and the bound account follow the stored
 * data and are set only after a revision check. The last two methods delete items by explicit key
 * and leave the revision alone.
 */
#include "config/settings.h"

#include "runtime/errors.h"
#include "runtime/reporting.h"
#include "util/json_errors.h"
#include "util/json_text.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>

#include <stdexcept>

namespace velmor {

using namespace std::chrono_literals;
using runtime::PlatformError;
using runtime::Scheduler;
using runtime::StateError;
using runtime::Task;
using runtime::TimeoutError;

namespace {

// Base names only. storageKey turns them into the key in use, clearEnvironmentAuth puts a given
// environment in front, and invalidateLegacyState uses them bare.
const QString kLoginData = QStringLiteral("secure_login_data");
const QString kRefreshToken = QStringLiteral("secure_refresh_token");
const QString kUserEmail = QStringLiteral("secure_user_email");
const QString kUserPassword = QStringLiteral("secure_user_password");
const QString kAccessToken = QStringLiteral("secure_access_token");
// Unlike the names above, this one belongs to the preference store.
const QString kLegacyLoginPreference = QStringLiteral("login_data");

// Limits how long one read waits for the password deletion. The deletion itself is held in
// migration_, so a later read can wait for it again.
constexpr runtime::Duration kMigrationLimit = 1s;
constexpr runtime::Duration kStorageErrorPause = 500ms;
constexpr runtime::Duration kRefreshTokenReadLimit = 1s;

// The stored sign-in could not be decoded. Carries only the kind of fault: the text it came
// from holds tokens and must never reach a log or a crash report.
class UnreadableSignIn : public std::runtime_error {
public:
    // Pass fixed words only: the description of this error goes into the breadcrumb and the debug
    // line of readStoredSignIn.
    explicit UnreadableSignIn(const char *kind) : std::runtime_error(kind) {}
};

// The preference store refused to remove the legacy sign-in preference.
class LegacySignInNotRemoved : public std::runtime_error {
public:
    LegacySignInNotRemoved() : std::runtime_error("The preference store did not remove the legacy sign-in data.") {}
};

// Sorts faults by kind: "{" is invalid JSON, while "[1]" parses but is no object and so counts as
// wrong type.
SignInResponse decodeSignIn(const QString &text) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        throw UnreadableSignIn("invalid JSON");
    }
    if (!document.isObject()) {
        throw UnreadableSignIn("wrong type");
    }
    // The readers' own messages may quote the offending value; keep only what went wrong.
    try {
        // JsonTypeError is caught ahead of the general handler, which keeps "wrong type" apart
        // from "invalid format".
        return SignInResponse::fromJson(document.object());
    } catch (const JsonTypeError &) {
        throw UnreadableSignIn("wrong type");
    } catch (const std::exception &) {
        throw UnreadableSignIn("invalid format");
    }
}

// Used both when the refresh token is stored and when it is asked for, so case and surrounding
// spaces cannot make the same account look different. A missing e-mail gives an empty text, which
// both callers treat as no account.
QString normalisedEmail(const std::optional<QString> &email) {
    return email ? email->trimmed().toLower() : QString();
}

// The refresh token carries the account it belongs to: a renewal for another e-mail never gets it.
QString refreshTokenRecord(const QString &email, const QString &token) {
    // getRefreshToken reads exactly these two fields. The e-mail must arrive normalised, because
    // it is compared there as plain text.
    return compactJsonText(QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("token"), token}});
}

// Makes a task of the shared future so that withTimeout can wait on it. The by-value parameter
// gives each waiting coroutine its own handle to the same deletion.
Task<void> awaitFuture(runtime::Future<void> future) {
    co_await future;
}

// The key is taken by value because the deletion may outlast the call that started it.
Task<void> deleteItem(QString key) {
    co_await SecureStore::instance().remove(key);
}

QString describeLimit(std::chrono::milliseconds limit) {
    return QString::number(limit.count()) + QStringLiteral(" ms");
}

} // namespace

// Has three answers: found, none for an absent, empty or unreadable sign-in, and unknown when the
// store did not answer in time. StateError is the one kind of failure passed on by design of the
// handlers below.
Task<StoredSignIn> Settings::readStoredSignIn(std::chrono::milliseconds timeout) {
    auto self = shared_from_this();
    owner_->requireActive();
    const int revision = authRevision_;
    // Waiting for queued writes lets a save made just before be seen. A newer save or clear may be
    // called during the wait, so the revision taken before it is checked after it.
    co_await writes().drain();
    requireAuthRevision(revision);

    if (!migrationDone_) {
        // One deletion per object; later reads wait for the same one rather than start another.
        if (!migration_) {
            // Deletes the stored login password. The future is kept in the object, so overlapping
            // reads share one deletion.
            migration_ = runtime::toFuture(deleteItem(storageKey(kUserPassword)));
        }
        // Neither a timeout nor a failure here stops the sign-in from being read. migrationDone_
        // then stays false, and the next read waits for the same future again.
        try {
            co_await runtime::withTimeout(awaitFuture(*migration_), kMigrationLimit);
            migrationDone_ = true;
        } catch (const TimeoutError &) {
            qDebug().noquote() << "Settings: login migration timed out";
        } catch (...) {
            qDebug().noquote() << "Settings: login migration failed:"
                               << runtime::describeException(std::current_exception());
        }
    }

    try {
        auto &store = SecureStore::instance();
        const QString key = storageKey(kLoginData);
        std::optional<QString> text;
        bool timedOut = false;
        // At most two attempts: a StorageError on the first leads to a 500 ms pause and a second
        // read, whose error is passed on. Since the limit applies to each read, the whole loop can
        // take up to twice the timeout plus the pause.
        for (int attempt = 1;; ++attempt) {
            try {
                text = co_await runtime::withTimeout(store.read(key), timeout);
                break;
            } catch (const TimeoutError &) {
                // A timeout is not retried. It is only noted here, so that the revision is checked
                // before any answer is given.
                timedOut = true;
                break;
            } catch (const PlatformError &error) {
                // A busy or locked keyring answers with StorageError; worth one more try.
                if (error.code() != QLatin1String(SecureStore::kStorageError) || attempt >= 2) {
                    throw;
                }
            }
            // The pause stands outside the handler because C++ does not allow co_await inside a
            // catch block.
            co_await Scheduler::instance().sleep(kStorageErrorPause);
        }
        requireAuthRevision(revision);

        if (timedOut) {
            qDebug().noquote() << "Settings: sign-in data read timed out after" << describeLimit(timeout);
            // A slow store says nothing about whether someone is signed in, so this is kept apart
            // from none.
            co_return StoredSignIn::unknown();
        }
        if (!text || text->isEmpty()) {
            co_return StoredSignIn::none();
        }
        SignInResponse signIn = decodeSignIn(*text);
        // Nothing is awaited between the last revision check and this line, so an overtaken read
        // cannot bind its account.
        bindAccount(signIn);
        // An empty token is not cached, so getAccessToken may take any cached value as usable.
        if (signIn.accessToken && !signIn.accessToken->isEmpty()) {
            cachedAccessToken_ = signIn.accessToken;
        }
        co_return StoredSignIn{StoredSignInRead::found, std::move(signIn)};
    } catch (const StateError &) {
        // Passed on, because the general handler below would turn it into "nobody is signed in".
        throw;
    } catch (...) {
        const QString failure = runtime::describeException(std::current_exception());
        // A failed read is reported as none only while its answer is still wanted.
        requireAuthRevision(revision);
        runtime::reporter().addBreadcrumb({QStringLiteral("settings"),
                                           runtime::BreadcrumbLevel::error,
                                           QStringLiteral("getSignInData failed"),
                                           {{QStringLiteral("error"), failure}}});
        qDebug().noquote() << "Settings: getSignInData failed:" << failure;
    }
    // Reached only after a reported failure: a sign-in that cannot be read or decoded counts as
    // none.
    co_return StoredSignIn::none();
}

// Folds none and unknown into no value. Callers that must tell a timeout from a missing sign-in
// need readStoredSignIn.
Task<std::optional<SignInResponse>> Settings::getSignInData() {
    auto self = shared_from_this();
    StoredSignIn stored = co_await readStoredSignIn();
    if (stored.read != StoredSignInRead::found) {
        co_return std::nullopt;
    }
    co_return std::move(stored.signIn);
}

Task<std::optional<QString>> Settings::accountKey() {
    auto self = shared_from_this();
    // Goes through the stored sign-in rather than accountOwner_, so it also waits for queued
    // writes. A sign-in without a user or an e-mail has no account key.
    const auto signIn = co_await getSignInData();
    if (!signIn || !signIn->user || !signIn->user->email) {
        co_return std::nullopt;
    }
    co_return ownerKeyFor(*signIn->user->email);
}

Task<std::optional<QString>> Settings::getAccessToken() {
    auto self = shared_from_this();
    owner_->requireActive();
    const int revision = authRevision_;
    co_await writes().drain();
    requireAuthRevision(revision);
    // Looked at only after the drain, so a save that was still queued has already put its new
    // token here.
    if (cachedAccessToken_) {
        // A copy: QCoro moves from a non-const lvalue handed to co_return, which would empty the cache.
        co_return std::optional<QString>(cachedAccessToken_);
    }
    const auto signIn = co_await getSignInData();
    // getSignInData captured a revision of its own; this check compares with the one taken when
    // this call began.
    requireAuthRevision(revision);
    if (!signIn || !signIn->accessToken || signIn->accessToken->isEmpty()) {
        co_return std::nullopt;
    }
    cachedAccessToken_ = signIn->accessToken;
    co_return std::optional<QString>(signIn->accessToken);
}

// Gives no token when the record is missing, malformed or bound to another e-mail. A timeout or
// store failure is thrown to the caller instead, unlike in readStoredSignIn.
Task<std::optional<QString>> Settings::getRefreshToken(QString email) {
    auto self = shared_from_this();
    owner_->requireActive();
    const int revision = authRevision_;
    co_await writes().drain();
    requireAuthRevision(revision);
    const auto text =
        co_await runtime::withTimeout(SecureStore::instance().read(storageKey(kRefreshToken)), kRefreshTokenReadLimit);
    requireAuthRevision(revision);

    const QString wanted = normalisedEmail(email);
    if (!text || wanted.isEmpty()) {
        co_return std::nullopt;
    }
    const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8());
    if (!document.isObject()) {
        co_return std::nullopt;
    }
    const QJsonObject stored = document.object();
    const QJsonValue storedEmail = stored.value(QStringLiteral("email"));
    const QJsonValue token = stored.value(QStringLiteral("token"));
    // The token is bound to the account it was issued for; another account never gets it.
    if (!storedEmail.isString() || storedEmail.toString() != wanted || !token.isString() ||
        token.toString().isEmpty()) {
        co_return std::nullopt;
    }
    co_return token.toString();
}

Task<void> Settings::saveSignInData(SignInResponse signIn, bool clearLoginCredentials,
                                    std::optional<int> expectedRevision) {
    auto self = shared_from_this();
    owner_->requireActive();
    if (expectedRevision) {
        // Checked before the revision is raised, so a stale save fails without disturbing the
        // newer session. clearSignInData returns quietly in the same case.
        requireAuthRevision(*expectedRevision);
    }
    // Raised at the call, before the step is queued. From 4, a first save takes 5; if a second
    // takes 6 before the first step runs, that step fails its check and only the second writes.
    const int revision = ++authRevision_;
    // Dropped at once, so a failed write does not leave the previous session's token in the cache.
    cachedAccessToken_.reset();
    runtime::reporter().addBreadcrumb(
        {QStringLiteral("settings"), runtime::BreadcrumbLevel::info, QStringLiteral("Sign-in data saved"), {}});
    // Serialised here because signIn is moved into the closure further down.
    const QString text = compactJsonText(signIn.toJson());

    // Captureless and static: the coroutine must not depend on a closure that the chain drops.
    static const auto step = [](std::shared_ptr<Settings> settings, int revision, SignInResponse signIn, QString text,
                                bool clearLoginCredentials) -> Task<void> {
        // The step may have waited behind others, so the revision is checked before the first item
        // is touched.
        settings->requireAuthRevision(revision);
        auto &store = SecureStore::instance();
        if (clearLoginCredentials) {
            co_await store.remove(settings->storageKey(kUserPassword));
            co_await store.remove(settings->storageKey(kUserEmail));
        }
        // The legacy preference; its success flag is not checked so that a read-only
        // preference file cannot block signing in.
        co_await settings->preferences().remove(settings->preferenceKey(kLegacyLoginPreference));

        const QString email = signIn.user ? normalisedEmail(signIn.user->email) : QString();
        if (signIn.refreshToken && !signIn.refreshToken->isEmpty() && !email.isEmpty()) {
            co_await store.write(settings->storageKey(kRefreshToken), refreshTokenRecord(email, *signIn.refreshToken));
        } else {
            // Without a token or an e-mail to bind it to, the old record goes, since it may belong
            // to the previous account.
            co_await store.remove(settings->storageKey(kRefreshToken));
        }
        // The access token is read back from the login data, so an item of its own is not kept.
        co_await store.remove(settings->storageKey(kAccessToken));
        // Written last: if one of the store calls above throws, the login data are still those
        // from before.
        co_await store.write(settings->storageKey(kLoginData), text);
        // A newer save or clear was called while this one wrote: it runs next and wins.
        settings->requireAuthRevision(revision);
        // The memory state changes only once the items are stored and the revision still holds, so
        // both describe the same session.
        settings->bindAccount(signIn);
        if (signIn.accessToken && !signIn.accessToken->isEmpty()) {
            settings->cachedAccessToken_ = signIn.accessToken;
        }
    };
    // The task is named: GCC 12 destroys a closure temporary inside a co_await operand twice.
    auto stored = write([self, revision, signIn = std::move(signIn), text, clearLoginCredentials] {
        // step takes its arguments by value, so its coroutine frame owns them after this closure
        // is gone.
        return step(self, revision, signIn, text, clearLoginCredentials);
    });
    co_await std::move(stored);
}

Task<void> Settings::clearSignInData(std::optional<int> expectedRevision) {
    auto self = shared_from_this();
    owner_->requireActive();
    // A clear for an older session (a rejected request from before a new sign-in) is stale.
    if (expectedRevision && *expectedRevision != authRevision_) {
        // With authRevision_ at 5, a clear expecting 3 ends here without raising the number, and
        // the newer session stays as it is.
        co_return;
    }
    const int revision = ++authRevision_;
    // Takes effect before the queued removals run. Account keys built from now on no longer name
    // the old account, which is why clearFavoriteServers fixes its key before queuing.
    accountOwner_ = QString::fromLatin1(kSignedOut);
    runtime::reporter().addBreadcrumb(
        {QStringLiteral("settings"), runtime::BreadcrumbLevel::info, QStringLiteral("Sign-in data cleared"), {}});
    cachedAccessToken_.reset();

    static const auto step = [](std::shared_ptr<Settings> settings, int revision) -> Task<void> {
        settings->requireAuthRevision(revision);
        auto &store = SecureStore::instance();
        // Only the session items go. The login e-mail and password are left to
        // clearLoginCredentials.
        co_await store.remove(settings->storageKey(kRefreshToken));
        co_await store.remove(settings->storageKey(kLoginData));
        co_await store.remove(settings->storageKey(kAccessToken));
        // The legacy preference may still hold a session: a clear that leaves it is no clear.
        if (!co_await settings->preferences().remove(settings->preferenceKey(kLegacyLoginPreference))) {
            // The secure items are already removed at this point, but the caller is told that the
            // clear failed. saveSignInData ignores the same refusal.
            throw LegacySignInNotRemoved();
        }
    };
    auto done = write([self, revision] { return step(self, revision); });
    co_await std::move(done);
}

// Makes earlier operations stale without touching stored data or the cached token. The number is
// meant to be handed back: if 7 is returned, a save expecting 7 is accepted and itself takes 8.
int Settings::claimAuthRevision() {
    owner_->requireActive();
    return ++authRevision_;
}

// Works under the caller's revision and does not raise it. The check happens at the step's turn,
// so a save or clear called in between stops the removal.
Task<void> Settings::clearLoginCredentials(int revision) {
    auto self = shared_from_this();
    static const auto step = [](std::shared_ptr<Settings> settings, int revision) -> Task<void> {
        settings->requireAuthRevision(revision);
        auto &store = SecureStore::instance();
        co_await store.remove(settings->storageKey(kUserEmail));
        co_await store.remove(settings->storageKey(kUserPassword));
    };
    auto done = write([self, revision] { return step(self, revision); });
    co_await std::move(done);
}

Task<void> Settings::saveLoginEmail(QString email) {
    auto self = shared_from_this();
    owner_->requireActive();
    // Captured but not raised: remembering an e-mail must not make a running sign-in stale.
    const int revision = authRevision_;
    static const auto step = [](std::shared_ptr<Settings> settings, int revision, QString email) -> Task<void> {
        settings->requireAuthRevision(revision);
        co_await SecureStore::instance().write(settings->storageKey(kUserEmail), email);
        // Checked again after the write, so the caller gets an error if the session changed
        // meanwhile.
        settings->requireAuthRevision(revision);
    };
    auto stored = write([self, revision, email] { return step(self, revision, email); });
    co_await std::move(stored);
}

Task<std::optional<QString>> Settings::getLoginEmail() {
    auto self = shared_from_this();
    // Every failure, one from requireActive included, ends as no e-mail and a debug line, so
    // callers need no handler for it.
    try {
        owner_->requireActive();
        auto text = co_await SecureStore::instance().read(storageKey(kUserEmail));
        if (!text || text->isEmpty()) {
            co_return std::nullopt;
        }
        co_return text;
    } catch (...) {
        qDebug().noquote() << "Settings: getLoginEmail failed:" << runtime::describeException(std::current_exception());
    }
    co_return std::nullopt;
}

Task<void> Settings::clearEnvironmentAuth(AppEnvironment environment) {
    const QStringList names{kLoginData, kAccessToken, kUserEmail, kUserPassword, kRefreshToken};
    // Built from the given environment, which need not be the current one: for a name of "staging"
    // the first key is env_staging_secure_login_data.
    const QString prefix = QStringLiteral("env_") + environment.name() + QLatin1Char('_');
    auto &store = SecureStore::instance();
    for (const QString &name : names) {
        // An exception ends the loop, leaving the remaining names in place; calling the method
        // again covers them.
        co_await store.remove(prefix + name);
    }
}

Task<void> Settings::invalidateLegacyState() {
    // Written by releases that kept everything unprefixed, before environments existed.
    const QStringList legacyItems{kLoginData,
                                  kAccessToken,
                                  kUserEmail,
                                  kUserPassword,
                                  kRefreshToken,
                                  QStringLiteral("wg_private_key"),
                                  QStringLiteral("wg_public_key"),
                                  QStringLiteral("wg_key_created_at")};
    auto &secure = SecureStore::instance();
    for (const QString &key : legacyItems) {
        co_await secure.remove(key);
    }
    auto &preferences = PreferenceStore::instance();
    // A copy of the key list, so removing entries in the loop does not disturb the iteration.
    const QStringList keys = preferences.keys();
    for (const QString &key : keys) {
        // Whatever is neither in globalNames() nor prefixed with env_ is deleted. A new preference
        // stored without a prefix must therefore be listed there, or it is lost here.
        if (globalNames().contains(key) || key.startsWith(QLatin1String("env_"))) {
            continue;
        }
        if (!co_await preferences.remove(key)) {
            // Stops at the first refusal. Keys already removed are no longer listed by keys(), so
            // another call carries on with the rest.
            throw StateError(QStringLiteral("Could not clear old account data."));
        }
    }
}

} // namespace velmor
