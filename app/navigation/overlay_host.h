#pragma once

#include "runtime/completer.h"
#include "runtime/scheduler.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariant>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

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
    // The widget that asks for the overlay. A modal overlay asked for from inside the modal
    // overlay on top stands above that one at once (it asks on its behalf, and the one beneath
    // stays until its own close); any other waits for its turn.
    const QWidget *from = nullptr;
};

// Where the focus goes when `content` shows: its focus proxy, else its first control that takes
// Tab, else `content` itself (an unnamed container a screen reader could only call a filler).
QWidget *initialFocusOf(QWidget *content);

// Shows the overlays of one window, one queue for all of them: they open in the order they were
// asked for, each when the place it needs is free (one modal, one toast and one banner at a
// time), and a later one never overtakes an earlier one that waits. The one exception is a modal
// overlay asked for from inside the modal one on top: it stands above it at once.
//
// While a modal overlay shows, it holds the keyboard: everything beneath it on the surface (the
// page, banners, a modal overlay it stands above) is disabled, so it takes no key or pointer
// input, Tab and Shift+Tab go round the overlay's own controls, and assistive technology finds
// nothing there to act on. When it closes, focus returns to the widget that had it before, when
// that still exists, else into the overlay beneath.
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

    // What is shown now in the place of `kind` (dialogs and slide-overs share one: the one on
    // top), or null.
    QWidget *shown(OverlayKind kind) const;
    // How many modal overlays stand over each other now.
    std::size_t modalDepth() const { return modals_.size(); }
    // What on the surface stands above every modal overlay (the one on top, and a toast), which
    // assistive technology reaches in place of the surface's children; empty while none shows.
    QList<QWidget *> aboveModals() const;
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
    bool isFree(Slot which) const;
    const std::shared_ptr<Entry> &top() const;
    void pump();
    void present(const std::shared_ptr<Entry> &entry);
    // By value: the caller may pass the very slot that this empties.
    void finish(std::shared_ptr<Entry> entry, QVariant result);
    void place(const Entry &entry) const;
    void placeAll() const;
    // Disables what lies beneath the modal overlay on top, and enables again what no longer does.
    void holdInput();

    QPointer<QWidget> surface_;
    std::deque<std::shared_ptr<Entry>> queue_;
    // Bottom first; the last one holds the input.
    std::vector<std::shared_ptr<Entry>> modals_;
    // What holdInput() disabled, to enable again.
    std::vector<QPointer<QWidget>> inert_;
    std::shared_ptr<Entry> toast_;
    std::shared_ptr<Entry> banner_;
};

} // namespace velmor
