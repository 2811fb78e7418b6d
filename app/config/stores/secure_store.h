#pragma once

#include "runtime/async.h"

#include <QString>

#include <optional>

namespace velmor {

// The keychain: private texts by key, kept by the desktop's secret service.
// Failures are runtime::PlatformError; the code kStorageError marks the transient ones that
// are worth one more try after a pause, every other failure carries another code.
class SecureStore {
public:
    static constexpr const char *kStorageError = "StorageError";

    virtual ~SecureStore() = default;

    // none when no item is stored under `key`.
    virtual runtime::Task<std::optional<QString>> read(QString key) = 0;
    virtual runtime::Task<void> write(QString key, QString value) = 0;
    // Deleting an absent item succeeds.
    virtual runtime::Task<void> remove(QString key) = 0;

    // The process's store: the desktop keychain unless another was installed.
    static SecureStore &instance();
    // Installs `store` (not owned); nullptr restores the default. Returns the previous one.
    static SecureStore *setInstance(SecureStore *store);
};

} // namespace velmor
