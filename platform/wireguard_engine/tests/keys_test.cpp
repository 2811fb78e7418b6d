/*
 * These tests pin down how a 32-byte key is read from and written to base64 and hex. Text goes in
 * through the optional-returning parsers or the throwing converters, and the results are compared
 * with one vector held in both forms. A sweep over byte patterns then uses Qt's encoders as the
 * reference and feeds each encoded text back through the parsers. The tests share only the two
 * vector constants, so they can run in any order.
 */
#include "wireguard_engine/keys.h"

#include <QByteArray>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::wireguard {
namespace {

// RFC 7748 §6.1, Alice's public key.
constexpr const char *kRfcHex = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
// 43 characters carry 258 bits, two more than the key has, so the last one ends in two unused
// bits. Here that is 'o', index 40 or binary 101000; changing it to 'p', 101001, keeps the same 32
// bytes but is not canonical.
constexpr const char *kRfcBase64 = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";

TEST(KeysTest, Base64AcceptsOnlyTheCanonicalFormOf32Bytes) {
    struct Case {
        const char *name;
        QString text;
        bool valid;
    };
    // Length alone cannot decide these cases: 31 and 33 bytes also encode to 44 characters, as 32
    // do, and only the padding differs. The leading blank and the inner '=' keep the length at 44
    // as well.
    const std::vector<Case> cases = {
        {"rfc vector", QString::fromLatin1(kRfcBase64), true},
        {"all zero", QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="), true},
        {"all ones", QStringLiteral("//////////////////////////////////////////8="), true},
        {"empty", QString(), false},
        {"padding missing", QString::fromLatin1(kRfcBase64).chopped(1), false},
        {"31 bytes", QString::fromLatin1(QByteArray(31, 'k').toBase64()), false},
        {"33 bytes", QString::fromLatin1(QByteArray(33, 'k').toBase64()), false},
        {"36 bytes", QString::fromLatin1(QByteArray(36, 'k').toBase64()), false},
        {"non-zero unused bits", QStringLiteral("hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmp="), false},
        {"url-safe alphabet", QStringLiteral("hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo="), false},
        {"trailing line feed", QString::fromLatin1(kRfcBase64) + QLatin1Char('\n'), false},
        {"leading blank", QLatin1Char(' ') + QString::fromLatin1(kRfcBase64).chopped(1), false},
        {"inner padding", QStringLiteral("hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066Spjqqb=mo="), false},
        {"non-latin", QStringLiteral("hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTm\u00e9="), false},
    };
    for (const auto &c : cases) {
        // The parser and the plain check are separate entry points, and the same table holds them
        // to the same verdict.
        EXPECT_EQ(Key::fromBase64(c.text).has_value(), c.valid) << c.name;
        EXPECT_EQ(isValidBase64Key(c.text), c.valid) << c.name;
    }
}

TEST(KeysTest, HexAcceptsExactly64HexDigits) {
    const QString rfc = QString::fromLatin1(kRfcHex);
    struct Case {
        const char *name;
        QString text;
        bool valid;
    };
    // The 'g' and the blank each replace the last digit, so the length stays 64 and only a check
    // of the characters can refuse them.
    const std::vector<Case> cases = {
        {"lowercase", rfc, true},
        {"uppercase", rfc.toUpper(), true},
        {"63 digits", rfc.chopped(1), false},
        {"65 digits", rfc + QLatin1Char('0'), false},
        {"non-hex digit", rfc.chopped(1) + QLatin1Char('g'), false},
        {"blank", rfc.chopped(1) + QLatin1Char(' '), false},
        {"empty", QString(), false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Key::fromHex(c.text).has_value(), c.valid) << c.name;
    }
}

TEST(KeysTest, ConvertsBetweenTheTwoForms) {
    EXPECT_EQ(base64KeyToHex(QString::fromLatin1(kRfcBase64)), QString::fromLatin1(kRfcHex));
    EXPECT_EQ(hexKeyToBase64(QString::fromLatin1(kRfcHex)), QString::fromLatin1(kRfcBase64));
    EXPECT_EQ(hexKeyToBase64(QString::fromLatin1(kRfcHex).toUpper()), QString::fromLatin1(kRfcBase64));
    // UAPI wants lowercase, whatever case came in.
    EXPECT_EQ(Key::parseHex(QString::fromLatin1(kRfcHex).toUpper()).toHex(), QString::fromLatin1(kRfcHex));
}

TEST(KeysTest, EncodingAgreesWithQtForEveryByteValue) {
    auto *random = QRandomGenerator::global();
    for (int round = 0; round < 300; ++round) {
        Key::Bytes bytes{};
        // The step of 7 makes neighbouring bytes differ, so swapped positions would show. Round 0
        // gives 0, 7, 14 up to 217; in round 255 the second byte wraps to (255 + 7) & 0xff = 6.
        // The last 44 rounds are random.
        for (int i = 0; i < kKeyBytes; ++i) {
            // The first 256 rounds put every byte value in every position.
            bytes[i] = static_cast<std::uint8_t>(round < 256 ? (round + i * 7) & 0xff : random->bounded(256));
        }
        const Key key(bytes);
        const QByteArray raw(reinterpret_cast<const char *>(bytes.data()), kKeyBytes);
        // ASSERT ends the test at the first bad round, whose number then tells which bytes to
        // rebuild.
        ASSERT_EQ(key.toBase64(), QString::fromLatin1(raw.toBase64())) << round;
        ASSERT_EQ(key.toHex(), QString::fromLatin1(raw.toHex())) << round;
        ASSERT_EQ(Key::fromBase64(key.toBase64()), key) << round;
        ASSERT_EQ(Key::fromHex(key.toHex()), key) << round;
    }
}

TEST(KeysTest, FormatErrorsDoNotRepeatTheText) {
    // A rejected text may be a private key with one character off.
    const QString almostKey = QString::fromLatin1(kRfcBase64).chopped(2) + QStringLiteral("p=");
    try {
        base64KeyToHex(almostKey);
        FAIL() << "accepted a non-canonical key";
    } catch (const KeyFormatError &error) {
        // The first eight characters of the refused text are enough to notice if the message
        // quotes it.
        EXPECT_EQ(std::string(error.what()).find("hSDwCYkw"), std::string::npos);
    }
    EXPECT_THROW(hexKeyToBase64(u"00"), KeyFormatError);
}

TEST(KeysTest, ZeroKeyIsRecognised) {
    EXPECT_TRUE(Key(Key::Bytes{}).isZero());
    EXPECT_FALSE(Key::parseHex(QString::fromLatin1(kRfcHex)).isZero());
}

} // namespace
} // namespace velmor::wireguard
