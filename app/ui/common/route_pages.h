#pragma once

#include <QString>
#include <QWidget>

class QLabel;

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

class BusyIndicator;

// The kit's circular busy indicator named `name`, announced with the product's name (there is
// no text of its own).
BusyIndicator *makeBusyIndicator(const QString &name, QWidget *parent);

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

} // namespace velmor
