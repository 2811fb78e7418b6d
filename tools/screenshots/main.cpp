// Renders every registered fixture in both looks, in English, Arabic and Japanese, at the
// window's default and smallest sizes, into PNG files: <out>/<fixture>/<fixture>-<look>-<locale>.png
// (default size) and ...-800x600.png (smallest). Usage: velmorvpn-screenshots --out DIR [--only NAME]

#include "fixture_registry.h"

#include <QApplication>
#include <QDir>
#include <QStringList>

#include <cstdio>
#include <exception>

using namespace velmor;
using namespace velmor::screenshots;

// Exit status 2 means bad usage, 1 a failure or no matching fixture, and 0 success. The first
// folder or image that fails ends the run, and the images written before it stay on disk.
int main(int argc, char **argv) {
    // QApplication picks its platform plugin while it is constructed, so the variable has to be
    // set before that. A value already in the environment wins over offscreen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    const qsizetype outAt = args.indexOf(QStringLiteral("--out"));
    // indexOf gives -1 for a missing option; the second test catches --out as the last argument,
    // with no folder after it.
    if (outAt < 0 || outAt + 1 >= args.size()) {
        std::fprintf(stderr, "usage: velmorvpn-screenshots --out DIR [--only NAME]\n");
        return 2;
    }
    const QDir out(args.at(outAt + 1));
    const qsizetype onlyAt = args.indexOf(QStringLiteral("--only"));
    // An --only with nothing after it leaves this empty, which selects every fixture.
    const QString only = onlyAt >= 0 && onlyAt + 1 < args.size() ? args.at(onlyAt + 1) : QString();

    FixtureRegistry registry;
    registerFixtures(registry);
    int written = 0;
    try {
        for (const Fixture &fixture : registry.fixtures()) {
            if (!only.isEmpty() && fixture.name != only) {
                continue;
            }
            // mkpath also creates missing parents and succeeds on an existing folder, so DIR need
            // not exist beforehand.
            if (!out.mkpath(fixture.name)) {
                std::fprintf(stderr, "cannot create %s\n", qPrintable(out.filePath(fixture.name)));
                return 1;
            }
            for (const bool dark : {false, true}) {
                for (const QString &locale : {QStringLiteral("en"), QStringLiteral("ar"), QStringLiteral("ja")}) {
                    // Two looks, three locales and two sizes make 12 images per fixture.
                    for (const QSize size : {kDefaultSize, kMinimumSize}) {
                        const RenderSettings settings{dark, AppLocale(locale), size};
                        QString file = fixture.name + QLatin1Char('-') +
                                       (dark ? QStringLiteral("dark") : QStringLiteral("light")) + QLatin1Char('-') +
                                       locale;
                        // Only the non-default size is named: main-screen-light-ar.png against
                        // main-screen-light-ar-800x600.png. Without the suffix the second size
                        // would overwrite the first.
                        if (size != kDefaultSize) {
                            file += QStringLiteral("-%1x%2").arg(size.width()).arg(size.height());
                        }
                        const QString path =
                            out.filePath(fixture.name + QLatin1Char('/') + file + QStringLiteral(".png"));
                        if (!renderFixture(fixture, settings).save(path)) {
                            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
                            return 1;
                        }
                        std::printf("%s\n", qPrintable(path));
                        ++written;
                    }
                }
            }
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "screenshots failed: %s\n", error.what());
        return 1;
    }
    // The name must match exactly, including case, or nothing is rendered.
    if (written == 0) {
        std::fprintf(stderr, "no fixture named %s\n", qPrintable(only));
        return 1;
    }
    std::printf("%d screenshots in %s\n", written, qPrintable(out.absolutePath()));
    return 0;
}
