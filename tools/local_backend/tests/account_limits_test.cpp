// The account endpoints' limits in virtual time: e-mail code expiry and attempts, the wait between
// codes and their hourly cap, the sign-in lockout and the wait between reset mails.

#include "backend_fixture.h"

#include <QJsonArray>
#include <QUrl>

namespace velmor::local_backend::testing {
namespace {

using namespace std::chrono_literals;

QString text(const QJsonObject &object, const char *key) {
    return object.value(QLatin1String(key)).toString();
}

// A missing header comes back as "(none)", which no number of seconds can equal, so the comparison
// fails with a readable value instead of dereferencing the end iterator.
std::string retryAfterHeader(const Reply &reply) {
    const auto it = reply.headers.find("Retry-After");
    return it == reply.headers.end() ? std::string("(none)") : it->second;
}

// A 429 carries its wait twice: the header and "retry_after" (what the client reads).
void expectWait(const Reply &reply, qint64 seconds) {
    // These are EXPECT checks, so one wrong part of the refusal does not hide the others.
    EXPECT_EQ(reply.status, 429) << reply.body;
    EXPECT_EQ(retryAfterHeader(reply), std::to_string(seconds));
    // An absent or non-integer "retry_after" reads as -1, which differs from any real wait and so
    // fails the check.
    EXPECT_EQ(reply.json.value("retry_after").toInteger(-1), seconds);
}

class AccountLimits : public BackendFixture {
protected:
    Reply askForCode(const QString &email) {
        return post("/auth/email/start", {{"email", email}, {"intent", "signin"}, {"terms_accepted", true}});
    }
    // Reads the pending code back through the control endpoint, standing in for opening the mail.
    // A status other than 200 gives an empty string, so callers that need a code check its length
    // first. The address is percent-encoded because it travels in the query string: "@" becomes
    // "%40".
    QString codeOf(const QString &email) {
        const auto reply = controlGet("/control/email-codes?email=" + QUrl::toPercentEncoding(email).toStdString());
        return reply.status == 200 ? text(reply.json, "code") : QString();
    }
};

// --- E-mail codes -------------------------------------------------------------------------------

struct CodeStep {
    // Relative to the previous step, so waits add up along a scenario.
    std::chrono::milliseconds wait; // virtual time before the step
    QString code;                   // "right", "wrong", "resend" (ask for a new code) or sent as it stands
    int status;
    QString message; // of a refusal
};

struct CodeScenario {
    const char *name;
    // When false, the steps must spell their codes out: "right" would send an empty string, and
    // "wrong" would be derived from 0 and become "000001".
    bool codeSent;
    std::vector<CodeStep> steps;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the scenario's name as
// the parameter in its output.
void PrintTo(const CodeScenario &scenario, std::ostream *out) {
    *out << scenario.name;
}

class EmailCodeChecks : public AccountLimits, public ::testing::WithParamInterface<CodeScenario> {};

const QString kIncorrect4 = "The code is incorrect. 4 attempts left.";
const QString kAttemptsUsed = "Too many incorrect codes. Ask for a new code.";
const QString kExpired = "The code has expired. Ask for a new code.";
const QString kNoCode = "No code is waiting for this address. Ask for a new code.";
const QString kSixDigits = "The code must be 6 digits.";

// Must stay below the message constants, because globals in one file are initialised in order of
// definition and these rows copy them. The lifetime is 600,000 ms: one millisecond less still
// signs in, exactly that much is expired. In the resend scenario the last step falls 629,999 ms
// after the first code, so it passes only if the new code has its own lifetime. The malformed
// codes are followed by a wrong one that still leaves 4 attempts, which shows that they were not
// counted.
const std::vector<CodeScenario> kCodeScenarios = {
    {"the right code signs in once", true, {{0ms, "right", 200, {}}, {0ms, "right", 422, kNoCode}}},
    {"wrong codes count down and the fifth voids the code",
     true,
     {{0ms, "wrong", 422, kIncorrect4},
      {0ms, "wrong", 422, "The code is incorrect. 3 attempts left."},
      {0ms, "wrong", 422, "The code is incorrect. 2 attempts left."},
      {0ms, "wrong", 422, "The code is incorrect. 1 attempt left."},
      {0ms, "wrong", 422, kAttemptsUsed},
      {0ms, "right", 422, kAttemptsUsed}}},
    {"the code works until its tenth minute ends", true, {{600'000ms - 1ms, "right", 200, {}}}},
    {"an expired code stays expired, right or wrong",
     true,
     {{600'000ms, "right", 422, kExpired}, {0ms, "wrong", 422, kExpired}, {1h, "right", 422, kExpired}}},
    {"malformed codes cost no attempt",
     true,
     {{0ms, "12345", 422, kSixDigits},
      {0ms, "1234567", 422, kSixDigits},
      {0ms, "12a456", 422, kSixDigits},
      {0ms, QString::fromUtf8("١٢٣٤٥٦"), 422, kSixDigits},
      {0ms, "", 422, "The code field is required."},
      {0ms, "wrong", 422, kIncorrect4}}},
    {"a new code brings new attempts and a new lifetime",
     true,
     {{0ms, "wrong", 422, kIncorrect4},
      {0ms, "wrong", 422, "The code is incorrect. 3 attempts left."},
      {30s, "resend", 200, {}},
      {0ms, "wrong", 422, kIncorrect4},
      {600'000ms - 1ms, "right", 200, {}}}},
    {"no code was sent", false, {{0ms, "000000", 422, kNoCode}}},
};

TEST_P(EmailCodeChecks, AnswerWhyACodeIsRefused) {
    const auto &scenario = GetParam();
    SCOPED_TRACE(scenario.name);
    const QString email = kAlice;
    QString sent;
    if (scenario.codeSent) {
        // ASSERT ends the test here, since the steps mean nothing without a code to derive from.
        ASSERT_EQ(askForCode(email).status, 200);
        sent = codeOf(email);
        ASSERT_EQ(sent.size(), 6);
    }
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
        const auto &step = scenario.steps[i];
        SCOPED_TRACE(::testing::Message() << "step " << i << ": " << step.code.toStdString());
        advance(step.wait);
        if (step.code == "resend") {
            // A resend has to come at least 30 seconds after the previous code, or it is answered
            // with 429 and the scenario stops.
            ASSERT_EQ(askForCode(email).status, step.status);
            // "right" and "wrong" in later steps refer to the newest code, so it is read again.
            sent = codeOf(email);
            continue;
        }
        QString code = step.code;
        if (code == "right") {
            code = sent;
        } else if (code == "wrong") {
            // Adding one guarantees a different code, and the modulo keeps it within six digits:
            // 999999 becomes 000000. The padding restores leading zeros, as in 000041 to 000042; a
            // bare "42" would be refused as malformed and never reach the attempt count.
            code = QString::number((sent.toInt() + 1) % 1'000'000).rightJustified(6, QLatin1Char('0'));
        }
        const auto reply = post("/auth/email/verify", {{"email", email}, {"code", code}});
        EXPECT_EQ(reply.status, step.status) << reply.body;
        if (step.status == 200) {
            EXPECT_FALSE(text(reply.json, "access_token").isEmpty());
            continue;
        }
        EXPECT_EQ(text(reply.json, "message"), step.message);
        // The refusal text is expected twice, at the top level and as the first error of the
        // "code" field. Missing levels read as empty values, so they fail the comparison.
        EXPECT_EQ(reply.json.value("errors").toObject().value("code").toArray().first().toString(), step.message);
        EXPECT_FALSE(reply.json.contains("access_token"));
    }
}

// GoogleTest allows only letters, digits and underscores in these names, and the scenario names
// contain spaces, so the index is used. Inserting a scenario renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Scenarios, EmailCodeChecks, ::testing::ValuesIn(kCodeScenarios),
                         [](const auto &info) { return std::string("case") + std::to_string(info.index); });

TEST_F(AccountLimits, CodesComeThirtySecondsApartAndFiveAnHour) {
    struct Ask {
        std::chrono::milliseconds at; // since the first code
        int status;
        qint64 retryAfter;
        QString message;
    };
    // Waits are rounded up: at 29.5 s half a second remains and 1 is reported. At 31 s the wait
    // runs from the second code, sent at 30 s, leaving 29. At 150 s the thirty-second wait is
    // over, but codes went out at 0, 30, 60, 90 and 120 s, so the hourly cap answers: 3600 - 150 =
    // 3450 s, or 57.5 minutes, worded as 58.
    const std::vector<Ask> asks = {
        {0s, 200, 0, {}},
        {29s, 429, 1, "Please wait 1 second before asking for a new code."},
        {29'500ms, 429, 1, "Please wait 1 second before asking for a new code."},
        {30s, 200, 0, {}},
        {31s, 429, 29, "Please wait 29 seconds before asking for a new code."},
        {60s, 200, 0, {}},
        {90s, 200, 0, {}},
        {120s, 200, 0, {}},
        // Five codes since the first: the next one when the first leaves the hour.
        {150s, 429, 3450, "Please wait 58 minutes before asking for a new code."},
        {3600s - 1ms, 429, 1, "Please wait 1 second before asking for a new code."},
        {3600s, 200, 0, {}},
    };
    const auto start = now_.load();
    for (const auto &ask : asks) {
        SCOPED_TRACE(::testing::Message() << ask.at.count() << " ms");
        // The clock is set from the fixed start rather than advanced, so the rows must stay in
        // ascending order or virtual time would run backwards.
        now_ = start + ask.at.count();
        // Read after the clock moves, so both readings belong to the same moment and only the ask
        // between them can make them differ.
        const auto before = codeOf(kAlice);
        const auto reply = askForCode(kAlice);
        if (ask.status == 200) {
            EXPECT_EQ(reply.status, 200) << reply.body;
            EXPECT_EQ(text(reply.json, "status"), "code_sent");
            continue;
        }
        expectWait(reply, ask.retryAfter);
        EXPECT_EQ(text(reply.json, "message"), ask.message);
        EXPECT_EQ(codeOf(kAlice), before) << "a refused ask sends nothing";
    }
}

TEST_F(AccountLimits, TheRegistrationCodeStartsTheWait) {
    const QString email = "erin@example.test";
    ASSERT_EQ(post("/auth/signup", {{"email", email}, {"password", "twelve chars 9"}, {"terms_accepted", true}}).status,
              200);
    const auto registered = codeOf(email);
    // Proves that signing up sent a code by itself, before any separate ask. The wait is then
    // counted from the sign-up: 20 seconds remain after 10, and none after 30.
    ASSERT_EQ(registered.size(), 6);

    advance(10s);
    expectWait(askForCode(email), 20);
    advance(20s);
    EXPECT_EQ(askForCode(email).status, 200);
}

// --- Password sign-in ---------------------------------------------------------------------------

struct LoginStep {
    std::chrono::milliseconds wait;
    const char *email;
    bool rightPassword;
    int status;
    qint64 retryAfter; // of a 429
};

struct LoginScenario {
    const char *name;
    std::vector<LoginStep> steps;
};

void PrintTo(const LoginScenario &scenario, std::ostream *out) {
    *out << scenario.name;
}

class SignInLockout : public AccountLimits, public ::testing::WithParamInterface<LoginScenario> {};

// The steps have no wait between them, so the whole run of wrong passwords falls at one virtual
// moment.
std::vector<LoginStep> refusals(const char *email, int count) {
    return std::vector<LoginStep>(static_cast<std::size_t>(count), LoginStep{0ms, email, false, 401, 0});
}

// Flattens runs of refusals and hand-written steps into one list, keeping their order.
std::vector<LoginStep> joined(std::initializer_list<std::vector<LoginStep>> parts) {
    std::vector<LoginStep> steps;
    for (const auto &part : parts) {
        steps.insert(steps.end(), part.begin(), part.end());
    }
    return steps;
}

// The fifth wrong password is still answered 401; the lock shows from the sixth try. A wrong try
// 30 s into the lock leaves the end at 60 s. Clearing is shown by 4 + 4 refusals around a sign-in,
// which would pass five if they added up. In the last scenario the refusal at 60 s would be the
// fifth, yet the right password then works because the first four have lapsed.
const std::vector<LoginScenario> kLoginScenarios = {
    {"five refusals lock the address, also against the right password",
     joined({refusals(kAlice, 5),
             {{0ms, kAlice, true, 429, 60}, {59'500ms, kAlice, true, 429, 1}, {500ms, kAlice, true, 200, 0}}})},
    {"the lock is per address, in any letter case",
     joined({refusals(kAlice, 5), {{0ms, kDave, true, 200, 0}, {0ms, "ALICE@Example.test", true, 429, 60}}})},
    {"unknown addresses lock alike",
     joined({refusals("nobody@example.test", 5), {{0ms, "nobody@example.test", false, 429, 60}}})},
    {"refusals during the lock neither answer nor extend it",
     joined({refusals(kAlice, 5), {{30s, kAlice, false, 429, 30}, {30s, kAlice, true, 200, 0}}})},
    {"a sign-in clears the count",
     joined({refusals(kAlice, 4), {{0ms, kAlice, true, 200, 0}}, refusals(kAlice, 4), {{0ms, kAlice, true, 200, 0}}})},
    {"refusals older than a minute lapse",
     joined({refusals(kAlice, 4), {{60s, kAlice, false, 401, 0}, {0ms, kAlice, true, 200, 0}}})},
};

TEST_P(SignInLockout, CountsRefusedPasswordsPerAddress) {
    const auto &scenario = GetParam();
    SCOPED_TRACE(scenario.name);
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
        const auto &step = scenario.steps[i];
        SCOPED_TRACE(::testing::Message() << "step " << i << ": " << step.email);
        advance(step.wait);
        // Letter case is ignored because a step may respell an address. Addresses other than
        // Dave's get Alice's password, which matters only in steps that ask for the right one.
        const bool isDave = QString::fromLatin1(step.email).compare(kDave, Qt::CaseInsensitive) == 0;
        const char *right = isDave ? kDavePassword : kAlicePassword;
        const auto reply =
            post("/auth/login", {{"email", step.email}, {"password", step.rightPassword ? right : "wrong password 0"}});
        if (step.status == 429) {
            expectWait(reply, step.retryAfter);
            EXPECT_EQ(text(reply.json, "message"),
                      QStringLiteral("Too many sign-in attempts. Please try again in %1.")
                          .arg(step.retryAfter == 1 ? QStringLiteral("1 second")
                                                    : QStringLiteral("%1 seconds").arg(step.retryAfter)));
        } else {
            EXPECT_EQ(reply.status, step.status) << reply.body;
        }
        // Checked in both directions: a token must be present on 200 and absent on 401 and 429.
        EXPECT_EQ(reply.json.contains("access_token"), step.status == 200);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SignInLockout, ::testing::ValuesIn(kLoginScenarios),
                         [](const auto &info) { return std::string("case") + std::to_string(info.index); });

// --- Password reset -----------------------------------------------------------------------------

TEST_F(AccountLimits, OneResetMailAMinutePerAddressKnownOrNot) {
    struct Ask {
        std::chrono::milliseconds wait;
        const char *email;
        int status;
        qint64 retryAfter;
    };
    // Waits are relative here. Alice's second accepted ask comes at 1 + 59 = 60 s, so her refused
    // one at 1 s did not restart the minute; the accepted one did, hence 60 right after it. The
    // unknown address gets the same answers as a known one, and Dave's first ask passes while the
    // other two addresses wait.
    const std::vector<Ask> asks = {
        {0ms, kAlice, 200, 0},
        {0ms, "nobody@example.test", 200, 0},
        {1s, "Alice@Example.TEST", 429, 59},
        {0ms, "nobody@example.test", 429, 59},
        {0ms, kDave, 200, 0},
        {59s, kAlice, 200, 0},
        {0ms, kAlice, 429, 60},
    };
    for (std::size_t i = 0; i < asks.size(); ++i) {
        const auto &ask = asks[i];
        SCOPED_TRACE(::testing::Message() << "ask " << i << ": " << ask.email);
        advance(ask.wait);
        const auto reply = post("/auth/reset-password", {{"email", ask.email}});
        if (ask.status == 200) {
            EXPECT_EQ(reply.status, 200) << reply.body;
            // The whole object is compared, so an extra field, such as a hint that the account is
            // unknown, would fail too.
            EXPECT_EQ(reply.json, (QJsonObject{{"result", "success"}, {"email", ask.email}}));
            continue;
        }
        expectWait(reply, ask.retryAfter);
        EXPECT_EQ(text(reply.json, "message"),
                  QStringLiteral("Please wait %1 seconds before asking for another reset link.").arg(ask.retryAfter));
        EXPECT_NE(text(reply.json, "result"), "success");
    }
}

} // namespace
} // namespace velmor::local_backend::testing
