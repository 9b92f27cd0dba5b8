/*
 * The fixed-size editor that only shows a notice: the constructor builds, styles and places one
 * non-editable label and sizes the window, paint fills the background behind it, and resized does
 * nothing. Nothing of the processor is read beyond handing it to the editor base.
 */
#include "CrashWarningComponent.h"

#include "DSP/KestrixPluginProcessor.h"

CrashWarningComponent::CrashWarningComponent (KestrixAudioProcessor& processorToUse)
    : juce::AudioProcessorEditor (processorToUse)
{
    warningLabel = std::make_unique<juce::Label> ("new label", TRANS ("Please use the AU version!"));
    addAndMakeVisible (warningLabel.get());

    warningLabel->setFont (juce::Font (56.2f, juce::Font::plain).withTypefaceStyle ("Regular"));
    warningLabel->setJustificationType (juce::Justification::centred);
    warningLabel->setEditable (false, false, false);
    warningLabel->setColour (juce::Label::textColourId, juce::Colour (0xffcd3636));
    warningLabel->setColour (juce::TextEditor::textColourId, juce::Colours::black);
    warningLabel->setColour (juce::TextEditor::backgroundColourId, juce::Colour (0x00000000));
    // Placed once with a 20-pixel margin all round: 420 - 2 * 20 = 380 wide and 180 - 2 * 20 = 140
    // high.
    warningLabel->setBounds (20, 20, 380, 140);

    setResizable (false, false);
    setSize (420, 180);
}

CrashWarningComponent::~CrashWarningComponent()
{
    warningLabel = nullptr;
}

//==============================================================================
void CrashWarningComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff181818));
}

// The label keeps the place the constructor gave it: the window cannot be resized.
void CrashWarningComponent::resized()
{
}
