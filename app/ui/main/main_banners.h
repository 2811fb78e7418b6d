#pragma once

#include "runtime/state_holder.h"
#include "services/update/update_banner_model.h"
#include "ui/common/notice_banner.h"

#include <memory>
#include <optional>

namespace velmor {

// Reminds a signed-in user to confirm a newly given e-mail address. A close hides it until the
// main screen is built again; nothing is stored.
class EmailConfirmationBanner : public NoticeBanner {
    Q_OBJECT
public:
    explicit EmailConfirmationBanner(QWidget *parent = nullptr);

    // The address awaiting confirmation while signed in; none hides the banner.
    void setEmail(std::optional<QString> email);
    bool dismissed() const { return dismissed_; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void refresh();

    std::optional<QString> email_;
    bool dismissed_ = false;
};

// Tells the user that a newer release of the package can be downloaded. Runs `model` (checks at
// once and daily) while it lives; Download opens the downloads page, the close button dismisses
// the release for good.
class MacDirectUpdateBanner : public NoticeBanner {
    Q_OBJECT
public:
    explicit MacDirectUpdateBanner(std::shared_ptr<MacDirectUpdateBannerModel> model, QWidget *parent = nullptr);
    ~MacDirectUpdateBanner() override;

    const std::optional<MacDirectRelease> &shownRelease() const { return model_->state(); }

protected:
    void changeEvent(QEvent *event) override;

private:
    void refresh();

    std::shared_ptr<MacDirectUpdateBannerModel> model_;
    QPushButton *download_;
    runtime::Subscription subscription_;
};

} // namespace velmor
