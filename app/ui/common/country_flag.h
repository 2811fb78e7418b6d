#pragma once

#include "ui/common/country_flags.h"
#include "ui/common/kit_style.h"
#include "ui/common/secure_network_image.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <optional>

namespace velmor {

// A remote image on screen: `placeholder` while it loads, `errorView` when it fails, else the
// image filling the widget (cropped evenly). Downloads go through the secure fetcher (https
// only, capped, cached); a new address starts a new download.
class SecureNetworkImage : public QWidget {
    Q_OBJECT
public:
    SecureNetworkImage(QUrl uri, QWidget *placeholder, QWidget *errorView, QWidget *parent = nullptr,
                       SecureImageFetcher &fetcher = SecureImageFetcher::shared());

    void setUri(const QUrl &uri);
    // Clips the image to the circle in the widget's middle, edged with the cards' hairline.
    void setCircular(bool circular);
    SecureNetworkImageLoader::Status status() const { return loader_->status(); }
    QWidget *placeholder() const { return placeholder_; }
    QWidget *errorView() const { return errorView_; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void refresh();

    SecureNetworkImageLoader *loader_;
    QWidget *placeholder_;
    QWidget *errorView_;
    bool circular_ = false;
};

// The flag of a location, filling the box its parent gives it: the remote icon when its address
// passes the checks (clipped to a circle, a small spinner while it loads), else the built-in
// picture of the country code (or, without a code, of the location id's legacy code), else an
// outlined flag icon on a circle. Pictures carry the hairline edge of the cards they sit on, so
// a white field stays a flag on a white card.
class CountryFlag : public QWidget {
    Q_OBJECT
public:
    CountryFlag(QString locationId, std::optional<QString> iconUrl, std::optional<QString> countryCode,
                QWidget *parent = nullptr);

    void setLocation(const QString &locationId, const std::optional<QString> &iconUrl,
                     const std::optional<QString> &countryCode);
    const FlagSource &source() const { return source_; }
    // Rounds the built-in picture's corners (the remote icon and the fallback are circles).
    void setCornerRadius(qreal radius);
    SecureNetworkImage *remoteImage() const { return remote_; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    FlagSource source_;
    qreal cornerRadius_ = 0;
    SecureNetworkImage *remote_ = nullptr;
};

// The fallback of a flag: an outlined flag icon on a circle.
class FlagFallbackIcon : public QWidget {
    Q_OBJECT
public:
    explicit FlagFallbackIcon(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace velmor
