/*
 * Tests the loading and offline status pages and the script that carries a page into a web view.
 * statusPages pairs each page with a name used in SCOPED_TRACE, and ruleHeads and childTags reduce
 * a style sheet or an element to string lists that are compared with expected lists. The byte test
 * limits what the pages may hold, the structure test parses each page as XML, and the script test
 * checks how documentWriteScript treats line ends. The last test writes each page into a real
 * ReportingWebView inside a desktop window and reads back what a probe script in the page reports,
 * so it needs an X display.
 */
#include "UI/StatusPages.h"
#include "support/TestHelpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace kestrix::test;

namespace
{
    struct Page
    {
        const char* name;
        juce::String html;
    };

    // Loading comes first, so index 0 and 1 here line up with expected[0] and expected[1] in the
    // structure test.
    std::vector<Page> statusPages()
    {
        return { { "loading", loadingPageHtml }, { "offline", offlinePageHtml } };
    }

    /** The heads of the style sheet's top-level rules (selectors and at-rules), in order. */
    juce::StringArray ruleHeads (const juce::String& styleSheet)
    {
        juce::StringArray heads;
        juce::String head;
        int depth = 0;

        // Only text at depth 0 collects into head, so declarations and the rules nested in
        // @keyframes are skipped. For "a{b{}} c{}" the heads are "a" and "c": the inner braces
        // take depth to 2 and back to 1 without clearing, and the closing brace at depth 1 clears
        // head.
        for (auto c : styleSheet)
        {
            if (c == '{')
            {
                if (depth++ == 0)
                    heads.add (head.trim());
            }
            else if (c == '}')
            {
                // The head is cleared only when the outer block closes, so the text between two
                // rules starts a fresh head.
                if (--depth == 0)
                    head.clear();
            }
            else if (depth == 0)
            {
                head << juce::String::charToString (c);
            }
        }

        return heads;
    }

    juce::StringArray childTags (const juce::XmlElement& element)
    {
        juce::StringArray tags;
        // Text nodes, such as the whitespace between tags, are left out so that only element
        // children are compared.
        for (auto* child : element.getChildIterator())
            if (! child->isTextElement())
                tags.add (child->getTagName());
        return tags;
    }
}

//==============================================================================
// The pages travel inside a single-quoted script string in a "javascript:" address, which the web view
// percent-decodes before it runs it: any of these would break or change the page on its way in.
TEST (StatusPages, AreSevenBitAsciiWithLineFeedsOnlyAndNothingTheScriptCannotCarry)
{
    for (const auto& page : statusPages())
    {
        SCOPED_TRACE (page.name);

        const auto* bytes = page.html.toRawUTF8();
        ASSERT_GT (page.html.length(), 0);

        // Walks the UTF-8 bytes, so any character outside ASCII shows up as at least one byte of
        // 0x80 or more.
        for (auto* p = bytes; *p != 0; ++p)
        {
            const auto c = (unsigned char) *p;
            EXPECT_LT (c, 0x80) << "non-ASCII byte at " << (p - bytes);
            EXPECT_NE (c, '\r') << "carriage return at " << (p - bytes);
            EXPECT_NE (c, '\'') << "apostrophe at " << (p - bytes);
            EXPECT_NE (c, '\\') << "backslash at " << (p - bytes);

            // Only a '%' followed by two hex digits would be decoded into another character on the
            // way in; a lone '%' is allowed. At the end of the string p[1] is the terminator,
            // which is no hex digit, so the && stops before p[2] is read.
            if (c == '%')
            {
                EXPECT_FALSE (juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) p[1]) >= 0
                              && juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) p[2]) >= 0)
                    << "percent escape at " << (p - bytes);
            }
        }
    }
}

TEST (StatusPages, ShareTheElementTreeAndStyleSheetAndShowTheirTexts)
{
    struct Expected
    {
        const char* heading;
        juce::StringArray paragraphs;
        bool animated;
    };

    const std::vector<Expected> expected {
        { "HANG ON...",
          { "Getting hold of bits and bytes ...",
            "If this takes forever, please make sure you are connected to the internet and re-open the plugin window." },
          true },
        { "YOU ARE OFFLINE.", { "Connect to the internet and re-open the plugin window." }, false },
    };

    // Thirteen heads, in the order they appear in the sheet; the live view test expects the same
    // count of 13 rules.
    const juce::StringArray expectedRules {
        "html, body, #a", "#a", "#b", "#content", ".lds-ellipsis", ".lds-ellipsis div",
        ".lds-ellipsis div:nth-child(1)", ".lds-ellipsis div:nth-child(2)",
        ".lds-ellipsis div:nth-child(3)", ".lds-ellipsis div:nth-child(4)",
        "@keyframes lds-ellipsis1", "@keyframes lds-ellipsis3", "@keyframes lds-ellipsis2"
    };

    juce::StringArray styleSheets;
    const auto pages = statusPages();

    for (size_t i = 0; i < pages.size(); ++i)
    {
        SCOPED_TRACE (pages[i].name);

        juce::XmlDocument document (pages[i].html);
        const auto html = document.getDocumentElement();
        ASSERT_NE (html, nullptr) << document.getLastParseError();

        ASSERT_TRUE (html->hasTagName ("html"));
        EXPECT_EQ (childTags (*html), juce::StringArray ({ "head", "body" }));

        const auto* head = html->getChildByName ("head");
        ASSERT_NE (head, nullptr);
        EXPECT_EQ (childTags (*head), juce::StringArray ({ "style" }));
        // Each page's style text is kept so that the final check can compare the two sheets.
        styleSheets.add (head->getChildByName ("style")->getAllSubText());
        EXPECT_EQ (ruleHeads (styleSheets[(int) i]), expectedRules);

        // body > #a > #b > #content
        const auto* element = html->getChildByName ("body");
        // Each level must have exactly one element child, a div, so the getChildByName that
        // follows cannot return null; after the loop, element is #content.
        for (const auto* id : { "a", "b", "content" })
        {
            ASSERT_NE (element, nullptr);
            ASSERT_EQ (childTags (*element), juce::StringArray ({ "div" })) << "above #" << id;
            element = element->getChildByName ("div");
            EXPECT_EQ (element->getStringAttribute ("id"), id);
        }

        const auto& content = *element;
        const auto& want = expected[i];

        // The loading page expects h1, p, p, div; the offline page expects h1, p.
        juce::StringArray contentTags { "h1" };
        for (int p = 0; p < want.paragraphs.size(); ++p)
            contentTags.add ("p");
        if (want.animated)
            contentTags.add ("div");
        EXPECT_EQ (childTags (content), contentTags);

        EXPECT_EQ (content.getChildByName ("h1")->getAllSubText(), want.heading);

        juce::StringArray paragraphs;
        for (auto* p : content.getChildWithTagNameIterator ("p"))
            paragraphs.add (p->getAllSubText());
        EXPECT_EQ (paragraphs, want.paragraphs);

        // The running ellipsis: four empty dots, live on the loading page and commented out on the offline page.
        const juce::String dots ("<div class=\"lds-ellipsis\"><div></div><div></div><div></div><div></div></div>");
        if (want.animated)
        {
            const auto* ellipsis = content.getChildByName ("div");
            EXPECT_EQ (ellipsis->getStringAttribute ("class"), "lds-ellipsis");
            EXPECT_EQ (childTags (*ellipsis), juce::StringArray ({ "div", "div", "div", "div" }));
            EXPECT_TRUE (ellipsis->getAllSubText().trim().isEmpty());
        }
        else
        {
            // On the offline page the dots sit inside an XML comment, which is not an element, so
            // the check looks at the raw text instead.
            EXPECT_TRUE (pages[i].html.contains ("<!-- " + dots + " -->"));
        }
    }

    // Both pages must carry the very same style sheet.
    EXPECT_EQ (styleSheets[0], styleSheets[1]);
}

//==============================================================================
TEST (StatusPages, ScriptCarriesThePageOnOneLine)
{
    struct Case
    {
        const char* what;
        juce::String page;
        juce::String script;
    };

    // The fourth case shows that "{html}" inside a page comes out literally, both times it
    // appears.
    const std::vector<Case> cases {
        { "line feeds become backslash n", "<p>a</p>\n<p>b</p>\n",
          "javascript:document.write('<p>a</p>\\n<p>b</p>\\n');document.close()" },
        { "Windows line ends give the same script", "<p>a</p>\r\n<p>b</p>\r\n",
          "javascript:document.write('<p>a</p>\\n<p>b</p>\\n');document.close()" },
        { "a lone carriage return is dropped", "<p>a\rb</p>",
          "javascript:document.write('<p>ab</p>');document.close()" },
        { "the placeholder text inside a page stays", "<p>{html}</p>\n{html}",
          "javascript:document.write('<p>{html}</p>\\n{html}');document.close()" },
        { "an empty page", "", "javascript:document.write('');document.close()" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (documentWriteScript (c.page), c.script) << c.what;

    for (const auto& page : statusPages())
    {
        SCOPED_TRACE (page.name);

        const auto script = documentWriteScript (page.html);
        // Turning every line feed into CR LF must give the same script, because a CR before an LF
        // is dropped.
        EXPECT_EQ (documentWriteScript (page.html.replace ("\n", "\r\n")), script);
        EXPECT_FALSE (script.containsAnyOf ("\r\n"));

        // The line-feed count is the length lost by removing them; more than one makes sure the
        // mapping to "\n" is exercised on the real pages.
        const auto lineFeeds = page.html.length() - page.html.removeCharacters ("\n").length();
        EXPECT_GT (lineFeeds, 1);
        // Because the first test rules out CR, apostrophes and backslashes in the pages, the
        // script must be exactly the page with each line feed written as backslash-n.
        EXPECT_EQ (script, "javascript:document.write('" + page.html.replace ("\n", "\\n") + "');document.close()");
    }
}

TEST (StatusPages, GameUrlIsTheGamePageUnderTheConfiguredOrigin)
{
    // The origin comes from the KESTRIX_GAME_ORIGIN build setting, and isWellFormed checks that it
    // still makes a usable URL.
    EXPECT_EQ (gameUrl, juce::String (KESTRIX_GAME_ORIGIN) + "/static/kestrix/index.html?4");
    EXPECT_TRUE (juce::URL (gameUrl).isWellFormed());
}

//==============================================================================
namespace
{
    /** A real web view whose pages report what they find by asking to go to an address under reportOrigin. Those
        requests are recorded and refused, so they never reach the network. */
    class ReportingWebView final : public WebViewBase
    {
    public:
        static constexpr const char* reportOrigin = "http://127.0.0.1:65535/";

        // Every address is recorded, but only one under reportOrigin becomes a report: its prefix
        // is cut off, and returning false refuses the load.
        bool pageAboutToLoad (const juce::String& newURL) override
        {
            addresses.add (newURL);

            if (! newURL.startsWith (reportOrigin))
                return true;

            reports.add (newURL.substring ((int) std::strlen (reportOrigin)));
            return false;
        }

        juce::StringArray addresses, reports;
    };

    /** A script for a page: reports the value of a JavaScript expression. */
    juce::String reportScript (const juce::String& expression)
    {
        // The expression sits in parentheses so that its own operators are evaluated before the
        // result is appended to the origin.
        return "<script>location.href = \"" + juce::String (ReportingWebView::reportOrigin) + "\" + (" + expression + ");</script>\n";
    }

    /** A window of the editor's web view area, holding the view. Needs an X display (Xvfb in CI). */
    struct ViewInWindow
    {
        ViewInWindow()
        {
            // The view fills a 500 by 900 window that is put on the desktop and shown, so it has a
            // native window to embed the page in.
            window.setSize (500, 900);
            view.setBounds (window.getLocalBounds());
            window.addAndMakeVisible (view);
            window.addToDesktop (0);
            window.setVisible (true);
        }

        juce::Component window;
        ReportingWebView view;
    };
}

// The pages hold "#" and "%", which mean something in an address: the whole page must still arrive, style sheet
// included, through the "javascript:" address, and replace the page before it rather than add to it.
TEST (StatusPages, ShowHtmlWritesTheWholePageIntoTheView)
{
    ViewInWindow shown;
    auto& reports = shown.view.reports;

    for (const auto& page : statusPages())
    {
        SCOPED_TRACE (page.name);
        // Reports from the previous page are cleared so that the wait below sees only this page's
        // report.
        reports.clear();

        // Spaces are removed from the colour and turned into underscores in the headings, and the
        // headings are joined with '+', so the whole report is one address token.
        const auto probe = reportScript ("\"" + juce::String (page.name) + "-rules-\" + document.styleSheets[0].cssRules.length"
                                         " + \"-dots-\" + document.querySelectorAll(\".lds-ellipsis div\").length"
                                         " + \"-background-\" + getComputedStyle(document.body).backgroundColor.replace(/ /g, \"\")"
                                         " + \"-headings-\" + Array.from(document.querySelectorAll(\"h1\"))"
                                         ".map(function(h) { return h.textContent; }).join(\"+\").replace(/ /g, \"_\")");
        // The probe goes just before </body>, so it runs after the content and style above it have
        // been parsed.
        showHtml (shown.view, page.html.replace ("</body>", probe + "</body>"));

        ASSERT_TRUE (runDispatchLoopUntil ([&] { return reports.size() > 0; }, 30000));
        const auto expectedDots = juce::String (page.name) == "loading" ? "4" : "0";
        const auto heading = juce::String (page.name) == "loading" ? "HANG_ON..." : "YOU_ARE_OFFLINE.";
        // For the loading page the expected report is
        // "loading-rules-13-dots-4-background-rgb(24,25,24)-headings-HANG_ON...". A rule count of
        // 13 shows that the style sheet survived the "#" and "%" in the address, and a single
        // heading shows that the page replaced the one before it instead of adding to it.
        EXPECT_EQ (reports.joinIntoString (" "), juce::String (page.name) + "-rules-13-dots-" + expectedDots
                                                     + "-background-rgb(24,25,24)-headings-" + heading);
    }
}
