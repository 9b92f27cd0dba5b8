#pragma once

#include <JuceHeader.h>

#include "WebView/WebViewBase.h"

//==============================================================================
/** The game page's address: the origin of the maker's static file store (a build setting), the page's path and
    the bare query "4". Set during static initialisation and never changed, so any thread may read it. */
extern const juce::String gameUrl;

/** The page shown while the game page loads: a heading, two lines and a running ellipsis. */
extern const char* const loadingPageHtml;

/** The page shown after a network error: the same look with the ellipsis standing still. */
extern const char* const offlinePageHtml;

/** The background of both pages, which the web view also shows until its first page paints. */
extern const juce::Colour statusPageBackground;

//==============================================================================
/** The "javascript:" address that writes page into the document on view and closes that document.

    Carriage returns are dropped and each line feed becomes the two characters backslash and n, so that the page
    fits on one line inside the script's quoted string. Nothing else is escaped: a page must contain no
    apostrophe and no backslash, which is true of the two pages above.
*/
juce::String documentWriteScript (const juce::String& page);

/** Replaces what the web view shows with page, with no network access.

    Goes to "about:blank" and then to documentWriteScript (page). Message thread only, like the web view itself.
*/
void showHtml (WebViewBase& webView, const juce::String& page);
