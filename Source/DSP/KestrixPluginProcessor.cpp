#include "KestrixPluginProcessor.h"

#include "UI/CrashWarningComponent.h"
#include "UI/ScalingResizeContainer.h"

#include <BinaryData.h>
#include <sentry_juce/sentry_juce.h>

const std::map<juce::String, int> soundNotes {
    { "ball_kick",      48 },
    { "ball_wall",      49 },
    { "explosion",      50 },
    { "game_over",      51 },
    { "goal_pc",        52 },
    { "goal_player",    53 },
    { "power_up_bonus", 54 },
    { "power_up_malus", 55 },
    { "press_button",   56 },
    { "win_panel",      57 },
};

namespace
{
    constexpr int numVoices = 16;

    // Long enough that every sample plays to its end: the game bridge's note-off 100 ms after a request must not
    // cut the sound short.
    constexpr double releaseSeconds = 1000.0;
    constexpr double maximumSampleLengthSeconds = 1000.0;

    /** One frame of stereo silence, standing in for a sample that no format can read: the framework's voice plays
        it and ends at once. */
    class SilentReader final : public juce::AudioFormatReader
    {
    public:
        SilentReader() : juce::AudioFormatReader (nullptr, "Silence")
        {
            sampleRate = 44100.0;
            bitsPerSample = 32;
            usesFloatingPointData = true;
            lengthInSamples = 1;
            numChannels = 2;
        }

        bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                          juce::int64, int numSamples) override
        {
            for (int channel = 0; channel < numDestChannels; ++channel)
                if (destChannels[channel] != nullptr)
                    juce::zeromem (destChannels[channel] + startOffsetInDestBuffer, sizeof (int) * (size_t) numSamples);

            return true;
        }
    };
}

//==============================================================================
std::unique_ptr<juce::SamplerSound> createSampledSound (const juce::String& resourceName,
                                                        const char* data, int dataSize, int note)
{
    juce::AudioFormatManager formatManager;
    formatManager.registerBasicFormats();

    // Only a build whose resource table and sound table disagree gets here.
    if (data == nullptr)
        reportingAssert (false);

    std::unique_ptr<juce::AudioFormatReader> reader (
        formatManager.createReaderFor (std::make_unique<juce::MemoryInputStream> (data, (size_t) dataSize, false)));

    // The rest of the program expects one sound per entry, so unreadable data becomes a silent sound of its note
    // rather than a missing one, and the host keeps running. A reader with no audio counts as unreadable too: the
    // framework's sound would then hold no data, which its voice reads without checking.
    if (reader == nullptr || reader->lengthInSamples <= 0 || reader->sampleRate <= 0.0)
    {
        juce::Logger::writeToLog ("WARNING: cannot decode '" + resourceName + "'.");
        reader = std::make_unique<SilentReader>();
    }

    juce::BigInteger notes;
    notes.setBit (note);

    return std::make_unique<juce::SamplerSound> (juce::String(), *reader, notes, note,
                                                 0.0, releaseSeconds, maximumSampleLengthSeconds);
}

//==============================================================================
KestrixAudioProcessor::KestrixAudioProcessor()
    : juce::AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    for (int i = 0; i < numVoices; ++i)
        synth.addVoice (new juce::SamplerVoice());

    for (const auto& [name, note] : soundNotes)
    {
        const auto resourceName = name + "_flac";
        int dataSize = 0;
        const auto* data = BinaryData::getNamedResource (resourceName.toRawUTF8(), dataSize);

        synth.addSound (createSampledSound (resourceName, data, dataSize, note).release());
    }
}

KestrixAudioProcessor::~KestrixAudioProcessor() = default;

//==============================================================================
const juce::String KestrixAudioProcessor::getName() const
{
    return JucePlugin_Name;
}

void KestrixAudioProcessor::prepareToPlay (double sampleRate, int)
{
    synth.setCurrentPlaybackSampleRate (sampleRate);
}

void KestrixAudioProcessor::releaseResources()
{
}

// Audio thread. Takes the keyboard state's lock, then the sampler's, never both at once, and allocates nothing.
void KestrixAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    juce::ScopedNoDenormals noDenormals;

    const auto numSamples = buffer.getNumSamples();

    // There is no input bus: whatever the host left in the buffer must not reach the output.
    for (auto channel = getTotalNumInputChannels(); channel < getTotalNumOutputChannels(); ++channel)
        buffer.clear (channel, 0, numSamples);

    keyboardState.processNextMidiBuffer (midiMessages, 0, numSamples, true);

    synth.renderNextBlock (buffer, midiMessages, 0, numSamples);
}

double KestrixAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool KestrixAudioProcessor::acceptsMidi() const { return true; }
bool KestrixAudioProcessor::producesMidi() const { return true; }
bool KestrixAudioProcessor::isMidiEffect() const { return false; }

//==============================================================================
bool needsCrashWarningEditor (juce::PluginHostType::HostType host, juce::AudioProcessor::WrapperType wrapper)
{
    return host == juce::PluginHostType::StudioOne
        && (wrapper == juce::AudioProcessor::wrapperType_VST || wrapper == juce::AudioProcessor::wrapperType_VST3);
}

juce::AudioProcessorEditor* KestrixAudioProcessor::createEditor()
{
    if (needsCrashWarningEditor (juce::PluginHostType().type, wrapperType))
        return new CrashWarningComponent (*this);

    return new ScalingResizeContainer (*this);
}

bool KestrixAudioProcessor::hasEditor() const { return true; }

//==============================================================================
int KestrixAudioProcessor::getNumPrograms() { return 1; }
int KestrixAudioProcessor::getCurrentProgram() { return 0; }
void KestrixAudioProcessor::setCurrentProgram (int) {}
const juce::String KestrixAudioProcessor::getProgramName (int) { return {}; }
void KestrixAudioProcessor::changeProgramName (int, const juce::String&) {}

//==============================================================================
// The plug-in keeps no state: a saved project holds nothing of ours, and nothing is restored.
void KestrixAudioProcessor::getStateInformation (juce::MemoryBlock&) {}
void KestrixAudioProcessor::setStateInformation (const void*, int) {}

//==============================================================================
bool KestrixAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto output = layouts.getMainOutputChannelSet();
    return output == juce::AudioChannelSet::mono() || output == juce::AudioChannelSet::stereo();
}
