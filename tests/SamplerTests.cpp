/*
 * Checks the processor's sampler: its voices and sounds, that each embedded sample plays back
 * unaltered at its own rate and keeps its length and pitch at 48 kHz, and how velocity, note
 * range, channel, voice stealing and early note-offs change playback. It also checks how an
 * undecodable sample is handled and that the named resources match the committed files. Player
 * wraps one prepared processor and runs it block by block. A callback can add host MIDI or call
 * the keyboard state before each block, and the MIDI the processor returns is collected at
 * absolute frame positions. Expected audio comes from decoding the same embedded bytes or from a
 * second Player given equivalent notes.
 */
#include "DSP/KestrixPluginProcessor.h"
#include "support/AudioMeasures.h"
#include "support/TestHelpers.h"

#include <BinaryData.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

using namespace kestrix::test;

namespace
{
    constexpr int blockSize = 512;
    constexpr double hostRate = 48000.0;

    /** The sample of a sound, decoded straight from its embedded bytes. */
    DecodedSample decodeResource (const juce::String& soundName)
    {
        int size = 0;
        // Resource names are the sound name plus "_flac". An unknown name gives null and size 0,
        // as the NamedResources tests require.
        const auto* data = BinaryData::getNamedResource ((soundName + "_flac").toRawUTF8(), size);
        // false makes the stream read the embedded bytes where they are instead of copying them.
        return decodeSample (std::make_unique<juce::MemoryInputStream> (data, (size_t) size, false));
    }

    /** A processor at one playback rate, run block by block as a host runs it. */
    class Player
    {
    public:
        // Prepared at the given rate with 512-frame blocks, so a test can play at a sample's own
        // rate or at the host rate.
        explicit Player (double rate) : sampleRate (rate)
        {
            processor.setRateAndBufferSizeDetails (rate, blockSize);
            processor.prepareToPlay (rate, blockSize);
        }

        /** Runs whole blocks for at least the given time and returns their audio. Before each block,
            `beforeBlock` gets the block's first frame and its host MIDI; it may also call the keyboard state, as
            the message thread does between blocks. */
        juce::AudioBuffer<float> play (double seconds, const std::function<void (int, juce::MidiBuffer&)>& beforeBlock = {})
        {
            // Rounds up to whole blocks. For example, 0.01 s at 48 kHz is 480 frames, which
            // becomes one 512-frame block, so the output can be longer than asked.
            const auto numBlocks = (int) std::ceil (seconds * sampleRate / blockSize);
            juce::AudioBuffer<float> output (2, numBlocks * blockSize);
            // This one scratch block is reused and never cleared here, so each block's audio is
            // whatever processBlock writes into it.
            juce::AudioBuffer<float> block (2, blockSize);

            for (int i = 0; i < numBlocks; ++i)
            {
                const auto start = i * blockSize;
                juce::MidiBuffer midi;
                if (beforeBlock)
                    beforeBlock (start, midi);

                processor.processBlock (block, midi);

                // Shifting each position by the block's start puts midiOut on one timeline across
                // all blocks.
                for (const auto metadata : midi)
                    midiOut.push_back ({ start + metadata.samplePosition, metadata.getMessage() });

                for (int channel = 0; channel < 2; ++channel)
                    output.copyFrom (channel, start, block, channel, 0, blockSize);
            }

            return output;
        }

        /** Plays one host note-on at frame 0 and nothing else. */
        juce::AudioBuffer<float> playNote (int channel, int note, juce::uint8 velocity, double seconds)
        {
            // Captures by reference, which is fine because play only calls the lambda before it
            // returns.
            return play (seconds, [&] (int start, juce::MidiBuffer& midi)
            {
                if (start == 0)
                    midi.addEvent (juce::MidiMessage::noteOn (channel, note, velocity), 0);
            });
        }

        // Counts the voices still playing. Zero after playing past a sample's end shows that the
        // sampler ended the note by itself.
        int activeVoices() const
        {
            auto count = 0;
            for (int i = 0; i < processor.synth.getNumVoices(); ++i)
                count += processor.synth.getVoice (i)->isVoiceActive() ? 1 : 0;
            return count;
        }

        const double sampleRate;
        KestrixAudioProcessor processor;
        std::vector<std::pair<int, juce::MidiMessage>> midiOut;
    };

    // One name per soundNotes entry, in the table's order. These become the parameterised cases.
    std::vector<juce::String> soundNames()
    {
        std::vector<juce::String> names;
        for (const auto& entry : soundNotes)
            names.push_back (entry.first);
        return names;
    }

    // The sound name becomes the case name, so names must stay within the letters, digits and
    // underscores that gtest accepts.
    std::string caseName (const testing::TestParamInfo<juce::String>& info)
    {
        return info.param.toStdString();
    }
}

//==============================================================================
TEST (SamplerSetUp, SixteenSamplerVoicesAndExactlyOneSoundForEachTableNote)
{
    KestrixAudioProcessor processor;
    auto& synth = processor.synth;

    // Besides sixteen SamplerVoices, the sounds must match the table one for one: each table note
    // is claimed by exactly one sound and every other note 0 to 127 by none. The literal 10 also
    // fixes the table size.
    ASSERT_EQ (synth.getNumVoices(), 16);
    for (int i = 0; i < synth.getNumVoices(); ++i)
        EXPECT_NE (dynamic_cast<juce::SamplerVoice*> (synth.getVoice (i)), nullptr) << "voice " << i;

    ASSERT_EQ (synth.getNumSounds(), (int) soundNotes.size());
    EXPECT_EQ (synth.getNumSounds(), 10);

    std::set<int> tableNotes;
    for (const auto& entry : soundNotes)
        tableNotes.insert (entry.second);

    for (int note = 0; note < 128; ++note)
    {
        auto sounds = 0;
        for (int i = 0; i < synth.getNumSounds(); ++i)
            sounds += synth.getSound (i)->appliesToNote (note) ? 1 : 0;

        EXPECT_EQ (sounds, tableNotes.count (note) != 0 ? 1 : 0) << "note " << note;
    }
}

//==============================================================================
namespace
{
    // At the sample's own rate the sampler reads it frame by frame, so the note must give back exactly the decoded
    // sample: the right sample on the right note, no attack, the whole length, full level at velocity 127.
    void expectNotePlaysSampleUnchanged (const juce::String& name, int note)
    {
        SCOPED_TRACE (testing::Message() << name << " on note " << note);

        const auto sample = decodeResource (name);
        ASSERT_EQ (sample.audio.getNumChannels(), 2);

        // Plays at the sample's own rate, with 0.1 s extra so that what follows the sample can be
        // checked.
        Player player (sample.sampleRate);
        auto played = player.playNote (1, note, 127, sample.seconds() + 0.1);

        auto largestDifference = 0.0f;
        for (int channel = 0; channel < 2; ++channel)
            for (int frame = 0; frame < sample.audio.getNumSamples(); ++frame)
                largestDifference = std::max (largestDifference, std::abs (played.getSample (channel, frame)
                                                                            - sample.audio.getSample (channel, frame)));
        // 1e-5 leaves room only for float rounding in the voice's gain. Any missing attack, level
        // change or wrong sample fails.
        EXPECT_LT (largestDifference, 1.0e-5f);

        const auto length = sample.audio.getNumSamples();
        // Refers to the frames after the sample's length inside played, without copying them.
        juce::AudioBuffer<float> after (played.getArrayOfWritePointers(), 2, length, played.getNumSamples() - length);
        EXPECT_TRUE (isDigitalSilence (after));
        // No note-off was ever sent, so an inactive voice means the note ended when the sample
        // did.
        EXPECT_EQ (player.activeVoices(), 0);
    }
}

TEST (SamplerSetUp, Note52PlaysTheGoalPcSample)
{
    // Checks one table entry by its literal note, so a change to this sound's note is caught even
    // though EverySample reads the note from the table.
    expectNotePlaysSampleUnchanged ("goal_pc", 52);
}

class EverySample : public testing::TestWithParam<juce::String> {};

TEST_P (EverySample, ItsNotePlaysItUnchangedAtItsOwnRateAndThenFallsSilent)
{
    expectNotePlaysSampleUnchanged (GetParam(), soundNotes.at (GetParam()));
}

// At 48 kHz every sample lasts as long as at its own rate and keeps its pitch: a sampler that ignored the rates
// would play the 24 kHz samples an octave up in half the time.
TEST_P (EverySample, At48kHzItKeepsItsDurationAndPitch)
{
    const auto name = GetParam();
    const auto sample = decodeResource (name);

    Player player (hostRate);
    const auto played = player.playNote (1, soundNotes.at (name), 127, sample.seconds() + 0.1);

    // Onset and audible length are each converted to seconds at their own rate and must agree
    // within 1 ms.
    EXPECT_NEAR (firstAudibleFrame (played) / hostRate, firstAudibleFrame (sample.audio) / sample.sampleRate, 0.001) << name;
    EXPECT_NEAR (audibleSeconds (played, hostRate), audibleSeconds (sample.audio, sample.sampleRate), 0.001) << name;

    // Zero crossings per second stand in for pitch. An octave shift would give a ratio near 2, far
    // outside 1 ± 0.02.
    const auto nativePitch = zeroCrossingsPerSecond (sample.audio, sample.sampleRate);
    const auto playedPitch = zeroCrossingsPerSecond (played, hostRate);
    ASSERT_GT (nativePitch, 0.0);
    EXPECT_NEAR (playedPitch / nativePitch, 1.0, 0.02) << name << ": " << playedPitch << " against " << nativePitch;

    EXPECT_EQ (player.activeVoices(), 0) << name;
}

// One case per sound, named after it through caseName.
INSTANTIATE_TEST_SUITE_P (Sounds, EverySample, testing::ValuesIn (soundNames()), caseName);

//==============================================================================
// The game bridge asks for a sound at a level and lets go of the note 100 ms later; the sound must still play to
// its end at that level.
TEST (SamplerPlayback, HalfVelocityPlaysWinPanelAtHalfLevelToItsEndDespiteAnEarlyNoteOff)
{
    const auto sample = decodeResource ("win_panel");
    const auto note = soundNotes.at ("win_panel");
    // The note-off comes at 0.1 s, frame 4800. The callback sends it before the first block
    // starting at or after that frame: 4800 / 512 = 9.375, so block 10, at frame 5120.
    const auto noteOffFrame = (int) (0.1 * hostRate);
    const auto seconds = sample.seconds() + 0.2;

    Player full (hostRate);
    const auto reference = full.playNote (1, note, 127, seconds);

    Player half (hostRate);
    // Half level comes from velocity 0.5 on the keyboard state, set before the first block, and is
    // measured against a host note at velocity 127.
    half.processor.keyboardState.noteOn (1, note, 0.5f);
    auto noteOffSent = false;
    const auto played = half.play (seconds, [&] (int start, juce::MidiBuffer&)
    {
        if (! noteOffSent && start >= noteOffFrame)
        {
            half.processor.keyboardState.noteOff (1, note, 0.0f);
            noteOffSent = true;
        }
    });

    const auto noteOffs = std::count_if (half.midiOut.begin(), half.midiOut.end(),
                                         [] (const auto& event) { return event.second.isNoteOff(); });
    // midiOut holds only what processBlock gave back, so exactly one note-off there shows that the
    // keyboard-state note-off went through a block.
    ASSERT_EQ (noteOffs, 1) << "the note-off must have reached the sampler";

    // Level compared window by window over the whole sound, the windows after the note-off included.
    const auto window = (int) (0.05 * hostRate);
    // Windows are 0.05 s, 2400 frames. Reference windows below 1e-3 RMS are skipped so near-silent
    // parts don't turn the ratio into noise.
    auto windowsCompared = 0;
    for (int start = 0; start + window <= reference.getNumSamples(); start += window)
    {
        const auto referenceLevel = rms (reference, start, window);
        if (referenceLevel < 1.0e-3)
            continue;

        // Each window must play at 0.5 ± 0.015 of the reference level, including the windows after
        // the note-off.
        EXPECT_NEAR (rms (played, start, window) / referenceLevel, 0.5, 0.015) << "at " << start / hostRate << " s";
        ++windowsCompared;
    }
    // The compared windows must span more than 90% of the sound, so skipping quiet windows can't
    // empty the check.
    EXPECT_GT (windowsCompared * window / hostRate, 0.9 * sample.seconds());

    // Both audible lengths must match within 2 ms, which shows the early note-off cut nothing
    // short.
    EXPECT_NEAR (audibleSeconds (played, hostRate), audibleSeconds (reference, hostRate), 0.002);
    EXPECT_NEAR (audibleSeconds (played, hostRate), audibleSeconds (sample.audio, sample.sampleRate), 0.002);
}

//==============================================================================
TEST (SamplerPlayback, OnlyNotes48To57SoundOnAnyChannelAndVelocityAboveZero)
{
    struct Case { int note; int channel; juce::uint8 velocity; bool sounds; };

    // The rows probe just outside 48 to 57 (47 and 58), distant notes, note 60 and velocity 0,
    // then the range ends on channels 16 and 10 with velocities 127 and 1.
    const Case cases[] {
        { 47,  1, 127, false },
        { 58,  1, 127, false },
        { 0,  16, 127, false },
        { 127, 9,   1, false },
        { 60,  1, 100, false },
        { 48,  1,   0, false },   // a note-on at velocity 0 is a note-off
        { 48, 16, 127, true },
        { 57, 10,   1, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "note " << c.note << ", channel " << c.channel
                                         << ", velocity " << (int) c.velocity);
        // A fresh Player for each row, so no voice or queued state carries over between rows.
        Player player (hostRate);
        const auto played = player.playNote (c.channel, c.note, c.velocity, 0.05);

        EXPECT_EQ (! isDigitalSilence (played), c.sounds);
        EXPECT_EQ (player.activeVoices(), c.sounds ? 1 : 0);

        // The channel does not matter: the same note on channel 1 gives the same audio.
        if (c.sounds)
        {
            Player onChannelOne (hostRate);
            const auto expected = onChannelOne.playNote (1, c.note, c.velocity, 0.05);
            // memcmp asks for bitwise-equal audio, not equality within a tolerance.
            for (int channel = 0; channel < 2; ++channel)
                EXPECT_EQ (std::memcmp (played.getReadPointer (channel), expected.getReadPointer (channel),
                                        sizeof (float) * (size_t) played.getNumSamples()), 0);
        }
    }
}

TEST (SamplerPlayback, ANoteAddedOnTheMessageThreadSoundsInTheNextBlockAndGoesBackToTheHost)
{
    const auto note = soundNotes.at ("ball_kick");

    Player fromHost (hostRate);
    const auto expected = fromHost.playNote (1, note, 127, 0.01);

    Player player (hostRate);
    // Queued before the first block, this note must come back at frame 0, ahead of the host
    // controller at frame 300.
    player.processor.keyboardState.noteOn (1, note, 1.0f);

    const auto played = player.play (0.01, [] (int start, juce::MidiBuffer& midi)
    {
        if (start == 0)
            midi.addEvent (juce::MidiMessage::controllerEvent (2, 7, 90), 300);
    });

    ASSERT_EQ (player.midiOut.size(), 2u);
    EXPECT_EQ (player.midiOut[0].first, 0);
    EXPECT_TRUE (player.midiOut[0].second.isNoteOn());
    EXPECT_EQ (player.midiOut[0].second.getNoteNumber(), note);
    EXPECT_EQ (player.midiOut[1].first, 300);
    EXPECT_TRUE (player.midiOut[1].second.isController());

    // The first block already holds the sound, from its first frame, exactly as a host's note would play it.
    EXPECT_EQ (firstAudibleFrame (played), firstAudibleFrame (expected));
    EXPECT_LT (firstAudibleFrame (played), blockSize);
    // Bitwise equal to the host note at frame 0, so the queued note starts at the same frame with
    // the same audio.
    for (int channel = 0; channel < 2; ++channel)
        EXPECT_EQ (std::memcmp (played.getReadPointer (channel), expected.getReadPointer (channel),
                                sizeof (float) * (size_t) played.getNumSamples()), 0);
}

TEST (SamplerPlayback, NotesBeyondSixteenStealVoicesAndStillSound)
{
    Player player (hostRate);
    // Four long sounds on four channels give sixteen notes at frame 0, one per voice.
    const int longSounds[] { soundNotes.at ("game_over"), soundNotes.at ("goal_pc"),
                             soundNotes.at ("goal_player"), soundNotes.at ("win_panel") };
    const auto lateNote = soundNotes.at ("ball_kick");

    const auto played = player.play (0.1, [&] (int start, juce::MidiBuffer& midi)
    {
        if (start == 0)
            for (int channel = 1; channel <= 4; ++channel)
                for (auto note : longSounds)
                    midi.addEvent (juce::MidiMessage::noteOn (channel, note, (juce::uint8) 100), 0);

        // A seventeenth note, then a burst of twice as many notes as there are voices in one block.
        if (start == blockSize)
            midi.addEvent (juce::MidiMessage::noteOn (5, lateNote, (juce::uint8) 127), 10);

        if (start == 2 * blockSize)
            for (int i = 0; i < 32; ++i)
                midi.addEvent (juce::MidiMessage::noteOn (1 + i % 16, 48 + i % 10, (juce::uint8) 127), i);
    });

    // After the bursts, all sixteen voices are still busy and the whole output stays finite.
    EXPECT_EQ (player.activeVoices(), 16);

    for (int channel = 0; channel < 2; ++channel)
        for (int frame = 0; frame < played.getNumSamples(); ++frame)
            ASSERT_TRUE (std::isfinite (played.getSample (channel, frame)));

    // The seventeenth note took a voice: the second block differs from what sixteen notes alone give.
    Player sixteen (hostRate);
    // The same sixteen notes without anything later, played for two blocks only.
    const auto withoutLateNote = sixteen.play (2 * blockSize / hostRate, [&] (int start, juce::MidiBuffer& midi)
    {
        if (start == 0)
            for (int channel = 1; channel <= 4; ++channel)
                for (auto note : longSounds)
                    midi.addEvent (juce::MidiMessage::noteOn (channel, note, (juce::uint8) 100), 0);
    });

    // Only channel 0 is compared. The first block must match bitwise, because the seventeenth note
    // arrives only in the second block. The second block must then differ.
    EXPECT_EQ (std::memcmp (played.getReadPointer (0), withoutLateNote.getReadPointer (0), sizeof (float) * blockSize), 0);
    EXPECT_NE (std::memcmp (played.getReadPointer (0, blockSize), withoutLateNote.getReadPointer (0, blockSize),
                            sizeof (float) * blockSize), 0);
}

//==============================================================================
namespace
{
    // The inner scope destroys the writer, and with it the stream it owns, before bytes is
    // returned, so whatever it writes on closing is already in the block. No frames are ever
    // written.
    juce::MemoryBlock emptyWav()
    {
        juce::MemoryBlock bytes;
        {
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatWriter> writer (
                wav.createWriterFor (new juce::MemoryOutputStream (bytes, false), 24000.0, 2, 16, {}, 0));
        }
        return bytes;
    }

    struct UnreadableCase { const char* what; juce::MemoryBlock bytes; };

    // Lets gtest print a case by its label instead of its bytes.
    void PrintTo (const UnreadableCase& c, std::ostream* os) { *os << c.what; }

    // Four inputs: nothing, plain text, only the FLAC signature, and a WAV with a header but no
    // frames.
    const UnreadableCase unreadableCases[] {
        { "no bytes",       {} },
        { "text",           { "not a sample at all", 19 } },
        { "FLAC signature", { "fLaC", 4 } },
        { "empty WAV",      emptyWav() },
    };

    class UnreadableSample : public testing::TestWithParam<UnreadableCase> {};
}

// A sample that no format can read still gives its note a sound, which plays silence and ends at once.
TEST_P (UnreadableSample, BecomesASilentSoundOfItsNoteWithAWarning)
{
    const auto& bytes = GetParam().bytes;
    const auto note = 60;

    RecordingLogger log;
    // A real address even for no bytes: a null one means a missing resource.
    const char none = 0;
    const auto* data = bytes.isEmpty() ? &none : static_cast<const char*> (bytes.getData());
    auto sound = createSampledSound ("broken_flac", data, (int) bytes.getSize(), note);

    ASSERT_NE (sound, nullptr);
    // RecordingLogger captures the log. The only line must be one warning that names the resource.
    EXPECT_EQ (log.lines, juce::StringArray ("WARNING: cannot decode 'broken_flac'."));

    // The silent sound still claims its own note, and only that note.
    for (int n = 0; n < 128; ++n)
        EXPECT_EQ (sound->appliesToNote (n), n == note) << n;

    // A bare Synthesiser with one SamplerVoice plays the sound outside the processor. addSound
    // takes ownership, hence release.
    juce::Synthesiser synth;
    synth.setCurrentPlaybackSampleRate (hostRate);
    synth.addVoice (new juce::SamplerVoice());
    synth.addSound (sound.release());

    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 127), 0);
    juce::AudioBuffer<float> audio (2, blockSize);
    audio.clear();
    synth.renderNextBlock (audio, midi, 0, blockSize);

    EXPECT_TRUE (isDigitalSilence (audio));
    // After one block the voice has already stopped, because the silent sound ends at once.
    EXPECT_FALSE (synth.getVoice (0)->isVoiceActive());
}

// Case names are the labels with spaces removed, for example "no bytes" becomes nobytes.
INSTANTIATE_TEST_SUITE_P (Data, UnreadableSample, testing::ValuesIn (unreadableCases),
                          [] (const auto& testCase) { return juce::String (testCase.param.what).removeCharacters (" ").toStdString(); });

//==============================================================================
TEST (NamedResources, EachSoundsSampleIsTheCommittedFile)
{
    for (const auto& [name, note] : soundNotes)
    {
        int size = 0;
        const auto* data = BinaryData::getNamedResource ((name + "_flac").toRawUTF8(), size);
        ASSERT_NE (data, nullptr) << name;

        juce::MemoryBlock committed;
        // Each embedded sample must equal, byte for byte, the file of the same name under the
        // source tree. It must also begin with the FLAC stream marker.
        ASSERT_TRUE (juce::File (KESTRIX_SOURCE_DIR).getChildFile ("Resources/Samples/" + name + ".flac").loadFileAsData (committed));
        EXPECT_EQ (juce::MemoryBlock (data, (size_t) size), committed) << name;
        EXPECT_EQ (juce::String (data, 4), "fLaC") << name;
    }
}

TEST (NamedResources, UnknownNamesGiveNullAndSizeZero)
{
    // Names close to a real one: the empty name, the bare sound name, a dotted extension, upper
    // case and a trailing space. Also an unknown name and one of another form. Each must give null
    // and reset size from 12345 to 0.
    for (const auto* name : { "", "ball_kick", "ball_kick.flac", "BALL_KICK_FLAC", "ball_kick_flac ",
                              "no_such_sound_flac", "OfflineAlert_svg_gz" })
    {
        int size = 12345;
        EXPECT_EQ (BinaryData::getNamedResource (name, size), nullptr) << '"' << name << '"';
        EXPECT_EQ (size, 0) << '"' << name << '"';
    }

    int size = 12345;
    // A null name must give the same null and size 0.
    EXPECT_EQ (BinaryData::getNamedResource (nullptr, size), nullptr);
    EXPECT_EQ (size, 0);
}
