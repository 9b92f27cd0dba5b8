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

bool GameNavigationFilter::pageAboutToLoad (const juce::String& newURL)
{
    juce::Logger::writeToLog ("pageAboutToLoad : " + newURL);

    // Before the sound rule: a website address never plays a sound.
    if (newURL.startsWith (websiteRootUrl))
    {
        openInSystemBrowser (newURL);
        return false;
    }

    if (newURL.contains (soundRequestMarker))
        playSound (newURL.fromFirstOccurrenceOf ("#", false, false));

    return true;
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
    return navigationFilter->pageAboutToLoad (newURL);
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
    // Loaded here, so that the address passes through pageAboutToLoad and the website still goes to the browser.
    goToURL (newURL);
}
