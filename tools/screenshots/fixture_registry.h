#pragma once

// Screens and dialogs rendered from fixtures: each fixture builds its widget at a given size with
// fake data. registerFixtures() (fixtures.cpp) is the one place they are listed; the screenshot
// tool renders every one in both looks and several languages, and the ui smoke test renders each
// once.

#include "l10n/locale_resolution.h"

#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace velmor::screenshots {

using FixtureFactory = std::function<std::unique_ptr<QWidget>(QSize size)>;

struct Fixture {
    QString name; // lower case letters, digits and "-": it names files
    FixtureFactory build;
};

class FixtureRegistry {
public:
    // Adds a fixture; throws std::invalid_argument for a name that is not a file-name word or is
    // taken already.
    void add(const QString &name, FixtureFactory build);
    const std::vector<Fixture> &fixtures() const { return fixtures_; }

private:
    std::vector<Fixture> fixtures_;
};

// A window of `size` that `screen` fills.
std::unique_ptr<QWidget> framed(QSize size, QWidget *screen);

// Every fixture, in the order they are rendered.
void registerFixtures(FixtureRegistry &registry);

// The window's default size and its smallest.
inline constexpr QSize kDefaultSize{1280, 720};
inline constexpr QSize kMinimumSize{800, 600};

struct RenderSettings {
    bool dark = false;
    AppLocale locale{QStringLiteral("en")};
    QSize size = kDefaultSize;
};

// Renders `fixture` in the look and language of `settings` (the language's catalogue in scope, its
// layout direction, its QLocale). `inspect`, when given, sees the widget while it is shown.
QImage renderFixture(const Fixture &fixture, const RenderSettings &settings,
                     const std::function<void(QWidget &)> &inspect = {});

// The visible controls under `root` that lack an objectName or an accessibleName, described for
// a test's message. Controls: buttons (also checkable ones), text inputs, spin boxes, combo
// boxes, sliders, item views and labels that carry links. Qt's own inner parts (a spin box's
// line edit, a scroll area's scroll bars) belong to their control and are not counted.
QStringList unnamedControls(QWidget &root);

} // namespace velmor::screenshots
