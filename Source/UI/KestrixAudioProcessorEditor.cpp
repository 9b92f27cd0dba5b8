#include "KestrixAudioProcessorEditor.h"

#include "DSP/KestrixPluginProcessor.h"
#include "UI/ColouredMidiKeyboardComponent.h"
#include "UI/OfflineAlert.h"
#include "UI/ProductTypeface.h"
#include "UI/StatusPages.h"

#include <BinaryData.h>

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

const juce::String websiteRootUrl { KESTRIX_WEBSITE_ROOT_URL };
const juce::String supportPageUrl { KESTRIX_SUPPORT_PAGE_URL };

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

    /** Runs xdg-open for an address that web content chose. The framework's launchInDefaultBrowser hands the
        address to /bin/sh inside double quotes, where a "$(...)" in it would run as a command; here the address is
        the shell's positional argument, which it never reads as program text. The shell only puts xdg-open in the
        background and ends, so no child of the host is left to reap. */
    void launchInSystemBrowser (const juce::String& address)
    {
        const std::string addressText = address.toStdString();
        const char* const arguments[] = { "sh", "-c", "xdg-open \"$1\" >/dev/null 2>&1 &", "sh", addressText.c_str(), nullptr };

        pid_t shell = 0;

        if (posix_spawn (&shell, "/bin/sh", nullptr, nullptr, const_cast<char* const*> (arguments), environ) == 0)
            while (waitpid (shell, nullptr, 0) < 0 && errno == EINTR) {}
    }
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
/** Web views let go of by their editors, each deleted from a timer once its child process has gone quiet. */
class RetiredWebViews final : public juce::DeletedAtShutdown,
                              private juce::Timer
{
public:
    RetiredWebViews() = default;

    /** At the framework's shutdown the message loop no longer runs by itself, and a view whose child reports now
        would keep its destructor waiting: the messages are dispatched here until every view has gone quiet. This
        happens when an editor is closed just before the framework shuts down, and always in the framework's LV2
        helper, which creates the editor at build time to ask whether it is resizable. */
    ~RetiredWebViews() override
    {
        stopTimer();

       #if JUCE_MODAL_LOOPS_PERMITTED
        const auto allMayBeDeleted = [this]
        {
            return std::all_of (views.begin(), views.end(), [] (const KestrixWebBrowser* v) { return v->mayBeDeleted(); });
        };

        while (! allMayBeDeleted())
            juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
       #endif

        views.clear();
        clearSingletonInstance();
    }

    void add (std::unique_ptr<KestrixWebBrowser> view)
    {
        views.add (view.release());
        startTimer (50);
    }

    int size() const noexcept       { return views.size(); }

    JUCE_DECLARE_SINGLETON_SINGLETHREADED_MINIMAL (RetiredWebViews)

private:
    void timerCallback() override
    {
        for (int i = views.size(); --i >= 0;)
            if (views.getUnchecked (i)->mayBeDeleted())
                views.remove (i);

        if (views.isEmpty())
            stopTimer();
    }

    juce::OwnedArray<KestrixWebBrowser> views;

    JUCE_DECLARE_NON_COPYABLE (RetiredWebViews)
};

JUCE_IMPLEMENT_SINGLETON (RetiredWebViews)

//==============================================================================
KestrixWebBrowser::KestrixWebBrowser (std::function<void()> networkErrorCallback, juce::MidiKeyboardState& state)
    : juce::WebBrowserComponent (Options{}.withKeepPageLoadedWhenBrowserIsHidden()),
      onNetworkError (std::move (networkErrorCallback)),
      commands ([this] (const juce::String& address)
      {
          // Without its child process the framework's view would write into a pipe that nobody reads, and the
          // host would die of SIGPIPE.
          if (hasChildProcess)
              goToURL (address);
      }),
      navigationFilter (std::make_unique<GameNavigationFilter> (state, launchInSystemBrowser))
{
    // The framework adds the embedded window of its child only when the child has started; it does not without a
    // display or without the WebKit libraries.
    embeddedWindow = getNumChildComponents() > 0 ? getChildComponent (0) : nullptr;
    hasChildProcess = embeddedWindow != nullptr;
}

KestrixWebBrowser::~KestrixWebBrowser() = default;

void KestrixWebBrowser::visibilityChanged()
{
    juce::WebBrowserComponent::visibilityChanged();

    // The framework's Linux view leaves its embedded window on screen when the component is hidden, over the
    // overlay that takes its place. Taken out of the component, the window is unmapped; put back, it is mapped
    // again with the page it had.
    if (embeddedWindow == nullptr)
        return;

    if (isVisible() && embeddedWindow->getParentComponent() != this)
    {
        addAndMakeVisible (embeddedWindow);
        embeddedWindow->setBounds (getLocalBounds());
    }
    else if (! isVisible() && embeddedWindow->getParentComponent() == this)
    {
        removeChildComponent (embeddedWindow);
    }
}

void KestrixWebBrowser::navigate (const juce::String& address)
{
    if (! retired)
        commands.navigate (address);
}

bool KestrixWebBrowser::pageAboutToLoad (const juce::String& newURL)
{
    heardFromView();

    // Our own scripts' signals are no navigation of the page: cancelled, and not logged.
    if (commands.isScriptSignal (newURL))
        return false;

    const auto allowed = retired ? newURL == "about:blank" : navigationFilter->pageAboutToLoad (newURL);

    if (! allowed)
        commands.addressRefused (newURL);

    return allowed;
}

void KestrixWebBrowser::pageFinishedLoading (const juce::String& url)
{
    heardFromView();
    commands.pageLoadEnded();

    if (retired && url == "about:blank")
        blankPageShown = true;
}

bool KestrixWebBrowser::pageLoadHadNetworkError (const juce::String& errorInfo)
{
    heardFromView();

    // Every script and every new address stops the load in progress, and the view reports that too.
    if (retired || isCancelledLoad (errorInfo))
        return false;

    commands.pageLoadEnded();

    juce::Logger::writeToLog ("Network Error: " + errorInfo);
    onNetworkError();
    showHtml (*this, offlinePageHtml);
    return false;
}

void KestrixWebBrowser::newWindowAttemptingToLoad (const juce::String& newURL)
{
    heardFromView();

    // Loaded here, so that the address passes through pageAboutToLoad and the website still goes to the browser.
    navigate (newURL);
}

bool KestrixWebBrowser::isCancelledLoad (const juce::String& errorInfo)
{
    return errorInfo == "Load request cancelled";
}

//==============================================================================
void KestrixWebBrowser::retire (std::unique_ptr<KestrixWebBrowser> view)
{
    if (view == nullptr)
        return;

    if (auto* parent = view->getParentComponent())
        parent->removeChildComponent (view.get());

    view->setVisible (false);
    view->navigationFilter = nullptr;
    view->onNetworkError = nullptr;

    // A blank page runs nothing, so the child has nothing more to report once it has loaded. It waits for a
    // script still on its way, like any other address.
    view->commands.clear();
    view->commands.navigate ("about:blank");
    view->retired = true;
    view->retiredAt = juce::Time::getMillisecondCounter();

    // A view without a child has nothing that could report.
    if (! view->hasChildProcess)
        return;

    RetiredWebViews::getInstance()->add (std::move (view));
}

int KestrixWebBrowser::getNumRetired()
{
    auto* views = RetiredWebViews::getInstanceWithoutCreating();
    return views != nullptr ? views->size() : 0;
}

void KestrixWebBrowser::heardFromView()
{
    lastReportAt = juce::Time::getMillisecondCounter();
}

bool KestrixWebBrowser::mayBeDeleted() const
{
    const auto now = juce::Time::getMillisecondCounter();

    return now - retiredAt >= (juce::uint32) retiredAtMostMs
        || (blankPageShown && now - lastReportAt >= (juce::uint32) quietBeforeDeletionMs);
}

void showHtml (KestrixWebBrowser& webView, const juce::String& page)
{
    webView.navigate ("about:blank");
    webView.navigate (documentWriteScript (page));
}

//==============================================================================
MarvaneLookAndFeel::MarvaneLookAndFeel()
{
    setColour (juce::TextEditor::focusedOutlineColourId, juce::Colour (0x00000000));
    useProductTypeface (*this);
}

MarvaneLookAndFeel::~MarvaneLookAndFeel() = default;

SharedMarvaneLookAndFeel::SharedMarvaneLookAndFeel()
{
    juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
}

SharedMarvaneLookAndFeel::~SharedMarvaneLookAndFeel()
{
    // Components may still ask for the default while the look-and-feel goes, so it is reset first.
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}

//==============================================================================
KestrixAudioProcessorEditor::KestrixAudioProcessorEditor (KestrixAudioProcessor& p)
    : juce::AudioProcessorEditor (p), processor (p)
{
    // The callbacks that the children keep may outlive this editor's parts: each checks first that it still exists.
    const juce::Component::SafePointer<KestrixAudioProcessorEditor> safeThis (this);

    webBrowser = std::make_unique<KestrixWebBrowser> ([safeThis, editor = this]
    {
        if (safeThis == nullptr || editor->webBrowser == nullptr || editor->offlineAlert == nullptr)
            return;

        editor->webBrowser->setVisible (false);
        editor->offlineAlert->setVisible (true);
    }, processor.keyboardState);
    addAndMakeVisible (webBrowser.get());
    webBrowser->setName ("new component");

    keyboard = std::make_unique<ColouredMidiKeyboardComponent> (processor.keyboardState,
                                                                 juce::MidiKeyboardComponent::horizontalKeyboard);
    addAndMakeVisible (keyboard.get());
    keyboard->setName ("new component");

    supportButton = std::make_unique<juce::ImageButton> ("new button");
    addAndMakeVisible (supportButton.get());
    supportButton->addListener (this);
    const auto normalImage = juce::ImageCache::getFromMemory (BinaryData::supportButtonImage,
                                                              BinaryData::supportButtonImageSize);
    const auto highlightImage = juce::ImageCache::getFromMemory (BinaryData::supportButtonHighlightImage,
                                                                 BinaryData::supportButtonHighlightImageSize);
    const juce::Colour noOverlay (0x00000000);
    supportButton->setImages (false, true, true,
                              normalImage, 1.0f, noOverlay,
                              highlightImage, 1.0f, noOverlay,
                              highlightImage, 1.0f, noOverlay,
                              0.0f);
    supportButton->setBounds (400, 900, 100, 100);

    offlineAlert = std::make_unique<OfflineAlert> ([safeThis, editor = this]
    {
        if (safeThis == nullptr || editor->webBrowser == nullptr || editor->offlineAlert == nullptr)
            return;

        editor->offlineAlert->setVisible (false);
        showHtml (*editor->webBrowser, loadingPageHtml);
        editor->webBrowser->navigate (gameUrl);
        editor->showGamePage();
    });
    addAndMakeVisible (offlineAlert.get());
    offlineAlert->setVisible (false);

    showHtml (*webBrowser, loadingPageHtml);

    supportButton->setMouseCursor (juce::MouseCursor::PointingHandCursor);

    // From here on notes may arrive, on the audio thread too.
    processor.keyboardState.addListener (this);

    keyboard->setAvailableRange (48, 83);

    showGamePage();

    setSize (500, 1000);

    // The 21 white keys of notes 48 to 83 fill the keyboard exactly.
    keyboard->setKeyWidth ((float) keyboard->getWidth() / 21.0f);

    const juce::Colour firstPlayer (0x3fdc143c), secondPlayer (0x3f9acd32), ball (0x3f00008b);
    keyboard->overlayColours[60] = firstPlayer;
    keyboard->overlayColours[62] = firstPlayer;
    keyboard->overlayColours[72] = secondPlayer;
    keyboard->overlayColours[74] = secondPlayer;
    keyboard->overlayColours[67] = ball;

    keyboard->whiteNoteTexts[60] = "P1";
    keyboard->whiteNoteTexts[72] = "P2";
    keyboard->whiteNoteTexts[67] = "BALL";

    keyboard->setColour (juce::MidiKeyboardComponent::mouseOverKeyOverlayColourId, juce::Colour (0xffdf9bec));
    keyboard->setColour (juce::MidiKeyboardComponent::keyDownOverlayColourId, juce::Colour (0xff6ab1fc));

    startTimer (1000);
}

KestrixAudioProcessorEditor::~KestrixAudioProcessorEditor()
{
    // No note reaches this editor from here on; functions already posted find it gone.
    processor.keyboardState.removeListener (this);

    KestrixWebBrowser::retire (std::move (webBrowser));
    keyboard = nullptr;
    supportButton = nullptr;
    offlineAlert = nullptr;
}

//==============================================================================
void KestrixAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff323e44));
}

void KestrixAudioProcessorEditor::paintOverChildren (juce::Graphics& g)
{
    if (! supportHighlight || supportButton == nullptr)
        return;

    const auto image = juce::ImageCache::getFromMemory (BinaryData::supportButtonHighlightImage,
                                                        BinaryData::supportButtonHighlightImageSize);

    if (image.getWidth() > 0 && image.getHeight() > 0)
        g.drawImage (image, supportButton->getBounds().toFloat(), juce::RectanglePlacement::stretchToFit);
}

void KestrixAudioProcessorEditor::resized()
{
    const auto w = getWidth(), h = getHeight();

    webBrowser->setBounds (0, 0, w, h - 100);
    keyboard->setBounds (0, h - 100, w - 100, 100);
    offlineAlert->setBounds (0, 0, w, h - 100);
}

void KestrixAudioProcessorEditor::buttonClicked (juce::Button* button)
{
    if (button == supportButton.get())
        juce::URL (supportPageUrl).launchInDefaultBrowser();
}

//==============================================================================
// Called on whatever thread changed the keyboard state (the audio thread for the host's MIDI), inside the
// keyboard state's lock: post the note to the message thread and nothing else.
void KestrixAudioProcessorEditor::handleNoteOn (juce::MidiKeyboardState*, int, int midiNoteNumber, float)
{
    postNoteToGame (true, midiNoteNumber);
}

void KestrixAudioProcessorEditor::handleNoteOff (juce::MidiKeyboardState*, int, int midiNoteNumber, float)
{
    postNoteToGame (false, midiNoteNumber);
}

void KestrixAudioProcessorEditor::postNoteToGame (bool isNoteOn, int midiNoteNumber)
{
    juce::MessageManager::callAsync ([safeThis = juce::Component::SafePointer<KestrixAudioProcessorEditor> (this),
                                      editor = this, isNoteOn, midiNoteNumber]
    {
        if (safeThis == nullptr || editor->webBrowser == nullptr)
            return;

        const auto script = gameScriptForNote (isNoteOn, midiNoteNumber);

        if (script.isNotEmpty())
            editor->webBrowser->navigate (script);
    });
}

void KestrixAudioProcessorEditor::timerCallback()
{
    if (supportButton == nullptr)
        return;

    supportHighlight = ! supportHighlight;
    repaint (supportButton->getBounds());
}

void KestrixAudioProcessorEditor::showGamePage()
{
    offlineAlert->setVisible (false);
    webBrowser->setVisible (true);
    webBrowser->navigate (gameUrl);
}
