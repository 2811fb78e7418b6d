/*
 * Checks the small text helpers of the common UI, mostly with tables of inputs and expected
 * results, where a trace names the failing row. Link markup is split into segments, turned into
 * text with link targets, or refused with an offset, and the catalogues' own linked texts go
 * through the same parser. Entity decoding, direction marks, arrow keys and message tokens are
 * compared value by value. The link-opening tests replace the launcher with one driven by the
 * fixture's fields and run the asynchronous calls on virtual time.
 */
#include "ui/common/arrow_keys.h"
#include "ui/common/global_utils.h"
#include "ui/common/html_entities.h"
#include "ui/common/link_markup.h"
#include "ui/common/ltr_value.h"
#include "ui/common/open_link.h"

#include "l10n/app_localizations.h"
#include "runtime/completer.h"
#include "runtime/errors.h"
#include "testing/virtual_time.h"

#include <QObject>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace velmor {
namespace {

using testing::runToEnd;
using testing::Started;

// The shared pointer keeps the catalogue alive, so a caller that holds a plain reference into it
// must hold the pointer for as long.
std::shared_ptr<const AppLocalizations> catalogue(const char *stem) {
    return lookupAppLocalizations(AppLocale(QString::fromLatin1(stem)));
}

// --- Link markup ------------------------------------------------------------------------------

LinkMarkupSegment plain(const QString &text) {
    // A segment without a tag is plain text, which is how the parser's callers tell it from a
    // link.
    return {text, std::nullopt};
}
LinkMarkupSegment link(const QString &text, const QString &tag) {
    return {text, tag};
}

// Anything that does not have the exact form of a tag stays in the text as written, including its
// angle brackets. Segments come back in text order, and empty text gives no segments at all rather
// than one empty one.
TEST(LinkMarkup, SplitsTextIntoPlainAndLinkPieces) {
    struct Case {
        const char *name;
        QString text;
        QList<LinkMarkupSegment> segments;
    };
    // For example "a <t>b</t> c" gives plain "a ", link "b" with tag t, then plain " c": the
    // blanks around a link belong to the plain pieces. The same tag may occur more than once, and
    // each use is a segment of its own.
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"plain text only", "abc", {plain("abc")}},
        {"a link between words", "a <t>b</t> c", {plain("a "), link("b", "t"), plain(" c")}},
        {"links side by side leave no empty piece", "<t>x</t><u>y</u>", {link("x", "t"), link("y", "u")}},
        {"a tag used twice", "<t>x</t> or <t>y</t>", {link("x", "t"), plain(" or "), link("y", "t")}},
        {"names of letters, digits and _", "<a_1>x</a_1>", {link("x", "a_1")}},
        {"a tag with a blank is text", "<a b>", {plain("<a b>")}},
        {"a blank before the name is text", "< a>", {plain("< a>")}},
        {"angle brackets around no name are text", "1 <> 2 </>", {plain("1 <> 2 </>")}},
        {"a non-ASCII name is text", QStringLiteral("<é>x"), {plain(QStringLiteral("<é>x"))}},
        {"text outside ASCII",
         QStringLiteral("Lire les <t>conditions générales</t> 😀"),
         {plain("Lire les "), link(QStringLiteral("conditions générales"), "t"), plain(QStringLiteral(" 😀"))}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseLinkMarkup(c.text), c.segments);
    }
    // Stripping drops the tags but keeps the text between them.
    EXPECT_EQ(stripLinkMarkup(QStringLiteral("a <t>b</t> c")), QStringLiteral("a b c"));
}

TEST(LinkMarkup, MalformedMarkupFailsWithTheMessageAndTheOffendingTagsOffset) {
    struct Case {
        QString text;
        QString message;
        // Empty when a link is still open at the end of the text, since then no later tag can be
        // blamed.
        std::optional<qsizetype> offset;
    };
    // The offset points at the tag where the text stops being valid, not at the start of the link.
    // In "<a>x<b>y</b></a>" the opening <b> at 4 is the fault, because links do not nest, and in
    // "<t></t>" it is the closing tag at 3.
    const std::vector<Case> cases = {
        {"<t></t>", "Empty <t> link", 3},
        {"</t>", "Unbalanced link markup", 0},
        {"<a>x<b>y</b></a>", "Unbalanced link markup", 4},
        {"<a>x</b>", "Unbalanced link markup", 4},
        {"ok <a>x</a> then </a>", "Unbalanced link markup", 17},
        {"<a>x", "Unclosed <a> link", std::nullopt},
        {"<a>x</a> <b>", "Unclosed <b> link", std::nullopt},
        // Offsets count UTF-16 code units: the emoji takes two.
        {QStringLiteral("😀<t></t>"), "Empty <t> link", 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // Only the expected error type is caught here, so another exception fails the test. The
        // added failure does not throw, which lets the remaining rows run.
        try {
            parseLinkMarkup(c.text);
            ADD_FAILURE() << "parsed";
        } catch (const LinkMarkupError &error) {
            EXPECT_EQ(error.message(), c.message);
            EXPECT_EQ(error.source(), c.text);
            EXPECT_EQ(error.offset(), c.offset);
        }
        // Stripping must refuse the same texts; the check accepts FormatError or a type derived
        // from it.
        EXPECT_THROW(stripLinkMarkup(c.text), FormatError);
    }
}

TEST(LinkMarkup, LinkedTextTakesEachLinksUrlFromTheScreensMap) {
    // The markup names only tags, and the addresses come from this map, so a translated text never
    // has to carry a URL.
    const QHash<QString, QString> links{{"terms", "https://velmorvpn.example/terms"},
                                        {"privacy", "https://velmorvpn.example/privacy"}};
    const LinkedTextContent content = linkedTextContent(
        QStringLiteral("Read <terms>these</terms>, <privacy>that</privacy> and <terms>again</terms>."), links);
    EXPECT_EQ(content.text, QStringLiteral("Read these, that and again."));
    // One target per link in text order: "terms" is used twice and so yields two entries with the
    // same URL but different link texts.
    EXPECT_EQ(content.links, (QList<LinkTarget>{{"these", "https://velmorvpn.example/terms"},
                                                {"that", "https://velmorvpn.example/privacy"},
                                                {"again", "https://velmorvpn.example/terms"}}));

    // The markup itself is well formed; only the map has no entry for its tag. That raises a
    // different error, whose message quotes the whole markup while the tag is given as the invalid
    // value.
    const QString markup = QStringLiteral("See <faq>the answers</faq>.");
    try {
        linkedTextContent(markup, links);
        ADD_FAILURE() << "a tag without a URL passed";
    } catch (const LinkTagError &error) {
        EXPECT_EQ(error.name(), QStringLiteral("tag"));
        EXPECT_EQ(error.invalidValue(), QStringLiteral("faq"));
        EXPECT_EQ(error.message(), QStringLiteral("No URL for link tag in \"See <faq>the answers</faq>.\""));
    }
}

// Guards translations: a catalogue text with broken markup, or with a tag that the English text
// does not have, would otherwise show up only in that language.
TEST(LinkMarkup, TheCataloguesLinkedTextsParseInEveryLanguage) {
    using Text = std::function<QString(const AppLocalizations &)>;
    const std::vector<std::pair<const char *, Text>> texts = {
        {"welcomeTermsNotice", [](const AppLocalizations &l) { return l.welcomeTermsNotice(); }},
        {"registerTermsConsent", [](const AppLocalizations &l) { return l.registerTermsConsent(); }},
        {"registerPrivacyInfo", [](const AppLocalizations &l) { return l.registerPrivacyInfo(); }},
    };
    // Gives the tags in text order with repeats kept, and lets a markup error through to the
    // caller.
    const auto tagsOf = [](const QString &text) {
        QStringList tags;
        for (const auto &segment : parseLinkMarkup(text)) {
            if (segment.tag) {
                tags << *segment.tag;
            }
        }
        return tags;
    };
    for (const auto &[key, text] : texts) {
        const QStringList english = tagsOf(text(*catalogue("en")));
        // Without this, an English text that had lost its links would match translations without
        // links, and the comparison would prove nothing.
        ASSERT_FALSE(english.isEmpty()) << key;
        for (const AppLocale &locale : AppLocalizations::supportedLocales()) {
            SCOPED_TRACE(std::string(key) + " " + locale.toString().toStdString());
            const QString shown = text(*lookupAppLocalizations(locale));
            // Declared outside the check so that it is still there afterwards. If parsing throws,
            // the list stays empty and the comparison below fails as well.
            QStringList tags;
            EXPECT_NO_THROW(tags = tagsOf(shown)) << shown.toStdString();
            // Compared as sets, because a translation may put its links in another order or use
            // one twice.
            EXPECT_EQ(QSet<QString>(tags.begin(), tags.end()), QSet<QString>(english.begin(), english.end()));
        }
    }
}

// --- HTML entities ------------------------------------------------------------------------------

TEST(HtmlEntities, TheTableHoldsTheWholeHtml5Set) {
    // The count includes the legacy names that are valid without a semicolon as entries of their
    // own, beside the same names with one.
    EXPECT_EQ(htmlEntityCount(), 2231);
}

// Decoding makes one pass and does not look at its own output again, so "&amp;lt;" becomes "&lt;"
// and not "<". What cannot be read as a reference is left exactly as it was.
TEST(HtmlEntities, DecodesNamedAndNumericReferencesAndLeavesTheRest) {
    struct Case {
        const char *name;
        QString text;
        QString decoded;
    };
    // Without a semicolon the longest legacy name that fits is taken: "&notit;" matches "not" and
    // leaves "it;" behind, giving "¬it;". Numbers that name no valid character, such as 0, a
    // surrogate or anything past 0x10FFFF, become U+FFFD, and a number too big for an integer type
    // must end there too instead of wrapping round. Codes 128 to 159 are read as Windows-1252
    // where that has a character, so 128 gives the euro sign.
    const std::vector<Case> cases = {
        {"no reference", "Terms and Conditions", "Terms and Conditions"},
        {"a named reference", "Terms &amp; Conditions", "Terms & Conditions"},
        {"markup stays text", "&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
        {"decoded once only", "&amp;lt;", "&lt;"},
        {"two code points", "&NotEqualTilde;", QStringLiteral("\u2242\u0338")},
        {"two letters", "&fjlig;", "fj"},
        {"a combining pair", "&acE;", QStringLiteral("\u223E\u0333")},
        {"outside the BMP", "&Afr;", QString::fromUcs4(U"\U0001D504")},
        {"the longest name", "&CounterClockwiseContourIntegral;", QStringLiteral("\u2233")},
        {"names are case-sensitive", "&AMP; &Amp;", "& &Amp;"},
        {"a legacy name without ;", "fish &amp chips", "fish & chips"},
        {"a legacy name before letters", "&ampx", "&x"},
        {"at the very end", "a &amp", "a &"},
        {"the longest known name wins", "&notin; &notit;", QStringLiteral("\u2209 \u00ACit;")},
        {"a modern name needs its ;", "&hellip &hellip;", QStringLiteral("&hellip \u2026")},
        {"an unknown name", "&bogus; &", "&bogus; &"},
        {"no name", "& amp; &; &&amp;", "& amp; &; &&"},
        {"decimal", "&#38;&#x26;&#X26;", "&&&"},
        {"decimal without ;", "&#38x", "&x"},
        {"leading zeros", "&#0000065;", "A"},
        {"outside the BMP by number", "&#x1F600;", QString::fromUcs4(U"\U0001F600")},
        {"zero", "&#0;", QStringLiteral("\uFFFD")},
        {"a surrogate", "&#xD800;", QStringLiteral("\uFFFD")},
        {"past the last code point", "&#x110000;", QStringLiteral("\uFFFD")},
        {"a huge number", "&#99999999999999999999999;", QStringLiteral("\uFFFD")},
        {"C1 as Windows-1252", "&#128;&#x9F;", QStringLiteral("\u20AC\u0178")},
        {"C1 without a Windows-1252 meaning", "&#x81;", QStringLiteral("\u0081")},
        {"no digits", "&#; &#x; &#xg;", "&#; &#x; &#xg;"},
        {"an ampersand before a reference", "&&#38;", "&&"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeHtmlEntities(c.text), c.decoded);
    }
}

// --- Direction helpers -----------------------------------------------------------------------------

TEST(DirectionHelpers, LtrValueMarksValuesOnlyInRightToLeftText) {
    // U+200E is the invisible left-to-right mark. In right-to-left text it keeps the parts of a
    // value such as "12 ms" in their order; in left-to-right text the value comes back unchanged.
    EXPECT_EQ(ltrValue(QStringLiteral("12 ms"), Qt::LeftToRight), QStringLiteral("12 ms"));
    EXPECT_EQ(ltrValue(QStringLiteral("12 ms"), Qt::RightToLeft), QStringLiteral("\u200E12 ms"));
    EXPECT_EQ(ltrValue(QStringLiteral("\u200E1.2.3.4"), Qt::RightToLeft), QStringLiteral("\u200E\u200E1.2.3.4"))
        << "exactly one mark is added, whatever the value holds";
    // An empty value gets the mark too, so in right-to-left text the result is not empty and
    // cannot serve as a test for a missing value.
    EXPECT_EQ(ltrValue(QString(), Qt::RightToLeft), QStringLiteral("\u200E"));
    EXPECT_EQ(ltrValue(QString(), Qt::LeftToRight), QString());
}

// Start and end are reading directions: in right-to-left text the start is on the right, so the
// two keys swap.
TEST(DirectionHelpers, ArrowKeysFollowTheTextDirection) {
    EXPECT_EQ(startArrowKey(Qt::LeftToRight), Qt::Key_Left);
    EXPECT_EQ(endArrowKey(Qt::LeftToRight), Qt::Key_Right);
    EXPECT_EQ(startArrowKey(Qt::RightToLeft), Qt::Key_Right);
    EXPECT_EQ(endArrowKey(Qt::RightToLeft), Qt::Key_Left);
}

// --- Messages ----------------------------------------------------------------------------------

TEST(LocalizedMessage, TokensBecomeTheCataloguesTextAndOtherTextStays) {
    // These pointers must outlive the table below, whose rows hold references to the catalogues.
    const auto en = catalogue("en");
    const auto ar = catalogue("ar");
    struct Case {
        const char *name;
        const AppLocalizations &catalogue;
        QString message;
        QString shown;
    };
    // A message is a token only when it begins with @. The part after the bar is an argument that
    // may be a token itself: "@vpnInitFailed|@vpnErrorDns" first resolves the DNS text and then
    // puts it into the outer one. An unknown code loses its @ and its argument.
    const std::vector<Case> cases = {
        {"plain text", *en, "Server said no", "Server said no"},
        {"an @ inside the text", *en, "write to me@velmorvpn.example", "write to me@velmorvpn.example"},
        {"empty", *en, "", ""},
        {"a token", *en, "@vpnSetupFailed", en->vpnSetupFailed()},
        {"a token in Arabic", *ar, "@vpnSetupFailed", ar->vpnSetupFailed()},
        {"a token with its argument", *en, "@vpnInitFailed|@vpnErrorDns", en->vpnInitFailed(en->vpnErrorDns())},
        {"an unknown code shows its name", *en, "@noSuchCode|x", "noSuchCode"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolveLocalizedMessage(c.catalogue, c.message), c.shown);
    }
    // If both languages had the same text, the Arabic row could pass with the wrong catalogue.
    EXPECT_NE(ar->vpnSetupFailed(), en->vpnSetupFailed());
}

// --- Opening links -----------------------------------------------------------------------------

class OpenLinkTest : public testing::VirtualTimeTest {
protected:
    void SetUp() override {
        // Every call is recorded before its outcome is chosen, so a failed launch counts as opened
        // too. A set failure wins over a pending answer, and that wins over the plain one. The
        // launcher reads the fixture through this, so it may not stay installed after the test.
        previous = setLinkLauncher([this](QUrl uri) -> runtime::Task<bool> {
            opened.push_back(uri);
            if (failure) {
                std::rethrow_exception(failure);
            }
            if (pending) {
                co_return co_await pending->future();
            }
            co_return answer;
        });
    }
    void TearDown() override {
        setLinkLauncher(previous);
        VirtualTimeTest::TearDown();
    }

    LinkLauncher previous;
    std::vector<QUrl> opened;
    bool answer = true;
    std::exception_ptr failure;
    // While set, the launcher waits for this completer, which lets a test act between the request
    // and its answer.
    std::optional<runtime::Completer<bool>> pending;
};

TEST_F(OpenLinkTest, OnlyWebAddressesAreHandedToTheDesktop) {
    struct Case {
        const char *uri;
        bool handedOver;
    };
    const std::vector<Case> cases = {
        {"https://velmorvpn.example/terms", true},
        {"HTTPS://velmorvpn.example/terms", true},
        {"http://velmorvpn.example/support?topic=1", true},
        {"app-settings:", false},
        {"x-apple.systempreferences:com.apple.LoginItems-Settings.extension", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"mailto:support@velmorvpn.example", false},
        {"ftp://velmorvpn.example/file", false},
        {"https://", false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri);
        // Cleared for each row so that the count below covers this row's call only. The launcher
        // answers true by default, so a false result here comes from the refusal and not from the
        // desktop.
        opened.clear();
        const QUrl uri(QString::fromLatin1(c.uri));
        EXPECT_EQ(isOpenableExternalLink(uri), c.handedOver);
        EXPECT_EQ(runToEnd(openExternalLink(uri)), c.handedOver);
        EXPECT_EQ(opened.size(), c.handedOver ? 1U : 0U);
    }
}

TEST_F(OpenLinkTest, TheLaunchersAnswerIsReturnedAndOnlyItsPlatformErrorsBecomeFalse) {
    const QUrl uri(QStringLiteral("https://velmorvpn.example/privacy"));
    answer = false;
    EXPECT_FALSE(runToEnd(openExternalLink(uri)));
    answer = true;
    EXPECT_TRUE(runToEnd(openExternalLink(uri)));

    // The answer is still true at this point, so the false result can come only from the caught
    // platform error.
    failure = std::make_exception_ptr(runtime::PlatformError("NO_BROWSER", "no browser"));
    EXPECT_FALSE(runToEnd(openExternalLink(uri)));
    // Other exceptions must reach the caller, or a programming error would look like a missing
    // browser.
    failure = std::make_exception_ptr(std::logic_error("a fault of ours"));
    EXPECT_THROW(runToEnd(openExternalLink(uri)), std::logic_error);
}

TEST_F(OpenLinkTest, AFailedLinkIsReportedOnlyWhileItsContextLives) {
    const QUrl uri(QStringLiteral("https://velmorvpn.example/support"));
    std::vector<QString> reported;
    const auto report = [&reported](QObject &, const QString &text) { reported.push_back(text); };

    // Held by pointer so that the test can destroy it while a link is still being opened.
    auto context = std::make_unique<QObject>();
    answer = true;
    runToEnd(openLinkOrShowError(context.get(), uri, report));
    EXPECT_TRUE(reported.empty());

    answer = false;
    runToEnd(openLinkOrShowError(context.get(), uri, report));
    EXPECT_EQ(reported, std::vector<QString>{QStringLiteral("https://velmorvpn.example/support")});

    runToEnd(openLinkOrShowError(context.get(), QUrl(QStringLiteral("app-settings:")), report));
    EXPECT_EQ(reported.size(), 2U) << "a refused link is reported like a failed one";

    // The screen closes while the desktop is still answering: nothing is reported.
    reported.clear();
    pending.emplace();
    // Started but not run to its end: the flush lets it get as far as the unanswered launcher, and
    // the check that it is not done proves that it waits there.
    Started<void> running(openLinkOrShowError(context.get(), uri, report));
    testing::flush();
    EXPECT_FALSE(running.done());
    // The order matters: the context has to go before the answer arrives. The answer is false,
    // which would be reported if the context were still alive.
    context.reset();
    pending->complete(false);
    testing::driveUntil([&running] { return running.done(); });
    EXPECT_FALSE(running.failed());
    EXPECT_TRUE(reported.empty());
}

} // namespace
} // namespace velmor
