/*
 * Exercises the plugin processor's MIDI and audio handling through a fixture that prepares it at
 * 48 kHz with 512-frame blocks and records what its keyboard state reports. Each fixture test
 * either queues notes on the keyboard state or passes host MIDI, runs one block through runBlock,
 * and reads the returned buffer back as an ordered list of events. RecordingListener logs the
 * note-on and note-off callbacks that the keyboard state fires along the way. The fixture adds the
 * listener in its constructor and removes it in its destructor, so it is detached before it is
 * destroyed. The free tests check the bus layout, the program and state calls, and the rule that
 * chooses the crash-warning editor.
 */
#include "DSP/KestrixPluginProcessor.h"
#include "support/TestHelpers.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 512;

    // Keeps each note callback in arrival order with only its direction, channel and note.
    // Velocity is dropped, so tests compare calls without float values.
    struct RecordingListener final : juce::MidiKeyboardState::Listener
    {
        struct Call { bool on; int channel; int note; };

        void handleNoteOn (juce::MidiKeyboardState*, int channel, int note, float) override { calls.push_back ({ true, channel, note }); }
        void handleNoteOff (juce::MidiKeyboardState*, int channel, int note, float) override { calls.push_back ({ false, channel, note }); }

        std::vector<Call> calls;
    };

    class ProcessorTest : public testing::Test
    {
    protected:
        ProcessorTest()
        {
            // The rate and block size are set before prepareToPlay, so the processor reports the
            // same 48 kHz and 512 frames that it was prepared for.
            processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
            processor.prepareToPlay (sampleRate, blockSize);
            processor.keyboardState.addListener (&listener);
        }

        ~ProcessorTest() override
        {
            processor.keyboardState.removeListener (&listener);
        }

        /** Runs one block whose audio is filled with a loud signal on entry. */
        juce::MidiBuffer runBlock (juce::MidiBuffer midi = {})
        {
            // avoidReallocating reuses the allocation from block to block. The fill below then
            // overwrites every frame with 0.75, so nothing left over from an earlier block can
            // pass for output.
            audio.setSize (2, blockSize, false, false, true);

            for (int channel = 0; channel < audio.getNumChannels(); ++channel)
                juce::FloatVectorOperations::fill (audio.getWritePointer (channel), 0.75f, blockSize);

            // processBlock edits midi in place, and the returned copy is what the processor hands
            // back to the host.
            processor.processBlock (audio, midi);
            return midi;
        }

        // Each message is copied out because the buffer's iteration metadata points into the
        // buffer's storage. After events(runBlock()) that temporary buffer is gone. getMessage
        // mirrors the metadata accessor so assertions read the same either way.
        struct Event
        {
            int samplePosition;
            juce::MidiMessage message;
            const juce::MidiMessage& getMessage() const { return message; }
        };

        // Iteration follows sample position, so index 0 is the earliest event.
        static std::vector<Event> events (const juce::MidiBuffer& midi)
        {
            std::vector<Event> result;
            for (const auto metadata : midi)
                result.push_back ({ metadata.samplePosition, metadata.getMessage() });
            return result;
        }

        KestrixAudioProcessor processor;
        RecordingListener listener;
        juce::AudioBuffer<float> audio;
    };

    void waitForClockTick()
    {
        // The keyboard state stamps queued notes with the millisecond clock; distinct stamps need it to move on.
        const auto start = juce::Time::getMillisecondCounterHiRes();
        // Busy-waits for 2 ms, yielding on each turn, so the counter has surely moved by at least
        // one whole millisecond.
        while (juce::Time::getMillisecondCounterHiRes() - start < 2.0)
            juce::Thread::yield();
    }
}

//==============================================================================
TEST_F (ProcessorTest, QueuedNotesAreMergedFromPositionZeroAndStayWithinTheBlock)
{
    // Queues note-on 60, note-on 62 and note-off 60 with a clock gap between each. The first must
    // come back at frame 0, and all three must land in frames 0 to 511.
    processor.keyboardState.noteOn (1, 60, 1.0f);
    waitForClockTick();
    processor.keyboardState.noteOn (1, 62, 1.0f);
    waitForClockTick();
    processor.keyboardState.noteOff (1, 60, 0.0f);

    const auto out = events (runBlock());

    ASSERT_EQ (out.size(), 3u);
    EXPECT_EQ (out[0].samplePosition, 0);
    EXPECT_TRUE (out[0].getMessage().isNoteOn());
    EXPECT_EQ (out[0].getMessage().getNoteNumber(), 60);

    for (const auto& event : out)
    {
        EXPECT_GE (event.samplePosition, 0);
        EXPECT_LT (event.samplePosition, blockSize);
    }

    // The queue is emptied by the merge: the next block carries none of them again.
    EXPECT_TRUE (runBlock().isEmpty());
}

TEST_F (ProcessorTest, HostMidiComesBackWithTheQueuedNotes)
{
    juce::MidiBuffer host;
    // Host events at frames 17, 200 and 400 must come back at the same positions, after the queued
    // note at frame 0. They are compared by getDescription, so the type, channel and data must all
    // match, not just the type.
    host.addEvent (juce::MidiMessage::noteOn (3, 72, (juce::uint8) 100), 17);
    host.addEvent (juce::MidiMessage::controllerEvent (3, 7, 99), 200);
    host.addEvent (juce::MidiMessage::noteOff (3, 72), 400);

    processor.keyboardState.noteOn (1, 48, 0.5f);

    const auto out = events (runBlock (host));

    ASSERT_EQ (out.size(), 4u);
    EXPECT_EQ (out[0].samplePosition, 0);
    EXPECT_EQ (out[0].getMessage().getNoteNumber(), 48);

    const std::vector<std::pair<int, juce::MidiMessage>> expected {
        { 17, juce::MidiMessage::noteOn (3, 72, (juce::uint8) 100) },
        { 200, juce::MidiMessage::controllerEvent (3, 7, 99) },
        { 400, juce::MidiMessage::noteOff (3, 72) },
    };

    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ (out[i + 1].samplePosition, expected[i].first);
        EXPECT_EQ (out[i + 1].getMessage().getDescription(), expected[i].second.getDescription());
    }
}

TEST_F (ProcessorTest, NoteOffForANoteThatIsNotOnQueuesNothingAndCallsNoListener)
{
    // Note 60 was never switched on, so this note-off is expected to be dropped completely: no
    // listener call and nothing queued for the next block.
    processor.keyboardState.noteOff (1, 60, 0.0f);

    EXPECT_TRUE (listener.calls.empty());
    EXPECT_TRUE (runBlock().isEmpty());
}

TEST_F (ProcessorTest, VelocityZeroNoteOnActsAsNoteOffOnlyForANoteThatIsOn)
{
    // The first block switches note 64 on channel 2 on through host MIDI only, and the keyboard
    // state is then expected to show it as on.
    juce::MidiBuffer first;
    first.addEvent (juce::MidiMessage::noteOn (2, 64, (juce::uint8) 90), 0);
    runBlock (first);
    ASSERT_TRUE (processor.keyboardState.isNoteOn (2, 64));

    listener.calls.clear();
    juce::MidiBuffer second;
    // Velocity-zero note-ons for 64, which is on, and 65, which never was. Only 64 should give a
    // listener note-off, but both messages stay in the output.
    second.addEvent (juce::MidiMessage::noteOn (2, 64, (juce::uint8) 0), 10);
    second.addEvent (juce::MidiMessage::noteOn (2, 65, (juce::uint8) 0), 20);
    const auto out = events (runBlock (second));

    EXPECT_FALSE (processor.keyboardState.isNoteOn (2, 64));
    ASSERT_EQ (listener.calls.size(), 1u);
    EXPECT_FALSE (listener.calls[0].on);
    EXPECT_EQ (listener.calls[0].note, 64);
    EXPECT_EQ (out.size(), 2u) << "both events still go back to the host";
}

TEST_F (ProcessorTest, AllNotesOffClearsItsChannelAndStaysInTheBuffer)
{
    // Two notes on channel 5 and one on channel 6, so all-notes-off on channel 5 can be checked
    // against a channel it must leave alone.
    juce::MidiBuffer notes;
    notes.addEvent (juce::MidiMessage::noteOn (5, 60, (juce::uint8) 100), 0);
    notes.addEvent (juce::MidiMessage::noteOn (5, 67, (juce::uint8) 100), 1);
    notes.addEvent (juce::MidiMessage::noteOn (6, 60, (juce::uint8) 100), 2);
    runBlock (notes);

    listener.calls.clear();
    juce::MidiBuffer allOff;
    allOff.addEvent (juce::MidiMessage::allNotesOff (5), 100);
    const auto out = events (runBlock (allOff));

    EXPECT_FALSE (processor.keyboardState.isNoteOn (5, 60));
    EXPECT_FALSE (processor.keyboardState.isNoteOn (5, 67));
    EXPECT_TRUE (processor.keyboardState.isNoteOn (6, 60));

    ASSERT_EQ (listener.calls.size(), 2u);
    for (const auto& call : listener.calls)
    {
        EXPECT_FALSE (call.on);
        EXPECT_EQ (call.channel, 5);
    }

    ASSERT_EQ (out.size(), 1u);
    EXPECT_TRUE (out[0].getMessage().isAllNotesOff());
    EXPECT_EQ (out[0].samplePosition, 100);
}

TEST_F (ProcessorTest, AudioPresentOnEntryNeverReachesTheOutput)
{
    // runBlock filled both channels with 0.75 before the call. A magnitude of exactly 0 afterwards
    // means every frame was replaced, not merely made quieter.
    runBlock();

    for (int channel = 0; channel < audio.getNumChannels(); ++channel)
        EXPECT_EQ (audio.getMagnitude (channel, 0, blockSize), 0.0f) << "channel " << channel;
}

//==============================================================================
TEST (ProcessorBuses, OneStereoOutputNamedOutputAndNoInput)
{
    // A fresh, unprepared processor, so the bus set-up checked here comes from construction alone.
    KestrixAudioProcessor processor;

    EXPECT_EQ (processor.getBusCount (true), 0);
    ASSERT_EQ (processor.getBusCount (false), 1);
    EXPECT_EQ (processor.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (processor.getBus (false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (processor.getBus (false, 0)->isEnabled());
}

TEST (ProcessorBuses, LayoutRuleAcceptsMonoAndStereoOutputsWhateverTheInput)
{
    using Set = juce::AudioChannelSet;

    // The rule the table fixes: the output must be exactly one mono or stereo bus. No output, a
    // disabled set, 5.1 or quad are refused, and the inputs, even none or 5.1, never change the
    // answer.
    struct Case { juce::Array<Set> inputs; juce::Array<Set> outputs; bool accepted; };

    const std::vector<Case> cases {
        { {},              { Set::mono() },           true },
        { {},              { Set::stereo() },         true },
        { { Set::mono() }, { Set::stereo() },         true },
        { { Set::create5point1() }, { Set::mono() },  true },
        { {},              { Set::create5point1() },  false },
        { { Set::stereo() }, { Set::quadraphonic() }, false },
        { { Set::stereo() }, {},                      false },
        { {},              { Set::disabled() },       false },
    };

    KestrixAudioProcessor processor;

    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses = c.inputs;
        layout.outputBuses = c.outputs;

        // The message names the input count and the output set so a failing row can be found in
        // the table.
        EXPECT_EQ (processor.isBusesLayoutSupported (layout), c.accepted)
            << "inputs " << c.inputs.size() << ", output "
            << (c.outputs.isEmpty() ? juce::String ("none") : c.outputs[0].getDescription());
    }
}

TEST (ProcessorPrograms, OneEmptyProgramAndNoState)
{
    KestrixAudioProcessor processor;

    // Program names are also asked for beyond the single program (index 7). Switching to program 3
    // must leave the current program at 0.
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getProgramName (0), juce::String());
    EXPECT_EQ (processor.getProgramName (7), juce::String());

    processor.setCurrentProgram (3);
    EXPECT_EQ (processor.getCurrentProgram(), 0);

    // Bytes that are not a saved state. Loading them must leave nothing behind, so the state
    // written afterwards is still empty.
    const char garbage[] = "\x01\xff not a state";
    processor.setStateInformation (garbage, (int) sizeof (garbage));

    juce::MemoryBlock state;
    processor.getStateInformation (state);
    EXPECT_EQ (state.getSize(), 0u);
}

// createEditor itself builds the game's web view, so the editor it returns is checked with the editor's own tests;
// here the choice between the two editors, for hosts and forms this machine cannot be.
TEST (ProcessorEditor, CrashWarningOnlyForTheVstFormsInStudioOne)
{
    using Host = juce::PluginHostType;
    using Processor = juce::AudioProcessor;

    // Built as a temporary because hasEditor needs no editor to exist.
    EXPECT_TRUE (KestrixAudioProcessor().hasEditor());

    // Every listed wrapper form is tried against each of five hosts. Only StudioOne with VST or
    // VST3 should want the crash-warning editor.
    const Processor::WrapperType wrappers[] { Processor::wrapperType_Undefined, Processor::wrapperType_VST,
                                              Processor::wrapperType_VST3, Processor::wrapperType_AudioUnit,
                                              Processor::wrapperType_AudioUnitv3, Processor::wrapperType_AAX,
                                              Processor::wrapperType_Standalone, Processor::wrapperType_Unity,
                                              Processor::wrapperType_LV2 };

    for (const auto host : { Host::StudioOne, Host::UnknownHost, Host::Reaper, Host::BitwigStudio, Host::Ardour })
    {
        for (const auto wrapper : wrappers)
        {
            const auto expected = host == Host::StudioOne
                               && (wrapper == Processor::wrapperType_VST || wrapper == Processor::wrapperType_VST3);
            // Host and wrapper are passed as arguments, so pairings that the running process is
            // not can still be checked.
            EXPECT_EQ (needsCrashWarningEditor (host, wrapper), expected) << "host " << host << ", form " << wrapper;
        }
    }
}
