#pragma once

#include "runtime/async.h"

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace velmor {

class Analytics;

// The two one-time questions as dialogs; the screens show them with the kit's dialog card.
class FirstRunPromptDialogs {
public:
    virtual ~FirstRunPromptDialogs() = default;
    // Keep the application in the system tray when its window is closed or minimised? True
    // "keep", false "not now", none when the dialog was closed without a choice.
    virtual runtime::Task<std::optional<bool>> showKeepInTray(QWidget *context) = 0;
    // The anonymous usage statistics notice. True "turn off", false "OK", none when closed
    // without a choice.
    virtual runtime::Task<std::optional<bool>> showUsageStatisticsNotice(QWidget *context) = 0;
};

// The questions the main screen asks after its first frame, one after the other. Each decides
// for itself whether it is due, opens only over a screen that is still there, on top and without
// a modal over it (else it is skipped and asked again at a later start), and stores the answer.
class FirstRunPrompts {
public:
    struct Services {
        // Whether the desktop offers a tray right now; the system's when absent.
        std::function<bool()> trayAvailable;
        // The usage ping; the process's when null.
        Analytics *analytics = nullptr;
    };

    explicit FirstRunPrompts(std::shared_ptr<FirstRunPromptDialogs> dialogs);
    FirstRunPrompts(std::shared_ptr<FirstRunPromptDialogs> dialogs, Services services);

    // The keep-in-tray question, when the settings offer it and a tray is there. Any answer is
    // stored (closing the dialog stores "not now"); a failed write is logged.
    runtime::Task<void> maybeShowKeepInTray(QWidget *context);
    // The usage notice, when statistics are active and the notice was not seen; "turn off"
    // switches them off, and the notice counts as seen whatever the answer. Whether it showed.
    runtime::Task<bool> maybeShowUsageStatisticsNotice(QWidget *context);
    // The keep-in-tray question, then, while `context` is still there, the usage notice. While
    // `context` lives, a tray that appears later (a panel started after the program) brings
    // the keep-in-tray question when it is still due.
    runtime::Task<void> offer(QWidget *context);

    // Whether a prompt may open over `context` now: it still exists, its route is the top one
    // and no modal overlay or modal window is open.
    static bool mayPromptOver(const QWidget *context);

private:
    void followTrayArrival(QWidget *context) const;

    std::shared_ptr<FirstRunPromptDialogs> dialogs_;
    Services services_;
};

} // namespace velmor
