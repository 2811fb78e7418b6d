#pragma once

#include "runtime/liveness.h"

#include <QWidget>

#include <memory>

class QPushButton;

namespace velmor {

class BiometricPrompt;
struct BiometricPromptState;
class BusyIndicator;
class TextBlock;

// Shown in place while the fingerprint reader waits for a finger: a turning indicator, the
// reason the check was asked for, what to do, and Cancel, which ends the wait. Hidden otherwise.
class FingerprintPrompt : public QWidget {
    Q_OBJECT
public:
    FingerprintPrompt(std::shared_ptr<BiometricPrompt> prompt, QWidget *parent = nullptr);
    // A prompt that goes away (its screen closed) ends the wait: nobody would see it.
    ~FingerprintPrompt() override;

    QPushButton *cancelButton() const { return cancel_; }
    QString reason() const;

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void render(const BiometricPromptState &state);
    void retranslate();
    void applyLook();

    std::shared_ptr<BiometricPrompt> prompt_;
    runtime::Subscription subscription_;
    BusyIndicator *busy_;
    TextBlock *reason_;
    TextBlock *hint_;
    QPushButton *cancel_;
};

} // namespace velmor
