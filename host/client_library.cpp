#include "client_library.h"

#include <QMainWindow>
#include <QStringList>

#include <cstdlib>
#include <memory>

#include <dlfcn.h>

namespace velmor::host {

namespace {

// The program's library search path, its RUNPATH with $ORIGIN resolved among it, as the loader
// reports it. A sanitizer's dlopen looks a bare name up from its own runtime instead of the
// program, so the module is opened by each full path in turn.
QStringList librarySearchPath() {
    QStringList dirs;
    void *self = ::dlopen(nullptr, RTLD_LAZY);
    if (self == nullptr) {
        return dirs;
    }
    Dl_serinfo size{};
    if (::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
        std::unique_ptr<void, decltype(&std::free)> buffer(std::malloc(size.dls_size), &std::free);
        auto *info = static_cast<Dl_serinfo *>(buffer.get());
        if (info != nullptr && ::dlinfo(self, RTLD_DI_SERINFOSIZE, info) == 0 &&
            ::dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
            for (unsigned int i = 0; i < info->dls_cnt; ++i) {
                dirs << QString::fromLocal8Bit(info->dls_serpath[i].dls_name);
            }
        }
    }
    ::dlclose(self);
    return dirs;
}

} // namespace

QString startClientLibrary(QMainWindow &window, const char *module) {
    // Kept loaded for the process's life: the library's objects live until it ends.
    void *handle = nullptr;
    for (const QString &dir : librarySearchPath()) {
        handle = ::dlopen(QString(dir + u'/' + QString::fromLocal8Bit(module)).toLocal8Bit().constData(),
                          RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr) {
            break;
        }
    }
    if (handle == nullptr) {
        // Where the loader finds it by name alone (its cache); its error names the module.
        handle = ::dlopen(module, RTLD_NOW | RTLD_LOCAL);
    }
    if (handle == nullptr) {
        return QString::fromLocal8Bit(::dlerror());
    }
    using Start = bool (*)(QMainWindow *);
    auto start = reinterpret_cast<Start>(::dlsym(handle, "velmorvpn_start"));
    if (start == nullptr) {
        return QString::fromLocal8Bit(::dlerror());
    }
    if (!start(&window)) {
        return QStringLiteral("it refused to start");
    }
    return {};
}

} // namespace velmor::host
