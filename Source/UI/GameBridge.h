#pragma once

#include <JuceHeader.h>

#include "UI/StatusPages.h"
#include "WebView/WebViewBase.h"

#include <deque>
#include <functional>
#include <map>
#include <optional>

//==============================================================================
/** The maker's website root (ending in "/"): addresses under it open in the system browser, never in the view. */
extern const juce::String websiteRootUrl;

/** The game's keys: note number to the DOM keyCode that the game page reads (A, D, left and right arrow). */
extern const std::map<int, int> gameKeyCodes;

/** The script address that passes a note to the game page: key down or key up for the four key notes, a click for
    the note-on of note 67, and an empty string for every other note. Channel and velocity play no part. */
juce::String gameScriptForNote (bool isNoteOn, int midiNoteNumber);

//==============================================================================
/**
    What the game's web view does with each address it is about to load, apart from the view itself: writes the
    address to the log, sends addresses under the maker's website to the system browser instead (only when a
    user's click or key press started the navigation, and at most one a second: a page must not open browser tabs
    by itself), and turns the game page's sound requests ("#playSound=NAME&volume=V" after the address's first "#") into notes on the
    keyboard state: the note-on at once on MIDI channel 1, the note-off 100 ms later.

    Every address comes from web content, so nothing in it may end the host process or play a note that is not a
    sound of the game. When it is deleted, the note-offs still pending are sent at once: the host would otherwise
    keep those notes on, since the keyboard state passes both halves of each note to the plug-in's MIDI output.

    Message thread only.
*/
class GameNavigationFilter : private juce::Timer
{
public:
    using BrowserLauncher = std::function<void (const juce::String& address)>;

    /** The keyboard state must outlive the filter; addresses under the website go to the launcher. */
    GameNavigationFilter (juce::MidiKeyboardState& keyboardState, BrowserLauncher openInSystemBrowser);
    ~GameNavigationFilter() override;

    /** True to let the view load the address, false to cancel it. isUserGesture: a user's click or key press in
        the page started the navigation. */
    bool pageAboutToLoad (const juce::String& newURL, bool isUserGesture);

    /** Whether a page's request for a new window may be loaded in the view: an http or https address, written
        plainly (no blanks or control characters that an address parser would drop, a host after "//"). Anything
        else (a script, a file, data, about:blank, an empty address) could run or show in the game's view. */
    static bool isLoadableNewWindowAddress (const juce::String& address);

    /** The sound's level from a request's "volume" value: a number clamped to 0..1, 0 when the value does not
        begin with one. */
    static float readLevel (const juce::String& volume);

    static constexpr int noteOffDelayMs = 100;
    static constexpr int soundChannel = 1;

    /** The shortest time between two launches of the system browser. */
    static constexpr int minLaunchIntervalMs = 1000;

private:
    struct PendingNoteOff
    {
        juce::uint32 due;   // on the millisecond counter
        int note;
        float level;
    };

    void openWebsiteAddress (const juce::String& address, bool isUserGesture);
    void playSound (const juce::String& fragment);
    void timerCallback() override;

    juce::MidiKeyboardState& keyboardState;
    BrowserLauncher openInSystemBrowser;
    std::deque<PendingNoteOff> pendingNoteOffs;   // due in this order: each waits the same time
    std::optional<double> lastLaunch;              // on the high-resolution millisecond counter

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GameNavigationFilter)
};

/** Opens an address that web content chose in the system's browser, without handing it to a shell as program
    text. Returns at once. */
void launchInSystemBrowser (const juce::String& address);

//==============================================================================
/**
    The web view of the editor: shows the status pages and the game page, passes the game's sound requests to the
    keyboard state and sends the maker's website to the system browser. A network error, or the loss of the view's
    helper process, goes to onNetworkError, and the offline page is written into the view.

    Message thread only, like the web view it is.
*/
class KestrixWebBrowser : public WebViewBase
{
public:
    KestrixWebBrowser (std::function<void()> onNetworkError, juce::MidiKeyboardState& keyboardState);
    ~KestrixWebBrowser() override;

    //==============================================================================
    bool pageAboutToLoad (const juce::String& newURL) override;
    void pageFinishedLoading (const juce::String& url) override;
    bool pageLoadHadNetworkError (const juce::String& errorInfo) override;
    void newWindowAttemptingToLoad (const juce::String& newURL) override;

private:
    std::function<void()> onNetworkError;
    std::unique_ptr<GameNavigationFilter> navigationFilter;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KestrixWebBrowser)
};
