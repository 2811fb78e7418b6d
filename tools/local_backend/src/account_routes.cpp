// The older account endpoints: password and e-mail code sign-in, renewal, sign-out,
// registration, password reset and change, and the account profile.

#include "backend_state.h"
#include "http_helpers.h"
#include "routes.h"

#include <QDateTime>
#include <QRegularExpression>

namespace velmor::local_backend {

namespace {

// Shared by requireAccount and logout, so a request whose token leads to no account and a sign-out
// that ends nothing get the same 401 text.
const QString kUnauthenticated = QStringLiteral("Unauthenticated.");
// The client matches this sentence exactly to show its confirm-your-e-mail text.
const QString kVerifyEmail = QStringLiteral("You must verify your email address before continuing");
// Goes out with 403 from login and emailVerify, while an unverified address gets 401.
const QString kInactive = QStringLiteral("This account is not active.");

bool isEmailAddress(const QString &text) {
    static const QRegularExpression pattern(QStringLiteral(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)"));
    // The length is tested first, so an overlong text is refused without running the pattern.
    return text.size() <= 254 && pattern.match(text).hasMatch();
}

// The client's own rule for new passwords: 12 code points or more, a letter and a number.
bool meetsPasswordRule(const QString &password) {
    // The Unicode classes take a letter or number of any script, not just ASCII. Being static, the
    // patterns are built once and reused by later calls.
    static const QRegularExpression letter(QStringLiteral(R"(\p{L})"));
    static const QRegularExpression number(QStringLiteral(R"(\p{N})"));
    // Counts code points, not UTF-16 units: ten emoji outside the basic plane plus "a1" make 12
    // here, while size() would say 22.
    const auto codePoints = password.toUcs4().size();
    return codePoints >= 12 && codePoints <= 1024 && letter.match(password).hasMatch() &&
           number.match(password).hasMatch();
}

// A new password under the rule; false, with the 422 for `field` written, when it breaks it.
bool requireNewPassword(const QString &password, const QString &field, httplib::Response &res) {
    if (meetsPasswordRule(password)) {
        return true;
    }
    // `field` is the name the caller's body uses, "password" in signup and "new_password" in
    // changePassword, so the error lands on the member that was sent.
    replyValidationError(res, field,
                         QStringLiteral("The password must have at least 12 characters, a letter and a number."));
    return false;
}

// A new account needs the terms accepted; false, with the 422 written, when they are not.
bool requireTermsAccepted(const QJsonObject &body, httplib::Response &res) {
    // Only the JSON boolean true equals this value. A missing member, the number 1 and the text
    // "true" are all refused.
    if (body.value(QStringLiteral("terms_accepted")) == QJsonValue(true)) {
        return true;
    }
    replyValidationError(res, QStringLiteral("terms_accepted"), QStringLiteral("The terms must be accepted."));
    return false;
}

// "30 seconds", "1 second"; a wait over a minute and a half in whole minutes, rounded up.
QString waitText(std::chrono::seconds wait) {
    const auto seconds = wait.count();
    // 90 still reads "90 seconds"; 91 gives (91 + 59) / 60 = 2, "2 minutes". The minutes are thus
    // 2 or more and need no singular form.
    if (seconds > 90) {
        const auto minutes = (seconds + 59) / 60;
        return QStringLiteral("%1 minutes").arg(minutes);
    }
    return seconds == 1 ? QStringLiteral("1 second") : QStringLiteral("%1 seconds").arg(seconds);
}

// A limit was hit: 429 with the wait in "Retry-After" and in "retry_after", which the client
// hands to its countdowns. `message` has "%1" where the wait goes.
void replyTooManyRequests(httplib::Response &res, std::chrono::seconds wait, const QString &message) {
    // The header and the "retry_after" member carry the exact seconds, only the message is
    // rounded: a wait of 125 sends 125 in both and "3 minutes" in the text.
    res.set_header("Retry-After", std::to_string(wait.count()));
    replyJson(res, 429,
              QJsonObject{{QStringLiteral("message"), message.arg(waitText(wait))},
                          {QStringLiteral("retry_after"), static_cast<qint64>(wait.count())}});
}

void replySuccess(httplib::Response &res) {
    replyJson(res, 200, QJsonObject{{QStringLiteral("result"), QStringLiteral("success")}});
}

// Reads the e-mail member, answering 422 when it is missing or no address.
std::optional<QString> requireEmail(const QJsonObject &body, httplib::Response &res) {
    const auto email = textField(body, "email");
    if (email.isEmpty()) {
        replyValidationError(res, QStringLiteral("email"), QStringLiteral("The email field is required."));
        return std::nullopt;
    }
    if (!isEmailAddress(email)) {
        replyValidationError(res, QStringLiteral("email"), QStringLiteral("The email must be a valid email address."));
        return std::nullopt;
    }
    return email;
}

// An e-mail endpoint: its handler runs only for a JSON body with a valid "email", so each one
// answers a malformed request the same way.
using EmailHandler = void (*)(BackendState &, const QJsonObject &body, const QString &email, httplib::Response &);

// The body is read first, then the address, and the first failure ends the request with the error
// answer already in `res`. A handler can therefore rely on `email` being present and well formed,
// and should use that argument instead of reading the member again.
void handleEmailRequest(BackendState &state, EmailHandler handler, const httplib::Request &req,
                        httplib::Response &res) {
    const auto body = readJsonObject(req, res);
    if (!body) {
        return;
    }
    const auto email = requireEmail(*body, res);
    if (email) {
        handler(state, *body, *email, res);
    }
}

// The client has to ask for a refresh token. A missing member or one that is not a boolean, such
// as the text "true", counts as no.
bool wantsRefreshToken(const QJsonObject &body) {
    return body.value(QStringLiteral("issue_refresh_token")).toBool(false);
}

QJsonObject userJson(const Account &account) {
    return QJsonObject{
        {QStringLiteral("firstname"), fromUtf8(account.firstname)},
        {QStringLiteral("lastname"), fromUtf8(account.lastname)},
        {QStringLiteral("email"), fromUtf8(account.email)},
    };
}

// The one body for every answer that hands out a session: login, emailStart with a new account,
// emailVerify and refresh. A member added here reaches all four.
QJsonObject signInJson(const BackendState &state, const IssuedSession &session) {
    // The expiry is kept in milliseconds and written as ISO text in UTC with whole seconds, so
    // 1500 becomes "1970-01-01T00:00:01Z". "auth_provenance" is a fixed text, the same for code
    // sign-ins and renewals.
    QJsonObject body{
        {QStringLiteral("access_token"), fromUtf8(session.accessToken)},
        {QStringLiteral("token_type"), QStringLiteral("Bearer")},
        {QStringLiteral("expires_at"),
         QDateTime::fromMSecsSinceEpoch(session.accessExpiresAtMs, Qt::UTC).toString(Qt::ISODate)},
        {QStringLiteral("auth_provenance"), QStringLiteral("password")},
    };
    // The session holds only the account's id, so the account is looked up again. If none is
    // found, the answer goes out without "user" instead of failing.
    if (const auto account = state.account(session.account)) {
        body.insert(QStringLiteral("user"), userJson(*account));
    }
    // Without a refresh token the key is left out, not sent as an empty text.
    if (!session.refreshToken.empty()) {
        body.insert(QStringLiteral("refresh_token"), fromUtf8(session.refreshToken));
    }
    return body;
}

QJsonObject clientDetailsJson(const Account &account) {
    const auto first = fromUtf8(account.firstname);
    const auto last = fromUtf8(account.lastname);
    QJsonObject body;
    // Every key the client reads; what this backend does not keep is an empty text.
    for (const char *key : {"address1", "address2", "city", "fullstate", "state", "postcode", "countrycode", "country",
                            "phonenumber", "tax_id", "statecode", "countryname", "phonenumberformatted",
                            "telephoneNumber", "notes", "defaultgateway", "companyname", "lastlogin"}) {
        // QString() turns into the JSON text "", not null, so the client finds a string under each
        // of these keys.
        body.insert(QLatin1String(key), QString());
    }
    body.insert(QStringLiteral("result"), QStringLiteral("success"));
    body.insert(QStringLiteral("firstname"), first);
    body.insert(QStringLiteral("lastname"), last);
    // Trimming removes the joining space when one name is empty: "Ada" and "" give "Ada", and two
    // empty names give "".
    body.insert(QStringLiteral("fullname"), QStringList{first, last}.join(QLatin1Char(' ')).trimmed());
    body.insert(QStringLiteral("email"), fromUtf8(account.email));
    body.insert(QStringLiteral("status"), fromUtf8(account.status));
    // The credit is a text, not a number. It, the language and the currency are the same for every
    // account.
    body.insert(QStringLiteral("credit"), QStringLiteral("0.00"));
    body.insert(QStringLiteral("language"), QStringLiteral("english"));
    body.insert(QStringLiteral("currency_code"), QStringLiteral("USD"));
    return body;
}

// The account of the request's bearer token, answering 401 when there is none.
std::optional<Account> requireAccount(const BackendState &state, const httplib::Request &req, httplib::Response &res) {
    // Two lookups, token to id and id to account; a failure of either ends in the same 401.
    // Callers must return at once on an empty result, because the answer is already written. What
    // they get is their own copy of the account.
    const auto id = state.accountForBearer(authorizationOf(req));
    const auto account = id ? state.account(*id) : std::nullopt;
    if (!account) {
        replyError(res, 401, kUnauthenticated);
    }
    return account;
}

void login(BackendState &state, const QJsonObject &body, const QString &email, httplib::Response &res) {
    // toString gives an empty text for a value that is not a string, so a password sent as a JSON
    // number is answered as missing.
    const auto password = body.value(QStringLiteral("password")).toString();
    if (password.isEmpty()) {
        replyValidationError(res, QStringLiteral("password"), QStringLiteral("The password field is required."));
        return;
    }
    const auto result = state.signIn(toUtf8(email), toUtf8(password), wantsRefreshToken(body));
    // Every outcome that returns has written its answer; invalidCredentials breaks out to the 401
    // below. There is no default case, so a compiler can warn when a new outcome is not handled.
    switch (result.outcome) {
    case BackendState::SignInOutcome::signedIn:
        // The session is read only for this outcome; the state has to fill it whenever it reports
        // signedIn.
        replyJson(res, 200, signInJson(state, *result.session));
        return;
    // The status is the same 401 as for wrong credentials, so only the message tells the two
    // apart.
    case BackendState::SignInOutcome::unverified:
        replyError(res, 401, kVerifyEmail);
        return;
    case BackendState::SignInOutcome::inactive:
        replyError(res, 403, kInactive);
        return;
    case BackendState::SignInOutcome::throttled:
        replyTooManyRequests(res, result.retryAfter,
                             QStringLiteral("Too many sign-in attempts. Please try again in %1."));
        return;
    case BackendState::SignInOutcome::invalidCredentials:
        break;
    }
    replyError(res, 401, QStringLiteral("Invalid email or password."));
}

void signup(BackendState &state, const QJsonObject &body, const QString &email, httplib::Response &res) {
    const auto password = body.value(QStringLiteral("password")).toString();
    // The || stops at the first failure, so just one 422 is written, the password's before the
    // terms'.
    if (!requireNewPassword(password, QStringLiteral("password"), res) || !requireTermsAccepted(body, res)) {
        return;
    }
    // Whether the address is free is decided inside registerAccount, not by a lookup before it.
    // The success answer carries no session, unlike emailStart's for a new account.
    if (state.registerAccount(toUtf8(email), toUtf8(password)) == BackendState::RegisterOutcome::emailTaken) {
        replyValidationError(res, QStringLiteral("email"), QStringLiteral("This email address is already registered."));
        return;
    }
    replySuccess(res);
}

void resetPassword(BackendState &state, const QJsonObject & /*body*/, const QString &email, httplib::Response &res) {
    // The same answers for known and unknown addresses, so the endpoint tells nobody who has an
    // account. No mail leaves the lab either way.
    if (const auto wait = state.requestPasswordReset(toUtf8(email))) {
        replyTooManyRequests(res, *wait, QStringLiteral("Please wait %1 before asking for another reset link."));
        return;
    }
    // The address sent back is the one from the request, not one read from an account, which keeps
    // the answer independent of whether an account exists.
    replyJson(res, 200,
              QJsonObject{{QStringLiteral("result"), QStringLiteral("success")}, {QStringLiteral("email"), email}});
}

void emailStart(BackendState &state, const QJsonObject &body, const QString &email, httplib::Response &res) {
    // The intent is only checked for being one of the two words. What happens next depends on
    // whether the address has an account, not on the intent.
    const auto intent = textField(body, "intent");
    if (intent != QLatin1String("signin") && intent != QLatin1String("signup")) {
        replyValidationError(res, QStringLiteral("intent"), QStringLiteral("The intent must be signin or signup."));
        return;
    }
    const bool known = state.accountByEmail(toUtf8(email)).has_value();
    // An unknown address can end in a new account, so the terms must be settled before
    // state.emailStart runs. An address that already has an account is not asked again.
    if (!known && !requireTermsAccepted(body, res)) {
        return;
    }
    const auto result = state.emailStart(toUtf8(email), wantsRefreshToken(body));
    switch (result.outcome) {
    // The braces give `answer` its own scope; without them the later case labels would jump past
    // its initialisation, which C++ does not allow.
    case BackendState::EmailStartOutcome::accountCreated: {
        // A new account is signed in at once, without a code: the usual sign-in body with a
        // "status" added, by which the client can tell it from "code_sent".
        auto answer = signInJson(state, *result.session);
        answer.insert(QStringLiteral("status"), QStringLiteral("account_created"));
        replyJson(res, 200, answer);
        return;
    }
    case BackendState::EmailStartOutcome::throttled:
        replyTooManyRequests(res, result.retryAfter, QStringLiteral("Please wait %1 before asking for a new code."));
        return;
    case BackendState::EmailStartOutcome::codeSent:
        break;
    }
    // No session yet: the client gets one by sending the code to the verify endpoint.
    replyJson(res, 200, QJsonObject{{QStringLiteral("status"), QStringLiteral("code_sent")}});
}

void emailVerify(BackendState &state, const QJsonObject &body, const QString &email, httplib::Response &res) {
    // The code is handled as text throughout, so leading zeros count: "004217" passes, "4217" does
    // not.
    static const QRegularExpression sixDigits(QStringLiteral(R"(^[0-9]{6}$)"));
    const auto code = textField(body, "code");
    if (code.isEmpty()) {
        replyValidationError(res, QStringLiteral("code"), QStringLiteral("The code field is required."));
        return;
    }
    // A malformed code is no guess: it costs none of the code's attempts.
    if (!sixDigits.match(code).hasMatch()) {
        replyValidationError(res, QStringLiteral("code"), QStringLiteral("The code must be 6 digits."));
        return;
    }
    const auto result = state.emailVerify(toUtf8(email), toUtf8(code), wantsRefreshToken(body));
    // The four refusals below only choose a text and share the 422 after the switch. The other two
    // outcomes return before it, so `refusal` is set whenever it is sent.
    QString refusal;
    switch (result.outcome) {
    case BackendState::EmailVerifyOutcome::signedIn:
        replyJson(res, 200, signInJson(state, *result.session));
        return;
    case BackendState::EmailVerifyOutcome::inactive:
        replyError(res, 403, kInactive);
        return;
    case BackendState::EmailVerifyOutcome::noCode:
        refusal = QStringLiteral("No code is waiting for this address. Ask for a new code.");
        break;
    case BackendState::EmailVerifyOutcome::incorrect:
        // Only a count of 1 takes the singular; 3 gives "3 attempts left." and 0 gives "0 attempts
        // left."
        refusal = result.attemptsLeft == 1
                      ? QStringLiteral("The code is incorrect. 1 attempt left.")
                      : QStringLiteral("The code is incorrect. %1 attempts left.").arg(result.attemptsLeft);
        break;
    case BackendState::EmailVerifyOutcome::expired:
        refusal = QStringLiteral("The code has expired. Ask for a new code.");
        break;
    case BackendState::EmailVerifyOutcome::attemptsUsed:
        refusal = QStringLiteral("Too many incorrect codes. Ask for a new code.");
        break;
    }
    replyValidationError(res, QStringLiteral("code"), refusal);
}

// Needs neither an e-mail nor a bearer token, as the refresh token in the body is the whole proof.
// That is why it is bound without handleEmailRequest and reads the body itself.
void refresh(BackendState &state, const httplib::Request &req, httplib::Response &res) {
    const auto body = readJsonObject(req, res);
    if (!body) {
        return;
    }
    const auto token = body->value(QStringLiteral("refresh_token")).toString();
    if (token.isEmpty()) {
        replyValidationError(res, QStringLiteral("refresh_token"),
                             QStringLiteral("The refresh token field is required."));
        return;
    }
    // An empty result does not say why the token was refused, so the text names both reasons.
    const auto issued = state.refresh(toUtf8(token));
    if (!issued) {
        replyError(res, 401, QStringLiteral("The refresh token is invalid or has expired."));
        return;
    }
    replyJson(res, 200, signInJson(state, *issued));
}

void logout(BackendState &state, const httplib::Request &req, httplib::Response &res) {
    // revoke gets the request's authorization directly and its result alone decides the answer, so
    // no account is looked up first.
    if (!state.revoke(authorizationOf(req))) {
        replyError(res, 401, kUnauthenticated);
        return;
    }
    replySuccess(res);
}

void clientDetails(BackendState &state, const httplib::Request &req, httplib::Response &res) {
    const auto account = requireAccount(state, req, res);
    if (account) {
        replyJson(res, 200, clientDetailsJson(*account));
    }
}

void changePassword(BackendState &state, const httplib::Request &req, httplib::Response &res) {
    // The token is checked before the body, so a caller without a valid one gets 401 whatever the
    // body holds. The checks then go from cheap to final: members present, password rule,
    // confirmation, and last the state, which compares the current password.
    const auto account = requireAccount(state, req, res);
    if (!account) {
        return;
    }
    const auto body = readJsonObject(req, res);
    if (!body) {
        return;
    }
    const auto current = body->value(QStringLiteral("current_password")).toString();
    const auto next = body->value(QStringLiteral("new_password")).toString();
    if (current.isEmpty()) {
        replyValidationError(res, QStringLiteral("current_password"),
                             QStringLiteral("The current password field is required."));
        return;
    }
    if (!requireNewPassword(next, QStringLiteral("new_password"), res)) {
        return;
    }
    // A missing confirmation reads as an empty text and cannot match, since `next` has at least 12
    // code points by now.
    if (body->value(QStringLiteral("confirm_password")).toString() != next) {
        replyValidationError(res, QStringLiteral("confirm_password"),
                             QStringLiteral("The password confirmation does not match."));
        return;
    }
    // The account id comes from the token, never from the body, so a caller can change only the
    // password of the account the token belongs to.
    switch (state.changePassword(account->id, authorizationOf(req), toUtf8(current), toUtf8(next))) {
    case BackendState::PasswordChangeOutcome::changed:
        replySuccess(res);
        return;
    // A 422 on the member and not a 401, because the bearer token was accepted and only this value
    // is wrong.
    case BackendState::PasswordChangeOutcome::wrongPassword:
        replyValidationError(res, QStringLiteral("current_password"),
                             QStringLiteral("The current password is incorrect."));
        return;
    case BackendState::PasswordChangeOutcome::unchanged:
        replyValidationError(res, QStringLiteral("new_password"),
                             QStringLiteral("The new password must be different from the current password."));
        return;
    }
}

} // namespace

// The handlers keep a reference to `state`, so it must outlive the server's use of them. The
// server runs handlers on its worker threads, so calls into `state` may overlap.
void registerAccountRoutes(httplib::Server &server, BackendState &state) {
    // `handler` is captured by value because the parameter is gone once bind returns, while the
    // returned lambda lives on in the server.
    auto bind = [&state](void (*handler)(BackendState &, const httplib::Request &, httplib::Response &)) {
        return [&state, handler](const httplib::Request &req, httplib::Response &res) { handler(state, req, res); };
    };
    // For the handlers that take a checked address; handleEmailRequest stands between the route
    // and the handler.
    auto bindEmail = [&state](EmailHandler handler) {
        return [&state, handler](const httplib::Request &req, httplib::Response &res) {
            handleEmailRequest(state, handler, req, res);
        };
    };
    // A route whose body must name an e-mail goes through bindEmail; the others use bind and do
    // their own checks on token and body.
    server.Post(apiPath("/auth/login"), bindEmail(login));
    server.Post(apiPath("/auth/signup"), bindEmail(signup));
    server.Post(apiPath("/auth/reset-password"), bindEmail(resetPassword));
    server.Post(apiPath("/auth/email/start"), bindEmail(emailStart));
    server.Post(apiPath("/auth/email/verify"), bindEmail(emailVerify));
    server.Post(apiPath("/auth/refresh"), bind(refresh));
    server.Post(apiPath("/authentication/logout"), bind(logout));
    server.Get(apiPath("/authentication/client/details"), bind(clientDetails));
    server.Post(apiPath("/authentication/client/change-password"), bind(changePassword));
}

} // namespace velmor::local_backend
