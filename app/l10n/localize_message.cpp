#include "l10n/localize_message.h"

#include "l10n/app_localizations.h"
#include "l10n/message_code.h"

#include <QStringView>

#include <vector>

namespace velmor {

namespace {

// Tokens nest one or two deep in practice. Past this depth the rest is shown as plain text, so a
// crafted argument can cost neither stack nor quadratic time.
constexpr std::size_t kMaxNestedTokens = 32;

QString textOf(MessageCode code, const QString &argument, const AppLocalizations &catalogue) {
    const QString name = messageCodeName(code);
    // A code whose text the catalogue lacks shows its bare name, as an unknown one does.
    return catalogue.messageText(name, argument).value_or(name);
}

} // namespace

QString localizeMessage(const QString &text, const AppLocalizations &catalogue) {
    // Walks the token's chain of arguments from the outside in, keeping only the codes whose
    // text takes the argument: everywhere else the inner text is dropped, so it need not be read.
    std::vector<MessageCode> enclosing;
    QString innermost;
    QStringView rest(text);
    while (true) {
        if (!rest.startsWith(u'@') || enclosing.size() >= kMaxNestedTokens) {
            innermost = rest.toString();
            break;
        }
        const qsizetype bar = rest.indexOf(u'|');
        const QString name = (bar < 0 ? rest.mid(1) : rest.mid(1, bar - 1)).toString();
        const auto code = messageCodeByName(name);
        if (!code) {
            innermost = name;
            break;
        }
        if (!messageCodeTakesArgument(*code)) {
            innermost = textOf(*code, QString(), catalogue);
            break;
        }
        enclosing.push_back(*code);
        if (bar < 0) {
            break; // the argument is the empty text
        }
        rest = rest.mid(bar + 1);
    }
    QString shown = std::move(innermost);
    for (auto it = enclosing.rbegin(); it != enclosing.rend(); ++it) {
        shown = textOf(*it, shown, catalogue);
    }
    return shown;
}

} // namespace velmor
