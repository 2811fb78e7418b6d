#pragma once

// In-memory accounts, sessions, e-mail codes and devices of the local backend. Every member is
// safe to call from any of the servers' worker threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmor::local_backend {

using AccountId = std::int64_t;
using DeviceId = std::int64_t;

// --- Seed -----------------------------------------------------------------------------------

struct AccountSeed {
    std::string email;
    std::string password;
    std::string firstname;
    std::string lastname;
    std::string status = "Active"; // "Active" signs in; "Unverified" must confirm its e-mail first
};

struct LocationSeed {
    std::string locName;
    std::string locLabel;
    std::string country;
    std::string countryCode;
    std::string regionCode;
    std::string hostName;
    double lat = 0;
    double lng = 0;
};

struct Seed {
    std::vector<AccountSeed> accounts;
    std::vector<LocationSeed> locations;
};

// Another WireGuard server than the backend's own, named for one location by a lab test that
// runs it (and puts the location's peers on it): what provisioning answers for that location.
struct LocationServer {
    std::string endpoint;  // "ADDR:PORT"
    std::string publicKey; // base64
};

// A seed that cannot be used; what() says where and why.
class SeedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

Seed parseSeed(const std::string &json);
Seed loadSeedFile(const std::string &path);

// --- Records --------------------------------------------------------------------------------

struct Account {
    AccountId id = 0;
    std::string email; // as registered; looked up case-insensitively
    std::string firstname;
    std::string lastname;
    std::string status; // "Active", "Unverified" or a status that may not sign in
};

// A freshly issued session. The tokens exist in clear only here, on their way to the client;
// the state keeps their hashes.
struct IssuedSession {
    AccountId account = 0;
    std::string accessToken;
    std::string refreshToken; // empty when none was asked for
    std::int64_t accessExpiresAtMs = 0;
};

struct Device {
    DeviceId id = 0; // assigned by putDevice; also the peer id the client reads
    AccountId account = 0;
    std::string uuid; // the client's "device_uuid"
    std::string name;
    std::string type;
    std::string publicKey;     // base64 WireGuard key
    std::string tunnelAddress; // e.g. "10.66.0.5"
    std::string locationSlug;
    std::int64_t createdAtMs = 0;
    std::int64_t updatedAtMs = 0;
};

// A code pair handed to a client that is not signed in: it polls with the device code while a
// person approves the user code from a signed-in account.
struct DeviceCodeGrant {
    std::string deviceCode; // exists in clear only here; the state keeps its hash
    std::string userCode;   // "XXXX-XXXX"
    std::int64_t expiresAtMs = 0;
    std::chrono::seconds interval{0};
};

// The letters of user codes: consonants only, so no word and no 0/O or 1/I mix-up.
inline constexpr const char *kUserCodeAlphabet = "BCDFGHJKLMNPQRSTVWXZ";

// A user code in its canonical "XXXX-XXXX" form: case, blanks and hyphens do not matter; none
// when it is not eight letters of the alphabet.
std::optional<std::string> canonicalUserCode(const std::string &text);

// --- State ----------------------------------------------------------------------------------

class BackendState {
public:
    using Clock = std::function<std::int64_t()>; // milliseconds since the epoch

    // throttled: the address is locked out for retryAfter after too many refused passwords.
    enum class SignInOutcome { signedIn, invalidCredentials, unverified, inactive, throttled };
    struct SignInResult {
        SignInOutcome outcome = SignInOutcome::invalidCredentials;
        std::optional<IssuedSession> session;
        std::chrono::seconds retryAfter{0}; // throttled only
    };

    enum class RegisterOutcome { created, emailTaken };

    // throttled: no code was sent; the address may ask again after retryAfter.
    enum class EmailStartOutcome { codeSent, accountCreated, throttled };
    struct EmailStartResult {
        EmailStartOutcome outcome = EmailStartOutcome::codeSent;
        std::optional<IssuedSession> session; // accountCreated only
        std::chrono::seconds retryAfter{0};   // throttled only
    };

    enum class PasswordChangeOutcome { changed, wrongPassword, unchanged };

    static constexpr std::chrono::minutes emailCodeLifetime{10};
    static constexpr int emailCodeAttempts = 5;
    // A new code for an address no sooner than this after the last one (the client counts the
    // same wait down before it offers a resend), and at most emailCodesPerWindow in the window.
    static constexpr std::chrono::seconds emailCodeResendWait{30};
    static constexpr int emailCodesPerWindow = 5;
    static constexpr std::chrono::hours emailCodeWindow{1};
    // loginAttempts refused passwords for one address within loginAttemptWindow lock it out
    // for loginLockout; the right password does not open it early.
    static constexpr int loginAttempts = 5;
    static constexpr std::chrono::seconds loginAttemptWindow{60};
    static constexpr std::chrono::seconds loginLockout{60};
    // One reset mail per address in this time.
    static constexpr std::chrono::seconds passwordResetWait{60};
    static constexpr std::chrono::hours refreshTokenLifetime{24 * 30};

    explicit BackendState(Seed seed, std::chrono::seconds tokenTtl = std::chrono::seconds(3600),
                          Clock clock = systemClock);

    static std::int64_t systemClock();

    std::chrono::seconds tokenTtl() const { return tokenTtl_; }
    const std::vector<LocationSeed> &locations() const { return locations_; }

    // Accounts and sessions.
    std::optional<Account> account(AccountId id) const;
    std::optional<Account> accountByEmail(const std::string &email) const;
    SignInResult signIn(const std::string &email, const std::string &password, bool issueRefreshToken);
    // A new account must confirm its address (an e-mail code) before a password sign-in.
    RegisterOutcome registerAccount(const std::string &email, const std::string &password);
    // A refresh token is good once: the answer carries a new pair and the old pair stops working.
    // Presenting a token that was already rotated away ends the whole session.
    std::optional<IssuedSession> refresh(const std::string &refreshToken);
    // The account of a live, unexpired access token given as "Bearer <token>".
    std::optional<AccountId> accountForBearer(const std::string &authorizationHeader) const;
    // Ends the session of that access token, also when the token has expired. False when the
    // header names no session.
    bool revoke(const std::string &authorizationHeader);
    // On success every other session of the account ends. A new password equal to the current
    // one changes nothing (unchanged).
    PasswordChangeOutcome changePassword(AccountId account, const std::string &authorizationHeader,
                                         const std::string &currentPassword, const std::string &newPassword);
    // Makes every access token (and, with refreshTokensToo, every refresh token) expired now.
    std::size_t expireTokens(bool refreshTokensToo);

    // Password reset: none when the mail may go (to a known address; an unknown one is answered
    // alike), else the wait before the address may ask again.
    std::optional<std::chrono::seconds> requestPasswordReset(const std::string &email);

    // E-mail codes. A known address gets a new code, which replaces the one before, unless it
    // asks too soon or too often; an unknown one gets an account, signed in at once.
    EmailStartResult emailStart(const std::string &email, bool issueRefreshToken);
    // noCode: none was sent to the address, or it was used. attemptsUsed: the code took
    // emailCodeAttempts wrong guesses (this one included) and is void.
    enum class EmailVerifyOutcome { signedIn, inactive, noCode, incorrect, expired, attemptsUsed };
    struct EmailVerifyResult {
        EmailVerifyOutcome outcome = EmailVerifyOutcome::noCode;
        std::optional<IssuedSession> session;
        int attemptsLeft = 0; // incorrect only
    };
    // A right code confirms the address and signs it in; the code is used up.
    EmailVerifyResult emailVerify(const std::string &email, const std::string &code, bool issueRefreshToken);
    // The code last sent to an address while it can still sign in, for tests and the lab.
    std::optional<std::string> emailCode(const std::string &email) const;

    // Devices. The VPN routes own provisioning; these are the storage and the removal hook.
    using DeviceRemoved = std::function<void(const Device &)>;
    // Called after a device left the table, outside the state's lock, once per device.
    void setDeviceRemovedCallback(DeviceRemoved callback);
    // Stores a device. One with the id of a stored device of the same account replaces it; one
    // with id 0 gets a new id. Returns what was stored.
    Device putDevice(Device device);
    std::optional<Device> device(DeviceId id) const;
    std::optional<Device> deviceByPublicKey(const std::string &publicKey) const;
    std::optional<Device> deviceByUuid(AccountId account, const std::string &uuid) const;
    std::vector<Device> devices(AccountId account) const;
    std::vector<Device> allDevices() const;
    // A session that provisioned a peer for a device belongs to that device from then on.
    void bindSessionToDevice(const std::string &authorizationHeader, const std::string &deviceUuid);
    // Removes the device and ends the sessions that belong to it: it must sign in again. The
    // session of `caller` (an "Authorization" header) is left to its own sign-out.
    bool removeDevice(AccountId account, DeviceId id, const std::string &caller = {});
    // Removes every device of the account and ends every session of it but the caller's, which
    // is left to its own sign-out. The number of devices removed.
    std::size_t removeAllDevices(AccountId account, const std::string &caller = {});
    // The account's live sessions (tests).
    std::size_t sessionCount(AccountId account) const;
    // The most devices one account may hold; a lab test lowers it to reach it with few devices.
    static constexpr int defaultDeviceLimit = 10;
    static constexpr int maxDeviceLimit = 1000;
    int deviceLimit() const;
    void setDeviceLimit(int limit); // 1 to maxDeviceLimit

    // Device authorization. A code lives deviceCodeLifetime; polling closer together than the
    // code's interval is answered slowDown and the interval grows by slowDownStep.
    static constexpr std::chrono::seconds deviceCodeLifetime{600};
    static constexpr std::chrono::seconds devicePollInterval{5};
    static constexpr std::chrono::seconds slowDownStep{5};
    // Unknown or expired user codes one account may try within userCodeAttemptWindow.
    static constexpr int userCodeAttempts = 10;
    static constexpr std::chrono::minutes userCodeAttemptWindow{10};

    DeviceCodeGrant startDeviceAuthorization(const std::string &deviceName);

    enum class DevicePollOutcome { issued, pending, slowDown, denied, expired, invalidGrant };
    struct DevicePollResult {
        DevicePollOutcome outcome = DevicePollOutcome::invalidGrant;
        std::optional<IssuedSession> session; // issued only; the code is used up
    };
    DevicePollResult pollDeviceAuthorization(const std::string &deviceCode);

    enum class DeviceDecisionOutcome { decided, unknownCode, expired, alreadyDenied, alreadyApproved, tooManyAttempts };
    struct DeviceDecisionResult {
        DeviceDecisionOutcome outcome = DeviceDecisionOutcome::unknownCode;
        std::string deviceName;             // the name the waiting client gave, when decided
        std::chrono::seconds retryAfter{0}; // tooManyAttempts: until the oldest miss leaves the window
    };
    // Approves (the token then signs in as `approver`) or denies a pending code, once.
    DeviceDecisionResult decideDeviceAuthorization(AccountId approver, const std::string &userCode, bool approve);

    // The server of a location; none while its peers use the backend's own.
    void setLocationServer(const std::string &locName, LocationServer server);
    std::optional<LocationServer> locationServer(const std::string &locName) const;

    std::int64_t nowMs() const { return clock_(); }

private:
    struct StoredAccount {
        Account account;
        std::string salt;
        std::string passwordHash;
    };
    struct Session {
        AccountId account = 0;
        std::string accessHash;
        std::int64_t accessExpiresAtMs = 0;
        std::string refreshHash; // empty when the session has no refresh token
        std::int64_t refreshExpiresAtMs = 0;
        std::vector<std::string> rotatedRefreshHashes;
        std::string deviceUuid; // empty until the session provisions a device
    };
    struct EmailCode {
        std::string code;
        std::int64_t expiresAtMs = 0;
        int attemptsLeft = 0;
    };

    struct DeviceGrant {
        enum class Decision { pending, approved, denied };
        std::string deviceCodeHash;
        std::string deviceName;
        std::int64_t expiresAtMs = 0;
        std::int64_t intervalMs = 0;
        std::int64_t lastPollMs = 0; // issue time until the first poll
        Decision decision = Decision::pending;
        AccountId approver = 0;
    };

    std::optional<AccountId> findAccountLocked(const std::string &email) const;
    AccountId addAccountLocked(const std::string &email, const std::string &password, const std::string &firstname,
                               const std::string &lastname, const std::string &status);
    IssuedSession issueLocked(AccountId account, bool issueRefreshToken);
    std::map<std::int64_t, Session>::iterator sessionForAccessLocked(const std::string &authorizationHeader);
    std::map<std::int64_t, Session>::const_iterator
    sessionForAccessLocked(const std::string &authorizationHeader) const;
    void notifyRemoved(const std::vector<Device> &removed);

    const std::chrono::seconds tokenTtl_;
    const Clock clock_;
    const std::vector<LocationSeed> locations_;

    mutable std::mutex mutex_;
    std::map<AccountId, StoredAccount> accounts_;
    AccountId nextAccountId_ = 1;
    std::map<std::int64_t, Session> sessions_;
    std::int64_t nextSessionId_ = 1;
    // Refused passwords of an address and the end of its lockout.
    struct LoginThrottle {
        std::vector<std::int64_t> failures;
        std::int64_t lockedUntilMs = 0;
    };

    // Sends the address a new code when its limits allow, else gives the wait.
    std::optional<std::chrono::seconds> sendEmailCodeLocked(const std::string &key);

    std::map<std::string, EmailCode> emailCodes_;                     // by normalised address
    std::map<std::string, std::vector<std::int64_t>> emailCodeSends_; // by normalised address
    std::map<std::string, LoginThrottle> loginThrottles_;             // by normalised address
    std::map<std::string, std::int64_t> passwordResets_;              // last request, by normalised address
    std::map<DeviceId, Device> devices_;
    DeviceId nextDeviceId_ = 1;
    int deviceLimit_ = defaultDeviceLimit;
    DeviceRemoved deviceRemoved_;
    std::map<std::string, LocationServer> locationServers_;         // by locName
    std::map<std::string, DeviceGrant> deviceGrants_;               // by canonical user code
    std::map<AccountId, std::vector<std::int64_t>> userCodeMisses_; // times of unknown codes tried
};

} // namespace velmor::local_backend
