#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;

namespace velmor {

// The page of a route whose screen does not exist yet: the route's name, nothing else.
class RoutePlaceholder : public QWidget {
    Q_OBJECT
public:
    explicit RoutePlaceholder(const QString &routeName, QWidget *parent = nullptr);
    QString routeName() const;

private:
    QLabel *label_;
};

// An indeterminate progress indicator named `name`, announced with the product's name (there is
// no text of its own).
QProgressBar *makeBusyIndicator(const QString &name, QWidget *parent);

// A page with a centred, indeterminate progress indicator.
class ProgressPage : public QWidget {
    Q_OBJECT
public:
    explicit ProgressPage(const QString &indicatorName, QWidget *parent = nullptr);

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    QWidget *indicator_;
};

// The page of a route name the route table does not know. As the first route it shows the view
// it was given (the auth gate); pushed over other pages it shows nothing and removes its own
// route after its first frame, so the user stays where they were.
class UnknownRoute : public QWidget {
    Q_OBJECT
public:
    using ChildFactory = std::function<QWidget *()>;
    explicit UnknownRoute(ChildFactory child, QWidget *parent = nullptr);

    // The view shown, or null while nothing is.
    QWidget *child() const { return child_.data(); }

protected:
    void showEvent(QShowEvent *event) override;

private:
    ChildFactory factory_;
    QPointer<QWidget> child_;
    bool decided_ = false;
};

} // namespace velmor
