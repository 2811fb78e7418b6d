/*
 * Sends ruleset text to libnftables inside this process and turns a refusal into a PlatformError.
 * Applying a table runs the text built by killSwitchRuleset or markRuleset; removing one runs a
 * declare-and-delete pair. All four operations go through one static helper that keeps nothing
 * between calls. The flag for the kill switch changes only after that helper has returned, so a
 * throw leaves it as it was.
 */
#include "vpn_service/network.h"

#include "runtime/errors.h"

#include <nftables/libnftables.h>

namespace velmor::vpn_service {

namespace {

class NftFirewall final : public Firewall {
public:
    NftFirewall(QString killSwitchTable, QString markTable)
        : killSwitchTable_(std::move(killSwitchTable)),
          markTable_(std::move(markTable)) {}

    void applyKillSwitch(const KillSwitchRules &rules) override {
        run(killSwitchRuleset(killSwitchTable_, rules));
        installed_ = true;
    }

    void removeKillSwitch() override {
        // Declaring first makes the delete succeed whether or not the table exists.
        run(QStringLiteral("table inet %1 {}\ndelete table inet %1\n").arg(killSwitchTable_));
        installed_ = false;
    }

    // Answers from the flag without asking the kernel, so it is true until the first successful
    // removal.
    bool killSwitchInstalled() const override { return installed_; }

    void applyMarkRules(std::uint32_t fwmark) override { run(markRuleset(markTable_, fwmark)); }

    void removeMarkRules() override { run(QStringLiteral("table inet %1 {}\ndelete table inet %1\n").arg(markTable_)); }

private:
    static void run(const QString &commands) {
        nft_ctx *context = nft_ctx_new(NFT_CTX_DEFAULT);
        if (!context) {
            throw runtime::PlatformError(QStringLiteral("firewall_failed"), QStringLiteral("nftables is unavailable"));
        }
        // With both streams buffered, nothing goes to the process's stdout or stderr, and the
        // error text can go into the exception.
        nft_ctx_buffer_output(context);
        nft_ctx_buffer_error(context);
        const QByteArray buffer = commands.toUtf8();
        const int result = nft_run_cmd_from_buffer(context, buffer.constData());
        // Copied before the context is freed, because the buffer belongs to it.
        const QString error = QString::fromUtf8(nft_ctx_get_error_buffer(context)).trimmed();
        nft_ctx_free(context);
        if (result != 0) {
            throw runtime::PlatformError(QStringLiteral("firewall_failed"),
                                         QStringLiteral("nftables refused the rules: ") + error);
        }
    }

    QString killSwitchTable_;
    QString markTable_;
    // Unknown at start: a table an earlier run left behind counts until it is replaced or removed.
    bool installed_ = true;
};

} // namespace

std::unique_ptr<Firewall> makeNftFirewall(QString killSwitchTable, QString markTable) {
    return std::make_unique<NftFirewall>(std::move(killSwitchTable), std::move(markTable));
}

} // namespace velmor::vpn_service
