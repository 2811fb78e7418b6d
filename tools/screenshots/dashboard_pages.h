#pragma once

#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

namespace velmor::screenshots {

class FixtureRegistry;

// The dashboard tab in each of its states (disconnected, connecting, connected, disconnecting,
// blocked by the kill switch, with an error and a refusal, the browse prompt, the locations'
// error, loading, stalled) and each of its dialogs, over fixed view-model states.
void registerDashboardFixtures(FixtureRegistry &registry);

} // namespace velmor::screenshots
