#pragma once

#include "api/core/qt_http_adapter.h"
#include "config/stores/keychain_secure_store.h"
#include "testing/test_driver.h"

namespace velmor::testing {

// Real exchanges and virtual time together: virtual time jumps only once real I/O has been
// quiet for a while (longer while requests or keychain jobs are in flight), so back-offs and
// time-outs pass at once where the network really stalls, but answers are never overtaken.
inline const DriveOptions kRealIo{
    .realQuiet = std::chrono::milliseconds(50),
    .realBusy =
        [] { return QtHttpAdapter::inFlightInProcess() > 0 || KeychainSecureStore::jobsInFlightInProcess() > 0; },
    // A loopback server thread can be starved for over a second when the whole suite runs in
    // parallel under the sanitizers.
    .busyQuiet = std::chrono::milliseconds(3000),
};

} // namespace velmor::testing
