// A client of the VPN service's control socket for the end-to-end test:
//   test_client SOCKET call METHOD [JSON|@FILE]   → "OK <json>" or "ERROR <code> <message> <details-json>"
//   test_client SOCKET call-texts METHOD KEY=VALUE|KEY=@FILE...  the same with a map of texts
//   test_client SOCKET wait-status STATUS SECONDS → "OK STATUS" once the service reports it
//   test_client SOCKET wait-event EVENT SECONDS   → "READY" once connected, then "OK <json>" with the
//                                                   value of the first pushed EVENT
#include "ipc/control_client.h"
#include "runtime/errors.h"
#include "testing/test_driver.h"

#include <QCborMap>
#include <QCborValue>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QTextStream>
#include <QThread>

#include <chrono>

using namespace velmor;

namespace {

// Renders a reply value as compact JSON on one line. A map or list becomes a JSON document
// directly; a text, number, bool or null goes through a one-element array, because a QJsonDocument
// holds only an object or an array at its top level.
QString json(const QCborValue &value) {
    const QJsonValue plain = value.toJsonValue();
    if (plain.isObject() || plain.isArray()) {
        return QString::fromUtf8(QJsonDocument::fromVariant(plain.toVariant()).toJson(QJsonDocument::Compact));
    }
    // The wrapper's brackets are cut off again: the text up serialises as ["up"], 6 bytes, and
    // mid(1, 4) leaves "up" with its quotes. An undefined value comes out as null.
    const QByteArray wrapped = QJsonDocument(QJsonArray{plain}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    QTextStream out(stdout);
    // args[0] is the program, so four entries guarantee that args[3] exists for every command
    // below; the two waits check for their fifth entry themselves.
    if (args.size() < 4) {
        out << "usage: test_client SOCKET call METHOD [JSON|@FILE] | SOCKET wait-status STATUS SECONDS\n";
        return 2;
    }
    ipc::ControlClientOptions options;
    options.socketPath = args[1];
    ipc::ControlClient client(options);
    testing::DriveOptions drive;
    drive.autoAdvance = false;
    drive.realLimit = std::chrono::seconds(60);

    // Blocks until the call's task has ended, driving the event loop meanwhile. The 45 s given to
    // the call stay under the driver's 60 s. What the call throws ends up in the handlers at the
    // bottom of main.
    const auto call = [&](const QString &method, std::optional<QCborValue> callArgs) {
        return testing::runToEnd(client.call(method, std::move(callArgs), std::chrono::seconds(45)), drive);
    };
    try {
        if (args[2] == QLatin1String("call")) {
            // Stays empty without a fifth entry, so the call carries no argument at all, which is
            // distinct from passing a JSON null.
            std::optional<QCborValue> callArgs;
            if (args.size() > 4) {
                QByteArray text = args[4].toUtf8();
                // No JSON value begins with @, so the prefix cannot hide a valid inline argument.
                if (args[4].startsWith(QLatin1Char('@'))) {
                    QFile file(args[4].mid(1));
                    if (!file.open(QIODevice::ReadOnly)) {
                        out << "cannot read " << args[4] << "\n";
                        return 2;
                    }
                    text = file.readAll();
                }
                // Wrapped in an array so that bare texts and numbers parse too.
                const QJsonDocument document = QJsonDocument::fromJson("[" + text + "]");
                // Text that does not parse yields a null document, which is not an array. Empty
                // text still passes as [], and at(0) then gives an undefined value.
                if (!document.isArray()) {
                    out << "bad JSON arguments\n";
                    return 2;
                }
                callArgs = QCborValue::fromJsonValue(document.array().at(0));
            }
            const QCborValue result = call(args[3], callArgs);
            out << "OK " << json(result) << Qt::endl;
            return 0;
        }
        if (args[2] == QLatin1String("call-texts")) {
            QCborMap map;
            for (const auto &pair : args.mid(4)) {
                const auto split = pair.indexOf(QLatin1Char('='));
                // Rejects a missing = (-1) and an empty key (0). Only the first = splits, so k=a=b
                // gives the key k with a=b, and k= gives an empty text. A repeated key keeps its
                // last value.
                if (split <= 0) {
                    out << "bad argument " << pair << "\n";
                    return 2;
                }
                QString value = pair.mid(split + 1);
                if (value.startsWith(QLatin1Char('@'))) {
                    QFile file(value.mid(1));
                    if (!file.open(QIODevice::ReadOnly)) {
                        out << "cannot read " << value << "\n";
                        return 2;
                    }
                    value = QString::fromUtf8(file.readAll());
                }
                map.insert(pair.left(split), value);
            }
            const QCborValue result = call(args[3], QCborValue(map));
            out << "OK " << json(result) << Qt::endl;
            return 0;
        }
        if (args[2] == QLatin1String("wait-status") && args.size() > 4) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(args[4].toInt());
            QString last;
            // The deadline is checked only between calls, so a slow call can run past it. A
            // SECONDS that is no number reads as 0 and times out without asking.
            while (std::chrono::steady_clock::now() < deadline) {
                last = call(QStringLiteral("status"), std::nullopt).toString();
                if (last == args[3]) {
                    out << "OK " << last << Qt::endl;
                    return 0;
                }
                QThread::msleep(100);
            }
            out << "TIMEOUT last status " << last << Qt::endl;
            return 1;
        }
        if (args[2] == QLatin1String("wait-event") && args.size() > 4) {
            std::optional<QCborValue> seen;
            // Subscribed before the first call, so an event pushed right after connecting is not
            // missed.
            auto subscription = client.subscribe([&seen, name = args[3]](const ipc::Event &event) {
                if (!seen && event.event == name) {
                    const auto *value = std::get_if<QCborValue>(&event.outcome);
                    // An outcome without a value still fills seen, which ends the wait and prints
                    // null.
                    seen = value ? *value : QCborValue();
                }
            });
            call(QStringLiteral("nativeInit"), std::nullopt); // connected: later events reach us
            out << "READY" << Qt::endl;
            testing::DriveOptions wait = drive;
            wait.realLimit = std::chrono::seconds(args[4].toInt());
            if (!testing::driveUntil([&seen] { return seen.has_value(); }, wait)) {
                out << "TIMEOUT no " << args[3] << " event" << Qt::endl;
                return 1;
            }
            out << "OK " << json(*seen) << Qt::endl;
            return 0;
        }
    } catch (const runtime::PlatformError &error) {
        // simplified() folds line breaks in the message, keeping the error on one line; absent
        // details print as null.
        const QCborValue details = error.details() ? QCborValue::fromVariant(*error.details()) : QCborValue();
        out << "ERROR " << error.code() << ' ' << error.message().simplified() << ' ' << json(details) << Qt::endl;
        return 1;
    } catch (const std::exception &error) {
        out << "ERROR exception " << QString::fromUtf8(error.what()).simplified() << Qt::endl;
        return 1;
    }
    // Also reached when a wait command lacks its SECONDS. Exit code 2 marks wrong usage, 1 a
    // failed call or a timeout.
    out << "unknown command\n";
    return 2;
}
