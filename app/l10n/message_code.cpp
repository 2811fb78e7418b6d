/*
 * Turns message codes into text tokens and back, with one constant table, expanded from the
 * header's list, behind every lookup. Going out, messageToken joins a mark, the code's name and an
 * optional argument. Coming in, parseMessageToken splits the text first and then looks the name up
 * in a hash. The hash and the list of codes are built on first use and shared from then on.
 */
#include "l10n/message_code.h"

#include <QHash>

#include <array>

namespace velmor {

namespace {

struct CodeInfo {
    MessageCode code;
    const char *name;
    bool takesArgument;
};

constexpr std::array kCodes{
#define VELMOR_MESSAGE_CODE_INFO(name, takesArgument) CodeInfo{MessageCode::name, #name, takesArgument},
    VELMOR_MESSAGE_CODES(VELMOR_MESSAGE_CODE_INFO)
#undef VELMOR_MESSAGE_CODE_INFO
};

const CodeInfo &infoOf(MessageCode code) {
    // The cast works as an index because the table and the enum expand the same list, so
    // apiNoConnection, value 1, is entry 1. A value outside the table makes at() throw
    // std::out_of_range.
    return kCodes.at(static_cast<std::size_t>(code));
}

const QHash<QString, MessageCode> &codesByName() {
    static const QHash<QString, MessageCode> table = [] {
        QHash<QString, MessageCode> byName;
        for (const auto &info : kCodes) {
            byName.insert(QString::fromLatin1(info.name), info.code);
        }
        return byName;
    }();
    return table;
}

const QChar kTokenMark = QLatin1Char('@');
const QChar kArgumentMark = QLatin1Char('|');

} // namespace

const QList<MessageCode> &allMessageCodes() {
    static const QList<MessageCode> codes = [] {
        QList<MessageCode> list;
        for (const auto &info : kCodes) {
            list.append(info.code);
        }
        return list;
    }();
    return codes;
}

QString messageCodeName(MessageCode code) {
    return QString::fromLatin1(infoOf(code).name);
}

std::optional<MessageCode> messageCodeByName(const QString &name) {
    const auto &table = codesByName();
    const auto it = table.constFind(name);
    if (it == table.cend()) {
        return std::nullopt;
    }
    return *it;
}

bool messageCodeTakesArgument(MessageCode code) {
    return infoOf(code).takesArgument;
}

QString messageToken(MessageCode code, const std::optional<QString> &argument) {
    QString token = kTokenMark + messageCodeName(code);
    if (argument) {
        token += kArgumentMark + *argument;
    }
    return token;
}

std::optional<MessageTokenParts> splitMessageToken(const QString &text) {
    if (!text.startsWith(kTokenMark)) {
        return std::nullopt;
    }
    // Only the first "|" separates: the argument may hold more, or be a token of its own.
    const qsizetype bar = text.indexOf(kArgumentMark);
    if (bar < 0) {
        return MessageTokenParts{text.mid(1), std::nullopt};
    }
    // For "@a|b|c" bar is 2, so the name is the one character at position 1, "a", and the argument
    // is "b|c".
    return MessageTokenParts{text.mid(1, bar - 1), text.mid(bar + 1)};
}

std::optional<MessageToken> parseMessageToken(const QString &text) {
    auto parts = splitMessageToken(text);
    if (!parts) {
        return std::nullopt;
    }
    const auto code = messageCodeByName(parts->name);
    // "@" alone also ends here, since no code has an empty name.
    if (!code) {
        return std::nullopt;
    }
    return MessageToken{*code, std::move(parts->argument)};
}

} // namespace velmor
