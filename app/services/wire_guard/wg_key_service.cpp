#include "services/wire_guard/wg_key_service.h"

#include "config/stores/secure_store.h"
#include "runtime/errors.h"
#include "runtime/reporting.h"
#include "runtime/scheduler.h"
#include "util/json_errors.h"
#include "util/log.h"

#include <QDateTime>

#include <sodium.h>

#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

namespace velmor {

using runtime::Task;

namespace {

const QString kTag = QStringLiteral("WgKeyService");
const QString kCategory = QStringLiteral("vpn.keys");
const QString kPrivateKey = QStringLiteral("wg_private_key");
const QString kPublicKey = QStringLiteral("wg_public_key");
const QString kCreatedAt = QStringLiteral("wg_key_created_at");

constexpr std::size_t kKeyBytes = crypto_scalarmult_BYTES;
static_assert(kKeyBytes == 32 && crypto_scalarmult_SCALARBYTES == 32);

// The stored private key cannot be a key. Carries only what is wrong with it, never the text.
class InvalidStoredKey : public FormatError {
public:
    using FormatError::FormatError;
};

// Key bytes that are wiped when they go out of scope.
template<std::size_t N>
struct Wiped {
    std::array<unsigned char, N> bytes{};
    Wiped() = default;
    Wiped(const Wiped &) = delete;
    Wiped &operator=(const Wiped &) = delete;
    ~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }
};

void ensureSodium() {
    static const int status = sodium_init(); // 0 on first success, 1 when already done
    if (status < 0) {
        throw std::runtime_error("libsodium could not be initialised");
    }
}

QString toBase64(const unsigned char *data, std::size_t length) {
    Wiped<sodium_base64_ENCODED_LEN(kKeyBytes, sodium_base64_VARIANT_ORIGINAL)> text;
    sodium_bin2base64(reinterpret_cast<char *>(text.bytes.data()), text.bytes.size(), data, length,
                      sodium_base64_VARIANT_ORIGINAL);
    return QString::fromLatin1(reinterpret_cast<const char *>(text.bytes.data()));
}

// The public half for a private key; X25519 clamps the scalar itself, as RFC 7748 prescribes.
QString publicKeyOf(const Wiped<kKeyBytes> &privateKey) {
    std::array<unsigned char, kKeyBytes> publicKey{};
    if (crypto_scalarmult_base(publicKey.data(), privateKey.bytes.data()) != 0) {
        throw std::runtime_error("X25519 public key derivation failed");
    }
    return toBase64(publicKey.data(), publicKey.size());
}

// Strict: padded standard base64 with nothing before or after it, decoding to exactly 32 bytes.
void decodePrivateKey(const QString &text, Wiped<kKeyBytes> &out) {
    for (QChar c : text) {
        if (c.unicode() > 0x7f) {
            throw InvalidStoredKey(QStringLiteral("Invalid stored WireGuard private key encoding"));
        }
    }
    QByteArray latin = text.toLatin1();
    // Decoded data is never longer than its text; a buffer that size tells a wrong length
    // apart from a wrong encoding.
    std::vector<unsigned char> decoded(static_cast<std::size_t>(latin.size()) + 1);
    std::size_t length = 0;
    const char *end = nullptr;
    const int status =
        sodium_base642bin(decoded.data(), decoded.size(), latin.constData(), static_cast<std::size_t>(latin.size()),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL);
    const bool whole = end == latin.constData() + latin.size();
    if (status == 0 && whole && length == kKeyBytes) {
        std::copy_n(decoded.begin(), kKeyBytes, out.bytes.begin());
    }
    sodium_memzero(decoded.data(), decoded.size());
    sodium_memzero(latin.data(), static_cast<std::size_t>(latin.size()));
    if (status != 0 || !whole) {
        throw InvalidStoredKey(QStringLiteral("Invalid stored WireGuard private key encoding"));
    }
    if (length != kKeyBytes) {
        throw InvalidStoredKey(QStringLiteral("Invalid stored WireGuard private key length"));
    }
}

WgKeyPair generateKeyPair() {
    ensureSodium();
    Wiped<kKeyBytes> privateKey;
    randombytes_buf(privateKey.bytes.data(), privateKey.bytes.size());
    privateKey.bytes[0] &= 248;
    privateKey.bytes[31] &= 127;
    privateKey.bytes[31] |= 64;
    return {toBase64(privateKey.bytes.data(), privateKey.bytes.size()), publicKeyOf(privateKey)};
}

// Local date-time without a zone, milliseconds always and microseconds when there are any.
QString localTimestamp() {
    using namespace std::chrono;
    const qint64 micros = duration_cast<microseconds>(runtime::Scheduler::instance().now().time_since_epoch()).count();
    qint64 millis = micros / 1000;
    qint64 rest = micros % 1000;
    if (rest < 0) {
        rest += 1000;
        millis -= 1;
    }
    QString text =
        QDateTime::fromMSecsSinceEpoch(millis, Qt::LocalTime).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
    if (rest != 0) {
        text += QStringLiteral("%1").arg(rest, 3, 10, QLatin1Char('0'));
    }
    return text;
}

void breadcrumb(runtime::BreadcrumbLevel level, const QString &message, QVariantMap data = {}) {
    runtime::reporter().addBreadcrumb({kCategory, level, message, std::move(data)});
}

// The stored pair of the account under `prefix`, its public half repaired from the private
// key; none when no private key is stored. Throws InvalidStoredKey when it cannot be a key.
Task<std::optional<WgKeyPair>> loadExistingKeyPair(QString prefix) {
    auto &store = SecureStore::instance();
    const std::optional<QString> storedPrivate = co_await store.read(prefix + kPrivateKey);
    if (!storedPrivate || storedPrivate->isEmpty()) {
        co_return std::nullopt;
    }
    QString derivedPublic;
    {
        ensureSodium();
        Wiped<kKeyBytes> privateKey;
        decodePrivateKey(*storedPrivate, privateKey);
        derivedPublic = publicKeyOf(privateKey);
    }
    const std::optional<QString> storedPublic = co_await store.read(prefix + kPublicKey);
    if (storedPublic != derivedPublic) {
        co_await store.write(prefix + kPublicKey, derivedPublic);
    }
    co_return WgKeyPair{*storedPrivate, derivedPublic};
}

} // namespace

WgKeyService::WgKeyService(std::shared_ptr<Settings> settings) : settings_(std::move(settings)) {}

runtime::SerialChain &WgKeyService::pending() {
    // Shared by every instance of every session; takes the process's scheduler per step.
    static runtime::SerialChain chain;
    return chain;
}

Task<void> WgKeyService::drainPending() {
    return pending().drain();
}

Task<WgKeyPair> WgKeyService::getOrCreateKeyPair() {
    return serialized([settings = settings_] { return getOrCreate(settings); });
}

Task<void> WgKeyService::deleteKeyPair() {
    return serialized([settings = settings_] { return remove(settings); });
}

Task<QString> WgKeyService::accountPrefix(std::shared_ptr<Settings> settings) {
    settings->owner()->requireActive();
    const std::optional<QString> owner = co_await settings->accountKey();
    if (!owner || owner->isEmpty()) {
        throw runtime::StateError(QStringLiteral("Sign in before configuring VPN."));
    }
    co_return settings->storageKey(QStringLiteral("account_") + *owner + QLatin1Char('_'));
}

Task<WgKeyPair> WgKeyService::getOrCreate(std::shared_ptr<Settings> settings) {
    const QString prefix = co_await accountPrefix(settings);

    std::optional<QString> invalidReason;
    try {
        if (auto existing = co_await loadExistingKeyPair(prefix)) {
            log::l(kTag, QStringLiteral("Using existing keypair"));
            co_return std::move(*existing);
        }
    } catch (const InvalidStoredKey &error) {
        invalidReason = QString::fromUtf8(error.what());
    }
    if (invalidReason) {
        // A key that cannot be a key would fail every connection until sign-out; a fresh pair
        // costs only a new provisioning of the peer.
        log::l(kTag, QStringLiteral("Stored keypair is unusable, replacing it"), *invalidReason);
        breadcrumb(runtime::BreadcrumbLevel::warning, QStringLiteral("Replacing invalid stored WireGuard keypair"),
                   {{QStringLiteral("reason"), *invalidReason}});
    }

    log::l(kTag, QStringLiteral("Generating new X25519 keypair"));
    breadcrumb(runtime::BreadcrumbLevel::info, QStringLiteral("Generating new WireGuard keypair"));
    const WgKeyPair pair = generateKeyPair();

    auto &store = SecureStore::instance();
    co_await store.write(prefix + kPrivateKey, pair.privateKey);
    co_await store.write(prefix + kPublicKey, pair.publicKey);
    co_await store.write(prefix + kCreatedAt, localTimestamp());

    log::l(kTag, QStringLiteral("Keypair generated and stored securely"));
    breadcrumb(runtime::BreadcrumbLevel::info, QStringLiteral("WireGuard keypair generated"));
    co_return WgKeyPair(pair);
}

Task<void> WgKeyService::remove(std::shared_ptr<Settings> settings) {
    const QString prefix = co_await accountPrefix(settings);
    auto &store = SecureStore::instance();
    co_await store.remove(prefix + kPrivateKey);
    co_await store.remove(prefix + kPublicKey);
    co_await store.remove(prefix + kCreatedAt);
    log::l(kTag, QStringLiteral("Keypair deleted from secure storage"));
}

Task<void> WgKeyService::invalidateLegacyState() {
    auto &store = SecureStore::instance();
    co_await store.remove(kPrivateKey);
    co_await store.remove(kPublicKey);
    co_await store.remove(kCreatedAt);
}

} // namespace velmor
