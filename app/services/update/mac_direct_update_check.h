#pragma once

#include "runtime/async.h"
#include "runtime/scheduler.h"

#include <QRegularExpression>
#include <QString>

#include <compare>
#include <functional>
#include <optional>

namespace velmor {

// The version of one release of the directly distributed build. Ordered by major, minor, patch,
// then build, as numbers.
struct MacDirectRelease {
    int major = 0;
    int minor = 0;
    int patch = 0;
    int build = 0;

    // "<major>.<minor>.<patch>"
    QString version() const;
    // The version, "-" and the build: "1.2.3-0".
    QString id() const;
    // The version alone for build 0, else "1.2.3 (7)".
    QString label() const;

    // A release from a package file name of the build's pattern; none for any other name.
    static std::optional<MacDirectRelease> fromFileName(const QString &fileName);
    // The installed release from the application's version ("x.y.z", each 1 to 4 digits) and
    // build text (empty for 0, else decimal digits); none when either cannot be read.
    static std::optional<MacDirectRelease> fromApp(const QString &version, const QString &build);

    friend auto operator<=>(const MacDirectRelease &, const MacDirectRelease &) = default;
};

// The names of the packages in the feed: literal text around "X.Y.Z" (the version, each number 1
// to 4 digits), optionally followed by "[<separator>B]" (the build, 1 to 6 digits, after the
// separator). "velmorvpn_X.Y.Z[-B]_amd64.deb" names velmorvpn_1.2.3_amd64.deb and
// velmorvpn_1.2.3-7_amd64.deb. Whole names only, case-sensitive.
class ReleaseFilePattern {
public:
    // None when `pattern` has no "X.Y.Z", has it twice, or has a "[" that is not a build part.
    static std::optional<ReleaseFilePattern> parse(const QString &pattern);
    // The build's pattern (a build setting; checked when the product is configured).
    static const ReleaseFilePattern &configured();

    std::optional<MacDirectRelease> match(const QString &fileName) const;

private:
    explicit ReleaseFilePattern(QRegularExpression expression) : expression_(std::move(expression)) {}
    QRegularExpression expression_;
};

// Whether the package feed lists a release newer than the one installed. The feed is a checksum
// list (a digest and a file name per line) on the packages host; only the names count.
class MacDirectUpdateCheck {
public:
    static constexpr runtime::Duration kFirstByteLimit{10000};
    static constexpr runtime::Duration kPieceLimit{10000};
    static constexpr qsizetype kMaxBodyBytes = 65536;

    struct Options {
        // The feed's address; sumsUrl() when empty.
        QString sumsUrl;
        // The installed release; the application's version (no build) when absent.
        std::function<std::optional<MacDirectRelease>()> installedRelease;
        // Package names; the build's pattern when absent.
        std::optional<ReleaseFilePattern> pattern;
    };

    MacDirectUpdateCheck();
    explicit MacDirectUpdateCheck(Options options);

    // "https://" + the packages host + the feed path (build settings).
    static QString sumsUrl();

    // A release strictly newer than the installed one, or none. Every network, time-out and
    // format problem gives none: a redirect, a status other than 200, no answer within
    // kFirstByteLimit, a pause over kPieceLimit, a body over kMaxBodyBytes.
    runtime::Task<std::optional<MacDirectRelease>> newerRelease();

    // The greatest release the list names (the first of equal ones), or none.
    std::optional<MacDirectRelease> newestRelease(const QString &list) const;

private:
    Options options_;
};

} // namespace velmor
