#pragma once

#include "runtime/completer.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWidget>

#include <functional>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace velmor {

// The open-source licences of what the program is built on: each Debian package's own copyright
// file, read when the dialog opens (the package's name alone when the file is missing).
class LicencesDialog : public QWidget {
    Q_OBJECT
public:
    // Reads the text of one package's copyright file; none when it cannot be read.
    using Reader = std::function<std::optional<QString>(const QString &package)>;

    // The packages the program and its libraries come from.
    static const QStringList &packages();
    // The system's /usr/share/doc/<package>/copyright.
    static std::optional<QString> readInstalled(const QString &package);
    // One block per package: its name, then its licence text when there is one.
    static QString licencesText(const QString &version, const QStringList &packages, const Reader &read);

    LicencesDialog(const QString &version, Reader read = readInstalled, QWidget *parent = nullptr);

    QPlainTextEdit *text() const { return text_; }
    QPushButton *closeButton() const { return close_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *title_;
    QPlainTextEdit *text_;
    QPushButton *close_;
};

// Opens the dialog over the window of `context`.
runtime::Future<QVariant> showLicences(QWidget *context, const QString &version);

} // namespace velmor
