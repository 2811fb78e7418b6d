/*
 * Stores named widget factories, renders one to an image and finds controls that lack names. add()
 * checks an entry before storing it, and renderFixture() later calls its factory under the
 * requested look, language and layout direction. Those settings are process-wide, so renders must
 * run one after another on the GUI thread. unnamedControls() walks a widget tree and uses
 * isControl() and isInnerPart() to decide which widgets need names.
 */
#include "fixture_registry.h"

#include "design/metrics.h"
#include "design/theme.h"
#include "design/typography_language.h"
#include "l10n/app_localizations.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTextEdit>
#include <QVBoxLayout>

#include <stdexcept>

namespace velmor::screenshots {

void FixtureRegistry::add(const QString &name, FixtureFactory build) {
    // Accepts "kit-slide-over" but not "Kit", "kit--focus", "-kit" or an empty name. \A and \z
    // bind the whole string; a $ would also let a trailing newline through.
    static const QRegularExpression word(QStringLiteral("\\A[a-z0-9]+(-[a-z0-9]+)*\\z"));
    if (!word.match(name).hasMatch()) {
        throw std::invalid_argument("fixture name is not a lower-case file-name word: " + name.toStdString());
    }
    for (const Fixture &fixture : fixtures_) {
        if (fixture.name == name) {
            throw std::invalid_argument("fixture registered twice: " + name.toStdString());
        }
    }
    // All checks come before the push, so a throw leaves the registry as it was.
    if (!build) {
        throw std::invalid_argument("fixture without a factory: " + name.toStdString());
    }
    fixtures_.push_back({name, std::move(build)});
}

QImage renderFixture(const Fixture &fixture, const RenderSettings &settings,
                     const std::function<void(QWidget &)> &inspect) {
    design::setMotionEnabled(false);
    design::applyTheme(settings.dark);
    // Lives to the end of the function, so the catalogue is still in scope while the widget is
    // built, shown and destroyed and its last events run.
    LocalizationScope scope(lookupAppLocalizations(settings.locale));
    design::followLanguage();
    // A default-constructed QLocale copies the current default, so it has to be taken before
    // setDefault() replaces it.
    const QLocale previousLocale;
    QLocale::setDefault(QLocale(settings.locale.toString()));
    const bool rightToLeft = settings.locale.languageCode() == QLatin1String("ar");
    QGuiApplication::setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);

    QImage image;
    {
        // The enclosing block destroys the widget before the events below are sent, while the
        // fixture's language and direction still apply.
        std::unique_ptr<QWidget> widget = fixture.build(settings.size);
        // Must be set before show(): the widget then gets its normal layout and polish without a
        // window appearing.
        widget->setAttribute(Qt::WA_DontShowOnScreen);
        widget->resize(settings.size);
        widget->show();
        // Showing queues layout work, and handling that can queue more, hence several passes
        // before the grab.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        // Runs before the grab, so anything the callback changes is in the image too.
        if (inspect) {
            inspect(*widget);
        }
        image = widget->grab().toImage();
    }
    // A question the fixture left open hears that its window went on the next turn: let its
    // asker run to its end.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    QLocale::setDefault(previousLocale);
    return image;
}

namespace {

bool isControl(const QWidget &widget) {
    if (qobject_cast<const QAbstractButton *>(&widget) || qobject_cast<const QLineEdit *>(&widget) ||
        qobject_cast<const QAbstractSpinBox *>(&widget) || qobject_cast<const QComboBox *>(&widget) ||
        qobject_cast<const QAbstractSlider *>(&widget) || qobject_cast<const QAbstractItemView *>(&widget)) {
        return true;
    }
    if (const auto *edit = qobject_cast<const QTextEdit *>(&widget)) {
        return !edit->isReadOnly();
    }
    if (const auto *edit = qobject_cast<const QPlainTextEdit *>(&widget)) {
        return !edit->isReadOnly();
    }
    if (const auto *label = qobject_cast<const QLabel *>(&widget)) {
        // Under AutoText the label itself decides by content, so the same Qt test is used here. A
        // plain-text label showing a literal anchor tag has no link and does not count.
        const bool rich = label->textFormat() == Qt::RichText ||
                          (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
        return rich && label->text().contains(QLatin1String("<a "), Qt::CaseInsensitive);
    }
    return false;
}

// Qt's inner parts ("qt_..." objects) and the children of a control belong to that control.
bool isInnerPart(const QWidget &widget, const QWidget &root) {
    for (const QWidget *w = &widget; w != nullptr && w != &root; w = w->parentWidget()) {
        if (w->objectName().startsWith(QLatin1String("qt_"))) {
            return true;
        }
        // The widget itself is skipped, since a control is not its own inner part. The walk stops
        // short of `root`, so a root that is a control does not hide its children.
        if (w != &widget && isControl(*w)) {
            return true;
        }
    }
    return false;
}

QString describe(const QWidget &widget) {
    QString text;
    if (const auto *button = qobject_cast<const QAbstractButton *>(&widget)) {
        text = button->text();
    } else if (const auto *label = qobject_cast<const QLabel *>(&widget)) {
        text = label->text();
    }
    return QString::fromLatin1(widget.metaObject()->className()) + QStringLiteral(" \"") + text +
           QStringLiteral("\" objectName=\"") + widget.objectName() + QStringLiteral("\" accessibleName=\"") +
           widget.accessibleName() + QStringLiteral("\"");
}

} // namespace

QStringList unnamedControls(QWidget &root) {
    QStringList found;
    QList<QWidget *> widgets = root.findChildren<QWidget *>();
    // findChildren() leaves out the root, which may be a control itself.
    widgets.prepend(&root);
    for (QWidget *widget : widgets) {
        // Visibility is judged relative to the root, so a child hidden by its own page is passed
        // over.
        if (!isControl(*widget) || !widget->isVisibleTo(&root) || isInnerPart(*widget, root)) {
            continue;
        }
        if (widget->objectName().isEmpty() || widget->accessibleName().isEmpty()) {
            found << describe(*widget);
        }
    }
    return found;
}

// Adding `screen` to the layout makes it a child of the new root, which deletes it from then on.
std::unique_ptr<QWidget> framed(QSize size, QWidget *screen) {
    auto root = std::make_unique<QWidget>();
    root->resize(size);
    auto *layout = new QVBoxLayout(root.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(screen);
    return root;
}

} // namespace velmor::screenshots
