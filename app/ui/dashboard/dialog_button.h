#pragma once

#include "ui/common/kit_style.h"

#include <QColor>
#include <QPushButton>

#include <optional>

namespace velmor {

// A button of the dashboard's dialogs: a rounded box, filled or outlined, its label centred on
// one line. While it has keyboard focus in keyboard mode a 3-pixel border in the focus colour
// replaces its own. Enter, Space and Select press it.
class DialogButton : public QPushButton {
    Q_OBJECT
public:
    struct Look {
        std::optional<QColor> fill;        // none: outlined
        std::optional<QColor> text;        // none: the look's primary text colour
        std::optional<QColor> focusColour; // none: the kit's focus-ring colour
        kit::Corners corners = kit::Corners::all(12);
    };

    DialogButton(const QString &label, Look look, const char *objectName, QWidget *parent = nullptr);

    void setLook(Look look);
    bool focusShown() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    Look look_;
};

} // namespace velmor
