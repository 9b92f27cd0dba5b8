#pragma once

#include <JuceHeader.h>

class KestrixAudioProcessor;

//==============================================================================
/**
    The editor shown instead of the game where the plug-in's web view is known to crash the host (Studio One with
    the VST forms): a fixed notice that points the user at the AU version.
*/
class CrashWarningComponent : public juce::AudioProcessorEditor
{
public:
    explicit CrashWarningComponent (KestrixAudioProcessor&);
    ~CrashWarningComponent() override;

    //==============================================================================
    void paint (juce::Graphics&) override;
    void resized() override;

private:
    std::unique_ptr<juce::Label> warningLabel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CrashWarningComponent)
};
