#include "StatusPages.h"

#include <array>

const juce::String gameUrl (KESTRIX_GAME_ORIGIN "/static/kestrix/index.html?4");

//==============================================================================
/*  Both pages are written into the web view with document.write inside a single-quoted script string (see
    documentWriteScript), so they must stay 7-bit ASCII with line feeds only and contain no apostrophe and no
    backslash; and as WebKitGTK percent-decodes a "javascript:" address before running it, no "%" may be followed
    by two hexadecimal digits. They share their head and frame: the view is near-black with red monospaced text,
    and a 380 by 200 block sits in its middle. The four dots of .lds-ellipsis read as a running ellipsis: every
    0.6 s a dot grows in at the left, the middle two move right by one place and the last one shrinks away. */

namespace
{
    /** The texts one after the other, joined by the compiler into one constant text. */
    template <size_t... sizes>
    constexpr auto joinTexts (const char (&... parts)[sizes])
    {
        std::array<char, (sizes + ...) - sizeof...(sizes) + 1> joined {};
        size_t end = 0;

        auto append = [&] (const char* text)
        {
            while (*text != 0)
                joined[end++] = *text++;
        };

        (append (parts), ...);
        return joined;
    }

    constexpr char pageStart[] = R"html(<!DOCTYPE html>
<html>
<head>
<style>
html, body, #a {
    font-family: "Courier New", Courier, "Lucida Sans Typewriter", "Lucida Typewriter", monospace;
    margin: 0;
    padding: 0;
    height: 100%;
    width: 100%;
    background: #181918;
    color: #EF0032;
    -webkit-touch-callout: none;
    -webkit-user-select: none;
    -khtml-user-select: none;
    -moz-user-select: none;
    -ms-user-select: none;
    user-select: none;
}
#a {
    display: table;
}
#b {
    display: table-cell;
    margin: 0;
    padding: 0;
    text-align: center;
    vertical-align: middle;
}
#content {
    border: 0px solid red;
    width: 380px;
    height: 200px;
    margin: auto;
}
.lds-ellipsis {
    display: inline-block;
    position: relative;
    width: 80px;
    height: 80px;
}
.lds-ellipsis div {
    position: absolute;
    top: 33px;
    width: 13px;
    height: 13px;
    border-radius: 50%;
    background: #EF0032;
    animation-timing-function: cubic-bezier(0, 1, 1, 0);
}
.lds-ellipsis div:nth-child(1) {
    left: 8px;
    animation: lds-ellipsis1 0.6s infinite;
}
.lds-ellipsis div:nth-child(2) {
    left: 8px;
    animation: lds-ellipsis2 0.6s infinite;
}
.lds-ellipsis div:nth-child(3) {
    left: 32px;
    animation: lds-ellipsis2 0.6s infinite;
}
.lds-ellipsis div:nth-child(4) {
    left: 56px;
    animation: lds-ellipsis3 0.6s infinite;
}
@keyframes lds-ellipsis1 {
    0% { transform: scale(0); }
    100% { transform: scale(1); }
}
@keyframes lds-ellipsis3 {
    0% { transform: scale(1); }
    100% { transform: scale(0); }
}
@keyframes lds-ellipsis2 {
    0% { transform: translate(0, 0); }
    100% { transform: translate(24px, 0); }
}
</style>
</head>
<body>
<div id="a">
<div id="b">
<div id="content">
)html";

    constexpr char pageEnd[] = R"html(</div>
</div>
</div>
</body>
</html>
)html";

    constexpr char loadingContent[] = R"html(<h1>HANG ON...</h1>
<p>Getting hold of bits and bytes ...</p>
<p>If this takes forever, please make sure you are connected to the internet and re-open the plugin window.</p>
<div class="lds-ellipsis"><div></div><div></div><div></div><div></div></div>
)html";

    // The same block as on the loading page, commented out: nothing moves while offline.
    constexpr char offlineContent[] = R"html(<h1>YOU ARE OFFLINE.</h1>
<p>Connect to the internet and re-open the plugin window.</p>
<!-- <div class="lds-ellipsis"><div></div><div></div><div></div><div></div></div> -->
)html";

    constexpr auto loadingPage = joinTexts (pageStart, loadingContent, pageEnd);
    constexpr auto offlinePage = joinTexts (pageStart, offlineContent, pageEnd);
}

const char* const loadingPageHtml = loadingPage.data();
const char* const offlinePageHtml = offlinePage.data();
const juce::Colour statusPageBackground (0xff181918);

//==============================================================================
/*  The document is closed after the write. Left open, as document.write alone leaves it, the next page would be
    appended to it rather than replace it: WebKitGTK runs a "javascript:" address at once in the document on view
    and stops the load of about:blank that showHtml starts just before, so that document is often the previous
    page written here. */
juce::String documentWriteScript (const juce::String& page)
{
    const auto oneLine = page.replace ("\r", "").replace ("\n", "\\n");
    return juce::String ("javascript:document.write('{html}');document.close()").replace ("{html}", oneLine);
}

void showHtml (WebViewBase& webView, const juce::String& page)
{
    webView.goToURL ("about:blank");
    webView.goToURL (documentWriteScript (page));
}
