/*
 * The welcome screen is built once as four parts (top bar, intro, data-use card and actions),
 * which arrange() then moves from one scaffold to another as the window's size calls for a
 * different layout. Texts are set only in retranslate() and most colours in applyLook(), so the
 * build functions leave the labels empty. The terms notice is replaced as a whole on either
 * change. Usage statistics reach the switch through refreshUsage(), which reads the injected
 * sources afresh each time. Both buttons end in leave(), which marks the usage notice as seen
 * before it looks for a navigator.
 */
#include "ui/onboarding/welcome_screen.h"

#include "config/app_environment.h"
#include "design/metrics.h"
#include "design/typography.h"
#include "l10n/app_localizations.h"
#include "navigation/navigator.h"
#include "navigation/route_names.h"
#include "ui/common/kit_accessibility.h"
#include "ui/common/kit_style.h"
#include "ui/common/linked_text.h"
#include "ui/common/settings_rows.h"
#include "ui/common/text_block.h"
#include "ui/object_names.h"
#include "ui/onboarding/onboarding_parts.h"

#include <QDebug>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velmor {

using design::Breakpoint;
using design::ControlSize;
using design::FontWeight;
using design::Spacing;
using design::TypeSize;

namespace {

constexpr int kHalfMaxWidth = 480;
constexpr int kColumnMaxWidth = 528;
constexpr int kPinnedFromHeight = 640;
constexpr qreal kValueLineHeight = 1.5;
constexpr qreal kTermsLineHeight = 1.4;

// Holds the one opener shared by the whole process. It is made empty on first use, and leave()
// reads it at each click, so an opener installed later also serves a screen that is already open.
SignUpOpener &signUpOpener() {
    static SignUpOpener opener;
    return opener;
}

QScrollArea *scrollOf(QWidget *content, QWidget *parent) {
    auto *scroll = kit::pageScrollArea(parent);
    scroll->setWidget(content);
    return scroll;
}

// `parts` one under the other with the given space before each (the first's is ignored).
QWidget *stacked(const std::vector<std::pair<QWidget *, int>> &parts, QWidget *parent = nullptr) {
    auto *column = new QWidget(parent);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            layout->addSpacing(parts[i].second);
        }
        // Changing a widget's parent hides it, so a part that was on screen has to be shown again
        // afterwards; arrange() does this once the new scaffold is filled.
        parts[i].first->setParent(column);
        layout->addWidget(parts[i].first);
    }
    return column;
}

// `content` centred vertically and horizontally, at most `maxWidth` wide, in a scroll view.
QScrollArea *centredScroll(QWidget *content, int maxWidth, QWidget *parent, bool centreVertically) {
    // Made without a parent because scrollOf() hands it to the scroll area, which then owns it.
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    // The top bar sits at the screen padding's top, as on the other pages with the bar; a centred
    // half keeps the same room below, so a text only a little taller still fits.
    const QMargins padding = OnboardingTopBar::screenPadding();
    layout->setContentsMargins(padding.left(), padding.top(), padding.right(),
                               centreVertically ? padding.top() : Spacing::xxl);
    // Equal stretches above and below centre the column. Without the upper one, the lower stretch
    // takes all the spare height and the column stays at the top.
    if (centreVertically) {
        layout->addStretch(1);
    }
    layout->addWidget(centredColumn(content, maxWidth, page));
    layout->addStretch(1);
    return scrollOf(page, parent);
}

} // namespace

WelcomeLayout welcomeLayoutFor(QSize size) {
    // Height plays no part beyond the comparison with the width, so a wide but short window still
    // gets two columns, while a square one never does. Among single columns, 600 x 639 scrolls
    // everything and 600 x 640 already pins the actions.
    if (size.width() >= Breakpoint::twoColumns && size.width() > size.height()) {
        return WelcomeLayout::twoColumns;
    }
    return size.height() < kPinnedFromHeight ? WelcomeLayout::scrolling : WelcomeLayout::pinnedActions;
}

// Replaces whatever was installed before; an empty opener brings back the registration route.
void setSignUpOpener(SignUpOpener opener) {
    signUpOpener() = std::move(opener);
}

WelcomeScreen::WelcomeScreen(QWidget *parent) : WelcomeScreen(Sources::of(parent), parent) {}

WelcomeScreen::WelcomeScreen(Sources sources, QWidget *parent) : QWidget(parent), sources_(std::move(sources)) {
    setObjectName(QString::fromLatin1(object_names::kWelcomeScreen));
    // arrange() casts this screen's layout to a QVBoxLayout without a check, so it must be
    // installed here, before the first arrange(), and keep that type.
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    topBar_ = new OnboardingTopBar(this);
    // The parts must all exist before applyLook() and retranslate() run below, since both use the
    // pointers without a check.
    intro_ = buildIntro();
    dataCard_ = new OnboardingBox(design::Radius::card, this);
    dataCard_->setObjectName(QString::fromLatin1(object_names::kWelcomeDataUseCard));
    dataCard_->column()->setContentsMargins(Spacing::xl, Spacing::xl, Spacing::xl, Spacing::xl);
    dataCard_->column()->addWidget(new DataUseBlock(dataCard_));
    actions_ = buildActions();
    if (sources_.listenUsageChoice) {
        const runtime::LivenessGuard alive = liveness_.guard();
        // The value handed over is ignored: refreshUsage() asks the sources again, because whether
        // the switch is offered can matter as well as the choice. The guard makes a call that
        // comes after the destructor has begun do nothing.
        usageSubscription_ = sources_.listenUsageChoice([this, alive](const std::optional<bool> &) {
            if (alive) {
                refreshUsage();
            }
        });
    }
    // Colours come first while terms_ is still null, so the notice is built just once, by
    // retranslate().
    applyLook();
    retranslate();
    // The size before the first show is provisional. This gives the screen a scaffold at once, and
    // resizeEvent() swaps it if the real size needs another layout.
    arrange(welcomeLayoutFor(size()));
}

WelcomeScreen::~WelcomeScreen() {
    // Done before the members are destroyed, so that a late usage callback no longer touches the
    // widgets.
    liveness_.revoke();
}

QWidget *WelcomeScreen::buildIntro() {
    auto *intro = new QWidget(this);
    auto *column = new QVBoxLayout(intro);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Spacing::s);
    title_ = new TextBlock(intro);
    title_->setObjectName(QString::fromLatin1(object_names::kWelcomeTitle));
    title_->setFont(kit::brandFont(int(TypeSize::display), FontWeight::bold));
    title_->setWordWrap(true);
    makeAccessibleHeading(*title_);
    value_ = new TextBlock(intro);
    value_->setFont(kit::brandFont(int(TypeSize::bodyLarge)));
    value_->setWordWrap(true);
    value_->setLineHeight(kValueLineHeight);
    column->addWidget(title_);
    column->addWidget(value_);
    return intro;
}

QWidget *WelcomeScreen::buildActions() {
    auto *actions = new QWidget(this);
    auto *column = new QVBoxLayout(actions);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Spacing::l);
    // Starts without texts and switched off; retranslate() fills in the texts and, through
    // refreshUsage(), the stored value and the visibility.
    usage_ = new SettingsToggle(
        QString(), QString(), false,
        [this](bool enabled) {
            if (sources_.setUsageEnabled) {
                sources_.setUsageEnabled(enabled);
            }
        },
        actions);
    usage_->setObjectName(QString::fromLatin1(object_names::kWelcomeUsageToggle));
    column->addWidget(usage_);
    continue_ = new OnboardingFilledButton(object_names::kWelcomeContinue, ControlSize::largeButton, actions);
    connect(continue_, &QPushButton::clicked, this, [this] { leave(true); });
    column->addWidget(continue_);
    // Keeps the notice's place between the two buttons. A rebuilt notice added straight to the
    // column would land below the last button.
    termsHolder_ = new QWidget(actions);
    auto *termsLayout = new QVBoxLayout(termsHolder_);
    termsLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(termsHolder_);
    haveAccount_ = makeOnboardingTextButton(object_names::kWelcomeHaveAccount, ControlSize::button, actions);
    haveAccount_->setFont(kit::brandFont(int(TypeSize::titleSmall), FontWeight::semibold));
    connect(haveAccount_, &QPushButton::clicked, this, [this] { leave(false); });
    column->addWidget(haveAccount_);
    return actions;
}

void WelcomeScreen::arrange(WelcomeLayout layout) {
    // The flag lets the first call through even when the wanted layout equals the initial value of
    // layout_. Later resizes within the same layout stop here, so the scaffold, and with it the
    // scroll position, is kept.
    if (arranged_ && layout == layout_) {
        return;
    }
    arranged_ = true;
    layout_ = layout;
    // The parts move into the new scaffold; the old one goes without them.
    for (QWidget *part : {static_cast<QWidget *>(topBar_), intro_, static_cast<QWidget *>(dataCard_), actions_}) {
        part->setParent(this);
    }
    kit::retire(scaffold_);
    scaffold_ = new QWidget(this);
    scaffold_->setObjectName(QString::fromLatin1(object_names::kWelcomeScaffold));
    auto *root = static_cast<QVBoxLayout *>(this->layout());
    switch (layout) {
    case WelcomeLayout::twoColumns: {
        auto *row = new QHBoxLayout(scaffold_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        // The top bar belongs to the left half here and scrolls with it, rather than spanning both
        // columns.
        QWidget *left = stacked({{topBar_, 0}, {intro_, Spacing::xxl}, {dataCard_, Spacing::xxl}});
        row->addWidget(centredScroll(left, kHalfMaxWidth, scaffold_, true), 1);
        auto *divider = new QFrame(scaffold_);
        divider->setObjectName(QString::fromLatin1(object_names::kWelcomeDivider));
        divider->setFixedWidth(design::Stroke::hairline);
        // The line is the frame's own background, painted in the palette's Window colour, so both
        // this and the palette are needed for it to show.
        divider->setAutoFillBackground(true);
        QPalette palette = divider->palette();
        palette.setColor(QPalette::Window, kit::colors().border);
        divider->setPalette(palette);
        row->addWidget(divider);
        row->addWidget(centredScroll(stacked({{actions_, 0}}), kHalfMaxWidth, scaffold_, true), 1);
        break;
    }
    case WelcomeLayout::scrolling: {
        auto *column = new QVBoxLayout(scaffold_);
        column->setContentsMargins(0, 0, 0, 0);
        QWidget *all =
            stacked({{topBar_, 0}, {intro_, Spacing::l}, {dataCard_, Spacing::xxl}, {actions_, Spacing::xxl}});
        column->addWidget(centredScroll(all, kColumnMaxWidth, scaffold_, false));
        break;
    }
    case WelcomeLayout::pinnedActions: {
        auto *column = new QVBoxLayout(scaffold_);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        QWidget *head = stacked({{topBar_, 0}, {intro_, Spacing::l}, {dataCard_, Spacing::xxl}});
        // The stretch gives the scroll area all the spare height, while the foot below keeps the
        // height of its actions.
        column->addWidget(centredScroll(head, kColumnMaxWidth, scaffold_, false), 1);
        auto *foot = new QWidget(scaffold_);
        auto *footLayout = new QVBoxLayout(foot);
        // Repeats the side padding of the scrolled page, so the pinned actions have the same
        // margins as the column above them.
        footLayout->setContentsMargins(OnboardingTopBar::screenPadding().left(), Spacing::l,
                                       OnboardingTopBar::screenPadding().right(), Spacing::xxl);
        footLayout->addWidget(centredColumn(actions_, kColumnMaxWidth, foot));
        column->addWidget(foot);
        break;
    }
    }
    // Undoes the hiding that came with the change of parent. A usage switch hidden by
    // refreshUsage() stays hidden, since showing a parent does not show a child that was hidden
    // explicitly.
    for (QWidget *part : {static_cast<QWidget *>(topBar_), intro_, static_cast<QWidget *>(dataCard_), actions_}) {
        part->show();
    }
    root->addWidget(scaffold_);
    scaffold_->show();
}

// A missing usageOffered source counts as not offered. When the switch is offered, a choice not
// made yet, or a missing usageChoice source, shows as off.
void WelcomeScreen::refreshUsage() {
    const bool offered = sources_.usageOffered && sources_.usageOffered();
    usage_->setVisible(offered);
    if (offered) {
        usage_->setValue(sources_.usageChoice ? sources_.usageChoice().value_or(false) : false);
    }
}

// Font, colours, text and link targets are all handed over at construction, so a new look or
// language takes a new widget instead of an update.
void WelcomeScreen::rebuildTerms() {
    kit::retire(terms_);
    const AppLocalizations &t = *AppLocalizations::of();
    LinkedText::Style style;
    style.font = kit::brandFont(int(TypeSize::label));
    style.colour = kit::colors().textSecondary;
    style.linkColour = kit::colors().accent;
    style.lineHeight = kTermsLineHeight;
    style.alignment = Qt::AlignHCenter;
    terms_ = new LinkedText(t.welcomeTermsNotice(),
                            {{QStringLiteral("terms"), constants::termsOfServiceUrl()},
                             {QStringLiteral("privacy"), constants::privacyPolicyUrl()}},
                            style, termsHolder_);
    terms_->setObjectName(QString::fromLatin1(object_names::kWelcomeTerms));
    termsHolder_->layout()->addWidget(terms_);
}

void WelcomeScreen::leave(bool signUp) {
    // Comes before the navigator check, so the notice is marked by either button even if no route
    // can be opened.
    if (sources_.markNoticeSeen) {
        sources_.markNoticeSeen();
    }
    Navigator *navigator = Navigator::of(this);
    if (!navigator) {
        qDebug().noquote() << "WelcomeScreen: no navigator";
        return;
    }
    if (!signUp) {
        navigator->push(routes::signedOutReturnRoute());
    } else if (const auto &open = signUpOpener()) {
        open(*navigator);
    } else {
        navigator->push(QString::fromLatin1(routes::kRegister));
    }
}

void WelcomeScreen::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // Takes the size from the event; most calls end at the early return in arrange().
    arrange(welcomeLayoutFor(event->size()));
}

void WelcomeScreen::changeEvent(QEvent *event) {
    if (kit::isLookChange(event)) {
        applyLook();
    } else if (kit::isLanguageChange(event)) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

void WelcomeScreen::applyLook() {
    const auto &c = kit::colors();
    kit::setTextColour(*title_, c.textPrimary);
    kit::setTextColour(*value_, c.textSecondary);
    // Looked up by name because the divider exists only in the two-column scaffold and no member
    // points to it. arrange() colours a new one itself; this covers a look change while it is
    // shown.
    if (QFrame *divider = findChild<QFrame *>(QString::fromLatin1(object_names::kWelcomeDivider))) {
        QPalette palette = divider->palette();
        palette.setColor(QPalette::Window, c.border);
        divider->setPalette(palette);
    }
    if (terms_) {
        rebuildTerms();
    }
}

void WelcomeScreen::retranslate() {
    const AppLocalizations &t = *AppLocalizations::of();
    title_->setText(t.welcomeTitle());
    title_->setAccessibleName(title_->text());
    value_->setText(t.welcomeValue());
    usage_->setTexts(t.settingsUsageStatisticsTitle(), t.settingsUsageStatisticsDescription());
    continue_->setLabel(t.welcomeContinue());
    haveAccount_->setText(t.welcomeHaveAccount());
    haveAccount_->setAccessibleName(haveAccount_->text());
    rebuildTerms();
    // Needed in the constructor too, where it gives the switch its first value and visibility.
    refreshUsage();
}

} // namespace velmor
