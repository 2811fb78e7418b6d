#pragma once

#include "runtime/completer.h"
#include "runtime/scheduler.h"

#include <QObject>
#include <QPointer>
#include <QVariant>

#include <deque>
#include <memory>
#include <optional>

class QWidget;

namespace velmor {

// Where an overlay stands over the window. Dialogs and slide-over modals are modal: a scrim
// covers the window beneath and keyboard focus moves into them. Toasts and banners take no focus.
enum class OverlayKind {
    dialog,    // centred over a scrim
    slideOver, // along the end edge (right, or left in right-to-left text), full height, over a scrim
    toast,     // bottom centre, closes itself after its duration
    banner,    // across the top
};

struct OverlayOptions {
    OverlayKind kind = OverlayKind::dialog;
    // A press on the scrim or Escape closes a modal overlay with an empty result.
    bool dismissible = true;
    // How long a toast stays.
    runtime::Duration duration{4000};
};

// Shows the overlays of one window, one queue for all of them: they open in the order they were
// asked for, each when the place it needs is free (one modal, one toast and one banner at a
// time), and a later one never overtakes an earlier one that waits. When a modal overlay closes,
// keyboard focus returns to the widget that had it before, when that still exists.
//
// The overlay widgets themselves (alert, slide-over modal, toast, banner) are the UI kit's; they
// plug in through open() and close().
class OverlayHost : public QObject {
    Q_OBJECT
public:
    // Overlays are placed over `surface`, which must outlive nothing of the host's.
    explicit OverlayHost(QWidget *surface);
    ~OverlayHost() override;

    // Takes `content` (reparented, deleted once closed) and queues it. The future gives the result
    // close() was called with; an empty one when it was dismissed or the host went away.
    runtime::Future<QVariant> open(QWidget *content, OverlayOptions options = {});
    // Closes `content` when shown, or drops it from the queue. Nothing happens for an unknown one.
    void close(QWidget *content, QVariant result = {});

    // What is shown now in the place of `kind` (dialogs and slide-overs share one), or null.
    QWidget *shown(OverlayKind kind) const;
    // Overlays waiting for their turn.
    std::size_t queued() const { return queue_.size(); }

    // The host of the window `widget` is in, or null.
    static OverlayHost *of(const QWidget *widget);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    enum class Slot { modal, toast, banner };
    struct Entry {
        QPointer<QWidget> content;
        OverlayOptions options;
        runtime::Completer<QVariant> result;
        QPointer<QWidget> scrim;
        QPointer<QWidget> focusBefore;
        runtime::Timer expiry;
    };

    static Slot slotOf(OverlayKind kind);
    std::shared_ptr<Entry> &slot(Slot which);
    const std::shared_ptr<Entry> &slot(Slot which) const;
    void pump();
    void present(const std::shared_ptr<Entry> &entry);
    // By value: the caller may pass the very slot that this empties.
    void finish(std::shared_ptr<Entry> entry, QVariant result);
    void place(const Entry &entry) const;
    void placeAll() const;

    QPointer<QWidget> surface_;
    std::deque<std::shared_ptr<Entry>> queue_;
    std::shared_ptr<Entry> modal_;
    std::shared_ptr<Entry> toast_;
    std::shared_ptr<Entry> banner_;
};

} // namespace velmor
