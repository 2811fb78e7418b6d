#include "wireguard_plugin_platform.h"

#include "service_wireguard_plugin.h"

#include <utility>

namespace velmor::wireguard_plugin {

namespace {
WireguardPluginPlatform *installed = nullptr;
} // namespace

WireguardPluginPlatform &WireguardPluginPlatform::instance() {
    if (installed) {
        return *installed;
    }
    // Lives for the process and is never destroyed: its socket must not outlive the event loop
    // in a static destructor.
    static auto *fallback = new ServiceWireguardPlugin(ServiceWireguardPlugin::defaultOptions());
    return *fallback;
}

WireguardPluginPlatform *WireguardPluginPlatform::setInstance(WireguardPluginPlatform *platform) {
    return std::exchange(installed, platform);
}

bool isNotImplemented(const runtime::PlatformError &error) {
    return error.code() == QLatin1String(kNotImplementedCode);
}

bool isNotImplemented(std::exception_ptr error) {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const runtime::PlatformError &platformError) {
        return isNotImplemented(platformError);
    } catch (...) {
        return false;
    }
}

} // namespace velmor::wireguard_plugin
