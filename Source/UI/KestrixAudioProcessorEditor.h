#pragma once

#include <JuceHeader.h>

#include "UI/WebViewCommandQueue.h"

#include <deque>
#include <functional>
#include <map>

class KestrixAudioProcessor;
class ColouredMidiKeyboardComponent;
class OfflineAlert;

//==============================================================================
/** The maker's website root (ending in "/"): addresses under it open in the system browser, never in the view. */
extern const juce::String websiteRootUrl;

/** The support page that the support button opens in the system browser. */
extern const juce::String supportPageUrl;

/** The game's keys: note number to the DOM keyCode that the game page reads (A, D, left and right arrow). */
extern const std::map<int, int> gameKeyCodes;

/** The script address that passes a note to the game page: key down or key up for the four key notes, a click for
    the note-on of note 67, and an empty string for every other note. Channel and velocity play no part. */
juce::String gameScriptForNote (bool isNoteOn, int midiNoteNumber);

//==============================================================================
/**
    What the game's web view does with each address it is about to load, apart from the view itself: writes the
    address to the log, sends addresses under the maker's website to the system browser instead, and turns the
    game page's sound requests ("#playSound=NAME&volume=V" after the address's first "#") into notes on the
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

    /** True to let the view load the address, false to cancel it. */
    bool pageAboutToLoad (const juce::String& newURL);

    /** The sound's level from a request's "volume" value: a number clamped to 0..1, 0 when the value does not
        begin with one. */
    static float readLevel (const juce::String& volume);

    static constexpr int noteOffDelayMs = 100;
    static constexpr int soundChannel = 1;

private:
    struct PendingNoteOff
    {
        juce::uint32 due;   // on the millisecond counter
        int note;
        float level;
    };

    void playSound (const juce::String& fragment);
    void timerCallback() override;

    juce::MidiKeyboardState& keyboardState;
    BrowserLauncher openInSystemBrowser;
    std::deque<PendingNoteOff> pendingNoteOffs;   // due in this order: each waits the same time

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GameNavigationFilter)
};

//==============================================================================
class RetiredWebViews;

/**
    The web view of the editor: shows the status pages and the game page, passes the game's sound requests to the
    keyboard state and sends the maker's website to the system browser.

    All the program's page loads and scripts go through navigate(), which keeps them in an order the Linux view
    survives (see WebViewCommandQueue); the base's goToURL must not be called directly.

    Its owner lets go of it through retire(), never by deleting it: the framework's Linux view hands each report of
    its child process to the message thread and blocks its reading thread until that report has been handled, and
    its destructor waits for that thread. Deleted while a report is on its way (a sound request, a page that
    finished loading), it would wait for ever, and the host with it.
*/
class KestrixWebBrowser : public juce::WebBrowserComponent
{
public:
    KestrixWebBrowser (std::function<void()> onNetworkError, juce::MidiKeyboardState& keyboardState);
    ~KestrixWebBrowser() override;

    /** Loads a page address, or runs a "javascript:" address in the page on view. */
    void navigate (const juce::String& address);

    //==============================================================================
    bool pageAboutToLoad (const juce::String& newURL) override;
    void pageFinishedLoading (const juce::String& url) override;
    bool pageLoadHadNetworkError (const juce::String& errorInfo) override;
    void newWindowAttemptingToLoad (const juce::String& newURL) override;

    void visibilityChanged() override;

    /** True for the view's report of a load that was stopped or replaced, which is no network error. */
    static bool isCancelledLoad (const juce::String& errorInfo);

    //==============================================================================
    /** Takes the view out of its editor and deletes it once its child process has gone quiet. From here on it
        plays no sound (the notes still on are ended at once), calls back nobody and uses no keyboard state, so its
        editor and processor may go at once. */
    static void retire (std::unique_ptr<KestrixWebBrowser> view);

    /** Views retired and not yet deleted. */
    static int getNumRetired();

    /** How long a retired view must have reported nothing, after showing the blank page, before it is deleted. */
    static constexpr int quietBeforeDeletionMs = 200;

    /** A retired view whose child never reports is deleted after this long all the same. */
    static constexpr int retiredAtMostMs = 10000;

private:
    friend class RetiredWebViews;

    void heardFromView();
    bool mayBeDeleted() const;

    std::function<void()> onNetworkError;
    WebViewCommandQueue commands;
    std::unique_ptr<GameNavigationFilter> navigationFilter;
    juce::Component* embeddedWindow = nullptr;   // the framework's, which owns it

    bool hasChildProcess = false, retired = false, blankPageShown = false;
    juce::uint32 retiredAt = 0, lastReportAt = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KestrixWebBrowser)
};

/** Writes a status page into the editor's web view: the same two addresses as showHtml for any web view
    ("about:blank", then the script that writes the page), sent in the view's own order. */
void showHtml (KestrixWebBrowser& webView, const juce::String& page);

//==============================================================================
/** The maker's look-and-feel: the framework's, with no outline around a text editor that has the focus. */
class MarvaneLookAndFeel : public juce::LookAndFeel_V4
{
public:
    MarvaneLookAndFeel();
    ~MarvaneLookAndFeel() override;
};

/** The one MarvaneLookAndFeel of the process, the default look-and-feel while it exists. Held through a
    juce::SharedResourcePointer by every open editor, so the first editor creates it and the last deletes it. */
struct SharedMarvaneLookAndFeel
{
    SharedMarvaneLookAndFeel();
    ~SharedMarvaneLookAndFeel();

    MarvaneLookAndFeel lookAndFeel;
};

//==============================================================================
/**
    The editor window proper: the game's web view above the on-screen keyboard, the support button at the bottom
    right, and the offline overlay that replaces the web view after a network error. Always 500 by 1000; the
    ScalingResizeContainer scales it to the host's window.

    It listens to the processor's keyboard state and passes each note to the game page.
*/
class KestrixAudioProcessorEditor : public juce::AudioProcessorEditor,
                                    private juce::MidiKeyboardStateListener,
                                    private juce::Timer,
                                    public juce::Button::Listener
{
public:
    explicit KestrixAudioProcessorEditor (KestrixAudioProcessor&);
    ~KestrixAudioProcessorEditor() override;

    //==============================================================================
    void paint (juce::Graphics&) override;
    void paintOverChildren (juce::Graphics&) override;
    void resized() override;

    void buttonClicked (juce::Button*) override;

    //==============================================================================
    KestrixWebBrowser* getWebBrowser() const noexcept                  { return webBrowser.get(); }
    ColouredMidiKeyboardComponent* getKeyboard() const noexcept        { return keyboard.get(); }
    juce::ImageButton* getSupportButton() const noexcept               { return supportButton.get(); }
    OfflineAlert* getOfflineAlert() const noexcept                     { return offlineAlert.get(); }
    bool isSupportHighlightOn() const noexcept                         { return supportHighlight; }

private:
    //==============================================================================
    void handleNoteOn (juce::MidiKeyboardState*, int midiChannel, int midiNoteNumber, float velocity) override;
    void handleNoteOff (juce::MidiKeyboardState*, int midiChannel, int midiNoteNumber, float velocity) override;
    void timerCallback() override;

    void postNoteToGame (bool isNoteOn, int midiNoteNumber);
    void showGamePage();

    //==============================================================================
    KestrixAudioProcessor& processor;
    juce::SharedResourcePointer<SharedMarvaneLookAndFeel> sharedLookAndFeel;
    bool supportHighlight = false;

    std::unique_ptr<KestrixWebBrowser> webBrowser;
    std::unique_ptr<ColouredMidiKeyboardComponent> keyboard;
    std::unique_ptr<juce::ImageButton> supportButton;
    std::unique_ptr<OfflineAlert> offlineAlert;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KestrixAudioProcessorEditor)
};
