#pragma once

#include <JuceHeader.h>

#include <map>

//==============================================================================
/** Sound names of the game page, mapped to the notes that play them. Built at load time, never changed after. */
extern const std::map<juce::String, int> soundNotes;

/** The sampler's sound for one note, decoded at once from the bytes of the named resource (null when the resource
    is missing, which fails an invariant and ends the process). A sample that no format can read becomes a silent
    sound of that note, so that every note still has its sound. */
std::unique_ptr<juce::SamplerSound> createSampledSound (const juce::String& resourceName,
                                                        const char* data, int dataSize, int note);

/** True where the editor must be the crash warning rather than the game: the web view crashes Studio One when
    the plug-in runs in a VST form there. */
bool needsCrashWarningEditor (juce::PluginHostType::HostType host, juce::AudioProcessor::WrapperType wrapper);

//==============================================================================
/**
    The plug-in's processing object: one output bus, MIDI in and out, and a sampler for the game's sounds.

    The keyboard state is where the host's MIDI, the on-screen keyboard and the game's sound requests meet: notes
    added with noteOn/noteOff on the message thread are merged into the next block's MIDI, so they both sound and
    go back out to the host.
*/
class KestrixAudioProcessor : public juce::AudioProcessor
{
public:
    KestrixAudioProcessor();
    ~KestrixAudioProcessor() override;

    //==============================================================================
    const juce::String getName() const override;

    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    //==============================================================================
    juce::MidiKeyboardState keyboardState;
    juce::Synthesiser synth;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KestrixAudioProcessor)
};
