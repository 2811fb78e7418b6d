#pragma once

#include <QJsonObject>
#include <QString>

#include <array>
#include <optional>
#include <variant>

namespace velmor {

// Readers take a string-keyed JSON object. Every field is optional (a missing key or null gives
// an absent field); a text field accepts only a JSON string and throws JsonTypeError on any
// other type; unknown keys are ignored. Writers write every listed key in order, absent fields
// as null, unless a model says otherwise.

enum class AuthProvenance { password, social, deviceFlow };

// "password", "social" or "deviceFlow".
QString authProvenanceName(AuthProvenance provenance);
// "AuthProvenance." followed by the name.
QString authProvenanceText(AuthProvenance provenance);

struct User {
    std::optional<QString> firstname;
    std::optional<QString> lastname;
    std::optional<QString> email;

    static User fromJson(const QJsonObject &json);
    QJsonObject toJson() const;
    bool operator==(const User &) const = default;
};

// An issued account session.
struct SignInResponse {
    std::optional<QString> accessToken;
    std::optional<QString> tokenType;
    std::optional<QString> expiresAt; // as received; never parsed here
    std::optional<User> user;
    AuthProvenance authProvenance = AuthProvenance::password;
    std::optional<QString> refreshToken;

    static SignInResponse fromJson(const QJsonObject &json);
    // Never writes the refresh token; writes "user" only when there is one.
    QJsonObject toJson() const;
    bool operator==(const SignInResponse &) const = default;
};

struct ClientDetailsResponse {
    static constexpr std::size_t kFieldCount = 27;
    // The JSON keys, in reading and writing order.
    static const std::array<QString, kFieldCount> &keys();

    // Field i is stored under keys()[i].
    std::array<std::optional<QString>, kFieldCount> fields;

    std::optional<QString> value(const QString &key) const;

    static ClientDetailsResponse fromJson(const QJsonObject &json);
    QJsonObject toJson() const;
    bool operator==(const ClientDetailsResponse &) const = default;
};

// The backend created the account and signed it in at once.
struct EmailAccountCreated {
    SignInResponse signIn;
    bool operator==(const EmailAccountCreated &) const = default;
};

// A code was mailed.
struct EmailCodeSent {
    bool operator==(const EmailCodeSent &) const = default;
};

using EmailStartResponse = std::variant<EmailAccountCreated, EmailCodeSent>;

// "status" "account_created" or "code_sent"; anything else throws FormatError
// "Unknown email start status: <status>" ("null" when absent).
EmailStartResponse emailStartResponseFromJson(const QJsonObject &json);

struct ResetPasswordResponse {
    std::optional<QString> result;
    std::optional<QString> email;

    static ResetPasswordResponse fromJson(const QJsonObject &json);
    QJsonObject toJson() const;
    bool operator==(const ResetPasswordResponse &) const = default;
};

struct GeneralSuccessResponse {
    std::optional<QString> result;

    QJsonObject toJson() const;
    bool operator==(const GeneralSuccessResponse &) const = default;
};

} // namespace velmor
