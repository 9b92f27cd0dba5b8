#include "GameBridge.h"

#include "DSP/KestrixPluginProcessor.h"

#include "WebView/ProcessLauncher.h"

const juce::String websiteRootUrl { KESTRIX_WEBSITE_ROOT_URL };

const std::map<int, int> gameKeyCodes {
    { 60, 65 },   // A
    { 62, 68 },   // D
    { 72, 37 },   // left arrow
    { 74, 39 },   // right arrow
};

namespace
{
    constexpr int clickNote = 67;

    const juce::String soundRequestMarker = "#playSound=";

    /** Only lets juce::URL split the request's query; never contacted. */
    const juce::String soundRequestBase = "https://sound-request.invalid/?";
}

juce::String gameScriptForNote (bool isNoteOn, int midiNoteNumber)
{
    const auto key = gameKeyCodes.find (midiNoteNumber);

    if (key != gameKeyCodes.end())
        return juce::String ("javascript:if(s_oGame) s_oGame.")
             + (isNoteOn ? "keyDownKeyBoard" : "keyUpKeyBoard")
             + "({preventDefault:function(){}, keyCode:" + juce::String (key->second) + "})";

    if (isNoteOn && midiNoteNumber == clickNote)
        return "javascript:if(s_oGame) s_oGame.onMouseDown()";

    return {};
}

//==============================================================================
GameNavigationFilter::GameNavigationFilter (juce::MidiKeyboardState& state, BrowserLauncher launcher)
    : keyboardState (state), openInSystemBrowser (std::move (launcher))
{
}

GameNavigationFilter::~GameNavigationFilter()
{
    stopTimer();

    // The note-offs that had not come due yet: without them the notes would stay on in the host.
    for (const auto& pending : pendingNoteOffs)
        keyboardState.noteOff (soundChannel, pending.note, pending.level);
}

bool GameNavigationFilter::pageAboutToLoad (const juce::String& newURL, bool isUserGesture)
{
    juce::Logger::writeToLog ("pageAboutToLoad : " + newURL);

    // Before the sound rule: a website address never plays a sound, and never loads in the view.
    if (newURL.startsWith (websiteRootUrl))
    {
        openWebsiteAddress (newURL, isUserGesture);
        return false;
    }

    if (newURL.contains (soundRequestMarker))
        playSound (newURL.fromFirstOccurrenceOf ("#", false, false));

    return true;
}

void GameNavigationFilter::openWebsiteAddress (const juce::String& address, bool isUserGesture)
{
    if (! isUserGesture)
    {
        juce::Logger::writeToLog ("WARNING: not opened in the system browser, no click or key press asked for it: "
                                  + address);
        return;
    }

    const auto now = juce::Time::getMillisecondCounterHiRes();

    // Clicks can be made by a page too, given a user who clicks along; the rate keeps that to a trickle.
    if (lastLaunch.has_value() && now - *lastLaunch < minLaunchIntervalMs)
    {
        juce::Logger::writeToLog ("WARNING: not opened in the system browser, one was opened less than a second ago: "
                                  + address);
        return;
    }

    lastLaunch = now;
    openInSystemBrowser (address);
}

bool GameNavigationFilter::isLoadableNewWindowAddress (const juce::String& address)
{
    // An address parser drops blanks and control characters around an address and tabs and line breaks inside
    // it, so " javascript:..." or "java\tscript:..." would still be a script: such addresses are not taken apart
    // here, they are refused.
    for (auto c : address)
        if (c <= ' ' || c == 0x7f)
            return false;

    const auto scheme = address.upToFirstOccurrenceOf (":", false, false);

    if (scheme.length() == address.length() || ! (scheme.equalsIgnoreCase ("http") || scheme.equalsIgnoreCase ("https")))
        return false;

    // A host must follow: "http:x" is read relative to the page on view, "http:///x" takes its host from the path.
    const auto rest = address.substring (scheme.length() + 1);
    return rest.startsWith ("//") && rest.length() > 2 && ! juce::String ("/\\?#").containsChar (rest[2]);
}

void GameNavigationFilter::playSound (const juce::String& fragment)
{
    // The framework would take a further "#" for the start of the dummy address's own fragment and drop what
    // follows; escaped, it stays part of the name or value it belongs to.
    const juce::URL parsed (soundRequestBase + fragment.replace ("#", "%23"));

    juce::StringPairArray parameters;   // keys without case; a later value replaces an earlier one

    for (int i = 0; i < parsed.getParameterNames().size(); ++i)
        parameters.set (parsed.getParameterNames()[i], parsed.getParameterValues()[i]);

    // The page protocol always names the sound; any web content can break that, so it is only logged.
    if (! parameters.containsKey ("playSound"))
    {
        juce::Logger::writeToLog ("WARNING: no sound named in '" + fragment + "'.");
        return;
    }

    const auto name = parameters["playSound"];
    const auto sound = soundNotes.find (name);

    if (sound == soundNotes.end())
    {
        juce::Logger::writeToLog ("WARNING: no such sound '" + name + "'.");
        return;
    }

    const auto note = sound->second;
    const auto level = readLevel (parameters.getValue ("volume", "1"));

    keyboardState.noteOn (soundChannel, note, level);

    pendingNoteOffs.push_back ({ juce::Time::getMillisecondCounter() + (juce::uint32) noteOffDelayMs, note, level });

    if (! isTimerRunning())
        startTimer (noteOffDelayMs);
}

void GameNavigationFilter::timerCallback()
{
    const auto now = juce::Time::getMillisecondCounter();

    // In request order, so each note-off follows its own note-on.
    while (! pendingNoteOffs.empty() && (juce::int32) (pendingNoteOffs.front().due - now) <= 0)
    {
        const auto due = pendingNoteOffs.front();
        pendingNoteOffs.pop_front();
        keyboardState.noteOff (soundChannel, due.note, due.level);
    }

    if (pendingNoteOffs.empty())
        stopTimer();
    else
        startTimer (juce::jmax (1, (int) (juce::int32) (pendingNoteOffs.front().due - now)));
}

float GameNavigationFilter::readLevel (const juce::String& volume)
{
    // The framework reads "nan" and "inf" as those numbers; for a level they are text like any other.
    auto digits = volume.trimStart();

    if (digits.startsWithChar ('-') || digits.startsWithChar ('+'))
        digits = digits.substring (1);

    if (! (juce::CharacterFunctions::isDigit (digits[0]) || digits[0] == '.'))
        return 0.0f;

    return juce::jlimit (0.0f, 1.0f, volume.getFloatValue());
}

//==============================================================================
/** Runs xdg-open with the address as its only argument, never through a shell (which could read a "$(...)" in
    an address that web content chose as a command), detached from the host and reaped off the message thread. */
void launchInSystemBrowser (const juce::String& address)
{
    kestrix::webview::launchDetached ({ "xdg-open", address.toStdString() });
}

//==============================================================================
#if JUCE_LINUX
KestrixWebBrowser::KestrixWebBrowser (std::function<void()> networkErrorCallback, juce::MidiKeyboardState& state)
    : onNetworkError (std::move (networkErrorCallback)),
#else
KestrixWebBrowser::KestrixWebBrowser (std::function<void()> networkErrorCallback, juce::MidiKeyboardState& state)
    : juce::WebBrowserComponent (Options{}.withKeepPageLoadedWhenBrowserIsHidden()),
      onNetworkError (std::move (networkErrorCallback)),
#endif
      navigationFilter (std::make_unique<GameNavigationFilter> (state, launchInSystemBrowser))
{
}

KestrixWebBrowser::~KestrixWebBrowser() = default;

bool KestrixWebBrowser::pageAboutToLoad (const juce::String& newURL)
{
   #if JUCE_LINUX
    const auto isUserGesture = isNavigationUserStarted();
   #else
    // The framework's view does not say who started a navigation; refusing them all would leave the website's
    // links dead, so there the once-a-second limit alone holds.
    const auto isUserGesture = true;
   #endif

    return navigationFilter->pageAboutToLoad (newURL, isUserGesture);
}

void KestrixWebBrowser::pageFinishedLoading (const juce::String&)
{
}

bool KestrixWebBrowser::pageLoadHadNetworkError (const juce::String& errorInfo)
{
    juce::Logger::writeToLog ("Network Error: " + errorInfo);
    onNetworkError();
    showHtml (*this, offlinePageHtml);
    return false;
}

void KestrixWebBrowser::newWindowAttemptingToLoad (const juce::String& newURL)
{
    // goToURL would run a "javascript:" address as a script in the game's page, whoever asked (a frame of another
    // origin too), and load file: and data: addresses into the game's view.
    if (! GameNavigationFilter::isLoadableNewWindowAddress (newURL))
    {
        juce::Logger::writeToLog ("WARNING: a new window was refused, its address is not http or https: '" + newURL + "'");
        return;
    }

   #if JUCE_LINUX
    // A load of ours is never a user's gesture, so the website's address is judged here with the request's own.
    if (newURL.startsWith (websiteRootUrl))
    {
        navigationFilter->pageAboutToLoad (newURL, isNavigationUserStarted());
        return;
    }
   #endif

    // Loaded here, so that the address passes through pageAboutToLoad like any other.
    goToURL (newURL);
}
