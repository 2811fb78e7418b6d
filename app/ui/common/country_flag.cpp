/*
 * Draws a location's flag from one of three sources: a downloaded icon, a built-in picture or an
 * outlined icon on a circle. CountryFlag::setLocation resolves the source, and for a remote icon
 * the widget hands the drawing to a SecureNetworkImage child; otherwise it has no such child and
 * paints itself. SecureNetworkImage follows its loader: each change signal runs refresh, which
 * shows the placeholder, the error view or neither, and its own paintEvent draws once an image is
 * ready. The child views have no layout, so both resize handlers pass the geometry on by hand.
 */
#include "ui/common/country_flag.h"

#include "design/icons.h"
#include "design/metrics.h"
#include "ui/common/busy_indicator.h"
#include "ui/common/kit_style.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace velmor {

namespace {

// Replaces whatever clip the painter had, and stays in force until the caller turns clipping off
// or the painter ends.
void clipToCircle(QPainter &painter, const QRectF &box) {
    QPainterPath circle;
    circle.addEllipse(box);
    painter.setClipPath(circle);
}

// The flag's circle: the look's highest container colour.
void paintCircle(QPainter &painter, const QRectF &box) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kit::colors().surfaceContainerHighest);
    painter.drawEllipse(box);
}

// A flag's white field would melt into a white card: the card's own hairline marks its edge.
QPen edgePen() {
    return QPen(kit::colors().border, design::Stroke::hairline);
}

// A square of the widget's shorter side in its middle.
QRectF centredSquare(const QRect &rect) {
    // A 60 by 40 widget gives a square of side 40 at x = 10, y = 0, so the circle drawn in it is
    // never stretched.
    const qreal side = std::min(rect.width(), rect.height());
    return {rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2, side, side};
}

// The fallback of `widget`: an outlined flag on the flag's circle.
void paintFallback(QPainter &painter, const QWidget &widget) {
    const QRectF box = centredSquare(widget.rect());
    paintCircle(painter, box);
    // The icon shrinks with the circle in a small widget, so it never grows wider than the circle
    // it sits on.
    const int size = std::min<int>(design::IconSize::button, int(box.width()));
    const QPixmap icon = design::iconPixmap(design::Icon::outlinedFlag, size, kit::colors().primary,
                                            widget.layoutDirection(), widget.devicePixelRatioF());
    if (!icon.isNull()) {
        painter.drawPixmap(QPointF(box.center().x() - size / 2.0, box.center().y() - size / 2.0), icon);
    }
}

// A spinner on the flag's circle while the icon loads.
class FlagSpinner final : public QWidget {
public:
    explicit FlagSpinner(QWidget *parent = nullptr) : QWidget(parent) {
        auto *spinner =
            new BusyIndicator(design::ControlSize::smallSpinner, design::Stroke::emphasis, kit::colors().primary, this);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(spinner, 0, Qt::AlignCenter);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        // Only the circle is painted here; the spinner is a child widget, so it appears on top.
        paintCircle(painter, centredSquare(rect()));
    }
};

} // namespace

// Takes ownership of both views by making them its children, so each must be a non-null widget
// that nobody else deletes. The loader is a child too and ends with this widget.
SecureNetworkImage::SecureNetworkImage(QUrl uri, QWidget *placeholder, QWidget *errorView, QWidget *parent,
                                       SecureImageFetcher &fetcher)
    : QWidget(parent),
      loader_(new SecureNetworkImageLoader(fetcher, this)),
      placeholder_(placeholder),
      errorView_(errorView) {
    // Reparenting hides a widget, so the views stay invisible until refresh shows the one that
    // fits the status.
    placeholder_->setParent(this);
    errorView_->setParent(this);
    // Connected before the first address is set, so that no change the loader reports while
    // starting is missed.
    connect(loader_, &SecureNetworkImageLoader::changed, this, [this] { refresh(); });
    setUri(uri);
}

void SecureNetworkImage::setUri(const QUrl &uri) {
    loader_->setUri(uri);
    // Run directly as well as from the signal, so the views match the status even when the loader
    // reports no change.
    refresh();
}

void SecureNetworkImage::setCircular(bool circular) {
    circular_ = circular;
    update();
}

void SecureNetworkImage::refresh() {
    const auto status = loader_->status();
    // Idle counts as loading: before a download has begun the placeholder shows, not an empty box.
    placeholder_->setVisible(status == SecureNetworkImageLoader::Status::loading ||
                             status == SecureNetworkImageLoader::Status::idle);
    errorView_->setVisible(status == SecureNetworkImageLoader::Status::failed);
    update();
}

void SecureNetworkImage::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    placeholder_->setGeometry(rect());
    errorView_->setGeometry(rect());
}

void SecureNetworkImage::paintEvent(QPaintEvent *) {
    // Until the image is ready a child view covers the widget. The null check also keeps an empty
    // image size out of the crop below.
    if (loader_->status() != SecureNetworkImageLoader::Status::ready || loader_->image().isNull()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    if (circular_) {
        clipToCircle(painter, centredSquare(rect()));
    }
    const QImage &image = loader_->image();
    // Cover: fill the widget, cropping the image's longer side evenly.
    QSizeF source = QSizeF(size()).scaled(QSizeF(image.size()), Qt::KeepAspectRatio);
    // The crop is the largest part of the image with the widget's shape. For a 40 by 40 widget and
    // a 120 by 80 image it is 80 by 80, starting at x = 20, y = 0, so 20 pixels go from each side.
    const QRectF from((image.width() - source.width()) / 2, (image.height() - source.height()) / 2, source.width(),
                      source.height());
    painter.drawImage(QRectF(rect()), image, from);
    if (circular_) {
        // The clip ends before the edge is drawn, as it would cut into the stroke. The inset of
        // half the pen's width keeps the whole stroke inside the square.
        painter.setClipping(false);
        painter.setPen(edgePen());
        painter.setBrush(Qt::NoBrush);
        const qreal inset = design::Stroke::hairline / 2.0;
        painter.drawEllipse(centredSquare(rect()).adjusted(inset, inset, -inset, -inset));
    }
}

FlagFallbackIcon::FlagFallbackIcon(QWidget *parent) : QWidget(parent) {}

void FlagFallbackIcon::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    paintFallback(painter, *this);
}

CountryFlag::CountryFlag(QString locationId, std::optional<QString> iconUrl, std::optional<QString> countryCode,
                         QWidget *parent)
    : QWidget(parent) {
    setLocation(locationId, iconUrl, countryCode);
}

void CountryFlag::setLocation(const QString &locationId, const std::optional<QString> &iconUrl,
                              const std::optional<QString> &countryCode) {
    const FlagSource next = countryFlagSource(locationId, iconUrl, countryCode);
    // An unchanged source is left alone, so repeated updates with the same location do not restart
    // a download. A remote source also needs its child to exist before the call can stop here.
    if (next == source_ && (next.kind != FlagSource::Kind::remoteIcon || remote_)) {
        return;
    }
    source_ = next;
    if (source_.kind == FlagSource::Kind::remoteIcon) {
        if (!remote_) {
            // The two views are created without a parent because the SecureNetworkImage
            // constructor adopts them.
            remote_ = new SecureNetworkImage(source_.iconUri, new FlagSpinner, new FlagFallbackIcon, this);
            remote_->setCircular(true);
            // The child may be created after this widget was sized and shown, when no resize is
            // due and a new child stays hidden, so both are done here.
            remote_->setGeometry(rect());
            remote_->show();
        } else {
            remote_->setUri(source_.iconUri);
        }
    } else if (remote_) {
        // Deleted at once, along with its loader and views, so the old icon cannot lie over the
        // picture painted next. The pointer must be cleared because resizeEvent and setLocation
        // test it.
        delete remote_;
        remote_ = nullptr;
    }
    update();
}

void CountryFlag::setCornerRadius(qreal radius) {
    cornerRadius_ = radius;
    update();
}

void CountryFlag::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    if (remote_) {
        remote_->setGeometry(rect());
    }
}

void CountryFlag::changeEvent(QEvent *event) {
    kit::followChange(event, [this] { update(); });
    QWidget::changeEvent(event);
}

void CountryFlag::paintEvent(QPaintEvent *) {
    // The remote child covers the whole widget and paints every state itself, including its own
    // fallback.
    if (source_.kind == FlagSource::Kind::remoteIcon) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (source_.kind == FlagSource::Kind::builtIn) {
        const qreal ratio = devicePixelRatioF();
        // The picture is requested in device pixels and drawn into the logical rectangle, which
        // keeps it sharp: 40 by 30 at a ratio of 2 asks for 80 by 60.
        const QImage picture = FlagImages::shared().image(source_.flagCode, (QSizeF(size()) * ratio).toSize());
        if (!picture.isNull()) {
            if (cornerRadius_ > 0) {
                painter.setClipPath(kit::boxPath(QRectF(rect()), kit::Corners::all(cornerRadius_), false));
            }
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(QRectF(rect()), picture);
            // The rounded clip is lifted first so that it does not trim the edge, which follows
            // the same corner radius.
            painter.setClipping(false);
            kit::paintBox(painter, QRectF(rect()), kit::Corners::all(cornerRadius_), false, QColor(), edgePen().color(),
                          edgePen().widthF());
            return;
        }
        // A picture that is missing or does not read shows the fallback.
    }
    clipToCircle(painter, centredSquare(rect()));
    paintFallback(painter, *this);
}

} // namespace velmor
