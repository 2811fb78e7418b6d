/*
 * Checks how the account state becomes what the sign-in screen shows, how state copies merge,
 * which passwords pass, and how fingerprint answers turn into results. The projection tests build
 * plain states from the initial one and hand them to a static function, so no cubit or network is
 * involved. Error stamps follow the virtual clock, which lets a test decide when two equal errors
 * differ. The fingerprint test keeps one authenticator and changes the fake bus behind it between
 * calls, so its steps depend on their order. The last test uses the default bus and is bounded by
 * real time.
 */
#include "core/password_rule.h"
#include "core/viewmodels/auth_viewmodel.h"

#include "blocs/auth/auth_cubit_biometric.h"
#include "testing/virtual_time.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using runtime::TimedBool;
using runtime::TimedString;
using testing::runToEnd;

class AuthProjectionTest : public testing::VirtualTimeTest {};

// A minimal session with just a token and a user; the e-mail is the part the callers vary.
SignInResponse sessionOf(const QString &email) {
    SignInResponse signIn;
    signIn.accessToken = QStringLiteral("a");
    signIn.user = User{QStringLiteral("Ada"), QStringLiteral("Lovelace"), email};
    return signIn;
}

// The rows fix a precedence: loading beats error, error beats success, and idle is what remains.
// For example, loggedIn with signInError gives error, but profileDataLoading with signInError
// gives loading.
TEST_F(AuthProjectionTest, StatusRule) {
    const auto initial = AuthCubitState::initial();
    struct Case {
        const char *name;
        AuthCubitState state;
        AuthStatus status;
    };
    // Each row changes a copy of the same initial state, so fields a row does not name keep their
    // initial values.
    const std::vector<Case> cases = {
        {"nothing going on", initial, AuthStatus::idle},
        {"signed in", initial.copyWith({.loggedIn = true}), AuthStatus::success},
        {"signed in, profile loading", initial.copyWith({.loggedIn = true, .profileDataLoading = true}),
         AuthStatus::loading},
        {"error while loading shows after the load",
         initial.copyWith({.profileDataLoading = true, .signInError = TimedString(QStringLiteral("@x"))}),
         AuthStatus::loading},
        {"social sign-in running", initial.copyWith({.socialLoginProvider = NativeSocialProvider::google}),
         AuthStatus::loading},
        {"error", initial.copyWith({.signInError = TimedString(QStringLiteral("@loginInvalidCredentials"))}),
         AuthStatus::error},
        {"error wins over signed in",
         initial.copyWith({.loggedIn = true, .signInError = TimedString(QStringLiteral("@authSessionEnded"))}),
         AuthStatus::error},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const AuthUiState ui = AuthViewModel::project(c.state);
        EXPECT_EQ(ui.status, c.status);
        // Message and stamp appear exactly when the status is error. In the row with "@x" the
        // state already holds an error, yet the projection withholds both parts until loading
        // ends.
        EXPECT_EQ(ui.errorMessage.has_value(), c.status == AuthStatus::error);
        EXPECT_EQ(ui.errorTime.has_value(), c.status == AuthStatus::error);
    }
}

TEST_F(AuthProjectionTest, FieldsAndStamps) {
    auto state =
        AuthCubitState::initial().copyWith({.signInError = TimedString(QStringLiteral("@loginInvalidCredentials"))});
    const AuthUiState first = AuthViewModel::project(state);
    EXPECT_EQ(first.errorMessage, QStringLiteral("@loginInvalidCredentials"));
    // The stamp is taken over from the state, not made at projection time, so projecting one state
    // twice would not look like a new error.
    EXPECT_EQ(first.errorTime, state.signInError.time());

    // The same error raised again differs only in its stamp.
    scheduler.advance(5ms);
    // The new TimedString is stamped 5 ms after the first. Without the advance the virtual clock
    // would stand still, both stamps would match and the inequality below would fail.
    state = state.copyWith({.signInError = TimedString(QStringLiteral("@loginInvalidCredentials"))});
    const AuthUiState again = AuthViewModel::project(state);
    EXPECT_NE(again, first);
    // Putting the old stamp into a copy and comparing whole objects proves that no other field
    // changed.
    auto sameStamp = again;
    sameStamp.errorTime = first.errorTime;
    EXPECT_EQ(sameStamp, first);

    // An empty register error is no error; a text carries its stamp.
    EXPECT_EQ(AuthViewModel::project(AuthCubitState::initial()).registerErrorMessage, std::nullopt);
    EXPECT_EQ(AuthViewModel::project(AuthCubitState::initial()).registerErrorTime, std::nullopt);
    // Error and success are set together to show that they are projected independently: success
    // does not hide the text.
    const auto failed = AuthCubitState::initial().copyWith(
        {.registerError = TimedString(QStringLiteral("taken")), .registerSuccess = TimedBool(true)});
    EXPECT_EQ(AuthViewModel::project(failed).registerErrorMessage, QStringLiteral("taken"));
    EXPECT_EQ(AuthViewModel::project(failed).registerErrorTime, failed.registerError.time());
    EXPECT_TRUE(AuthViewModel::project(failed).registerSucceeded);

    // The user comes from the session in use only.
    ClientDetailsResponse details;
    details.fields[0] = QStringLiteral("someone");
    // Profile details without a signInResponse must leave the e-mail unset; the projection does
    // not fall back to them.
    const auto profileOnly = AuthCubitState::initial().copyWith({.clientDetails = details});
    EXPECT_EQ(AuthViewModel::project(profileOnly).email, std::nullopt);
    const auto signedIn =
        AuthCubitState::initial().copyWith({.signInResponse = sessionOf(QStringLiteral("ada@example.com")),
                                            .loggedIn = true,
                                            .initialized = true,
                                            .registerInProgress = true});
    const AuthUiState ui = AuthViewModel::project(signedIn);
    EXPECT_EQ(ui.email, QStringLiteral("ada@example.com"));
    EXPECT_EQ(ui.firstName, QStringLiteral("Ada"));
    EXPECT_EQ(ui.lastName, QStringLiteral("Lovelace"));
    EXPECT_TRUE(ui.isLoggedIn);
    EXPECT_TRUE(ui.isInitialized);
    EXPECT_TRUE(ui.isRegistering);
    EXPECT_FALSE(ui.googleSignInAvailable) << "social sign-in is not offered yet";
}

TEST_F(AuthProjectionTest, CopyWithClearFlagsWinOverValues) {
    // Starts with all three clearable fields filled, so a later nullopt can come only from a clear
    // flag.
    const auto full = AuthCubitState::initial().copyWith({.signInResponse = sessionOf(QStringLiteral("a@b.c")),
                                                          .socialLoginProvider = NativeSocialProvider::apple,
                                                          .emailToConfirm = QStringLiteral("a@b.c")});
    // A field left out of the change set means "keep", so an empty optional cannot erase a value.
    // That is why separate clear flags exist.
    const auto kept = full.copyWith({.loggedIn = true});
    EXPECT_EQ(kept.signInResponse, full.signInResponse);
    EXPECT_EQ(kept.emailToConfirm, full.emailToConfirm);
    const auto cleared = full.copyWith({.signInResponse = sessionOf(QStringLiteral("x@y.z")),
                                        .emailToConfirm = QStringLiteral("x@y.z"),
                                        .clearSignInResponse = true,
                                        .clearSocialLoginProvider = true,
                                        .clearEmailToConfirm = true});
    EXPECT_EQ(cleared.signInResponse, std::nullopt);
    EXPECT_EQ(cleared.socialLoginProvider, std::nullopt);
    EXPECT_EQ(cleared.emailToConfirm, std::nullopt);
}

// The rows pin the rule at twelve code points or more, with at least one letter and one number.
// Eleven fail even when both kinds are present, and twelve of one kind fail too.
TEST(PasswordRuleTest, CountsCodePointsAndNeedsALetterAndANumber) {
    struct Case {
        const char *name;
        QString password;
        bool passes;
    };
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // one code point, two UTF-16 units
    // The emoji rows separate code points from QString::size(). Nine emoji plus "a1" have size 20,
    // which a check on size() would accept, but 9 + 2 = 11 code points is too short; ten emoji
    // give 12 and pass. The accented row also lands exactly on twelve, 1 letter + 2 digits + 9
    // letters, and shows that digits outside ASCII count.
    const std::vector<Case> cases = {
        {"ten letters, two digits", QStringLiteral("abcdefghij12"), true},
        {"twelve letters", QStringLiteral("abcdefghijkl"), false},
        {"twelve digits", QStringLiteral("123456789012"), false},
        {"eleven code points", QStringLiteral("abcdefghij1"), false},
        {"accented letter, Arabic-Indic digits",
         QString::fromUtf8("\xC3\xA9\xD9\xA1\xD9\xA2") + QStringLiteral("aaaaaaaaa"), true},
        {"spaces count", QStringLiteral("a1          "), true},
        {"ten emoji, a letter and a digit", emoji.repeated(10) + QStringLiteral("a1"), true},
        {"nine emoji, a letter and a digit: 11 code points, 20 units", emoji.repeated(9) + QStringLiteral("a1"), false},
        {"empty", QString(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(meetsPasswordRule(c.password), c.passes);
    }
}

// fprintd as the availability check and the prompt see it.
class FakeFprintd final : public FprintdBus {
public:
    // An unset device stands for a machine without a reader.
    runtime::Task<std::optional<QString>> defaultDevice() override { co_return std::optional<QString>(device); }
    runtime::Task<QStringList> enrolledFingers(QString, QString user) override {
        // The user is recorded before the failure branch, so lookups that throw are logged as
        // well.
        users << user;
        if (failing) {
            throw runtime::PlatformError(QStringLiteral("net.reactivated.Fprint.Error.Internal"), QStringLiteral("x"));
        }
        co_return QStringList(fingers); // a copy: co_return moves from members
    }
    // The completer is ignored: the fake answers at once, either by throwing verifyError or by
    // returning result. A non-empty verifyError takes precedence.
    runtime::Task<QString> verify(QString, QString, runtime::Completer<QString>) override {
        if (!verifyError.isEmpty()) {
            throw runtime::PlatformError(verifyError, QStringLiteral("x"));
        }
        co_return QString(result);
    }

    std::optional<QString> device;
    QStringList fingers;
    bool failing = false;
    QString result = QStringLiteral("verify-match");
    QString verifyError; // fprintd's error answer to the verification, when set
    QStringList users;
};

// The code of the platform error a check ends with, or "match" / "no match".
QString checkWith(FprintdBiometricAuthenticator &check) {
    // Folds the boolean result and the thrown code into one string, so a table can compare all
    // endings alike. Other exception types pass through and fail the test.
    try {
        return runToEnd(check.authenticate(QStringLiteral("Unlock"))) ? QStringLiteral("match")
                                                                      : QStringLiteral("no match");
    } catch (const runtime::PlatformError &error) {
        return error.code();
    }
}

TEST_F(AuthProjectionTest, FingerprintCheckNeedsAReaderAndAnEnrolledFinger) {
    auto bus = std::make_shared<FakeFprintd>();
    // The user name is given explicitly, so the test can check below that this name reaches the
    // enrolment lookup.
    FprintdBiometricAuthenticator check(bus, QStringLiteral("ada"));
    EXPECT_EQ(runToEnd(check.readiness()), BiometricReadiness::noReader);
    // authenticate applies the same conditions as readiness, but reports an unmet one by throwing
    // its code instead of returning a value. The reader is checked before the fingers.
    EXPECT_EQ(checkWith(check), QString::fromLatin1(biometric_error::kNoReader));
    bus->device = QStringLiteral("/net/reactivated/Fprint/Device/0");
    EXPECT_EQ(runToEnd(check.readiness()), BiometricReadiness::noEnrolledFinger);
    EXPECT_EQ(checkWith(check), QString::fromLatin1(biometric_error::kNoEnrolledFinger));
    bus->fingers = {QStringLiteral("right-index-finger")};
    EXPECT_EQ(runToEnd(check.readiness()), BiometricReadiness::ready);
    EXPECT_EQ(bus->users.last(), QStringLiteral("ada"));
    // The device and finger are still set here, so the failing lookup alone turns ready into
    // noReader.
    bus->failing = true;
    EXPECT_EQ(runToEnd(check.readiness()), BiometricReadiness::noReader) << "a bus failure hides the option";
    // Must be reset, or the enrolment lookup would keep throwing and the rows below would not
    // reach their verification answers.
    bus->failing = false;

    struct Case {
        QString result;
        QString verifyError;
        QString ends;
    };
    // A match and a mismatch end as booleans, while the other answers end as codes. Two are
    // translated: a disconnected reader becomes kNoReader and missing prints become
    // kNoEnrolledFinger. The remaining status and error name come through unchanged. Rows with an
    // error leave result empty, since the fake throws before reading it.
    const Case cases[] = {
        {"verify-match", {}, "match"},
        {"verify-no-match", {}, "no match"},
        {"verify-disconnected", {}, biometric_error::kNoReader},
        {"verify-unknown-error", {}, "verify-unknown-error"},
        {{}, "net.reactivated.Fprint.Error.NoEnrolledPrints", biometric_error::kNoEnrolledFinger},
        {{}, "net.reactivated.Fprint.Error.AlreadyInUse", "net.reactivated.Fprint.Error.AlreadyInUse"},
    };
    for (const Case &c : cases) {
        // One of the two strings is empty in each row, so joining them names the row.
        SCOPED_TRACE((c.result + c.verifyError).toStdString());
        bus->result = c.result;
        bus->verifyError = c.verifyError;
        EXPECT_EQ(checkWith(check), c.ends);
    }
}

TEST(FprintdSystemBusTest, UnavailableWithoutFprintd) {
    // These machines have no system bus and no fprintd: the check must say so, not hang.
    runtime::VirtualScheduler scheduler;
    // This test has no virtual-time fixture, so it installs a scheduler itself for the tasks run
    // below.
    runtime::ScopedScheduler installed{scheduler};
    FprintdBiometricAuthenticator check;
    // With autoAdvance off, the answer cannot come from jumping the virtual clock to a timeout.
    // The 15 s real limit turns a hang into a failure.
    EXPECT_EQ(runToEnd(check.readiness(), {.autoAdvance = false, .realLimit = 15s}), BiometricReadiness::noReader);
}

} // namespace
} // namespace velmor
