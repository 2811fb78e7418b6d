#pragma once

// What the kit's widget tests share: a shown window in virtual time with motion off, pointer
// mode at the start, and small helpers to find widgets and press keys.

#include "design/metrics.h"
#include "design/theme.h"
#include "testing/virtual_time.h"
#include "ui/common/keyboard_highlight.h"

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdlib>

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

// The colour `widget` draws its text in: of the pixels it paints, the one farthest from its fill
// (read a few pixels below its top edge, inside any border). Text is the only ink on a plain
// fill and its stems reach full coverage.
inline QColor inkColour(QWidget &widget) {
    // Through the window: a widget grabbed alone under a parent's graphics effect draws no text.
    QWidget *window = widget.window();
    const QImage image = window->grab(QRect(widget.mapTo(window, QPoint(0, 0)), widget.size())).toImage();
    const QColor ground = image.pixelColor(image.width() / 2, 3);
    QColor ink = ground;
    int farthest = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            const int distance = std::abs(pixel.red() - ground.red()) + std::abs(pixel.green() - ground.green()) +
                                 std::abs(pixel.blue() - ground.blue());
            if (distance > farthest) {
                farthest = distance;
                ink = pixel;
            }
        }
    }
    return ink;
}

// Whether two colours are the same to within antialiasing's rounding.
inline bool nearColour(const QColor &a, const QColor &b, int tolerance = 12) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace velmor::testing
