#pragma once

#include "config/settings.h"
#include "runtime/async.h"
#include "runtime/serial_chain.h"

#include <QString>

#include <memory>
#include <type_traits>

namespace velmor {

// An X25519 key pair, each half as 44 characters of padded standard base64.
struct WgKeyPair {
    QString privateKey;
    QString publicKey;

    bool operator==(const WgKeyPair &) const = default;
};

// One WireGuard key pair per signed-in account and environment, kept in the secure store.
// Every operation of every instance runs on one process-wide chain, so two callers that find no
// pair at the same time still end up with one pair. Key material never reaches a log line or a
// breadcrumb.
class WgKeyService {
public:
    explicit WgKeyService(std::shared_ptr<Settings> settings = Settings::of());

    // The account's pair, created and stored on first need. A stored public half that does not
    // match the private key is rewritten; a stored private key that cannot be a key (not
    // base64 of 32 bytes) is replaced by a new pair.
    // Fails with runtime::StateError "Sign in before configuring VPN." without an account.
    runtime::Task<WgKeyPair> getOrCreateKeyPair();

    // Deletes the current account's three items (at sign-out).
    runtime::Task<void> deleteKeyPair();

    // Deletes the unprefixed items of earlier versions. Not queued on the key chain.
    static runtime::Task<void> invalidateLegacyState();

    // Completes once every key operation queued so far, by any instance, has ended.
    static runtime::Task<void> drainPending();

private:
    // Runs `operation` (a callable returning a Task) on the key chain, after checking, when its
    // turn comes, that the session of `settings` may still be written.
    template<typename Operation>
    auto serialized(Operation operation) -> std::invoke_result_t<Operation>;

    static runtime::SerialChain &pending();
    static runtime::Task<QString> accountPrefix(std::shared_ptr<Settings> settings);
    static runtime::Task<WgKeyPair> getOrCreate(std::shared_ptr<Settings> settings);
    static runtime::Task<void> remove(std::shared_ptr<Settings> settings);

    std::shared_ptr<Settings> settings_;
};

template<typename Operation>
auto WgKeyService::serialized(Operation operation) -> std::invoke_result_t<Operation> {
    return pending().run([session = settings_->owner(), operation = std::move(operation)]() mutable {
        session->requireWritable();
        return operation();
    });
}

} // namespace velmor
