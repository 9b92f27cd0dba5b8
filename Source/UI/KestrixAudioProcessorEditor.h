#pragma once

#include <JuceHeader.h>

#include "UI/GameBridge.h"

class KestrixAudioProcessor;
class ColouredMidiKeyboardComponent;
class OfflineAlert;

/** The support page that the support button opens in the system browser. */
extern const juce::String supportPageUrl;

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
