/*
 * Defines the message codes once, as a macro list, and declares the functions that carry them as
 * text. A producer calls messageToken to make a string; a reader gives that string to
 * parseMessageToken, or to splitMessageToken when a name without a code still matters. The enum
 * here and the name table in message_code.cpp both expand the list, so their order and spelling
 * cannot drift apart. Renaming an entry also changes the text that tokens carry and the key under
 * which its message is found.
 */
#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace velmor {

// Errors and notices travel through states, exceptions and error objects as message tokens:
// "@<name>" or "@<name>|<argument>", where <name> is a MessageCode and the catalogue key of its
// text. The text is looked up only when a view shows it; anything not starting with "@" is plain
// text and is shown as it is.
//
// The list, in order: X(name, takesArgument).
#define VELMOR_MESSAGE_CODES(X)                                                                                        \
    X(apiDeviceClockWrong, false)                                                                                      \
    X(apiNoConnection, false)                                                                                          \
    X(apiServerError, false)                                                                                           \
    X(authProfileIncomplete, false)                                                                                    \
    X(authRetryWait, false)                                                                                            \
    X(authSessionEnded, false)                                                                                         \
    X(authSignInNotFinished, false)                                                                                    \
    X(authSignOutIncomplete, false)                                                                                    \
    X(commonUnknownError, false)                                                                                       \
    X(environmentInitFailed, false)                                                                                    \
    X(environmentSwitchFailed, false)                                                                                  \
    X(environmentTeardownPending, false)                                                                               \
    X(environmentVpnStateInitFailed, false)                                                                            \
    X(loginInvalidCredentials, false)                                                                                  \
    X(loginTooManyAttempts, false)                                                                                     \
    X(messageNetworkChanged, false)                                                                                    \
    X(registerSuccessSubtitle, false)                                                                                  \
    X(resetPasswordSendError, false)                                                                                   \
    X(settingsVersionUnknown, false)                                                                                   \
    X(socialAccountExists, false)                                                                                      \
    X(socialAccountNotFound, true)                                                                                     \
    X(socialAppleNotOnDevice, false)                                                                                   \
    X(socialAppleNotVerified, false)                                                                                   \
    X(socialAppleUnavailable, false)                                                                                   \
    X(socialContactRequired, true)                                                                                     \
    X(socialEmailRetired, false)                                                                                       \
    X(socialGoogleConfigChanged, false)                                                                                \
    X(socialGoogleNotCompleted, false)                                                                                 \
    X(socialGoogleNotOnDevice, false)                                                                                  \
    X(socialGoogleUnavailable, false)                                                                                  \
    X(socialSignInInvalidResponse, false)                                                                              \
    X(socialSignInNotCompleted, false)                                                                                 \
    X(socialSignInNotOnDevice, false)                                                                                  \
    X(socialSignInNotStarted, false)                                                                                   \
    X(socialSignInUnavailable, false)                                                                                  \
    X(socialSignupDisabled, true)                                                                                      \
    X(tvCodeRequestFailed, false)                                                                                      \
    X(tvCodeUnavailable, false)                                                                                        \
    X(tvSignInBusy, false)                                                                                             \
    X(tvSignInChanged, false)                                                                                          \
    X(tvSignInEnded, false)                                                                                            \
    X(vpnAccountInactive, false)                                                                                       \
    X(vpnCaptivePortalConnect, false)                                                                                  \
    X(vpnCaptivePortalReconnect, false)                                                                                \
    X(vpnConnectionTimedOut, false)                                                                                    \
    X(vpnErrorAdminPrivileges, false)                                                                                  \
    X(vpnErrorBackend, false)                                                                                          \
    X(vpnErrorConfigurationDisabled, false)                                                                            \
    X(vpnErrorConflict, false)                                                                                         \
    X(vpnErrorDeviceLimitExceeded, false)                                                                              \
    X(vpnErrorDns, false)                                                                                              \
    X(vpnErrorGeneric, false)                                                                                          \
    X(vpnErrorHandshake, false)                                                                                        \
    X(vpnErrorHelperService, false)                                                                                    \
    X(vpnErrorLocationNotFound, false)                                                                                 \
    X(vpnErrorLocationUnreachable, false)                                                                              \
    X(vpnErrorNetworkUnreachable, false)                                                                               \
    X(vpnErrorPermissionMac, false)                                                                                    \
    X(vpnErrorServerUnavailable, false)                                                                                \
    X(vpnErrorServiceStart, false)                                                                                     \
    X(vpnErrorSystemExtension, false)                                                                                  \
    X(vpnErrorSystemExtensionFailed, true)                                                                             \
    X(vpnErrorSystemExtensionMoveApp, false)                                                                           \
    X(vpnErrorSystemExtensionRestart, false)                                                                           \
    X(vpnErrorTapDriverMissing, false)                                                                                 \
    X(vpnErrorTimeout, false)                                                                                          \
    X(vpnInactivityUnconfirmed, false)                                                                                 \
    X(vpnInitFailed, true)                                                                                             \
    X(vpnKillSwitchBlocksConnect, false)                                                                               \
    X(vpnKillSwitchChangeFailed, false)                                                                                \
    X(vpnKillSwitchLocationBlocked, true)                                                                              \
    X(vpnLocationSwitchBlocked, false)                                                                                 \
    X(vpnLocationSwitchKeptPrevious, true)                                                                             \
    X(vpnLocationSwitchUnconfirmed, false)                                                                             \
    X(vpnNetworkBlocksVpn, false)                                                                                      \
    X(vpnNotProtectedServerUnreachable, false)                                                                         \
    X(vpnPluginUnavailable, false)                                                                                     \
    X(vpnSelectServerFirst, false)                                                                                     \
    X(vpnSelectServerToRestore, false)                                                                                 \
    X(vpnSetupAlwaysOnConflict, false)                                                                                 \
    X(vpnSetupFailed, false)                                                                                           \
    X(vpnSetupOtherVpnActive, false)                                                                                   \
    X(vpnSetupTimedOut, false)                                                                                         \
    X(vpnStartSlow, false)                                                                                             \
    X(vpnStateUnconfirmedRetryDisconnect, false)                                                                       \
    X(vpnStatusLostStopped, false)                                                                                     \
    X(vpnStatusLostUnconfirmed, false)                                                                                 \
    X(vpnStatusUnavailableChecking, false)                                                                             \
    X(vpnTrafficNotRestored, false)                                                                                    \
    X(vpnTrafficUnverified, false)                                                                                     \
    X(vpnUnsupportedPlatform, false)                                                                                   \
    X(vpnUnsupportedPlatformTunneling, false)                                                                          \
    X(vpnWaitingForPermission, false)

// The enumerators follow the list's order and count up from 0 without gaps: apiDeviceClockWrong is
// 0, apiNoConnection 1, apiServerError 2. message_code.cpp uses the value as an index into a table
// made from the same list, so giving an enumerator its own number, or adding one here by hand,
// would break that lookup. An entry put in the middle of the list moves every later value up by
// one. Tokens are not affected by that, since they hold the name, but a number stored outside the
// running program would then mean another code.
enum class MessageCode {
// Turns one list entry into one enumerator and drops the second field, so X(vpnInitFailed, true)
// becomes just vpnInitFailed and a comma. The flag still has to be a parameter, because the list
// passes two values to whatever macro it is given. message_code.cpp expands the list with a macro
// of its own that keeps both. This one is undefined right after use, so files that include the
// header do not see it.
#define VELMOR_MESSAGE_CODE_ENUM(name, takesArgument) name,
    // The list becomes the whole body of the enum, down to vpnWaitingForPermission, and the comma
    // left after that last name is allowed. A name entered twice stops the build here as a
    // redefinition, which is why the lookup by name can count on one code for each name. There is
    // no closing value for the number of codes; the size of allMessageCodes gives it.
    VELMOR_MESSAGE_CODES(VELMOR_MESSAGE_CODE_ENUM)
#undef VELMOR_MESSAGE_CODE_ENUM
};

// Every code, in declaration order.
const QList<MessageCode> &allMessageCodes();

// The value's name, which is also its catalogue key.
QString messageCodeName(MessageCode code);
// The value with exactly that name (letter case counts).
std::optional<MessageCode> messageCodeByName(const QString &name);

// Whether the code's text has a place for an argument. Other codes carry one only for the
// producer's own use; it is never shown.
bool messageCodeTakesArgument(MessageCode code);

// "@<name>", or "@<name>|<argument>" with the argument as it is (no escaping: it runs to the end
// of the token, so it may hold "|" or be a token itself).
QString messageToken(MessageCode code, const std::optional<QString> &argument = std::nullopt);

// A token taken apart, whether or not its name is a known code.
struct MessageTokenParts {
    // What stands between the leading "@" and the first "|", or the end of the text when there is
    // no "|". It is copied as found and not compared with the codes. It is empty for "@" alone and
    // for "@|x", where the argument is "x".
    QString name;
    // After the first "|"; absent when the token has none.
    std::optional<QString> argument;

    // Compares both fields, and an absent argument differs from an empty one. "@vpnInitFailed"
    // splits into a name with no argument, while "@vpnInitFailed|" splits into the same name with
    // an argument of no characters, so the two results are unequal. Code that compares parts
    // therefore notices whether the text had a "|" at all.
    bool operator==(const MessageTokenParts &) const = default;
};

// The parts of `text` when it begins with "@"; nothing for plain text.
std::optional<MessageTokenParts> splitMessageToken(const QString &text);

// A token whose name belongs to a code. parseMessageToken splits the text and then looks the name
// up, so "@vpnInitFailed|@apiServerError" gives vpnInitFailed with the argument "@apiServerError".
// The inner token is left as text: one call takes off one layer, and a caller that wants the next
// has to parse the argument in turn.
struct MessageToken {
    // Has no initialiser, so whoever builds a token must name the code. Empty braces would give
    // value 0, which is a real code, apiDeviceClockWrong, and not a mark for "none". That case is
    // told by the empty optional that parseMessageToken returns.
    MessageCode code;
    // Parsing does not ask whether the code takes an argument: "@loginTooManyAttempts|x" keeps "x"
    // here although that code's flag is false. Before showing the argument, ask
    // messageCodeTakesArgument. It can be missing where one is expected too, since
    // "@vpnInitFailed" parses without an argument although its flag is true.
    std::optional<QString> argument;

    // Makes a round trip testable: parsing messageToken(code, argument) gives a token equal to one
    // built from the same code and argument, even when the argument is empty or holds "|". The
    // flag plays no part, so two tokens of a code that takes no argument are still unequal when
    // they carry different ones.
    bool operator==(const MessageToken &) const = default;
};

// The code and argument of `text`; nothing for plain text and for a name no code has.
std::optional<MessageToken> parseMessageToken(const QString &text);

} // namespace velmor
