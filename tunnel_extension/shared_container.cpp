/*
 * Keeps small files in two directories, one shared with other readers and one private, and builds
 * a JSON key-value suite and a start-error record on them. FileManager checks a directory's owner
 * and mode each time a folder is asked for, and its static file operations then work relative to
 * an open directory descriptor. DefaultsStore finds its folder, loads the whole object, edits it
 * and replaces the file, so nothing is cached between calls. Failures come back as false or an
 * empty result, not as exceptions.
 */
#include "shared_container.h"

#include <QJsonDocument>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmor::tunnel {
namespace {

// A directory descriptor that refuses a link in the last component.
class DirectoryFd {
public:
    explicit DirectoryFd(const QString &path)
        : fd_(::open(path.toLocal8Bit().constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
    ~DirectoryFd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same descriptor a second time.
    DirectoryFd(const DirectoryFd &) = delete;
    DirectoryFd &operator=(const DirectoryFd &) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

// write() may take only part of the data: if 60 of 100 bytes go out, the next round asks for 40
// from offset 60. A result of 0 counts as failure, as the loop might otherwise never end.
bool writeAll(int fd, const QByteArray &content) {
    qsizetype written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + written, static_cast<size_t>(content.size() - written));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        written += n;
    }
    return true;
}

// Names come from our own constants; a separator would leave the directory.
bool isPlainName(const QString &name) {
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QStringLiteral(".") &&
           name != QStringLiteral("..");
}

// A real directory (not a link) owned by us that grants nobody else `forbidden`.
bool isOwnDirectory(const QString &path, mode_t forbidden) {
    struct stat info {};
    return ::lstat(path.toLocal8Bit().constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & forbidden) == 0;
}

} // namespace

std::optional<QString> FileManager::appGroupId() const {
    // An empty path counts as no directory at all.
    if (!sharedDirectory_ || sharedDirectory_->isEmpty()) {
        log_.error(QStringLiteral("Cannot obtain app group ID from bundle"));
        return std::nullopt;
    }
    return sharedDirectory_;
}

std::optional<QString> FileManager::sharedFolderURL() const {
    const auto group = appGroupId();
    if (!group) {
        return std::nullopt;
    }
    if (!isOwnDirectory(*group, S_IWGRP | S_IWOTH)) {
        log_.error(QStringLiteral("Cannot obtain shared folder URL"));
        return std::nullopt;
    }
    return group;
}

std::optional<QString> FileManager::stateFolderURL() const {
    if (!stateDirectory_ || stateDirectory_->isEmpty()) {
        log_.error(QStringLiteral("No state directory: the tunnel's own defaults are not kept"));
        return std::nullopt;
    }
    if (!isOwnDirectory(*stateDirectory_, S_IRWXG | S_IRWXO)) {
        log_.error(QStringLiteral("Cannot use the state directory: it must be ours and closed to others"));
        return std::nullopt;
    }
    return stateDirectory_;
}

bool FileManager::deleteFile(const QString &folder, const QString &name) {
    DirectoryFd directory(folder);
    // With flags 0 unlinkat() removes files and links but not directories.
    return directory.ok() && isPlainName(name) && ::unlinkat(directory.get(), name.toLocal8Bit().constData(), 0) == 0;
}

bool FileManager::writeFileAtomically(const QString &folder, const QString &name, const QByteArray &content,
                                      unsigned mode) {
    DirectoryFd directory(folder);
    if (!directory.ok() || !isPlainName(name)) {
        return false;
    }
    const QByteArray target = name.toLocal8Bit();
    // The temporary file lies in the target's own directory, because a rename is atomic only
    // within one file system. O_EXCL makes a name that already exists an error instead of reusing
    // that file.
    const QByteArray temporary =
        "." + target + "." + QByteArray::number(QRandomGenerator::global()->generate64(), 16) + ".tmp";
    // The file starts with the owner's bits at most: 0644 & 0600 gives 0600. fchmod() then sets
    // the full mode.
    const int fd = ::openat(directory.get(), temporary.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0600);
    if (fd < 0) {
        return false;
    }
    // The umask must not narrow what readers of the container are meant to see.
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
    // close() stands first so that it runs even after a failed write, and its own error counts
    // too. Together with the fsync() above, this keeps a file that was not fully stored from being
    // renamed over the old one.
    ok = (::close(fd) == 0) && ok;
    // rename replaces a link of that name instead of writing through it.
    if (!ok || ::renameat(directory.get(), temporary.constData(), directory.get(), target.constData()) != 0) {
        ::unlinkat(directory.get(), temporary.constData(), 0);
        return false;
    }
    return true;
}

std::optional<QByteArray> FileManager::readFile(const QString &folder, const QString &name, qint64 limit) {
    DirectoryFd directory(folder);
    if (!directory.ok() || !isPlainName(name)) {
        return std::nullopt;
    }
    const int fd = ::openat(directory.get(), name.toLocal8Bit().constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    QByteArray content;
    char buffer[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A file over the limit is refused, not cut short: with 65536, a file of exactly that size
        // is read and one byte more gives none. Counting while reading also bounds a file that
        // grows meanwhile.
        if (n < 0 || content.size() + n > limit) {
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, n);
    }
    ::close(fd);
    return ok ? std::optional<QByteArray>(content) : std::nullopt;
}

std::optional<QString> DefaultsStore::folder() const {
    if (folder_ == Folder::shared) {
        return files_.sharedFolderURL();
    }
    // The takeover is tried on each access to a private suite, so one that failed before gets
    // another chance.
    auto folder = files_.stateFolderURL();
    if (folder) {
        adoptLegacyFile(*folder);
    }
    return folder;
}

void DefaultsStore::adoptLegacyFile(const QString &folder) const {
    const auto shared = files_.sharedFolderURL();
    if (!shared) {
        return;
    }
    const auto legacy = FileManager::readFile(*shared, fileName_, 64 * 1024);
    if (!legacy) {
        return;
    }
    // A suite of ours already there is newer; otherwise the old one moves over.
    const bool ours = FileManager::readFile(folder, fileName_, 64 * 1024).has_value();
    // The shared file is deleted only once the private folder holds a suite. If the write fails,
    // the old file stays for the next access.
    if (ours || FileManager::writeFileAtomically(folder, fileName_, *legacy, 0600)) {
        FileManager::deleteFile(*shared, fileName_);
    }
}

std::optional<QJsonObject> DefaultsStore::load(const QString &folder) const {
    const auto bytes = FileManager::readFile(folder, fileName_, 64 * 1024);
    if (!bytes) {
        return std::nullopt;
    }
    const QJsonDocument document = QJsonDocument::fromJson(*bytes);
    return document.isObject() ? std::optional<QJsonObject>(document.object()) : std::nullopt;
}

bool DefaultsStore::boolValue(const QString &key) const {
    const auto place = folder();
    if (!place) {
        return false;
    }
    const auto object = load(*place);
    // Only a JSON Boolean counts; the number 1 or the text "true" reads as false.
    return object && object->value(key).toBool(false);
}

QJsonObject DefaultsStore::objectValue(const QString &key) const {
    const auto place = folder();
    if (!place) {
        return {};
    }
    const auto object = load(*place);
    return object ? object->value(key).toObject() : QJsonObject();
}

// The whole object is rewritten, so the other keys survive the edit. `edit` runs before this
// returns, which lets the callers' lambdas capture their arguments by reference.
bool DefaultsStore::change(const std::function<void(QJsonObject &)> &edit) {
    const auto place = folder();
    if (!place) {
        return false;
    }
    // A missing or damaged file starts an empty suite.
    QJsonObject object = load(*place).value_or(QJsonObject());
    edit(object);
    // Shared suites get 0644 so that other users can read them; private ones are for the owner
    // alone.
    return FileManager::writeFileAtomically(*place, fileName_, QJsonDocument(object).toJson(QJsonDocument::Compact),
                                            folder_ == Folder::shared ? 0644 : 0600);
}

bool DefaultsStore::setBool(const QString &key, bool value) {
    return change([&key, value](QJsonObject &object) { object.insert(key, value); });
}

bool DefaultsStore::setObject(const QString &key, const QJsonObject &value) {
    return change([&key, &value](QJsonObject &object) { object.insert(key, value); });
}

// Removing an absent key still rewrites the file and returns true when that works.
bool DefaultsStore::remove(const QString &key) {
    return change([&key](QJsonObject &object) { object.remove(key); });
}

void ErrorNotifier::notify(const QString &errorText) const {
    if (!activationAttemptId_) {
        return;
    }
    const auto folder = files_.sharedFolderURL();
    if (!folder) {
        return;
    }
    // The first line is the attempt id and the rest is the error text, so a reader can match the
    // error to its own attempt.
    const QByteArray content = activationAttemptId_->toUtf8() + '\n' + errorText.toUtf8();
    FileManager::writeFileAtomically(*folder, QString::fromLatin1(kLastErrorFileName), content);
}

void ErrorNotifier::removeLastErrorFile(const FileManager &files) {
    const auto folder = files.sharedFolderURL();
    if (!folder) {
        return;
    }
    // The result is ignored, as a missing file is already the wanted state.
    FileManager::deleteFile(*folder, QString::fromLatin1(kLastErrorFileName));
}

} // namespace velmor::tunnel
