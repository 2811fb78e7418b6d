#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <functional>

namespace velmor::host {

// One running program per user session: the first start owns a well-known name on the session
// bus and answers org.freedesktop.Application.Activate at the name's object path by bringing
// its window to the front; a later start asks it to and ends.
class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    enum class Outcome {
        First,     // this start owns the name and answers activations while it lives
        Activated, // another start owns it and brought its window to the front: end with 0
        Unguarded, // no usable session bus: run without the guard
        NoAnswer,  // another start owns it but did not answer: end with 1
    };
    struct Claim {
        Outcome outcome;
        QString detail; // why, for Unguarded and NoAnswer
    };

    SingleInstance(QDBusConnection bus, QString name, std::function<void()> activate);
    ~SingleInstance() override;

    // Blocks at most `answerLimit` for the other start's answer.
    Claim claim(std::chrono::milliseconds answerLimit = std::chrono::seconds(5));

    // "com.example.App" -> "/com/example/App", as the freedesktop application interface has it.
    static QString objectPath(const QString &name);

public Q_SLOTS:
    // Called over the bus by a later start; `platformData` is not used.
    Q_SCRIPTABLE void Activate(const QVariantMap &platformData);

private:
    void withdraw();

    QDBusConnection bus_;
    QString name_;
    std::function<void()> activate_;
    bool exported_ = false;
    bool owned_ = false;
};

} // namespace velmor::host
