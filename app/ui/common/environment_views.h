#pragma once

#include "config/app_environment.h"

#include <QLabel>
#include <QWidget>

namespace velmor {

// A pill saying that the build talks to the beta backend; nothing for production.
class EnvironmentBadge : public QLabel {
    Q_OBJECT
public:
    explicit EnvironmentBadge(QWidget *parent = nullptr);
    EnvironmentBadge(AppEnvironment environment, QWidget *parent);

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
};

// "Environment / API host" and the host of the backend the build talks to.
class EnvironmentHostRow : public QWidget {
    Q_OBJECT
public:
    explicit EnvironmentHostRow(bool dark, QWidget *parent = nullptr);
    EnvironmentHostRow(bool dark, AppEnvironment environment, QString backendAddress, QWidget *parent);

    // The host of `address` when it parses and has one, else `fallback`.
    static QString hostOf(const QString &address, const QString &fallback);

    QString shownHost() const;

protected:
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void retranslate();
    void alignHost();
    void elide();

    QLabel *label_;
    QLabel *host_;
    QString fullHost_;
};

} // namespace velmor
