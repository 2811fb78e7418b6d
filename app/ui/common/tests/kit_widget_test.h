#pragma once

// What the kit's widget tests share: a shown window in virtual time with motion off, pointer
// mode at the start, and small helpers to find widgets and press keys.

#include "design/metrics.h"
#include "design/theme.h"
#include "ui/common/keyboard_highlight.h"
#include "testing/virtual_time.h"

#include <QApplication>
#include <QGuiApplication>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

namespace velmor::testing {

// Motion on (or as `on` says) for the life of this object, as widget tests run with it off; both
// of its switches back to the tests' state after.
struct MotionOn {
    explicit MotionOn(bool on = true) { design::setMotionEnabled(on); }
    ~MotionOn() {
        design::setMotionEnabled(false);
        design::setDesktopMotionEnabled(true);
    }
    MotionOn(const MotionOn &) = delete;
    MotionOn &operator=(const MotionOn &) = delete;
};

// Members are public: table rows act on the test through lambdas.
class KitWidgetTest : public VirtualTimeTest {
public:
    KitWidgetTest() {
        design::setMotionEnabled(false);
        design::applyTheme(false);
        KeyboardHighlight::instance().setKeyboardMode(false);
        layout = new QVBoxLayout(&window);
        window.resize(900, 600);
    }
    ~KitWidgetTest() override {
        KeyboardHighlight::instance().setKeyboardMode(false);
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    }

    // Shows the window with `content` in it and makes it the active one.
    template<typename W>
    W *show(W *content) {
        layout->addWidget(content);
        showWindow();
        return content;
    }
    void showWindow() {
        window.show();
        window.activateWindow();
        QApplication::setActiveWindow(&window);
        flush();
    }

    template<typename W = QWidget>
    W *find(const char *name) const {
        return window.findChild<W *>(QString::fromLatin1(name));
    }

    static void key(QWidget *target, Qt::Key key) {
        QTest::keyClick(target, key);
        flush();
    }

    QWidget window;
    QVBoxLayout *layout;
};

} // namespace velmor::testing
