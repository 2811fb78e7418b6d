/*
 * Downloads a list of package names over HTTPS, reads a version out of each name that fits a
 * pattern, and reports the greatest one if it is above the installed version. The pattern text is
 * turned into a regular expression once, and its capture groups 1 to 4 become major, minor, patch
 * and build. A guard object tied to the network reply limits the wait and the size during the
 * transfer. HTTP client failures end as "no newer release" instead of reaching the caller.
 */
#include "services/update/mac_direct_update_check.h"

#include "api/core/qt_http_adapter.h"
#include "services/main_logic_config.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QPointer>
#include <QStringList>

#include <stdexcept>

namespace velmor {

using runtime::Task;

namespace {

const QString kVersionPlaceholder = QStringLiteral("X.Y.Z");
// The anchors refuse "1.2" and "1.2.3-beta", and \z also refuses a trailing line break, which $
// would let through. Four digits at most keep toInt() in range.
const QRegularExpression kInstalledVersion(QStringLiteral("^(\\d{1,4})\\.(\\d{1,4})\\.(\\d{1,4})\\z"));
// Nine digits at most, so the largest value, 999999999, still fits an int.
const QRegularExpression kBuildDigits(QStringLiteral("^\\d{1,9}\\z"));
const QRegularExpression kBlanks(QStringLiteral("\\s+"));
const QRegularExpression kLineBreaks(QStringLiteral("\\r\\n|\\r|\\n"));

// Stops the wait for an answer that does not begin in time, and a body that grows past the cap,
// while it is still arriving: nothing past the cap is ever held.
class FeedReplyGuard final : public QObject {
public:
    // The reply is the parent, so the guard is deleted together with it. The lambdas hold a
    // QPointer, which reads as null once the reply is gone.
    explicit FeedReplyGuard(QNetworkReply *reply) : QObject(reply) {
        QPointer<QNetworkReply> watched(reply);
        firstByte_ = runtime::Scheduler::instance().schedule(MacDirectUpdateCheck::kFirstByteLimit, [watched] {
            if (watched && watched->isRunning()) {
                QtHttpAdapter::refuse(watched, HttpErrorKind::receiveTimeout,
                                      QStringLiteral("the feed did not answer in time"));
            }
        });
        // Arriving headers already count as an answer and end the first wait, even if no body byte
        // has come.
        connect(reply, &QNetworkReply::metaDataChanged, this, [this] { firstByte_.cancel(); });
        connect(reply, &QNetworkReply::readyRead, this, [this, watched] {
            firstByte_.cancel();
            // A body of exactly 65536 bytes passes; one byte more aborts the transfer.
            if (watched && watched->bytesAvailable() > MacDirectUpdateCheck::kMaxBodyBytes) {
                QtHttpAdapter::refuse(watched, HttpErrorKind::unknown, QStringLiteral("the feed is too large"));
            }
        });
    }

private:
    runtime::Timer firstByte_;
};

std::optional<MacDirectRelease> installedFromApplication() {
    // The program reports no build number of its own.
    return MacDirectRelease::fromApp(QCoreApplication::applicationVersion(), QString());
}

} // namespace

QString MacDirectRelease::version() const {
    return QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(patch);
}

// The update banner stores this text to remember a dismissal, so another format would no longer
// match the ids already stored.
QString MacDirectRelease::id() const {
    return version() + QLatin1Char('-') + QString::number(build);
}

QString MacDirectRelease::label() const {
    return build == 0 ? version() : version() + QStringLiteral(" (") + QString::number(build) + QLatin1Char(')');
}

std::optional<MacDirectRelease> MacDirectRelease::fromFileName(const QString &fileName) {
    return ReleaseFilePattern::configured().match(fileName);
}

// An empty build text gives build 0, but a build text that is present and unreadable refuses the
// whole release instead of falling back to 0.
std::optional<MacDirectRelease> MacDirectRelease::fromApp(const QString &version, const QString &build) {
    const auto parts = kInstalledVersion.match(version);
    if (!parts.hasMatch()) {
        return std::nullopt;
    }
    MacDirectRelease release{parts.captured(1).toInt(), parts.captured(2).toInt(), parts.captured(3).toInt(), 0};
    if (!build.isEmpty()) {
        if (!kBuildDigits.match(build).hasMatch()) {
            return std::nullopt;
        }
        release.build = build.toInt();
    }
    return release;
}

std::optional<ReleaseFilePattern> ReleaseFilePattern::parse(const QString &pattern) {
    const qsizetype at = pattern.indexOf(kVersionPlaceholder);
    // The second search starts just past the first hit, so a repeated placeholder is refused and
    // the group numbers used in match() stay fixed.
    if (at < 0 || pattern.indexOf(kVersionPlaceholder, at + 1) >= 0) {
        return std::nullopt;
    }
    const QString prefix = pattern.left(at);
    QString rest = pattern.mid(at + kVersionPlaceholder.size());
    QString buildPart;
    // For "velmorvpn_X.Y.Z[-B]_amd64.deb" the rest is "[-B]_amd64.deb" and close is 2. The
    // separator is then the one character "-", and the rest after the bracket becomes
    // "_amd64.deb". The whole build part is optional in the expression, so names without a build
    // match too.
    if (rest.startsWith(QLatin1Char('['))) {
        const qsizetype close = rest.indexOf(QStringLiteral("B]"));
        if (close < 1) {
            return std::nullopt;
        }
        buildPart =
            QStringLiteral("(?:") + QRegularExpression::escape(rest.mid(1, close - 1)) + QStringLiteral("(\\d{1,6}))?");
        rest = rest.mid(close + 2);
    }
    // A bracket still left here is not a build part directly after the version, so the pattern is
    // refused rather than read as literal text.
    if (prefix.contains(QLatin1Char('[')) || rest.contains(QLatin1Char('['))) {
        return std::nullopt;
    }
    // Literal parts are escaped, so the dot in ".deb" matches only a dot. Both ends are anchored,
    // so a longer name that merely contains a package name does not match.
    QRegularExpression expression(QLatin1Char('^') + QRegularExpression::escape(prefix) +
                                  QStringLiteral("(\\d{1,4})\\.(\\d{1,4})\\.(\\d{1,4})") + buildPart +
                                  QRegularExpression::escape(rest) + QStringLiteral("\\z"));
    if (!expression.isValid()) {
        return std::nullopt;
    }
    return ReleaseFilePattern(std::move(expression));
}

const ReleaseFilePattern &ReleaseFilePattern::configured() {
    static const ReleaseFilePattern pattern = [] {
        auto parsed = parse(QString::fromUtf8(main_logic_config::kUpdateFilePattern));
        // "(?!)" is a lookahead that fails at every position, so match() gives none for every name
        // and no update is found.
        if (!parsed) {
            // The configure step refuses such a setting; a pattern that names nothing is safe.
            return ReleaseFilePattern(QRegularExpression(QStringLiteral("(?!)")));
        }
        return *parsed;
    }();
    return pattern;
}

std::optional<MacDirectRelease> ReleaseFilePattern::match(const QString &fileName) const {
    const auto found = expression_.match(fileName);
    if (!found.hasMatch()) {
        return std::nullopt;
    }
    MacDirectRelease release{found.captured(1).toInt(), found.captured(2).toInt(), found.captured(3).toInt(), 0};
    // The first test holds only for a pattern with a build part, the second only when this name
    // carries a build. Otherwise build stays 0.
    if (expression_.captureCount() >= 4 && found.hasCaptured(4)) {
        release.build = found.captured(4).toInt();
    }
    return release;
}

MacDirectUpdateCheck::MacDirectUpdateCheck() : MacDirectUpdateCheck(Options{}) {}

// Fills each option left out, so the other methods can call installedRelease and dereference
// pattern without checking them.
MacDirectUpdateCheck::MacDirectUpdateCheck(Options options) : options_(std::move(options)) {
    if (options_.sumsUrl.isEmpty()) {
        options_.sumsUrl = sumsUrl();
    }
    if (!options_.installedRelease) {
        options_.installedRelease = &installedFromApplication;
    }
    if (!options_.pattern) {
        options_.pattern = ReleaseFilePattern::configured();
    }
}

QString MacDirectUpdateCheck::sumsUrl() {
    return QStringLiteral("https://") + QString::fromUtf8(main_logic_config::kPackagesHost) +
           QString::fromUtf8(main_logic_config::kUpdateFeedPath);
}

std::optional<MacDirectRelease> MacDirectUpdateCheck::newestRelease(const QString &list) const {
    std::optional<MacDirectRelease> newest;
    for (const QString &line : list.split(kLineBreaks)) {
        // The last word of a line is taken as the file name; the digest before it is not looked
        // at. A line with a single word is tried as a name as well.
        const QStringList pieces = line.trimmed().split(kBlanks, Qt::SkipEmptyParts);
        if (pieces.isEmpty()) {
            continue;
        }
        const auto release = options_.pattern->match(pieces.last());
        // Parts compare as numbers, so 1.10.0 beats 1.9.3 although it sorts lower as text. The
        // strict comparison keeps the first of equal releases.
        if (release && (!newest || *release > *newest)) {
            newest = release;
        }
    }
    return newest;
}

Task<std::optional<MacDirectRelease>> MacDirectUpdateCheck::newerRelease() {
    const auto installed = options_.installedRelease();
    // Without a readable installed version there is nothing to compare with, so no request is
    // sent.
    if (!installed) {
        co_return std::nullopt;
    }
    // One client per check, closed at its end.
    QtHttpAdapter::Config config;
    config.replyHook = [](QNetworkReply *reply, QtHttpAdapter::ReplyPhase phase) {
        if (phase == QtHttpAdapter::ReplyPhase::beforeSend) {
            new FeedReplyGuard(reply);
        }
    };
    const auto adapter = std::make_shared<QtHttpAdapter>(std::move(config));
    RequestOptions request;
    request.method = "GET";
    request.path = options_.sumsUrl;
    // A redirect comes back with its own status and fails the check for 200 below, so the list is
    // read only from the configured address.
    request.followRedirects = false;
    request.responseType = ResponseType::bytes;
    request.receiveTimeout = kPieceLimit;

    std::optional<MacDirectRelease> newer;
    try {
        const HttpResponse response = co_await adapter->fetch(std::move(request));
        if (response.statusCode == 200 && response.body.size() <= kMaxBodyBytes) {
            // Malformed sequences become replacement characters; the names around them still count.
            const auto newest = newestRelease(QString::fromUtf8(response.body));
            // Strictly greater: with 1.2.3 installed, a list whose best entry is also 1.2.3 gives
            // none.
            if (newest && *newest > *installed) {
                newer = newest;
            }
        }
    } catch (const HttpClientError &) {
        // Unreachable, slow, refused or too large: no update to tell of.
    }
    // Placed after the try block so that it runs both after an answer and after a caught HTTP
    // error.
    adapter->close(true);
    co_return newer;
}

} // namespace velmor
