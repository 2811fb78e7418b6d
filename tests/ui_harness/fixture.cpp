// The harness's own small program: a window with a label and a button that changes the label,
// started the way the real program is, so the harness itself is proven without it.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velmor-ui-fixture"));
    QApplication::setQuitOnLastWindowClosed(true);

    QWidget window;
    window.setWindowTitle(QStringLiteral("Harness fixture"));
    auto *layout = new QVBoxLayout(&window);
    // A label's accessible name is its text.
    auto *label = new QLabel(QStringLiteral("Waiting"), &window);
    auto *button = new QPushButton(QStringLiteral("Change"), &window);
    layout->addWidget(label);
    layout->addWidget(button);
    QObject::connect(button, &QPushButton::clicked, label, [label] { label->setText(QStringLiteral("Changed")); });

    window.resize(480, 320);
    window.show();
    window.activateWindow();
    return QApplication::exec();
}
