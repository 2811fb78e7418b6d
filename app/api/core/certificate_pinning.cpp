/*
 * Decides whether a TLS connection to a backend host may carry a request, by comparing public-key
 * digests of its verified certificate chain with a table of pins per host. The table starts from
 * the build's pins, and a fetched security policy can add to it; a manager per session holds the
 * merged result. A reply passes from checkReply to enforce, which rebuilds the chain with OpenSSL,
 * asks the current manager for a verdict and then lets the reply pass, records it or refuses it.
 * The current manager and the list of watched transports are static state that outlives a session,
 * and a change of the merged table renews those transports.
 */
#include "api/core/certificate_pinning.h"

#include "config/app_environment.h"
#include "config/build_config.h"
#include "config/environment_session.h"
#include "runtime/errors.h"
#include "runtime/reporting.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslKey>
#include <QUrl>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace velmor {

using runtime::Task;

namespace {

void print(const QString &line) {
    // Without noquote, QDebug would wrap the text in quotation marks.
    qDebug().noquote() << line;
}

void warn(const QString &text) {
    print(QStringLiteral(u"\u26A0\uFE0F ") + text);
}

// The shared category "security.pinning" groups the pinning breadcrumbs in the reporter; `data`
// stays empty for messages that concern no single host.
void breadcrumb(runtime::BreadcrumbLevel level, const QString &message, QVariantMap data = {}) {
    runtime::reporter().addBreadcrumb({QStringLiteral("security.pinning"), level, message, std::move(data)});
}

// Host names compare in lower case and without the root's trailing dot.
QString normalHost(QString host) {
    host = host.trimmed().toLower();
    // A loop, so several dots go too: " API.Example.com.. " becomes "api.example.com", and a lone
    // "." becomes empty, which callers treat as no host.
    while (host.endsWith(QLatin1Char('.'))) {
        host.chop(1);
    }
    return host;
}

using HostPins = CertificatePinningManager::HostPins;
using Verdict = CertificatePinningManager::Verdict;

// Returns a reference to the slot, so that `instance` can replace the manager in place when the
// session changes.
std::shared_ptr<CertificatePinningManager> &lastManager() {
    static std::shared_ptr<CertificatePinningManager> manager;
    return manager;
}

// Enforced rows of a pin table as the build gives it.
QMap<QString, HostPins> rowsOf(const CertificatePinning::PinTable &table) {
    QMap<QString, HostPins> rows;
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        const QString host = normalHost(it.key());
        if (!host.isEmpty()) {
            // operator[] makes a missing row with the HostPins defaults: enforced, and without
            // subdomains. A build pin therefore covers the exact host. Keys that normalise to the
            // same name share one row, and a host listed without pins still gets a row.
            rows[host].pins.append(it.value());
        }
    }
    return rows;
}

// The pins that apply to `host`: its own row, else the nearest parent row that covers
// subdomains.
const HostPins *pinsFor(const QMap<QString, HostPins> &rows, const QString &host) {
    if (rows.isEmpty()) {
        return nullptr;
    }
    const QString name = normalHost(host);
    // The host's own row wins even when a parent row also covers it; the two pin lists are not
    // combined.
    if (const auto own = rows.constFind(name); own != rows.cend()) {
        return &*own;
    }
    // Walks up one label at a time, so the nearest parent is tried first: "a.b.example.com" looks
    // up "b.example.com", then "example.com", then "com". A parent that does not cover subdomains
    // is passed over and the walk goes on.
    for (qsizetype dot = name.indexOf(QLatin1Char('.')); dot >= 0; dot = name.indexOf(QLatin1Char('.'), dot + 1)) {
        const auto parent = rows.constFind(name.mid(dot + 1));
        if (parent != rows.cend() && parent->includeSubdomains) {
            return &*parent;
        }
    }
    return nullptr;
}

// One matching certificate anywhere in the chain is enough, so a pin may name the leaf, an
// intermediate or the root. No row at all gives notPinned, but a row with an empty pin list, or an
// empty chain for a pinned host, can match nothing and ends as mismatched or reported, depending
// on `enforce`.
Verdict verdictOf(const QMap<QString, HostPins> &rows, const QString &host, const QList<QSslCertificate> &chain) {
    const HostPins *pins = pinsFor(rows, host);
    if (!pins) {
        return Verdict::notPinned;
    }
    for (const QSslCertificate &certificate : chain) {
        if (pins->pins.contains(CertificatePinning::pinOf(certificate))) {
            return Verdict::matched;
        }
    }
    return pins->enforce ? Verdict::mismatched : Verdict::reported;
}

// The verdict of the pins in force now: the current session's manager's, which starts with the
// build's pins; the build's alone when there is no session to ask.
Verdict currentVerdict(const QString &host, const QList<QSslCertificate> &chain) {
    std::shared_ptr<CertificatePinningManager> manager;
    // Asking for the manager looks up the current session, and a failure there must not escape
    // into the reply's signal handling. It leaves `manager` null, and the build's rows below
    // decide.
    try {
        manager = CertificatePinningManager::instance();
    } catch (...) {
    }
    if (manager) {
        return manager->verify(host, chain);
    }
    // Built once and reused: the build's table does not change while the program runs. Policy pins
    // play no part on this path.
    static const QMap<QString, HostPins> buildRows = rowsOf(CertificatePinning::builtInPins());
    return verdictOf(buildRows, host, chain);
}

// The free function is a template argument, so the deleter has no state and the smart pointers
// need no function pointer of their own.
template<typename T, void (*Free)(T *)>
struct OpenSslDeleter {
    void operator()(T *object) const { Free(object); }
};
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE, X509_STORE_free>>;
using StoreContextPtr = std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// Frees the stack together with one reference to each certificate in it. The stack must therefore
// own what is pushed onto it; a borrowed certificate would be freed twice.
void freeCertificates(STACK_OF(X509) * certificates) {
    sk_X509_pop_free(certificates, X509_free);
}
using CertificatesPtr = std::unique_ptr<STACK_OF(X509), OpenSslDeleter<STACK_OF(X509), freeCertificates>>;

// Through DER, whatever TLS back-end Qt loaded.
X509Ptr toX509(const QSslCertificate &certificate) {
    const QByteArray der = certificate.toDer();
    // d2i_X509 moves the pointer it is given past the bytes it read, hence a separate variable.
    // The result is null when the bytes do not parse, and callers test for that.
    const auto *data = reinterpret_cast<const unsigned char *>(der.constData());
    return X509Ptr(d2i_X509(nullptr, &data, der.size()));
}

QSslCertificate fromX509(X509 *certificate) {
    // The first call, with no buffer, gives the encoded length; the second writes into a buffer of
    // that size. i2d_X509 moves `data` forward as it writes, while `der` keeps the start.
    const int size = i2d_X509(certificate, nullptr);
    if (size <= 0) {
        return {};
    }
    QByteArray der(size, Qt::Uninitialized);
    auto *data = reinterpret_cast<unsigned char *>(der.data());
    i2d_X509(certificate, &data);
    return QSslCertificate(der, QSsl::Der);
}

// The path from the server's certificate to a trusted root that verification builds: the leaf,
// the intermediates it needs from what the server sent, and the root. A certificate the server
// merely added to what it sent (the pinned one, which is public) is in no such path. Trusted are
// the configuration's CA certificates and the system's roots in the hashed directories, where
// Qt's own check finds them; validity is judged on the system clock, as in the handshake. Empty
// when no path verifies.
QList<QSslCertificate> verifiedChain(const QSslConfiguration &tls) {
    // Qt's TLS back-end shares this thread's OpenSSL error queue and reads it after its own calls.
    struct ClearErrors {
        // Declared before the OpenSSL objects, so it is destroyed after them and clears the queue
        // on each way out of the function, the early returns included.
        ~ClearErrors() { ERR_clear_error(); }
    } clearErrors;
    const QList<QSslCertificate> sent = tls.peerCertificateChain();
    const X509Ptr leaf = toX509(tls.peerCertificate());
    const StorePtr store(X509_STORE_new());
    const CertificatesPtr untrusted(sk_X509_new_null());
    // The context uses the store, the leaf and the untrusted stack without owning them. It is
    // declared last so that it is freed first; keep this order.
    const StoreContextPtr context(X509_STORE_CTX_new());
    if (!leaf || !store || !untrusted || !context) {
        return {};
    }
    for (const QSslCertificate &root : tls.caCertificates()) {
        // The store takes its own reference, so `x509` still releases this one at the end of the
        // block. A root that does not convert is skipped.
        if (const X509Ptr x509 = toX509(root)) {
            X509_STORE_add_cert(store.get(), x509.get());
        }
    }
    // The directory lookup belongs to the store and must not be freed here. It finds a root by the
    // hash of its subject name when verification asks for it, instead of loading the directories
    // up front.
    if (X509_LOOKUP *directories = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir())) {
        X509_LOOKUP_add_dir(directories, "/etc/ssl/certs", X509_FILETYPE_PEM);
        X509_LOOKUP_add_dir(directories, X509_get_default_cert_dir(), X509_FILETYPE_PEM);
    }
    // Starts at 1 because element 0 is the server's own certificate, already held as `leaf`.
    for (qsizetype i = 1; i < sent.size(); ++i) {
        // sk_X509_push takes no reference of its own. Ownership is released to the stack after a
        // successful push; if the push fails, the smart pointer still frees the certificate.
        if (X509Ptr x509 = toX509(sent[i]); x509 && sk_X509_push(untrusted.get(), x509.get()) > 0) {
            x509.release();
        }
    }
    // "ssl_server" selects the checks for a server certificate, so a chain issued for another
    // purpose fails. X509_verify_cert can return 0 or a negative number, so success is tested as
    // exactly 1.
    if (X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), untrusted.get()) != 1 ||
        X509_STORE_CTX_set_default(context.get(), "ssl_server") != 1 || X509_verify_cert(context.get()) != 1) {
        return {};
    }
    // The get1 form returns a new stack with its own references, which CertificatesPtr must free.
    // fromX509 copies through DER, so the returned list does not depend on the OpenSSL objects.
    const CertificatesPtr path(X509_STORE_CTX_get1_chain(context.get()));
    QList<QSslCertificate> chain;
    for (int i = 0; path && i < sk_X509_num(path.get()); ++i) {
        chain.append(fromX509(sk_X509_value(path.get(), i)));
    }
    return chain;
}

// Weak pointers, so watching a transport does not keep it alive. The list belongs to no manager,
// so transports stay watched when the session's manager is replaced.
std::vector<std::weak_ptr<RenewableHttpClientAdapter>> &watchedTransports() {
    static std::vector<std::weak_ptr<RenewableHttpClientAdapter>> transports;
    return transports;
}

void dropPooledConnections() {
    auto &transports = watchedTransports();
    std::erase_if(transports, [](const auto &weak) { return weak.expired(); });
    for (const auto &weak : transports) {
        // The lock holds the transport alive for the duration of renew, even if its last other
        // owner lets go meanwhile.
        if (auto transport = weak.lock()) {
            transport->renew();
        }
    }
}

// Can run twice for one reply: after the handshake and again at the end. A reused connection gets
// the second run alone. The chain is verified anew and the pins are looked up anew each time, so
// pins that changed in between apply to the second run.
void enforce(QNetworkReply *reply, QtHttpAdapter::ReplyPhase phase) {
    const QString host = reply->url().host();
    switch (currentVerdict(host, verifiedChain(reply->sslConfiguration()))) {
    case CertificatePinningManager::Verdict::notPinned:
    case CertificatePinningManager::Verdict::matched:
        return;
    case CertificatePinningManager::Verdict::reported:
        // Once per request, not again for the same reply's handshake.
        if (phase == QtHttpAdapter::ReplyPhase::finished) {
            breadcrumb(runtime::BreadcrumbLevel::warning,
                       QStringLiteral("Certificate pin mismatch for %1 (not enforced)").arg(host),
                       {{QStringLiteral("host"), host}});
        }
        return;
    case CertificatePinningManager::Verdict::mismatched: {
        const QString message = QStringLiteral("Certificate pin mismatch for %1").arg(host);
        print(QStringLiteral(u"\u274C ") + message);
        breadcrumb(runtime::BreadcrumbLevel::error, message, {{QStringLiteral("host"), host}});
        QtHttpAdapter::refuse(reply, HttpErrorKind::badCertificate, message);
        return;
    }
    }
}

// `initialize` is an ordinary function, not a coroutine, so it needs a finished task to return
// when there is nothing to fetch.
Task<void> nothingToDo() {
    co_return;
}

} // namespace

// --- Built-in pin table ----------------------------------------------------------------------

const CertificatePinning::PinTable &CertificatePinning::builtInPins() {
    // Parsed on first use and kept for the life of the program, so the returned reference stays
    // valid.
    static const PinTable table = parsePinTable(QString::fromUtf8(build_config::kCertPins));
    return table;
}

// Splits an entry at its first '=', because a pin ends in '=' itself.
// "a.example=sha256/X=;a.example=sha256/Y=;b.example" gives a.example the pins "sha256/X=" and
// "sha256/Y=", and b.example an empty list. Blank entries and entries without a host are dropped;
// the shape of a pin is not judged here.
CertificatePinning::PinTable CertificatePinning::parsePinTable(const QString &text) {
    PinTable table;
    for (const QString &part : text.split(QLatin1Char(';'))) {
        const QString entry = part.trimmed();
        if (entry.isEmpty()) {
            continue;
        }
        const qsizetype separator = entry.indexOf(QLatin1Char('='));
        const QString host = normalHost(separator < 0 ? entry : entry.left(separator));
        if (host.isEmpty()) {
            continue;
        }
        // Creates the row before the pin is looked at, so that a host without a pin still appears
        // in the table.
        QStringList &pins = table[host];
        const QString pin = separator < 0 ? QString() : entry.mid(separator + 1).trimmed();
        if (!pin.isEmpty()) {
            pins.append(pin);
        }
    }
    return table;
}

// A SHA-256 digest has 32 bytes, which base64 writes as 43 characters and one '=' of padding.
bool CertificatePinning::isWellFormedPin(const QString &pin) {
    // \z: `$` would also match before a final line feed.
    static const QRegularExpression shape(QStringLiteral("\\Asha256/[A-Za-z0-9+/]{43}=\\z"));
    return shape.match(pin).hasMatch();
}

// Recognises runs of A, B, C or D alone; "AABB" or a run of another letter does not count. An
// empty digest does not match either, since at least one letter is needed.
bool CertificatePinning::isPlaceholderPin(const QString &pin) {
    static const QRegularExpression repeated(QStringLiteral("\\A(?:A+|B+|C+|D+)\\z"));
    QString digest = pin;
    digest.remove(QStringLiteral("sha256/"));
    digest.remove(QLatin1Char('='));
    return repeated.match(digest).hasMatch();
}

// Hashes the public key and not the whole certificate, so a certificate renewed with the same key
// keeps its pin.
QString CertificatePinning::pinOf(const QSslCertificate &certificate) {
    const QByteArray spki = certificate.publicKey().toDer();
    return QStringLiteral("sha256/") +
           QString::fromLatin1(QCryptographicHash::hash(spki, QCryptographicHash::Sha256).toBase64());
}

void CertificatePinning::validatePinsForBackendUrl(const QString &url, const PinTable &table) {
    if (url.trimmed().isEmpty()) {
        throw runtime::StateError(QStringLiteral("Backend URL not configured"));
    }
    const QString host = normalHost(QUrl(url.trimmed()).host());
    const auto row = table.constFind(host);
    if (row == table.cend()) {
        throw runtime::StateError(
            QStringLiteral("SECURITY ERROR: No certificate pins configured for %1. Certificate pinning is required "
                           "for production builds.")
                .arg(host));
    }
    const QStringList &pins = *row;
    if (pins.isEmpty()) {
        throw runtime::StateError(QStringLiteral("SECURITY ERROR: No certificate pins defined for %1").arg(host));
    }
    // Gathered first so that one error names each malformed pin of the host.
    QStringList malformed;
    for (const QString &pin : pins) {
        if (!isWellFormedPin(pin)) {
            malformed.append(pin);
        }
    }
    if (!malformed.isEmpty()) {
        throw runtime::StateError(
            QStringLiteral(
                "SECURITY ERROR: Malformed certificate pins for %1: %2. Expected sha256/<base64 SPKI digest>.")
                .arg(host, malformed.join(QStringLiteral(", "))));
    }
    // Needed besides the shape check: "sha256/", 43 times "A" and "=" is well formed. One such pin
    // fails the host, even beside real ones.
    for (const QString &pin : pins) {
        if (isPlaceholderPin(pin)) {
            throw runtime::StateError(
                QStringLiteral("SECURITY ERROR: Placeholder certificate pins detected for %1. Replace with actual "
                               "certificate fingerprints before production deployment.")
                    .arg(host));
        }
    }
    print(QStringLiteral(u"\u2705 Certificate pinning configured for %1 (%2 pins)").arg(host).arg(pins.size()));
}

void CertificatePinning::validateConfiguration() {
    const QString url = AppEnvironment::selected().effectiveApiBaseUrl();
    // A backend the build does not name gets its pins with the security policy, which loads
    // later: the manager reports it if it is still unpinned then.
    if (!url.trimmed().isEmpty() && !builtInPins().contains(normalHost(QUrl(url.trimmed()).host()))) {
        return;
    }
    validatePinsForBackendUrl(url);
}

std::optional<QString> CertificatePinning::checkConfiguration() {
    try {
        validateConfiguration();
        return std::nullopt;
    } catch (...) {
        const QString text = runtime::describeException(std::current_exception());
        print(QStringLiteral("Security validation failed: ") + text);
        return text;
    }
}

// --- Manager ---------------------------------------------------------------------------------

CertificatePinningManager::CertificatePinningManager(std::shared_ptr<EnvironmentSession> session)
    : session_(std::move(session)),
      buildPins_(CertificatePinning::builtInPins()),
      enforced_(rowsOf(buildPins_)) {}

// Compares session pointers, so a new session gets a fresh manager with the build's pins and no
// policy data. Whoever still holds the old manager keeps it alive. Plain `new` is used because
// make_shared cannot reach the private constructor.
std::shared_ptr<CertificatePinningManager> CertificatePinningManager::instance() {
    const auto current = EnvironmentSession::current();
    auto &manager = lastManager();
    if (!manager || manager->session_ != current) {
        manager.reset(new CertificatePinningManager(current));
    }
    return manager;
}

// Being no coroutine, it puts the build's pins in force during the call itself, before the fetch
// is created, so the policy request is already judged by them. shared_from_this then keeps the
// manager alive until the task ends.
Task<void> CertificatePinningManager::initialize(const SecurityService &service,
                                                 CertificatePinning::PinTable buildPins) {
    if (!session_->isActive() || service.owner() != session_) {
        return nothingToDo();
    }
    print(QStringLiteral(u"\U0001F4CC Initializing certificate pinning..."));
    enforceBuildPins(std::move(buildPins));
    // The fetch holds what it needs itself: the service may go before it ends.
    return run(shared_from_this(), service.fetchSecurityData(), buildPins_);
}

void CertificatePinningManager::enforceBuildPins(CertificatePinning::PinTable buildPins) {
    buildPins_ = std::move(buildPins);
    // Policy data fetched earlier still counts in the new rows. Connections are dropped only if
    // the merged result differs, and after the swap, so new handshakes are judged by the new rows.
    auto enforced = enforcedRows();
    if (enforced != enforced_) {
        enforced_ = std::move(enforced);
        dropPooledConnections();
    }
}

Task<void> CertificatePinningManager::run(std::shared_ptr<CertificatePinningManager> self, Task<SecurityData> fetch,
                                          CertificatePinning::PinTable buildPins) {
    std::exception_ptr failure;
    try {
        SecurityData data = co_await std::move(fetch);
        // The session may have ended while the fetch was under way; its data is then discarded
        // without an error.
        if (!self->session_->isActive()) {
            co_return;
        }
        // Both values are read before the move below, which leaves `data` unfit for use.
        const auto hostCount = data.getCertificatePins().size();
        const bool fallback = data.isDefault && !buildPins.isEmpty();
        self->keep(std::move(data));
        print(QStringLiteral(u"\U0001F4CC Loaded %1 certificate pin sets").arg(hostCount));
        if (fallback) {
            // An attacker who blocks the policy must not switch pinning off.
            print(QStringLiteral(u"\U0001F512 No security policy available: enforcing the build's pins for %1 hosts")
                      .arg(buildPins.size()));
            breadcrumb(runtime::BreadcrumbLevel::warning,
                       QStringLiteral("No security policy available, enforcing the build's certificate pins"));
            // The build may pin other hosts than this session's backend, so the report is still
            // needed when its pins are the fallback.
            self->reportUnpinnedBackend();
            co_return;
        }
        // Runs after `keep`, because it reads the stored data. If it throws, the new pins are
        // already in force and the handler below turns the error into the task's failure.
        self->validatePinsForRelease();
        self->reportUnpinnedBackend();
        print(QStringLiteral(u"\u2705 Certificate pinning initialized successfully"));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure that arrives after the session has ended concerns nobody any more, so the task
    // ends quietly.
    if (!self->session_->isActive()) {
        co_return;
    }
    const QString text = runtime::describeException(failure);
    warn(QStringLiteral("Failed to initialize certificate pinning: ") + text);
    breadcrumb(runtime::BreadcrumbLevel::error, QStringLiteral("Certificate pinning initialization failed: ") + text);
    throw std::runtime_error(
        (QStringLiteral("CRITICAL: Failed to initialize certificate pinning in release build: ") + text).toStdString());
}

void CertificatePinningManager::keep(SecurityData data) {
    // Must be stored before the rows are worked out, since enforcedRows reads it.
    data_ = std::move(data);
    auto enforced = enforcedRows();
    if (enforced != enforced_) {
        enforced_ = std::move(enforced);
        dropPooledConnections();
    }
}

// Works out the merged table without changing the manager. If the build has a=[P1] and the policy
// has a=[P2] and b=[P3], both with enforce false, the result is a=[P1, P2] still enforced and
// b=[P3] in report mode. Without data, with default data, with pinning off or with no policy pins,
// the build's rows stand alone.
QMap<QString, CertificatePinningManager::HostPins> CertificatePinningManager::enforcedRows() const {
    QMap<QString, HostPins> enforced = rowsOf(buildPins_);
    if (!data_ || data_->isDefault || !data_->isTlsPinningEnabled() || !data_->pins || !data_->pins->pins) {
        return enforced;
    }
    // The policy adds hosts and pins; a host the build pins stays enforced.
    QMap<QString, HostPins> added;
    for (auto it = data_->pins->pins->cbegin(); it != data_->pins->pins->cend(); ++it) {
        const QString host = normalHost(it.key());
        if (host.isEmpty()) {
            continue;
        }
        // Two spellings of one host: their pins and coverage add up.
        HostPins &row = added[host];
        for (const QString &pin : it.value().pins.value_or(QStringList{})) {
            row.pins.append(pin.trimmed());
        }
        // Absent settings count as no subdomains and as enforced. Across spellings of one host, a
        // single true turns subdomain coverage on, and a single false turns enforcement off for
        // the policy's row.
        row.includeSubdomains = row.includeSubdomains || it.value().includeSubdomains.value_or(false);
        row.enforce = row.enforce && it.value().enforce.value_or(true);
    }
    for (auto it = added.cbegin(); it != added.cend(); ++it) {
        // Must be read before operator[] on the next line creates the row; afterwards the host
        // would seem to be in the build in each case.
        const bool built = enforced.contains(it.key());
        HostPins &row = enforced[it.key()];
        row.pins.append(it->pins);
        row.includeSubdomains = row.includeSubdomains || it->includeSubdomains;
        // A host from the build keeps enforcement even if the policy asks for reports only;
        // otherwise the policy's setting applies.
        row.enforce = built || it->enforce;
    }
    return enforced;
}

// Judges the fetched policy's pins, not the merged table. Pinning switched off by the policy
// passes without a look at the pins; switched on with an empty pin table, it throws.
void CertificatePinningManager::validatePinsForRelease() const {
    if (!data_) {
        throw std::runtime_error("Security data not loaded");
    }
    if (!data_->isTlsPinningEnabled()) {
        print(QStringLiteral(u"\u2139\uFE0F TLS pinning is disabled by policy"));
        return;
    }
    const auto pins = data_->getCertificatePins();
    if (pins.isEmpty()) {
        throw std::runtime_error(
            "CRITICAL: TLS pinning enabled but no pins available. This is a security misconfiguration.");
    }
    for (auto it = pins.cbegin(); it != pins.cend(); ++it) {
        for (const QString &pin : it.value()) {
            if (CertificatePinning::isPlaceholderPin(pin)) {
                throw std::runtime_error(
                    QStringLiteral("CRITICAL: Placeholder certificate pin detected for %1: %2\n"
                                   "Production builds MUST use real certificate pins from the backend.\n"
                                   "Placeholder pins (AAAA/BBBB) are NOT secure and indicate a deployment error.")
                        .arg(it.key(), pin)
                        .toStdString());
            }
            if (!pin.startsWith(QLatin1String("sha256/"))) {
                throw std::runtime_error(QStringLiteral("CRITICAL: Invalid pin format for %1: %2\n"
                                                        "Pins must be in format: sha256/BASE64_ENCODED_HASH")
                                             .arg(it.key(), pin)
                                             .toStdString());
            }
        }
    }
    print(QStringLiteral(u"\u2705 All certificate pins validated for release"));
}

void CertificatePinningManager::reportUnpinnedBackend() {
    // Default data counts as pinning being on, since the build's pins are in force then; a real
    // policy that turns pinning off silences the report.
    if (unpinnedBackendReported_ || !data_ || (!data_->isDefault && !data_->isTlsPinningEnabled())) {
        return;
    }
    const QString host = normalHost(QUrl(session_->environment().effectiveApiBaseUrl().trimmed()).host());
    // Looks in the merged rows, so a parent row with subdomain coverage counts as pinned.
    if (host.isEmpty() || pinsFor(enforced_, host)) {
        return;
    }
    // Set only once a report is really due, so an earlier call that found pins does not use it up.
    unpinnedBackendReported_ = true;
    print(QStringLiteral("SECURITY ERROR: No certificate pins for %1 in the build or the security policy: its "
                         "connections are not pinned")
              .arg(host));
}

CertificatePinningManager::Verdict CertificatePinningManager::verify(const QString &host,
                                                                     const QList<QSslCertificate> &chain) const {
    // Reads the merged rows alone, which hold the build's pins from construction on, so it gives
    // meaningful verdicts before a policy has loaded.
    return verdictOf(enforced_, host, chain);
}

void CertificatePinningManager::checkReply(QNetworkReply *reply, QtHttpAdapter::ReplyPhase phase) {
    // Plain HTTP has no certificate to judge and passes through.
    if (!reply || reply->url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) {
        return;
    }
    if (phase == QtHttpAdapter::ReplyPhase::beforeSend) {
        // After the handshake, before any request byte goes out.
        QObject::connect(reply, &QNetworkReply::encrypted, reply,
                         [reply] { enforce(reply, QtHttpAdapter::ReplyPhase::beforeSend); });
        return;
    }
    // A transport failure keeps its own error: only an answer came over a connection to judge.
    if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
        return;
    }
    enforce(reply, phase);
}

void CertificatePinningManager::watchTransport(const std::shared_ptr<RenewableHttpClientAdapter> &transport) {
    auto &transports = watchedTransports();
    // Clears out dead entries on each registration, so the list does not grow with clients long
    // gone.
    std::erase_if(transports, [](const auto &weak) { return weak.expired(); });
    transports.push_back(transport);
}

} // namespace velmor
