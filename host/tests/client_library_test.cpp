/*
 * Hands startClientLibrary two module names that must fail, one that cannot be found and one that
 * loads but lacks the start symbol, and checks that the returned problem text names the file or
 * the symbol.
 */
#include "client_library.h"

#include <QMainWindow>

#include <gtest/gtest.h>

using velmor::host::startClientLibrary;

TEST(ClientLibrary, AModuleThatCannotBeLoadedOrHasNoStartSaysWhy) {
    struct Case {
        const char *module;
        const char *said;
    };
    const Case cases[] = {
        {"libvelmorvpn-nowhere.so", "libvelmorvpn-nowhere.so"},
        // Loads, but is not the start module.
        {"libc.so.6", "velmorvpn_start"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.module);
        QMainWindow window;
        const QString problem = startClientLibrary(window, c.module);
        EXPECT_TRUE(problem.contains(QLatin1String(c.said))) << problem.toStdString();
    }
}
