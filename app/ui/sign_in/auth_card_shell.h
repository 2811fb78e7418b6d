#pragma once

#include "blocs/auth/auth_cubit_state.h"
#include "blocs/device_auth/desktop_social_auth.h"

#include <QPainterPath>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <optional>

class QBoxLayout;
class QFrame;

namespace velmor {

class BusyIndicator;
class TextBlock;

// The frame of the sign-in screens' content: one bordered, rounded card in the surface colour,
// as wide as it may be up to 448 pixels.
class AuthCardShell : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 448;

    // Takes `content`.
    explicit AuthCardShell(QWidget *content, QWidget *parent = nullptr);
    // The page colour the screens paint behind the card.
    static QColor backgroundColor();

protected:
    void paintEvent(QPaintEvent *event) override;
};

// A rule, the label, a rule: the label in the muted colour, at most 70 % of the row.
class SocialAuthDivider : public QWidget {
    Q_OBJECT
public:
    explicit SocialAuthDivider(QString label, QWidget *parent = nullptr);
    void setLabel(const QString &label);
    TextBlock *label() const { return label_; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void applyLook();
    TextBlock *label_;
    QFrame *lines_[2];
};

// One provider's button: its mark, its label (the busy label and a spinner while its sign-in
// runs), in the provider's colours for the look.
class SocialButton : public QPushButton {
    Q_OBJECT
public:
    SocialButton(NativeSocialProvider provider, bool signUp, QWidget *parent = nullptr);

    NativeSocialProvider provider() const { return provider_; }
    void setBusy(bool busy);
    bool busy() const { return busy_; }
    // The label shown now.
    QString label() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // Where the mark (or the spinner) sits now; empty when neither shows.
    QRect markRect() const { return place().mark; }

    struct Colours {
        QColor background;
        QColor foreground;
        QColor border;
    };
    static Colours coloursOf(NativeSocialProvider provider, bool dark);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    void makeSpinner();
    void paintMark(QPainter &painter, const QRectF &box, const QColor &foreground) const;
    struct Placement {
        QRect mark;
        QRect label;
        QString shown;
    };
    Placement place() const;

    NativeSocialProvider provider_;
    bool signUp_;
    bool busy_ = false;
    BusyIndicator *spinner_ = nullptr;
    // The provider's mark in a box of the mark's size at the origin; empty without the icon font.
    QPainterPath mark_;
};

// The "Continue with Apple" and "Continue with Google" buttons: Apple first unless the order
// flag is false; side by side from 420 pixels when both show, else one above the other. While
// one provider's sign-in runs both are disabled and only that one shows its spinner.
class SocialAuthButtons : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRowFromWidth = 420;

    struct Options {
        NativeSocialIntent intent = NativeSocialIntent::login;
        // Absent or true: Apple first.
        std::optional<bool> appleFirst;
        bool showGoogle = true;
        bool showApple = true;
        std::function<void()> onGoogle;
        std::function<void()> onApple;
    };

    explicit SocialAuthButtons(Options options, QWidget *parent = nullptr);

    void setBusyProvider(std::optional<NativeSocialProvider> provider);
    void setShown(bool google, bool apple);
    // Whether the buttons stand in one row now.
    bool inRow() const { return inRow_; }
    SocialButton *button(NativeSocialProvider provider) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    std::vector<SocialButton *> shownInOrder() const;
    void arrange();

    Options options_;
    std::optional<NativeSocialProvider> busy_;
    SocialButton *google_;
    SocialButton *apple_;
    bool inRow_ = false;
};

} // namespace velmor
