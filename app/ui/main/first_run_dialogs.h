#pragma once

#include "ui/prompts/first_run_prompts.h"

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace velmor {

// A centred question card: a heading, a text and two equal buttons, the outlined one first and
// the filled one (focused when it opens) second. Each button closes the card over its overlay
// host with its answer. Texts read from the catalogue are read again when the language changes.
class PromptCard : public QWidget {
    Q_OBJECT
public:
    struct Texts {
        QString title;
        QString body;
        QString outlined;
        QString filled;
    };
    struct Names {
        const char *card;
        const char *outlined;
        const char *filled;
    };
    // The outlined button answers `outlinedAnswer`, the filled one its opposite. `texts` is read
    // now and after each change of language.
    PromptCard(Names names, std::function<Texts()> texts, bool outlinedAnswer, QWidget *parent = nullptr);

    QPushButton *outlinedButton() const { return outlined_; }
    QPushButton *filledButton() const { return filled_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void answer(bool value);
    void applyLook();
    void applyTexts();

    std::function<Texts()> texts_;
    QLabel *title_;
    QLabel *body_;
    QPushButton *outlined_;
    QPushButton *filled_;
};

// The keep-in-tray question: "Not now" answers false, "Keep in menu bar" true.
PromptCard *makeKeepInTrayDialog(QWidget *parent = nullptr);
// The usage statistics notice: "Turn off" answers true, "OK" false.
PromptCard *makeUsageStatisticsNotice(QWidget *parent = nullptr);

// The first-run questions as cards over the window's overlay host (none when the window has
// none: nothing is asked then).
class FirstRunDialogs final : public FirstRunPromptDialogs {
public:
    runtime::Task<std::optional<bool>> showKeepInTray(QWidget *context) override;
    runtime::Task<std::optional<bool>> showUsageStatisticsNotice(QWidget *context) override;
};

} // namespace velmor
