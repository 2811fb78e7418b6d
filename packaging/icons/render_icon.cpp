// Renders the application icon's SVG into a square PNG of the given size, at build time.
//   velmorvpn_icon_renderer SOURCE.svg SIZE OUTPUT.png

#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    bool sizeOk = false;
    // The count of four includes the program's own name. With any other count sizeOk stays false,
    // so the one check below covers a wrong count, text that is no number and sizes outside 1 to
    // 4096.
    const int size = arguments.size() == 4 ? arguments[2].toInt(&sizeOk) : 0;
    if (!sizeOk || size <= 0 || size > 4096) {
        std::fputs("usage: velmorvpn_icon_renderer SOURCE.svg SIZE OUTPUT.png\n", stderr);
        return 2;
    }
    QSvgRenderer renderer(arguments[1]);
    if (!renderer.isValid()) {
        std::fprintf(stderr, "velmorvpn_icon_renderer: cannot read %s\n", qPrintable(arguments[1]));
        return 1;
    }
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels; without this, areas the drawing leaves uncovered
    // would hold garbage.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    // Ends painting before the image is saved.
    painter.end();
    if (!image.save(arguments[3], "PNG")) {
        std::fprintf(stderr, "velmorvpn_icon_renderer: cannot write %s\n", qPrintable(arguments[3]));
        return 1;
    }
    return 0;
}
