/*
 * Keeps the state of a local backend in memory: accounts, sessions, e-mail codes, devices and
 * device authorizations. A JSON seed is checked by parseSeed and handed to the BackendState
 * constructor, which fills the accounts and locations. Public methods take mutex_ and then use the
 * helpers ending in Locked, which expect it to be held already. Times are milliseconds read from
 * clock_, and an expiry moment itself counts as expired. Access, refresh and device tokens leave
 * in plain text once, while the state keeps their SHA-256 digests and finds them again by hashing
 * what the client sends.
 */
#include "backend_state.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <set>

namespace velmor::local_backend {

namespace {

// Fills the string piece by piece, because getrandom may deliver fewer bytes than asked for.
// Throws on a real failure, so no caller goes on with bytes that were left at zero.
std::string randomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        const auto got = getrandom(bytes.data() + filled, count - filled, 0);
        if (got < 0) {
            // A signal interrupted the call before it delivered anything, so the same request is
            // repeated.
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("no randomness for tokens");
        }
        // The next round asks for just the rest: after 20 of 32 bytes it starts at offset 20 and
        // wants 12.
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

// Turns 32 random bytes into 43 characters of URL-safe base64. The result holds no whitespace,
// which bearerToken would refuse, and no padding.
std::string newToken() {
    return QByteArray::fromStdString(randomBytes(32))
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

std::string sha256Hex(const std::string &text) {
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256).toHex().toStdString();
}

// The salt is 16 random bytes and may itself contain a zero byte. Its fixed length keeps the
// border to the password unambiguous. Changing the order or the separator would make the stored
// hashes unmatchable.
std::string passwordHash(const std::string &salt, const std::string &password) {
    return sha256Hex(salt + '\0' + password);
}

// Equal texts compare in a time that does not depend on where they differ.
bool sameSecret(const std::string &a, const std::string &b) {
    // The stored digests are 64 hex characters each, as are the hashes compared with them, so this
    // exit concerns e-mail codes typed with the wrong length.
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Differing bits pile up over the whole loop. Leaving at the first mismatch would make the
        // time depend on its position.
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

std::string normalisedEmail(const std::string &email) {
    return QString::fromStdString(email).trimmed().toLower().toStdString();
}

// The token of "Bearer <token>" (scheme in any case); empty when the header is not that.
std::string bearerToken(const std::string &header) {
    static const std::string scheme = "bearer ";
    // A header as long as the scheme, "Bearer " with nothing after it, carries no token.
    if (header.size() <= scheme.size()) {
        return {};
    }
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        // The cast matters: std::tolower is undefined for negative values, which a plain char
        // above 127 can have.
        if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) {
            return {};
        }
    }
    auto token = header.substr(scheme.size());
    // Whitespace anywhere in the rest refuses the header, so "Bearer a b" and a doubled space
    // after the scheme both give an empty token.
    if (token.find_first_of(" \t\r\n") != std::string::npos) {
        return {};
    }
    return token;
}

// The wait from now to untilMs in whole seconds, rounded up: a client that waits it is never early.
std::chrono::seconds waitUntil(std::int64_t nowMs, std::int64_t untilMs) {
    // Callers come here with untilMs later than nowMs. With 1 ms left the sum is 1000 and the wait
    // 1 s; 1000 ms also give 1 s, and 1001 ms give 2 s.
    return std::chrono::seconds((untilMs - nowMs + 999) / 1000);
}

constexpr std::int64_t msOf(std::chrono::milliseconds duration) {
    return duration.count();
}

// Builds a 32-bit number from four random bytes, first byte highest, and keeps its last six
// decimal digits.
std::string newEmailCode() {
    const auto bytes = randomBytes(4);
    std::uint32_t value = 0;
    for (const char byte : bytes) {
        value = (value << 8) | static_cast<unsigned char>(byte);
    }
    auto code = std::to_string(value % 1'000'000);
    // Leading zeros are part of the code: 42 becomes "000042". The remainder has at most six
    // digits, so the subtraction cannot wrap around.
    return std::string(6 - code.size(), '0') + code;
}

// Eight letters of the user-code alphabet, uniformly: bytes from 240 up would favour the first
// letters, so they are drawn again.
std::string newUserCodeLetters() {
    const std::string alphabet = kUserCodeAlphabet;
    // Integer division gives the largest multiple of the alphabet size that fits in 256. For 20
    // letters that would be 12 * 20 = 240, and each letter then belongs to exactly 12 byte values.
    const auto limit = static_cast<unsigned char>(256 / alphabet.size() * alphabet.size());
    std::string letters;
    // Refused bytes can leave a batch short, so batches of eight are drawn until eight letters
    // stand. The inner size test drops the surplus of the last batch.
    while (letters.size() < 8) {
        for (const char byte : randomBytes(8)) {
            const auto value = static_cast<unsigned char>(byte);
            if (value < limit && letters.size() < 8) {
                letters += alphabet[value % alphabet.size()];
            }
        }
    }
    // The dash belongs to the key of deviceGrants_. canonicalUserCode has to produce the same
    // shape, or typed codes would not be found.
    return letters.substr(0, 4) + '-' + letters.substr(4);
}

// --- Seed reading ---

QString requiredText(const QJsonObject &object, const QString &where, const char *key, bool mayBeEmpty = false) {
    const auto value = object.value(QLatin1String(key));
    // A missing key yields an undefined value, which is no string, so it is reported like a wrong
    // type. Text of blanks counts as empty.
    if (!value.isString() || (!mayBeEmpty && value.toString().trimmed().isEmpty())) {
        throw SeedError(QStringLiteral("%1.%2: must be a%3 text")
                            .arg(where, QLatin1String(key), mayBeEmpty ? QString() : QStringLiteral(" non-empty"))
                            .toStdString());
    }
    // The text is returned untrimmed; callers trim the fields where surrounding blanks must not
    // count.
    return value.toString();
}

double requiredNumber(const QJsonObject &object, const QString &where, const char *key, double limit) {
    const auto value = object.value(QLatin1String(key));
    // The limit itself is allowed: a latitude of 90 passes and 90.1 throws.
    if (!value.isDouble() || !std::isfinite(value.toDouble()) || std::abs(value.toDouble()) > limit) {
        throw SeedError(QStringLiteral("%1.%2: must be a number from -%3 to %3")
                            .arg(where, QLatin1String(key))
                            .arg(limit)
                            .toStdString());
    }
    return value.toDouble();
}

// An absent key fails like a value of another type, while an empty list passes, so a seed may have
// no accounts or no locations.
QJsonArray requiredArray(const QJsonObject &object, const char *key) {
    const auto value = object.value(QLatin1String(key));
    if (!value.isArray()) {
        throw SeedError(std::string("\"") + key + "\" must be a list");
    }
    return value.toArray();
}

} // namespace

// Stops at the first fault with a SeedError naming the place, such as "accounts[2].email", counted
// from 0. The seed is returned when the whole text has passed, so a caller gets no half-filled
// one.
Seed parseSeed(const std::string &json) {
    QJsonParseError error{};
    const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
    if (error.error != QJsonParseError::NoError) {
        throw SeedError("not JSON: " + error.errorString().toStdString() + " at offset " +
                        std::to_string(error.offset));
    }
    if (!document.isObject()) {
        throw SeedError("the top level must be a JSON object");
    }
    const auto root = document.object();

    Seed seed;
    std::set<std::string> emails;
    const auto accounts = requiredArray(root, "accounts");
    for (qsizetype i = 0; i < accounts.size(); ++i) {
        const auto where = QStringLiteral("accounts[%1]").arg(i);
        if (!accounts[i].isObject()) {
            throw SeedError(where.toStdString() + ": must be an object");
        }
        const auto entry = accounts[i].toObject();
        AccountSeed account;
        account.email = requiredText(entry, where, "email").trimmed().toStdString();
        if (account.email.find('@') == std::string::npos) {
            throw SeedError(where.toStdString() + ".email: not an e-mail address");
        }
        account.password = requiredText(entry, where, "password").toStdString();
        account.firstname = requiredText(entry, where, "firstname", true).toStdString();
        account.lastname = requiredText(entry, where, "lastname", true).toStdString();
        // Without the key, the default of AccountSeed stands. The value is not checked against a
        // list, and sign-in compares it exactly: "active" is accepted here but counts as inactive
        // there.
        if (entry.contains(QLatin1String("status"))) {
            account.status = requiredText(entry, where, "status").trimmed().toStdString();
        }
        // The set takes the normalised form, while the account keeps the spelling from the seed.
        if (!emails.insert(normalisedEmail(account.email)).second) {
            throw SeedError(where.toStdString() + ".email: " + account.email + " is listed twice");
        }
        seed.accounts.push_back(std::move(account));
    }

    // Location names are compared exactly, unlike addresses, so two that differ in case are two
    // locations.
    std::set<std::string> names;
    const auto locations = requiredArray(root, "locations");
    for (qsizetype i = 0; i < locations.size(); ++i) {
        const auto where = QStringLiteral("locations[%1]").arg(i);
        if (!locations[i].isObject()) {
            throw SeedError(where.toStdString() + ": must be an object");
        }
        const auto entry = locations[i].toObject();
        LocationSeed location;
        location.locName = requiredText(entry, where, "locName").toStdString();
        location.locLabel = requiredText(entry, where, "locLabel").toStdString();
        location.country = requiredText(entry, where, "country").toStdString();
        location.countryCode = requiredText(entry, where, "countryCode").toStdString();
        location.regionCode = requiredText(entry, where, "regionCode").toStdString();
        location.hostName = requiredText(entry, where, "hostName").toStdString();
        location.lat = requiredNumber(entry, where, "lat", 90);
        location.lng = requiredNumber(entry, where, "lng", 180);
        if (!names.insert(location.locName).second) {
            throw SeedError(where.toStdString() + ".locName: " + location.locName + " is listed twice");
        }
        seed.locations.push_back(std::move(location));
    }
    return seed;
}

Seed loadSeedFile(const std::string &path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        throw SeedError(path + ": cannot read: " + file.errorString().toStdString());
    }
    // Puts the path in front of the parser's message, giving for example "seed.json: accounts[0]:
    // must be an object".
    try {
        return parseSeed(file.readAll().toStdString());
    } catch (const SeedError &error) {
        throw SeedError(path + ": " + error.what());
    }
}

// Brings a typed code into the form used as key of deviceGrants_. Case, dashes and whitespace do
// not matter, so eight letters typed in lower case without a dash still find their grant.
std::optional<std::string> canonicalUserCode(const std::string &text) {
    const std::string alphabet = kUserCodeAlphabet;
    std::string letters;
    for (const char c : text) {
        const auto upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (c == '-' || std::isspace(static_cast<unsigned char>(c))) {
            continue;
        }
        // A ninth letter refuses the text instead of being cut off, and so does a character
        // outside the alphabet.
        if (alphabet.find(upper) == std::string::npos || letters.size() == 8) {
            return std::nullopt;
        }
        letters += upper;
    }
    // Too few letters are refused as well, including an empty text or one made of dashes.
    if (letters.size() != 8) {
        return std::nullopt;
    }
    return letters.substr(0, 4) + '-' + letters.substr(4);
}

// --- BackendState ---

BackendState::BackendState(Seed seed, std::chrono::seconds tokenTtl, Clock clock)
    : tokenTtl_(tokenTtl),
      clock_(std::move(clock)),
      locations_(std::move(seed.locations)) {
    // Calls the Locked helper without the mutex, since no other thread can reach the object while
    // it is being constructed.
    for (const auto &account : seed.accounts) {
        addAccountLocked(account.email, account.password, account.firstname, account.lastname, account.status);
    }
}

// Milliseconds since the epoch of the system clock, the unit in which the fields ending in AtMs
// are compared.
std::int64_t BackendState::systemClock() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<AccountId> BackendState::findAccountLocked(const std::string &email) const {
    // Both sides are normalised during the scan, because accounts keep the address in the case it
    // was given.
    const auto wanted = normalisedEmail(email);
    for (const auto &[id, stored] : accounts_) {
        if (normalisedEmail(stored.account.email) == wanted) {
            return id;
        }
    }
    return std::nullopt;
}

AccountId BackendState::addAccountLocked(const std::string &email, const std::string &password,
                                         const std::string &firstname, const std::string &lastname,
                                         const std::string &status) {
    // Does not look for an existing account with this address. registerAccount and emailStart
    // search first under the same lock, and parseSeed refuses duplicates in a seed.
    const AccountId id = nextAccountId_++;
    StoredAccount stored;
    stored.account = Account{id, QString::fromStdString(email).trimmed().toStdString(), firstname, lastname, status};
    stored.salt = randomBytes(16);
    // An empty hash marks an account without a password. signIn and changePassword test for it
    // before comparing, so an empty password does not match such an account.
    stored.passwordHash = password.empty() ? std::string() : passwordHash(stored.salt, password);
    accounts_.emplace(id, std::move(stored));
    return id;
}

// Opens a further session and leaves the account's other ones alone. It does not look at the
// account's status; that check belongs to the caller.
IssuedSession BackendState::issueLocked(AccountId account, bool issueRefreshToken) {
    const auto now = clock_();
    IssuedSession issued;
    issued.account = account;
    issued.accessToken = newToken();
    issued.accessExpiresAtMs = now + std::chrono::duration_cast<std::chrono::milliseconds>(tokenTtl_).count();

    Session session;
    session.account = account;
    // From here on the state knows the token by its digest. The plain text exists in the returned
    // IssuedSession.
    session.accessHash = sha256Hex(issued.accessToken);
    session.accessExpiresAtMs = issued.accessExpiresAtMs;
    // Without a refresh token the session's refreshHash stays empty, and refresh passes over such
    // sessions.
    if (issueRefreshToken) {
        issued.refreshToken = newToken();
        session.refreshHash = sha256Hex(issued.refreshToken);
        // Set once per session. refresh swaps the tokens but leaves this time as it is, so
        // rotation does not prolong the session's total life.
        session.refreshExpiresAtMs =
            now + std::chrono::duration_cast<std::chrono::milliseconds>(refreshTokenLifetime).count();
    }
    sessions_.emplace(nextSessionId_++, std::move(session));
    return issued;
}

std::optional<Account> BackendState::account(AccountId id) const {
    std::lock_guard lock(mutex_);
    const auto it = accounts_.find(id);
    if (it == accounts_.end()) {
        return std::nullopt;
    }
    return it->second.account;
}

std::optional<Account> BackendState::accountByEmail(const std::string &email) const {
    std::lock_guard lock(mutex_);
    const auto id = findAccountLocked(email);
    if (!id) {
        return std::nullopt;
    }
    // The lock is still held since the search, so the id must exist and at() cannot throw.
    return accounts_.at(*id).account;
}

BackendState::SignInResult BackendState::signIn(const std::string &email, const std::string &password,
                                                bool issueRefreshToken) {
    // The lockout is tested before the password, so even the right password is refused while it
    // lasts.
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    // With the normalised address as key, other spellings of one address share a single failure
    // count.
    const auto key = normalisedEmail(email);
    const auto throttle = loginThrottles_.find(key);
    if (throttle != loginThrottles_.end() && now < throttle->second.lockedUntilMs) {
        return {SignInOutcome::throttled, std::nullopt, waitUntil(now, throttle->second.lockedUntilMs)};
    }
    const auto id = findAccountLocked(email);
    const StoredAccount *stored = id ? &accounts_.at(*id) : nullptr;
    // Accounts made by e-mail code have no password: nothing matches it.
    if (!stored || stored->passwordHash.empty() ||
        !sameSecret(stored->passwordHash, passwordHash(stored->salt, password))) {
        // Unknown addresses count alike, so the lockout tells nobody which ones exist.
        auto &refused = loginThrottles_[key];
        // Drops failures that have left the window before counting, so slow, scattered mistakes do
        // not add up to a lockout.
        std::erase_if(refused.failures, [now](std::int64_t at) { return now - at >= msOf(loginAttemptWindow); });
        refused.failures.push_back(now);
        // The failure just added counts. The attempt that reaches the limit still answers
        // invalidCredentials, and the next one is throttled. Clearing the list lets the count
        // start from zero after the lockout.
        if (refused.failures.size() >= static_cast<std::size_t>(loginAttempts)) {
            refused.failures.clear();
            refused.lockedUntilMs = now + msOf(loginLockout);
        }
        return {SignInOutcome::invalidCredentials, std::nullopt};
    }
    // A right password clears the count even if the status refuses the sign-in below. The status
    // is told after the password matched, so a wrong password gets the same answer whatever the
    // status.
    loginThrottles_.erase(key);
    if (stored->account.status == "Unverified") {
        return {SignInOutcome::unverified, std::nullopt};
    }
    if (stored->account.status != "Active") {
        return {SignInOutcome::inactive, std::nullopt};
    }
    return {SignInOutcome::signedIn, issueLocked(*id, issueRefreshToken)};
}

BackendState::RegisterOutcome BackendState::registerAccount(const std::string &email, const std::string &password) {
    std::lock_guard lock(mutex_);
    // Search and insertion share one lock, so two simultaneous registrations cannot both create
    // the address.
    if (findAccountLocked(email)) {
        return RegisterOutcome::emailTaken;
    }
    // The account must exist before its code is of use, because emailVerify needs both. Until a
    // code is verified, signIn answers "unverified".
    addAccountLocked(email, password, {}, {}, "Unverified");
    // Codes go only to known addresses, so a new one has no sends to wait for.
    sendEmailCodeLocked(normalisedEmail(email));
    return RegisterOutcome::created;
}

// Returns the time still to wait, or nothing when the request is accepted. Accounts are not
// consulted, so an unknown address gets the same answers as a known one.
std::optional<std::chrono::seconds> BackendState::requestPasswordReset(const std::string &email) {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    // The pair holds the entry's position and whether it was newly inserted. A new entry already
    // carries the current time and is accepted at once.
    const auto [last, first] = passwordResets_.try_emplace(normalisedEmail(email), now);
    if (!first) {
        const auto allowedAt = last->second + msOf(passwordResetWait);
        if (now < allowedAt) {
            return waitUntil(now, allowedAt);
        }
        // Moved on acceptance alone. A refused request leaves the time as it is, so asking too
        // early does not lengthen the wait.
        last->second = now;
    }
    return std::nullopt;
}

// Exchanges a refresh token for a new pair within the same session. The former access token stops
// working too, since its digest is overwritten.
std::optional<IssuedSession> BackendState::refresh(const std::string &refreshToken) {
    if (refreshToken.empty()) {
        return std::nullopt;
    }
    const auto hash = sha256Hex(refreshToken);
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        auto &session = it->second;
        if (!session.refreshHash.empty() && sameSecret(session.refreshHash, hash)) {
            const auto owner = accounts_.find(session.account);
            // The status is looked up again, so an account that is no longer active cannot renew
            // its session. The session itself stays stored.
            if (now >= session.refreshExpiresAtMs || owner == accounts_.end() ||
                owner->second.account.status != "Active") {
                return std::nullopt;
            }
            IssuedSession issued;
            issued.account = session.account;
            issued.accessToken = newToken();
            issued.refreshToken = newToken();
            issued.accessExpiresAtMs = now + std::chrono::duration_cast<std::chrono::milliseconds>(tokenTtl_).count();
            // The old digest must be saved before it is overwritten below. It is what lets a later
            // reuse be noticed.
            session.rotatedRefreshHashes.push_back(session.refreshHash);
            session.accessHash = sha256Hex(issued.accessToken);
            session.accessExpiresAtMs = issued.accessExpiresAtMs;
            session.refreshHash = sha256Hex(issued.refreshToken);
            return issued;
        }
        // Reuse ends the newer tokens as well: if R1 was exchanged for R2 and R1 comes again, the
        // session goes and R2 with it. Erasing invalidates the loop's iterator, so the method has
        // to return right after.
        const auto &rotated = session.rotatedRefreshHashes;
        if (std::find(rotated.begin(), rotated.end(), hash) != rotated.end()) {
            // A rotated-away token came back: someone else holds a copy. End the session.
            sessions_.erase(it);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Finds the session by the digest of its access token and returns end() when there is none. Expiry
// is not tested here: accountForBearer does that itself, while revoke also accepts an expired
// token.
std::map<std::int64_t, BackendState::Session>::iterator
BackendState::sessionForAccessLocked(const std::string &authorizationHeader) {
    const auto token = bearerToken(authorizationHeader);
    if (token.empty()) {
        return sessions_.end();
    }
    const auto hash = sha256Hex(token);
    return std::find_if(sessions_.begin(), sessions_.end(),
                        [&](const auto &entry) { return sameSecret(entry.second.accessHash, hash); });
}

std::map<std::int64_t, BackendState::Session>::const_iterator
BackendState::sessionForAccessLocked(const std::string &authorizationHeader) const {
    // The other overload changes nothing, so one body can serve both and the const caller's state
    // stays as it was.
    return const_cast<BackendState *>(this)->sessionForAccessLocked(authorizationHeader);
}

std::optional<AccountId> BackendState::accountForBearer(const std::string &authorizationHeader) const {
    std::lock_guard lock(mutex_);
    const auto it = sessionForAccessLocked(authorizationHeader);
    // The test for end() must come first, since the expiry is read through the iterator.
    if (it == sessions_.end() || clock_() >= it->second.accessExpiresAtMs) {
        return std::nullopt;
    }
    // Checked on each call, so a status other than "Active" blocks sessions that were issued
    // earlier.
    const auto owner = accounts_.find(it->second.account);
    if (owner == accounts_.end() || owner->second.account.status != "Active") {
        return std::nullopt;
    }
    return it->second.account;
}

bool BackendState::revoke(const std::string &authorizationHeader) {
    std::lock_guard lock(mutex_);
    const auto it = sessionForAccessLocked(authorizationHeader);
    if (it == sessions_.end()) {
        return false;
    }
    // The refresh token lives in the same entry and ends together with the access token.
    sessions_.erase(it);
    return true;
}

BackendState::PasswordChangeOutcome BackendState::changePassword(AccountId account,
                                                                 const std::string &authorizationHeader,
                                                                 const std::string &currentPassword,
                                                                 const std::string &newPassword) {
    std::lock_guard lock(mutex_);
    const auto found = accounts_.find(account);
    // An unknown account answers like a wrong password, and so does an account without one below.
    if (found == accounts_.end()) {
        return PasswordChangeOutcome::wrongPassword;
    }
    auto &stored = found->second;
    if (stored.passwordHash.empty() || !sameSecret(stored.passwordHash, passwordHash(stored.salt, currentPassword))) {
        return PasswordChangeOutcome::wrongPassword;
    }
    // Tested after the current password was confirmed, so "unchanged" is not told to someone who
    // does not know it.
    if (newPassword == currentPassword) {
        return PasswordChangeOutcome::unchanged;
    }
    // Salt and hash must change together, since the hash covers the salt.
    stored.salt = randomBytes(16);
    stored.passwordHash = passwordHash(stored.salt, newPassword);
    // May be end() if the header matches no session; then no session is spared. Erasing from a map
    // leaves other iterators valid, so this one survives the loop.
    const auto current = sessionForAccessLocked(authorizationHeader);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it != current && it->second.account == account) {
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
    return PasswordChangeOutcome::changed;
}

std::size_t BackendState::expireTokens(bool refreshTokensToo) {
    std::lock_guard lock(mutex_);
    // One millisecond back is expired for each check here. std::min leaves times that are earlier
    // still untouched.
    const auto past = clock_() - 1;
    for (auto &[id, session] : sessions_) {
        session.accessExpiresAtMs = std::min(session.accessExpiresAtMs, past);
        if (refreshTokensToo) {
            session.refreshExpiresAtMs = std::min(session.refreshExpiresAtMs, past);
        }
    }
    // Counts the stored sessions, including those that had expired before.
    return sessions_.size();
}

// Stores a new code for the normalised address in key, or returns the wait if it comes too soon.
// Two limits apply, a pause after the last code and a maximum per window, and the later of the two
// times decides.
std::optional<std::chrono::seconds> BackendState::sendEmailCodeLocked(const std::string &key) {
    const auto now = clock_();
    auto &sends = emailCodeSends_[key];
    // Old sends go first. Otherwise they would still count towards the maximum.
    std::erase_if(sends, [now](std::int64_t at) { return now - at >= msOf(emailCodeWindow); });
    auto allowedAt = now;
    if (!sends.empty()) {
        allowedAt = std::max(allowedAt, sends.back() + msOf(emailCodeResendWait));
    }
    if (sends.size() >= static_cast<std::size_t>(emailCodesPerWindow)) {
        // This entry has to leave the window before another send fits. Refused requests are not
        // recorded, so the list does not outgrow the maximum and the entry is the oldest one.
        allowedAt = std::max(allowedAt, sends[sends.size() - emailCodesPerWindow] + msOf(emailCodeWindow));
    }
    if (allowedAt > now) {
        return waitUntil(now, allowedAt);
    }
    sends.push_back(now);
    // Replaces an earlier code, which stops working at once, and gives the new one its full number
    // of attempts.
    emailCodes_[key] = EmailCode{newEmailCode(), now + msOf(emailCodeLifetime), emailCodeAttempts};
    return std::nullopt;
}

BackendState::EmailStartResult BackendState::emailStart(const std::string &email, bool issueRefreshToken) {
    std::lock_guard lock(mutex_);
    // An unknown address gets an account without a password, active from the start, and is signed
    // in with no code sent. A known address has to go through emailVerify.
    if (!findAccountLocked(email)) {
        const auto id = addAccountLocked(email, {}, {}, {}, "Active");
        return {EmailStartOutcome::accountCreated, issueLocked(id, issueRefreshToken)};
    }
    if (const auto wait = sendEmailCodeLocked(normalisedEmail(email))) {
        return {EmailStartOutcome::throttled, std::nullopt, *wait};
    }
    return {EmailStartOutcome::codeSent, std::nullopt};
}

BackendState::EmailVerifyResult BackendState::emailVerify(const std::string &email, const std::string &code,
                                                          bool issueRefreshToken) {
    std::lock_guard lock(mutex_);
    const auto pending = emailCodes_.find(normalisedEmail(email));
    const auto id = findAccountLocked(email);
    if (pending == emailCodes_.end() || !id) {
        return {EmailVerifyOutcome::noCode, std::nullopt};
    }
    // A void or expired code stays until the next one replaces it, so it keeps saying why.
    auto &sent = pending->second;
    // Comes before the expiry test, so a code with no attempts left goes on answering attemptsUsed
    // even after it has run out.
    if (sent.attemptsLeft <= 0) {
        return {EmailVerifyOutcome::attemptsUsed, std::nullopt};
    }
    if (clock_() >= sent.expiresAtMs) {
        return {EmailVerifyOutcome::expired, std::nullopt};
    }
    if (!sameSecret(sent.code, code)) {
        // The last wrong try reports attemptsUsed instead of incorrect with zero left: with 1 left
        // it drops to 0 and ends here, with 3 left the answer is incorrect and 2.
        if (--sent.attemptsLeft <= 0) {
            return {EmailVerifyOutcome::attemptsUsed, std::nullopt};
        }
        return {EmailVerifyOutcome::incorrect, std::nullopt, sent.attemptsLeft};
    }
    // A code works once. It is used up even if the status below refuses the sign-in, and the
    // reference sent must not be used after this.
    emailCodes_.erase(pending);
    auto &account = accounts_.at(*id).account;
    // A right code shows that the address can be read, which completes a registration. Other
    // statuses are left alone and refused next.
    if (account.status == "Unverified") {
        account.status = "Active";
    }
    if (account.status != "Active") {
        return {EmailVerifyOutcome::inactive, std::nullopt};
    }
    return {EmailVerifyOutcome::signedIn, issueLocked(*id, issueRefreshToken)};
}

std::optional<std::string> BackendState::emailCode(const std::string &email) const {
    std::lock_guard lock(mutex_);
    const auto it = emailCodes_.find(normalisedEmail(email));
    // The same limits as in emailVerify, so a void or expired code is not handed out although it
    // is still stored.
    if (it == emailCodes_.end() || it->second.attemptsLeft <= 0 || clock_() >= it->second.expiresAtMs) {
        return std::nullopt;
    }
    return it->second.code;
}

// --- Devices ---

void BackendState::setDeviceRemovedCallback(DeviceRemoved callback) {
    std::lock_guard lock(mutex_);
    deviceRemoved_ = std::move(callback);
}

Device BackendState::putDevice(Device device) {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    const auto existing = devices_.find(device.id);
    // Updates need a known id owned by the same account. In other cases, id 0 included, the device
    // gets a fresh id, so one account cannot overwrite the device of another.
    if (device.id != 0 && existing != devices_.end() && existing->second.account == device.account) {
        // The stored creation time wins over whatever the caller passed in.
        device.createdAtMs = existing->second.createdAtMs;
    } else {
        device.id = nextDeviceId_++;
        device.createdAtMs = now;
    }
    device.updatedAtMs = now;
    devices_[device.id] = device;
    // Callers need this copy, because it carries the assigned id and both times.
    return device;
}

std::optional<Device> BackendState::device(DeviceId id) const {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(id);
    if (it == devices_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<Device> BackendState::deviceByPublicKey(const std::string &publicKey) const {
    std::lock_guard lock(mutex_);
    // Searches across the accounts, unlike deviceByUuid, which is limited to one.
    for (const auto &[id, device] : devices_) {
        if (device.publicKey == publicKey) {
            return device;
        }
    }
    return std::nullopt;
}

std::optional<Device> BackendState::deviceByUuid(AccountId account, const std::string &uuid) const {
    std::lock_guard lock(mutex_);
    for (const auto &[id, device] : devices_) {
        // The uuid has to match within the account, so the same uuid under another account is not
        // returned.
        if (device.account == account && device.uuid == uuid) {
            return device;
        }
    }
    return std::nullopt;
}

std::vector<Device> BackendState::devices(AccountId account) const {
    std::lock_guard lock(mutex_);
    std::vector<Device> result;
    for (const auto &[id, device] : devices_) {
        if (device.account == account) {
            result.push_back(device);
        }
    }
    return result;
}

std::vector<Device> BackendState::allDevices() const {
    std::lock_guard lock(mutex_);
    std::vector<Device> result;
    for (const auto &[id, device] : devices_) {
        result.push_back(device);
    }
    return result;
}

void BackendState::bindSessionToDevice(const std::string &authorizationHeader, const std::string &deviceUuid) {
    std::lock_guard lock(mutex_);
    const auto it = sessionForAccessLocked(authorizationHeader);
    // Without a matching session nothing happens and nothing is reported. The uuid set here is
    // what removeDevice uses to end the sessions of a device.
    if (it != sessions_.end()) {
        it->second.deviceUuid = deviceUuid;
    }
}

int BackendState::deviceLimit() const {
    std::lock_guard lock(mutex_);
    return deviceLimit_;
}

void BackendState::setDeviceLimit(int limit) {
    // Both ends are allowed. The check precedes the lock, and a refused value leaves the old limit
    // in force.
    if (limit < 1 || limit > maxDeviceLimit) {
        throw std::invalid_argument("a device limit is from 1 to " + std::to_string(maxDeviceLimit));
    }
    std::lock_guard lock(mutex_);
    // Lowering the limit removes no device that is already stored.
    deviceLimit_ = limit;
}

std::size_t BackendState::sessionCount(AccountId account) const {
    std::lock_guard lock(mutex_);
    // Expired sessions count too, since expiry does not remove them.
    return std::size_t(std::count_if(sessions_.begin(), sessions_.end(),
                                     [account](const auto &entry) { return entry.second.account == account; }));
}

bool BackendState::removeDevice(AccountId account, DeviceId id, const std::string &caller) {
    // Filled under the lock and read after it, because the device is gone from devices_ by the
    // time the callback hears of it.
    std::vector<Device> removed;
    {
        std::lock_guard lock(mutex_);
        const auto it = devices_.find(id);
        // A device of another account answers like one that does not exist.
        if (it == devices_.end() || it->second.account != account) {
            return false;
        }
        removed.push_back(it->second);
        devices_.erase(it);
        // The caller's own session stays, even if it is bound to the removed device. With no match
        // this is end(), and no session is spared.
        const auto keep = sessionForAccessLocked(caller);
        for (auto session = sessions_.begin(); session != sessions_.end();) {
            // Sessions not bound to a device have an empty uuid and stay. The test for emptiness
            // keeps them even if the removed device had no uuid either.
            const bool ends = session != keep && session->second.account == account &&
                              !session->second.deviceUuid.empty() && session->second.deviceUuid == removed.front().uuid;
            session = ends ? sessions_.erase(session) : std::next(session);
        }
    }
    // notifyRemoved locks mutex_ itself, so it must be called after the block has released it.
    notifyRemoved(removed);
    return true;
}

std::size_t BackendState::removeAllDevices(AccountId account, const std::string &caller) {
    std::vector<Device> removed;
    {
        std::lock_guard lock(mutex_);
        for (auto it = devices_.begin(); it != devices_.end();) {
            if (it->second.account == account) {
                removed.push_back(it->second);
                it = devices_.erase(it);
            } else {
                ++it;
            }
        }
        // Goes further than removeDevice: the account's sessions end whether bound to a device or
        // not, apart from the caller's. This happens even if the account had no devices.
        const auto keep = sessionForAccessLocked(caller);
        for (auto session = sessions_.begin(); session != sessions_.end();) {
            const bool ends = session != keep && session->second.account == account;
            session = ends ? sessions_.erase(session) : std::next(session);
        }
    }
    notifyRemoved(removed);
    return removed.size();
}

// --- Device authorization ---

DeviceCodeGrant BackendState::startDeviceAuthorization(const std::string &deviceName) {
    constexpr auto lifetimeMs = std::chrono::milliseconds(deviceCodeLifetime).count();
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    // Codes that ran out a lifetime ago have answered "expired" long enough.
    std::erase_if(deviceGrants_, [now](const auto &entry) { return now >= entry.second.expiresAtMs + lifetimeMs; });

    DeviceCodeGrant grant;
    do {
        // The user code is the map key, so one in use is drawn again. Expired grants that are
        // still kept count as in use.
        grant.userCode = newUserCodeLetters();
    } while (deviceGrants_.count(grant.userCode));
    grant.deviceCode = newToken();
    grant.expiresAtMs = now + lifetimeMs;
    grant.interval = devicePollInterval;

    DeviceGrant stored;
    stored.deviceCodeHash = sha256Hex(grant.deviceCode);
    stored.deviceName = deviceName;
    stored.expiresAtMs = grant.expiresAtMs;
    stored.intervalMs = std::chrono::milliseconds(devicePollInterval).count();
    // Counting from the start makes the first poll wait an interval as well.
    stored.lastPollMs = now;
    deviceGrants_.emplace(grant.userCode, std::move(stored));
    return grant;
}

BackendState::DevicePollResult BackendState::pollDeviceAuthorization(const std::string &deviceCode) {
    if (deviceCode.empty()) {
        return {DevicePollOutcome::invalidGrant, std::nullopt};
    }
    const auto hash = sha256Hex(deviceCode);
    std::lock_guard lock(mutex_);
    // The grants are keyed by user code, while the polling client knows the device code, hence the
    // scan over digests.
    const auto it = std::find_if(deviceGrants_.begin(), deviceGrants_.end(),
                                 [&hash](const auto &entry) { return sameSecret(entry.second.deviceCodeHash, hash); });
    if (it == deviceGrants_.end()) {
        return {DevicePollOutcome::invalidGrant, std::nullopt};
    }
    auto &grant = it->second;
    const auto now = clock_();
    // Expiry goes before the decision: an approval that was not collected in time is lost.
    if (now >= grant.expiresAtMs) {
        return {DevicePollOutcome::expired, std::nullopt};
    }
    switch (grant.decision) {
    case DeviceGrant::Decision::denied:
        return {DevicePollOutcome::denied, std::nullopt};
    case DeviceGrant::Decision::approved: {
        // Copied out first, because erasing the entry leaves grant dangling.
        const auto approver = grant.approver;
        deviceGrants_.erase(it); // one token per code
        // The account may have changed since the approval. The code is used up even then, so
        // another poll gets invalidGrant.
        const auto owner = accounts_.find(approver);
        if (owner == accounts_.end() || owner->second.account.status != "Active") {
            return {DevicePollOutcome::denied, std::nullopt};
        }
        return {DevicePollOutcome::issued, issueLocked(approver, false)};
    }
    case DeviceGrant::Decision::pending:
        break;
    }
    // A tenth of the interval of slack: the client's timer may fire a little early.
    const bool tooSoon = now - grant.lastPollMs < grant.intervalMs - grant.intervalMs / 10;
    // Early polls restart the interval too, so a client that keeps hurrying keeps being told to
    // slow down.
    grant.lastPollMs = now;
    if (tooSoon) {
        // The longer interval stays for the rest of this grant. From 5 s with a step of 5 s it
        // would become 10 s, and the next poll would be accepted from 9 s on.
        grant.intervalMs += std::chrono::milliseconds(slowDownStep).count();
        return {DevicePollOutcome::slowDown, std::nullopt};
    }
    return {DevicePollOutcome::pending, std::nullopt};
}

BackendState::DeviceDecisionResult BackendState::decideDeviceAuthorization(AccountId approver,
                                                                           const std::string &userCode, bool approve) {
    constexpr auto windowMs = std::chrono::milliseconds(userCodeAttemptWindow).count();
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    // Misses are counted per approver, which limits how many codes one account can guess within
    // the window.
    auto &misses = userCodeMisses_[approver];
    std::erase_if(misses, [now](std::int64_t at) { return now - at >= windowMs; });
    // A refused try is not recorded, so the wait does not grow by trying again. It ends when the
    // oldest miss leaves the window.
    if (misses.size() >= static_cast<std::size_t>(userCodeAttempts)) {
        // Whole seconds, rounded up: a try at the time told is never refused again.
        const auto leftMs = *std::min_element(misses.begin(), misses.end()) + windowMs - now;
        return {DeviceDecisionOutcome::tooManyAttempts, {}, std::chrono::seconds((leftMs + 999) / 1000)};
    }
    // A malformed text takes the path of an unknown code and costs a try as well.
    const auto code = canonicalUserCode(userCode);
    const auto it = code ? deviceGrants_.find(*code) : deviceGrants_.end();
    // The test for end() protects the access to the expiry. An expired code is also a miss, but it
    // gets an answer of its own.
    if (it == deviceGrants_.end() || now >= it->second.expiresAtMs) {
        misses.push_back(now);
        return {it == deviceGrants_.end() ? DeviceDecisionOutcome::unknownCode : DeviceDecisionOutcome::expired, {}};
    }
    auto &grant = it->second;
    // The first decision stands: a later one, even by another account, learns what was decided and
    // changes nothing. It does not count as a miss.
    switch (grant.decision) {
    case DeviceGrant::Decision::denied:
        return {DeviceDecisionOutcome::alreadyDenied, {}};
    case DeviceGrant::Decision::approved:
        return {DeviceDecisionOutcome::alreadyApproved, {}};
    case DeviceGrant::Decision::pending:
        break;
    }
    // The waiting client learns of this at its next poll, which also issues the session on
    // approval.
    grant.decision = approve ? DeviceGrant::Decision::approved : DeviceGrant::Decision::denied;
    grant.approver = approver;
    return {DeviceDecisionOutcome::decided, grant.deviceName};
}

void BackendState::setLocationServer(const std::string &locName, LocationServer server) {
    std::lock_guard lock(mutex_);
    // Replaces the server stored earlier under the same name. The name is not looked up in
    // locations_.
    locationServers_.insert_or_assign(locName, std::move(server));
}

std::optional<LocationServer> BackendState::locationServer(const std::string &locName) const {
    std::lock_guard lock(mutex_);
    const auto it = locationServers_.find(locName);
    if (it == locationServers_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Copies the callback under the lock and calls it without, so it may call back into this object.
// Devices are reported one by one in the order they were removed.
void BackendState::notifyRemoved(const std::vector<Device> &removed) {
    DeviceRemoved callback;
    {
        std::lock_guard lock(mutex_);
        callback = deviceRemoved_;
    }
    // With no callback set, the removal is complete without telling anyone.
    if (!callback) {
        return;
    }
    for (const auto &device : removed) {
        callback(device);
    }
}

} // namespace velmor::local_backend
