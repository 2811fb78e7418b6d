/*
 * Keeps one profile as a CBOR map in a state directory, with the file helpers this needs. Saving
 * checks the directory, writes a temporary file and renames it over the old one; loading reads the
 * file up to a size limit and decodes it. The store caches nothing, so a load sees what is on disk
 * at that moment. A missing file is a normal result for loading and removing, while other failures
 * throw PlatformError "state_file_error".
 */
#include "vpn_service/profile_store.h"

#include "runtime/errors.h"

#include <QCborValue>
#include <QFile>
#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmor::vpn_service {

using runtime::PlatformError;

namespace {

const QString kFileName = QStringLiteral("profile.cbor");

// Takes the error number as an argument, so callers can save errno before cleanup calls overwrite
// it.
PlatformError fileError(const char *what, const QString &path, int error) {
    return PlatformError(
        QStringLiteral("state_file_error"),
        QStringLiteral("%1 %2: %3").arg(QLatin1String(what), path, QString::fromLocal8Bit(std::strerror(error))));
}

// A missing key or a value of another type gives none, while an empty string stays a present
// value.
std::optional<QString> optionalText(const QCborValue &value) {
    if (value.isString()) {
        return value.toString();
    }
    return std::nullopt;
}

} // namespace

// The first key wins whenever it holds a string, even an empty one; a value of another type falls
// through to the second.
std::optional<QString> Profile::wgQuickConfig() const {
    // The same precedence the tunnel process reads with.
    const QCborValue primary = providerConfiguration.value(QStringLiteral("WgQuickConfig"));
    if (primary.isString()) {
        return primary.toString();
    }
    const QCborValue secondary = providerConfiguration.value(QStringLiteral("wgQuickConfig"));
    if (secondary.isString()) {
        return secondary.toString();
    }
    return std::nullopt;
}

// Unset optionals are left out rather than written as null. The keys must match those in
// fromCbor(), or a field is silently lost on the next load.
QCborMap Profile::toCbor() const {
    QCborMap map{{QStringLiteral("name"), name},
                 {QStringLiteral("bundleId"), bundleId},
                 {QStringLiteral("providerConfiguration"), providerConfiguration},
                 {QStringLiteral("includeAllNetworks"), includeAllNetworks},
                 {QStringLiteral("excludeLocalNetworks"), excludeLocalNetworks},
                 {QStringLiteral("onDemand"), onDemand}};
    if (location) {
        map.insert(QStringLiteral("location"), *location);
    }
    if (previousConfiguration) {
        map.insert(QStringLiteral("previousConfiguration"), *previousConfiguration);
    }
    if (previousLocation) {
        map.insert(QStringLiteral("previousLocation"), *previousLocation);
    }
    return map;
}

// Lenient: a missing key or wrong type becomes an empty text, an empty map, false or none, so a
// file lacking some keys still loads.
Profile Profile::fromCbor(const QCborMap &map) {
    Profile profile;
    profile.name = map.value(QStringLiteral("name")).toString();
    profile.bundleId = map.value(QStringLiteral("bundleId")).toString();
    profile.providerConfiguration = map.value(QStringLiteral("providerConfiguration")).toMap();
    profile.includeAllNetworks = map.value(QStringLiteral("includeAllNetworks")).toBool();
    profile.excludeLocalNetworks = map.value(QStringLiteral("excludeLocalNetworks")).toBool();
    profile.onDemand = map.value(QStringLiteral("onDemand")).toBool();
    profile.location = optionalText(map.value(QStringLiteral("location")));
    profile.previousConfiguration = optionalText(map.value(QStringLiteral("previousConfiguration")));
    profile.previousLocation = optionalText(map.value(QStringLiteral("previousLocation")));
    return profile;
}

// Uses lstat() so that a symbolic link at `dir` is seen as a link and refused by the directory
// check, not followed.
void ensurePrivateDirectory(const QString &dir, unsigned mode) {
    const QByteArray path = QFile::encodeName(dir);
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0) {
        if (errno != ENOENT) {
            throw fileError("cannot inspect", dir, errno);
        }
        // Parents are the installer's business; only the last element is ours to make.
        if (::mkdir(path.constData(), mode) != 0 && errno != EEXIST) {
            throw fileError("cannot create", dir, errno);
        }
        // Fills `info` for the checks below. After EEXIST the entry was made by someone else in
        // the meantime and may be a file or a link.
        if (::lstat(path.constData(), &info) != 0) {
            throw fileError("cannot inspect", dir, errno);
        }
    }
    if (!S_ISDIR(info.st_mode)) {
        throw PlatformError(QStringLiteral("state_file_error"), dir + QStringLiteral(" is not a directory"));
    }
    // The owner can change the mode again at will, so setting it would mean nothing in a directory
    // of another user.
    if (info.st_uid != ::geteuid()) {
        throw PlatformError(QStringLiteral("state_file_error"), dir + QStringLiteral(" is not ours"));
    }
    // The mask drops the file type: 040755 becomes 0755, which differs from 0700 and is corrected.
    // This also repairs a mode the umask narrowed in mkdir().
    if ((info.st_mode & 07777) != mode && ::chmod(path.constData(), mode) != 0) {
        throw fileError("cannot set the mode of", dir, errno);
    }
}

// Readers of `path` see either the old content or the new, not a part. On failure the old file
// stays in place.
void writeFileAtomically(const QString &path, const QByteArray &content, unsigned mode) {
    // Placed beside the target because rename() cannot cross file systems. O_EXCL makes a name
    // that is already taken fail instead of being reused.
    const QString temporary = path + QStringLiteral(".tmp-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
    const QByteArray temporaryName = QFile::encodeName(temporary);
    const int fd = ::open(temporaryName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        throw fileError("cannot create", temporary, errno);
    }
    qint64 written = 0;
    while (written < content.size()) {
        // write() may take less than asked: if 8192 of 10000 bytes went out, the next round sends
        // 1808 from offset 8192.
        const ssize_t n = ::write(fd, content.constData() + written, static_cast<size_t>(content.size() - written));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Saved first, since close() and unlink() may change errno.
            const int error = errno;
            ::close(fd);
            ::unlink(temporaryName.constData());
            throw fileError("cannot write", temporary, error);
        }
        written += n;
    }
    // The umask may have narrowed the mode; set exactly what was asked.
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(temporaryName.constData());
        throw fileError("cannot finish", temporary, error);
    }
    ::close(fd);
    // rename() replaces a link at the target itself, never what it points to.
    if (::rename(temporaryName.constData(), QFile::encodeName(path).constData()) != 0) {
        const int error = errno;
        ::unlink(temporaryName.constData());
        throw fileError("cannot replace", path, error);
    }
}

// None means only that the file does not exist; an empty file gives an empty array. A symbolic
// link as the last path element throws, while links in parent directories are followed.
std::optional<QByteArray> readFileNoFollow(const QString &path, qint64 limit) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw fileError("cannot open", path, errno);
    }
    QByteArray content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            throw fileError("cannot read", path, error);
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, n);
        // Checked after each chunk, so memory use passes the limit by at most one buffer. Content
        // of exactly `limit` bytes is accepted.
        if (content.size() > limit) {
            ::close(fd);
            throw PlatformError(QStringLiteral("state_file_error"), path + QStringLiteral(" is too large"));
        }
    }
    ::close(fd);
    return content;
}

ProfileStore::ProfileStore(QString stateDir) : dir_(std::move(stateDir)) {}

QString ProfileStore::path() const {
    return dir_ + QLatin1Char('/') + kFileName;
}

// The limit is 4 MiB. An empty file is not treated as missing: it does not decode to a map, so it
// throws.
std::optional<Profile> ProfileStore::load() const {
    const auto content = readFileNoFollow(path(), 4 * 1024 * 1024);
    if (!content) {
        return std::nullopt;
    }
    const QCborValue value = QCborValue::fromCbor(*content);
    if (!value.isMap()) {
        throw PlatformError(QStringLiteral("state_file_error"), QStringLiteral("The saved profile is unreadable"));
    }
    return Profile::fromCbor(value.toMap());
}

void ProfileStore::save(const Profile &profile) {
    // Comes first because the temporary file is created in this directory; a refusal here leaves
    // the saved profile untouched.
    ensurePrivateDirectory(dir_, 0700);
    writeFileAtomically(path(), profile.toCbor().toCborValue().toCbor(), 0600);
}

// A file already gone counts as removed, so a repeated call is harmless.
void ProfileStore::remove() {
    if (::unlink(QFile::encodeName(path()).constData()) != 0 && errno != ENOENT) {
        throw fileError("cannot remove", path(), errno);
    }
}

} // namespace velmor::vpn_service
