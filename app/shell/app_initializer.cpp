/*
 * Runs the security start-up of an environment session and lets callers that arrive meanwhile wait
 * for the same run. A run enforces the build's pins, fetches the security policy and then
 * initialises pinning; if one of these steps fails, it goes on with the data it has, or the
 * defaults, and tries pinning once more. The stored data and the running future live in the
 * AppInitializer, which instance() replaces when the current session changes.
 */
#include "shell/app_initializer.h"

#include "api/core/api_client.h"
#include "config/environment_session.h"
#include "runtime/errors.h"
#include "runtime/reporting.h"
#include "util/log.h"

namespace velmor {

namespace {

const QString kTag = QStringLiteral("AppInitializer");

// Takes the service by value: the coroutine frame then owns it for as long as the manager works on
// the reference.
runtime::Task<void> initializeCurrentManager(std::shared_ptr<SecurityService> service,
                                             CertificatePinning::PinTable buildPins) {
    co_await CertificatePinningManager::instance()->initialize(*service, std::move(buildPins));
}

} // namespace

// A replaced initializer whose start-up is still running lives on through the self pointer that
// run() holds.
std::shared_ptr<AppInitializer> AppInitializer::instance() {
    static std::shared_ptr<AppInitializer> current;
    const auto session = EnvironmentSession::current();
    if (!current || current->session_ != session) {
        current = std::make_shared<AppInitializer>(session);
    }
    return current;
}

AppInitializer::AppInitializer(std::shared_ptr<EnvironmentSession> session, Dependencies dependencies)
    : session_(std::move(session)),
      dependencies_(std::move(dependencies)) {
    if (!dependencies_.makeService) {
        dependencies_.makeService = [session = session_] {
            return std::make_shared<SecurityService>(session, ApiClient::getHttpClient());
        };
    }
    if (!dependencies_.initializePinning) {
        dependencies_.initializePinning = &initializeCurrentManager;
    }
    if (!dependencies_.buildPins) {
        dependencies_.buildPins = CertificatePinning::builtInPins();
    }
}

runtime::Task<void> AppInitializer::initialize() {
    if (initialized_) {
        log::l(kTag, QStringLiteral("Already initialized, skipping"));
        co_return;
    }
    // Needs the object to be owned by a shared_ptr; run() then keeps it alive on its own.
    auto self = shared_from_this();
    if (running_) {
        // A copy, because run() resets running_ when it ends, while this caller may still be
        // suspended on it.
        const runtime::Future<void> running = *running_;
        co_await running;
        co_return;
    }
    const runtime::Future<void> running = runtime::toFuture(run(self));
    // A start-up that ended at once has nothing left to share (and must not be kept).
    if (!running.isDone()) {
        running_ = running;
    }
    co_await running;
}

runtime::Task<void> AppInitializer::run(std::shared_ptr<AppInitializer> self) {
    // Forgotten once it has ended, so that a failed start-up can run again.
    struct Forget {
        // Destroyed both on co_return and when an exception leaves run(); the self parameter
        // outlives it, so the reference holds.
        AppInitializer &initializer;
        ~Forget() { initializer.running_.reset(); }
    } forget{*self};

    std::shared_ptr<SecurityService> service;
    std::exception_ptr failure;
    try {
        log::l(kTag, QStringLiteral("Starting security service initialization..."));
        // The policy's own fetch goes out under the build's pins.
        if (self->session_ == EnvironmentSession::current()) {
            CertificatePinningManager::instance()->enforceBuildPins(*self->dependencies_.buildPins);
        }
        service = self->dependencies_.makeService();
        // Stored before pinning starts, so when only pinning fails the fetched policy is kept and
        // not replaced by the defaults.
        self->securityData_ = co_await service->fetchSecurityData();
        // The session can end during the fetch; this pinning step is then skipped, and the run
        // still counts as initialised.
        if (self->session_->isActive()) {
            co_await self->dependencies_.initializePinning(service, *self->dependencies_.buildPins);
        }
        log::l(kTag, QStringLiteral("Security service initialized successfully"));
        log::l(kTag, QStringLiteral("Pinning enabled: ") +
                         QVariant(self->securityData_->policy.tlsPinningEnabled.value_or(false)).toString());
        self->initialized_ = true;
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    const QString text = runtime::describeException(failure);
    log::l(kTag, QStringLiteral("Failed to initialize security service (using defaults)"), text);
    runtime::reporter().addBreadcrumb(
        {QStringLiteral("app.init"),
         runtime::BreadcrumbLevel::warning,
         QStringLiteral("Security service initialization failed, using defaults: ") + text,
         {}});
    if (!self->securityData_) {
        self->securityData_ = SecurityData::defaults();
    }
    std::exception_ptr critical;
    try {
        // Null when the first attempt failed before or inside makeService.
        if (!service) {
            service = self->dependencies_.makeService();
        }
        co_await self->dependencies_.initializePinning(service, *self->dependencies_.buildPins);
        self->initialized_ = true;
        co_return;
    } catch (...) {
        critical = std::current_exception();
    }
    const QString criticalText = runtime::describeException(critical);
    log::l(kTag, QStringLiteral("Critical: Certificate pinning initialization failed"), criticalText);
    runtime::reporter().addBreadcrumb({QStringLiteral("app.init"),
                                       runtime::BreadcrumbLevel::error,
                                       QStringLiteral("Certificate pinning initialization failed: ") + criticalText,
                                       {}});
    // initialized_ stays false and running_ is cleared, so the next initialize() starts over.
    std::rethrow_exception(critical);
}

} // namespace velmor
