#pragma once

#include "ui/settings/settings_tab.h"

#include <QSize>
#include <QWidget>

#include <memory>

namespace velmor::screenshots {

// The settings tab's sources for a signed-in account; its commands do nothing.
SettingsTab::Sources settingsTabSources();

// The settings tab of a signed-in account with every section shown, from the top and scrolled to
// its Account, Language and About sections; the same tab under the
// language panel (searched), under the account security panel and under the active sessions
// panel with registered devices, this one marked.
std::unique_ptr<QWidget> makeSettingsTabPage(QSize size);
std::unique_ptr<QWidget> makeSettingsTabAccount(QSize size);
std::unique_ptr<QWidget> makeSettingsTabLanguage(QSize size);
std::unique_ptr<QWidget> makeSettingsTabAbout(QSize size);
std::unique_ptr<QWidget> makeSettingsLanguagePanel(QSize size);
std::unique_ptr<QWidget> makeSettingsAccountSecurity(QSize size);
std::unique_ptr<QWidget> makeSettingsAccountSecurityFingerprint(QSize size);
std::unique_ptr<QWidget> makeSettingsActiveSessions(QSize size);
std::unique_ptr<QWidget> makeSettingsRemoveDevice(QSize size);

} // namespace velmor::screenshots
