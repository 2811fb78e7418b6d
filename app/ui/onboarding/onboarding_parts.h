#pragma once

// The pieces the onboarding screens share: the brand bar, the icon badge rows, the data-use
// declaration, the round hero badge, tinted boxes and the screens' two kinds of buttons.

#include "design/icons.h"
#include "design/typography.h"

#include <QAbstractButton>
#include <QColor>
#include <QMargins>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace velmor {

class BusyIndicator;
class TextBlock;
class VelmorLogo;

// The brand bar: the logo in the dark look's accent and the product name on one line. (The
// sign-in screens add their back button before it.)
class OnboardingTopBar : public QWidget {
    Q_OBJECT
public:
    explicit OnboardingTopBar(QWidget *parent = nullptr);
    // The page padding of the screens that show the bar.
    static QMargins screenPadding();

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyLook();
    VelmorLogo *logo_;
    TextBlock *name_;
};

// A square badge: the colour at 12 % behind the icon in the colour. `round` makes it a circle.
class IconBadge : public QWidget {
    Q_OBJECT
public:
    IconBadge(design::Icon icon, int size, int iconSize, bool round, QWidget *parent = nullptr);
    // None: follows the look's accent.
    void setColour(std::optional<QColor> colour);
    void setSizes(int size, int iconSize);
    QSize sizeHint() const override { return {size_, size_}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    design::Icon icon_;
    int size_;
    int iconSize_;
    bool round_;
    std::optional<QColor> colour_;
};

// A badge of 40 × 40 with the icon, 14 pixels, then the content filling the rest, top-aligned.
class IconBadgeRow : public QWidget {
    Q_OBJECT
public:
    IconBadgeRow(design::Icon icon, QColor colour, QWidget *content, QWidget *parent = nullptr);
    IconBadge *badge() const { return badge_; }
    QWidget *content() const { return content_; }

private:
    IconBadge *badge_;
    QWidget *content_;
};

// A badge row whose content is a title over a body (the feature and information rows).
class TitledBadgeRow : public IconBadgeRow {
    Q_OBJECT
public:
    // `colour` of the icon; none follows the look's accent.
    TitledBadgeRow(design::Icon icon, QColor colour, QWidget *parent = nullptr);
    void setTexts(const QString &title, const QString &body);
    TextBlock *title() const { return title_; }
    TextBlock *body() const { return body_; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyLook();
    TextBlock *title_;
    TextBlock *body_;
};

// What the service collects, what it does not, why, and the privacy notice's link.
class DataUseBlock : public IconBadgeRow {
    Q_OBJECT
public:
    explicit DataUseBlock(QWidget *parent = nullptr);
    QAbstractButton *privacyLink() const { return privacy_; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyLook();
    void retranslate();
    QList<TextBlock *> headings_;
    QList<TextBlock *> bodies_;
    QList<QWidget *> dots_;
    QPushButton *privacy_;
};

// A box drawn behind its content: the fill, a 1-pixel border and the radius. With a tint, the
// fill and border are the tint at the given opacities; without, the look's surface and border.
class OnboardingBox : public QWidget {
    Q_OBJECT
public:
    explicit OnboardingBox(int radius, QWidget *parent = nullptr);
    void setTint(std::optional<QColor> tint, double fillOpacity, double borderOpacity);
    QVBoxLayout *column() const { return column_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int radius_;
    std::optional<QColor> tint_;
    double fillOpacity_ = 0;
    double borderOpacity_ = 0;
    QVBoxLayout *column_;
};

// The screens' filled brand button (white label, the kit's focus style with fill) that can show
// a white spinner in place of its label while busy.
class OnboardingFilledButton : public QPushButton {
    Q_OBJECT
public:
    OnboardingFilledButton(const char *objectName, int height, QWidget *parent = nullptr);
    void setLabel(const QString &label);
    // Busy, it shows a spinner and refuses every press but keeps the focus (a disabled button
    // would hand it on, and an alert the work ends with would give it back there).
    void setBusy(bool busy);
    bool busy() const { return busy_; }
    // The outlined look (transparent, accent label and border).
    void setOutlined(bool outlined);
    BusyIndicator *spinner() const { return spinner_; }

private:
    void refresh();
    QString label_;
    bool busy_ = false;
    BusyIndicator *spinner_;

protected:
    bool hitButton(const QPoint &pos) const override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
};

// A full-width text button, at least `minHeight` high, without fill in focus.
QPushButton *makeOnboardingTextButton(const char *objectName, int minHeight, QWidget *parent);

// A wrapping plain text in the brand face; `centred` centres its lines.
TextBlock *onboardingText(QWidget *parent, int size, design::FontWeight weight = design::FontWeight::regular,
                          std::optional<qreal> lineHeight = std::nullopt, bool centred = false);

// `content` at most `maxWidth` wide, centred in the returned widget.
QWidget *centredColumn(QWidget *content, int maxWidth, QWidget *parent = nullptr);

} // namespace velmor
