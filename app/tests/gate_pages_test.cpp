// The gate pages over the session's objects: a main screen that fails to build.

#include "shell/gate_pages.h"

#include "navigation/session_scope.h"
#include "runtime/errors.h"
#include "support/shell_fixture.h"
#include "testing/console_capture.h"
#include "ui/common/release_error_fallback.h"
#include "ui/object_names.h"

#include <QVBoxLayout>

namespace velmor {
namespace {

using testing::flush;
using testing::runToEnd;

// Builds a real gate page over a session scope and makes its screen builder throw, to see what is
// left on display. The root widget is attached to the scope and owns the gate through its layout.
// On the way out the widgets and their deferred deletes go before scope->dispose(), so no page
// outlives the session objects it uses.
class GatePagesTest : public shell_testing::ShellTest {
protected:
    ~GatePagesTest() override {
        delete root;
        deleteLaterNow();
        flush();
        scope->dispose();
    }

    std::unique_ptr<SessionScope> scope = std::make_unique<SessionScope>(EnvironmentSession::current(), factories());
    QWidget *root = new QWidget();
};

TEST_F(GatePagesTest, AMainScreenThatFailsToBuildLeavesTheFallbackWhereTheSpinnerWas) {
    // Capturing starts before the gate exists, so the message logged by the failed build is
    // caught.
    testing::ConsoleCapture console;
    build_failure::installFallback();
    scope->attachTo(root);
    new QVBoxLayout(root);
    root->show();
    flush();
    runToEnd(scope->authCubit()->settings()->setHasCompletedVpnProfileSetup());
    auto *gate = new MainGatePage(
        *scope, nullptr, [](QWidget *) -> QWidget * { throw runtime::StateError(QStringLiteral("no engine")); });
    // The layout hands the gate to root, which is what frees it in the destructor.
    root->layout()->addWidget(gate);
    gate->show();
    // The gate shows its screen after its first frame.
    flush();
    flush();
    // A spinner that is only queued for deletion would still be found by findChild(), so the queue
    // is emptied before the checks.
    deleteLaterNow();
    ASSERT_NE(gate->findChild<ReleaseErrorFallback *>(), nullptr) << console.lines().join(u'\n').toStdString();
    EXPECT_EQ(gate->findChild<QWidget *>(QString::fromLatin1(object_names::kMainGateSpinner)), nullptr);
    EXPECT_TRUE(gate->findChild<ReleaseErrorFallback *>()->isVisible());
    // Exactly one line, so a builder that was retried or reported twice would fail here.
    EXPECT_EQ(console.count(QStringLiteral("Building the main screen failed: no engine")), 1);
}

} // namespace
} // namespace velmor
