/*
 * Turns fixed sign-in states into pictures of the real screens, with no request sent and no
 * account needed. Each helper captures its input by value and returns a factory; when the factory
 * runs with a frame size, it builds the widgets anew, so two renders share no widget. Where a
 * screen follows a model, the factory pushes the captured state in through an `emit` that the
 * small subclasses make public. It then lets pending events run before it hands over the root, so
 * layout has caught up with the state. The registration function at the end pairs each factory
 * with its name.
 */
#include "sign_in_pages.h"

#include "design/metrics.h"
#include "fixture_registry.h"
#include "l10n/app_localizations.h"
#include "ui/common/kit_style.h"
#include "ui/sign_in/approve_device_screen.h"
#include "ui/sign_in/auth_card_shell.h"
#include "ui/sign_in/desktop_social_sign_in_sheet.h"
#include "ui/sign_in/device_sign_in_screen.h"

#include <QCoreApplication>
#include <QVBoxLayout>

namespace velmor::screenshots {

namespace {

// A run that publishes what the fixture tells it and asks nobody.
class FixtureRun final : public TvCodeSignInCubit {
public:
    // The callbacks are inert: the task finishes at once and the number is a constant 0. What the
    // run shows therefore comes from the states passed to `emit`.
    FixtureRun()
        : TvCodeSignInCubit(
              std::nullopt, [](DeviceFlowToken, int) -> runtime::Task<void> { co_return; }, [] { return 0; },
              DeviceFlowAuthService(nullptr, QString())) {}
    using TvCodeSignInCubit::emit;
};

class FixtureSocial final : public DesktopSocialSignIn {
public:
    // The base class needs a run of its own, so it gets an idle one. The sheet's picture is driven
    // by this object's `emit`, not by that inner run.
    explicit FixtureSocial(NativeSocialProvider provider)
        : DesktopSocialSignIn({.provider = provider, .signIn = std::make_shared<FixtureRun>()}) {}
    using DesktopSocialSignIn::emit;
};

class FixtureApproval final : public DeviceApprovalModel {
public:
    FixtureApproval() : DeviceApprovalModel(nullptr) {}
    using DeviceApprovalModel::emit;
};

class FixtureAccount final : public runtime::StateHolder<AuthUiState> {
public:
    FixtureAccount() : StateHolder(AuthUiState{.email = QStringLiteral("ada@example.com"), .isLoggedIn = true}) {}
};

// The user code stands both on its own and inside the complete address, so change the two together
// or the screen and its link will disagree.
DeviceAuthorization sampleCode() {
    DeviceAuthorization code;
    code.deviceCode = QStringLiteral("device-code");
    code.userCode = QStringLiteral("BCDF-GHJK");
    code.verificationUri = QStringLiteral("https://velmorvpn.example/activate");
    code.verificationUriComplete = QStringLiteral("https://velmorvpn.example/activate?user_code=BCDF-GHJK");
    return code;
}

void settle() {
    // Handling one event can post another, such as a layout request after a text change, so one
    // pass may not be enough. The fixed count keeps the wait bounded even if a widget goes on
    // posting events.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
    }
}

FixtureFactory deviceSignIn(TvCodeSignInState state) {
    return [state](QSize size) {
        auto run = std::make_shared<FixtureRun>();
        // The state is set before the screen exists, so the screen finds it already there when it
        // asks for the run.
        run->emit(state);
        DeviceSignInScreen::Sources sources;
        sources.deviceName = []() -> runtime::Task<std::optional<QString>> { co_return std::nullopt; };
        sources.makeSignIn = [run](std::optional<QString>) { return run; };
        // Starting does nothing, so the run stays in the state emitted above instead of moving on
        // by itself.
        sources.startRun = [](const std::shared_ptr<TvCodeSignInCubit> &) {};
        auto root = framed(size, new DeviceSignInScreen(sources));
        settle();
        return root;
    };
}

FixtureFactory approval(DeviceApprovalState state) {
    return [state](QSize size) {
        auto model = std::make_shared<FixtureApproval>();
        ApproveTvScreen::Sources sources;
        // The screen must receive the very model that `emit` is called on below; a new one made
        // here would never get the state.
        sources.makeModel = [model] { return model; };
        sources.account = std::make_shared<FixtureAccount>();
        auto root = framed(size, new ApproveTvScreen(sources));
        // Unlike the device screen's state, this one arrives after the screen is built, so it
        // reaches the screen as a live change.
        model->emit(state);
        settle();
        return root;
    };
}

// The sheet as the overlay host shows it: centred over a dimmed page.
FixtureFactory socialSheet(NativeSocialProvider provider, DesktopSocialSignInState state) {
    return [provider, state](QSize size) {
        auto root = std::make_unique<QWidget>();
        root->resize(size);
        root->setAutoFillBackground(true);
        QPalette palette = root->palette();
        palette.setColor(QPalette::Window, kit::colors().scrim);
        root->setPalette(palette);
        auto social = std::make_shared<FixtureSocial>(provider);
        social->emit(state);
        auto *sheet = new DesktopSocialSignInSheet(social, nullptr, root.get());
        const QSize hint = sheet->sizeHint();
        // The root has no layout, so the sheet is placed by hand at its preferred size. In a root
        // 1000 wide, a hint of 400 gives x = (1000 - 400) / 2 = 300.
        sheet->setGeometry((size.width() - hint.width()) / 2, (size.height() - hint.height()) / 2, hint.width(),
                           hint.height());
        settle();
        return root;
    };
}

// The card as the login screen frames it: the social buttons, the divider.
FixtureFactory socialCard(std::optional<NativeSocialProvider> busy, NativeSocialIntent intent) {
    return [busy, intent](QSize size) {
        auto *page = new QWidget;
        page->setAutoFillBackground(true);
        QPalette palette = page->palette();
        palette.setColor(QPalette::Window, AuthCardShell::backgroundColor());
        page->setPalette(palette);
        auto *content = new QWidget;
        auto *column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(design::Spacing::l);
        // Empty callbacks are passed for both providers, so a press on either button starts
        // nothing.
        auto *buttons = new SocialAuthButtons({.intent = intent, .onGoogle = [] {}, .onApple = [] {}});
        buttons->setBusyProvider(busy);
        column->addWidget(buttons);
        column->addWidget(new SocialAuthDivider(intent == NativeSocialIntent::signup
                                                    ? AppLocalizations::of()->registerOrSignUpWithEmail()
                                                    : AppLocalizations::of()->loginOrSignInWithEmail()));
        auto *layout = new QVBoxLayout(page);
        // Equal stretches above and below keep the card in the middle of the page's height, and
        // the horizontal alignment keeps it from being stretched to the page's width.
        layout->addStretch(1);
        layout->addWidget(new AuthCardShell(content), 0, Qt::AlignHCenter);
        layout->addStretch(1);
        auto root = framed(size, page);
        settle();
        return root;
    };
}

// Without a code, `authorization` is left unset, which is the state of a run that is still
// requesting one.
TvCodeSignInState runState(TvCodeSignInStatus status, bool withCode, std::optional<QString> message = std::nullopt) {
    TvCodeSignInState state;
    state.status = status;
    if (withCode) {
        state.authorization = sampleCode();
    }
    state.message = std::move(message);
    return state;
}

} // namespace

void registerSignInFixtures(FixtureRegistry &registry) {
    using S = TvCodeSignInStatus;
    registry.add(QStringLiteral("device-sign-in-requesting"), deviceSignIn(runState(S::requesting, false)));
    registry.add(QStringLiteral("device-sign-in-waiting"), deviceSignIn(runState(S::waiting, true)));
    registry.add(QStringLiteral("device-sign-in-completing"), deviceSignIn(runState(S::completing, true)));
    registry.add(QStringLiteral("device-sign-in-expired"), deviceSignIn(runState(S::expired, true)));
    // The message is a token, not text, so this picture also exercises the screen's translation of
    // it. The smoke test fails if a label shows the "@" form.
    registry.add(QStringLiteral("device-sign-in-busy"),
                 deviceSignIn(runState(S::failed, true, QStringLiteral("@tvSignInBusy"))));

    registry.add(QStringLiteral("approve-device"), approval({}));
    registry.add(QStringLiteral("approve-device-error"), approval({.problem = DeviceApprovalProblem::codeExpired}));
    registry.add(QStringLiteral("approve-device-approved"), approval({.outcome = DeviceApprovalOutcome::approved,
                                                                      .deviceName = QStringLiteral("Living room TV")}));
    registry.add(QStringLiteral("approve-device-denied"), approval({.outcome = DeviceApprovalOutcome::denied}));

    DesktopSocialSignInState waiting;
    waiting.signIn = runState(S::waiting, true);
    // Taken from the same sample as the run's authorization, so the address and the displayed code
    // match.
    waiting.browserUri = QUrl(sampleCode().verificationUriComplete);
    // A copy of the waiting state, so the two pictures differ in the failure flag and the provider
    // only.
    DesktopSocialSignInState browserFailed = waiting;
    browserFailed.browserFailed = true;
    registry.add(QStringLiteral("social-sheet-waiting"), socialSheet(NativeSocialProvider::google, waiting));
    registry.add(QStringLiteral("social-sheet-browser-failed"),
                 socialSheet(NativeSocialProvider::apple, browserFailed));
    registry.add(QStringLiteral("social-buttons"), socialCard(std::nullopt, NativeSocialIntent::login));
    registry.add(QStringLiteral("social-buttons-busy"),
                 socialCard(NativeSocialProvider::apple, NativeSocialIntent::signup));
}

} // namespace velmor::screenshots
