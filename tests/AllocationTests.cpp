#include "DSP/KestrixPluginProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <malloc.h>

// The block callback runs on the host's audio thread, which must never wait for the allocator. This binary counts
// every heap allocation of the thread that runs the callback, its own and the framework's: it replaces the C
// allocator's entry points, which operator new and the framework's heap blocks both end in, and passes each call on
// to the C library's own allocator.

#if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
 #define KESTRIX_COUNTS_ALLOCATIONS 0   // the sanitizers bring their own allocator
#else
 #define KESTRIX_COUNTS_ALLOCATIONS 1
#endif

namespace
{
    // Set only on the test thread, and only around the calls being measured.
    thread_local bool countingThisThread = false;
    std::atomic<long> allocations { 0 };

    [[maybe_unused]] void noteAllocation()
    {
        if (countingThisThread)
            allocations.fetch_add (1, std::memory_order_relaxed);
    }

    /** Counts the allocations of this thread while it exists. */
    struct AllocationCount
    {
        AllocationCount()  { allocations = 0; countingThisThread = true; }
        ~AllocationCount() { countingThisThread = false; }

        long operator()() const { return allocations.load(); }
    };
}

#if KESTRIX_COUNTS_ALLOCATIONS
extern "C"
{
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);

    void* malloc (size_t size) noexcept
    {
        noteAllocation();
        return __libc_malloc (size);
    }

    void* calloc (size_t count, size_t size) noexcept
    {
        noteAllocation();
        return __libc_calloc (count, size);
    }

    void* realloc (void* block, size_t size) noexcept
    {
        noteAllocation();
        return __libc_realloc (block, size);
    }

    void* memalign (size_t alignment, size_t size) noexcept
    {
        noteAllocation();
        return __libc_memalign (alignment, size);
    }

    void* aligned_alloc (size_t alignment, size_t size) noexcept
    {
        noteAllocation();
        return __libc_memalign (alignment, size);
    }

    int posix_memalign (void** result, size_t alignment, size_t size) noexcept
    {
        if (alignment < sizeof (void*) || (alignment & (alignment - 1)) != 0)
            return EINVAL;

        noteAllocation();
        *result = __libc_memalign (alignment, size);
        return *result != nullptr || size == 0 ? 0 : ENOMEM;
    }
}
#endif

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 512;
}

//==============================================================================
// Without this the test below could pass by counting nothing.
TEST (AllocationCounter, SeesOperatorNewAndTheFrameworksHeapBlocks)
{
#if ! KESTRIX_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "allocations are not counted under a sanitizer";
#endif

    long counted = 0;
    {
        AllocationCount count;
        auto number = std::make_unique<int> (1);

        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);

        juce::HeapBlock<float> aligned;
        aligned.malloc (64);

        counted = count();
    }

    EXPECT_GE (counted, 3);
}

TEST (BlockCallbackAllocation, NoneAfterTheFirstBlockWhileSixteenVoicesSoundAndMidiPasses)
{
#if ! KESTRIX_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "allocations are not counted under a sanitizer";
#endif

    KestrixAudioProcessor processor;
    processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);

    // The longest sounds, four channels each, so that all sixteen voices sound through every measured block.
    juce::MidiBuffer sixteenNotes;
    for (int channel = 1; channel <= 4; ++channel)
        for (const auto* name : { "game_over", "goal_pc", "goal_player", "win_panel" })
            sixteenNotes.addEvent (juce::MidiMessage::noteOn (channel, soundNotes.at (name), (juce::uint8) 100), channel);

    // What a busy track sends in every block: the game's control notes, a controller and the pitch wheel.
    juce::MidiBuffer trackMidi;
    trackMidi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    trackMidi.addEvent (juce::MidiMessage::controllerEvent (1, 1, 64), 128);
    trackMidi.addEvent (juce::MidiMessage::noteOff (1, 60), 256);
    trackMidi.addEvent (juce::MidiMessage::pitchWheel (1, 9000), 384);

    juce::AudioBuffer<float> audio (2, blockSize);

    // A host hands the callback a MIDI buffer with room for a busy block and keeps it from block to block.
    juce::MidiBuffer midi;
    midi.ensureSize (4096);

    const auto fill = [&midi] (const juce::MidiBuffer& events)
    {
        midi.clear();
        midi.addEvents (events, 0, -1, 0);
    };

    fill (trackMidi);
    processor.processBlock (audio, midi);

    long allocationsInBlocks = 0;
    auto fewestVoices = 16;
    auto midiPassedThrough = true;
    auto silentBlocks = 0;
    const auto measuredBlocks = 250;    // 2.7 s, shorter than the shortest of the four sounds

    for (int block = 0; block < measuredBlocks; ++block)
    {
        fill (block == 0 ? sixteenNotes : trackMidi);
        const auto hostEvents = midi.getNumEvents();

        // A key of the on-screen keyboard, pressed on the message thread between two blocks, is merged in. (Not a
        // seventeenth sound: the framework's voice stealing empties and refills its list of voices on the heap.)
        if (block == 100)
            processor.keyboardState.noteOn (1, 62, 1.0f);

        {
            AllocationCount count;
            processor.processBlock (audio, midi);
            allocationsInBlocks += count();
        }

        auto voices = 0;
        for (int i = 0; i < processor.synth.getNumVoices(); ++i)
            voices += processor.synth.getVoice (i)->isVoiceActive() ? 1 : 0;
        fewestVoices = std::min (fewestVoices, voices);

        midiPassedThrough = midiPassedThrough && midi.getNumEvents() == hostEvents + (block == 100 ? 1 : 0);
        silentBlocks += audio.getMagnitude (0, blockSize) == 0.0f ? 1 : 0;
    }

    EXPECT_EQ (allocationsInBlocks, 0);
    EXPECT_EQ (fewestVoices, 16);
    EXPECT_TRUE (midiPassedThrough);
    EXPECT_EQ (silentBlocks, 0);
}
