/*
 * Builds the plugin window: a web view with the game page, the on-screen keyboard below it, a
 * blinking support button, and an offline overlay that takes the web view's place. Notes from the
 * processor's keyboard state may arrive on any thread, so they are posted to the message thread
 * and only there handed to the web view as script URLs. Every callback held by a child or posted
 * for later checks a SafePointer and the member pointers before touching the editor. A one-second
 * timer toggles a highlight that paintOverChildren draws over the support button.
 */
#include "KestrixAudioProcessorEditor.h"

#include "DSP/KestrixPluginProcessor.h"
#include "UI/ColouredMidiKeyboardComponent.h"
#include "UI/OfflineAlert.h"
#include "UI/ProductTypeface.h"
#include "UI/StatusPages.h"

#include <BinaryData.h>

const juce::String supportPageUrl { KESTRIX_SUPPORT_PAGE_URL };

//==============================================================================
MarvaneLookAndFeel::MarvaneLookAndFeel()
{
    setColour (juce::TextEditor::focusedOutlineColourId, juce::Colour (0x00000000));
    useProductTypeface (*this);
}

MarvaneLookAndFeel::~MarvaneLookAndFeel() = default;

SharedMarvaneLookAndFeel::SharedMarvaneLookAndFeel()
{
    // Components with no look-and-feel of their own fall back to this default, so setting it here
    // styles every child without a per-component call.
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

    // The member checks matter during construction and teardown. offlineAlert is created only
    // after the browser, and both are reset in the destructor, so a callback in those windows
    // finds a null pointer and returns.
    webBrowser = std::make_unique<KestrixWebBrowser> ([safeThis, editor = this]
    {
        if (safeThis == nullptr || editor->webBrowser == nullptr || editor->offlineAlert == nullptr)
            return;

        editor->webBrowser->setVisible (false);
        editor->offlineAlert->setVisible (true);
    }, processor.keyboardState);

    // The page's helper starts (made visible) before anything else here is made: it is what the user waits for.
   #if JUCE_LINUX
    webBrowser->setPageBackground (statusPageBackground);
   #endif
    addAndMakeVisible (webBrowser.get());
    webBrowser->setName ("new component");
    showHtml (*webBrowser, loadingPageHtml);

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
    // Hover and press both show the highlight image, and transparent overlays leave the images
    // untinted. An alpha threshold of 0 makes the whole 100 by 100 area clickable, not just its
    // opaque pixels.
    supportButton->setImages (false, true, true,
                              normalImage, 1.0f, noOverlay,
                              highlightImage, 1.0f, noOverlay,
                              highlightImage, 1.0f, noOverlay,
                              0.0f);
    // This is the bottom-right corner of the 500 by 1000 window, the square that resized leaves
    // free to the right of the keyboard.
    supportButton->setBounds (400, 900, 100, 100);

    // A click on the overlay shows the loading page, then hides the overlay and loads the game
    // page again through showGamePage.
    offlineAlert = std::make_unique<OfflineAlert> ([safeThis, editor = this]
    {
        if (safeThis == nullptr || editor->webBrowser == nullptr || editor->offlineAlert == nullptr)
            return;

        editor->offlineAlert->setVisible (false);
        showHtml (*editor->webBrowser, loadingPageHtml);
        editor->webBrowser->goToURL (gameUrl);
        editor->showGamePage();
    });
    addAndMakeVisible (offlineAlert.get());
    offlineAlert->setVisible (false);

    supportButton->setMouseCursor (juce::MouseCursor::PointingHandCursor);

    // From here on notes may arrive, on the audio thread too.
    processor.keyboardState.addListener (this);

    // Notes 48 to 83 are 36 notes, three octaves, of which 21 are white keys.
    keyboard->setAvailableRange (48, 83);

    // showGamePage needs both webBrowser and offlineAlert to exist already, so it must stay after
    // their creation.
    showGamePage();

    // setSize calls resized, which makes the keyboard 400 wide (500 − 100). The next line's key
    // width is therefore 400 / 21 ≈ 19.05.
    setSize (500, 1000);

    // The 21 white keys of notes 48 to 83 fill the keyboard exactly.
    keyboard->setKeyWidth ((float) keyboard->getWidth() / 21.0f);

    // An alpha of 0x3f, about a quarter, tints these keys rather than hiding them.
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

    // Each reset leaves its pointer null, which is exactly what the member checks in the callbacks
    // test for.
    webBrowser = nullptr;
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

    // getFromMemory yields an image of width 0 when the data cannot be decoded, and such an image
    // is not drawn.
    if (image.getWidth() > 0 && image.getHeight() > 0)
        g.drawImage (image, supportButton->getBounds().toFloat(), juce::RectanglePlacement::stretchToFit);
}

void KestrixAudioProcessorEditor::resized()
{
    // At 500 by 1000, the web view and the overlay share 500 by 900 at the top. The keyboard gets
    // 400 by 100 at y 900, leaving the support button's square free.
    const auto w = getWidth(), h = getHeight();

    webBrowser->setBounds (0, 0, w, h - 100);
    keyboard->setBounds (0, h - 100, w - 100, 100);
    offlineAlert->setBounds (0, 0, w, h - 100);
}

void KestrixAudioProcessorEditor::buttonClicked (juce::Button* button)
{
    if (button == supportButton.get())
        launchInSystemBrowser (supportPageUrl);   // not the framework's: it forks the host and never reaps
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
    // The raw pointer is dereferenced only after the SafePointer, checked on the message thread,
    // shows the editor still exists.
    juce::MessageManager::callAsync ([safeThis = juce::Component::SafePointer<KestrixAudioProcessorEditor> (this),
                                      editor = this, isNoteOn, midiNoteNumber]
    {
        if (safeThis == nullptr || editor->webBrowser == nullptr)
            return;

        const auto script = gameScriptForNote (isNoteOn, midiNoteNumber);

        // An empty script means the note has no game action, so nothing is sent to the page.
        if (script.isNotEmpty())
            editor->webBrowser->goToURL (script);
    });
}

void KestrixAudioProcessorEditor::timerCallback()
{
    if (supportButton == nullptr)
        return;

    // One toggle per second gives a blink of two seconds. Only the button's area is repainted, so
    // paintOverChildren redraws just there.
    supportHighlight = ! supportHighlight;
    repaint (supportButton->getBounds());
}

void KestrixAudioProcessorEditor::showGamePage()
{
    // Used by both the constructor and the overlay's retry, so it resets visibility as well as
    // loading the page.
    offlineAlert->setVisible (false);
    webBrowser->setVisible (true);
    webBrowser->goToURL (gameUrl);
}
