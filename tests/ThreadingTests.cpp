#include "DSP/KestrixPluginProcessor.h"
#include "support/TestHelpers.h"

#include <sentry_juce/sentry_juce.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

// The threads of a running plug-in, played out at once so that ThreadSanitizer can watch them: the host's audio
// thread runs blocks, the message thread's part adds notes as the on-screen keyboard and the game bridge do, and a
// listener posts work to the message thread as the editor does.

namespace
{
    using namespace kestrix::test;

    /** Listens as the editor does: nothing happens in the callback but a post behind a safe pointer. */
    class PostingListener final : public juce::Component,
                                  private juce::MidiKeyboardState::Listener
    {
    public:
        explicit PostingListener (juce::MidiKeyboardState& s) : state (s) { state.addListener (this); }
        ~PostingListener() override { state.removeListener (this); }

        int handled = 0;   // touched on the message thread only

    private:
        void handleNoteOn (juce::MidiKeyboardState*, int, int, float) override { post(); }
        void handleNoteOff (juce::MidiKeyboardState*, int, int, float) override { post(); }

        void post()
        {
            juce::MessageManager::callAsync ([safeThis = juce::Component::SafePointer<PostingListener> (this)]
            {
                if (safeThis != nullptr)
                    ++safeThis->handled;
            });
        }

        juce::MidiKeyboardState& state;
    };
}

TEST (Threading, BlocksRunWhileTheMessageThreadsPartAddsNotes)
{
    constexpr int numBlocks = 3000;
    constexpr int blockSize = 256;

    KestrixAudioProcessor processor;
    processor.prepareToPlay (48000.0, blockSize);

    auto listener = std::make_unique<PostingListener> (processor.keyboardState);

    std::atomic<bool> audioDone { false };
    std::atomic<int> notesAdded { 0 };

    std::thread audioThread ([&]
    {
        juce::AudioBuffer<float> audio (2, blockSize);
        juce::MidiBuffer midi;

        for (int block = 0; block < numBlocks; ++block)
        {
            midi.clear();
            midi.addEvent (juce::MidiMessage::noteOn (2, 60 + block % 5, (juce::uint8) 90), 0);
            midi.addEvent (juce::MidiMessage::noteOff (2, 60 + block % 5), blockSize / 2);
            processor.processBlock (audio, midi);
        }

        audioDone = true;
    });

    std::thread keyboardThread ([&]
    {
        for (int i = 0; ! audioDone; ++i)
        {
            const auto note = 48 + i % 10;
            processor.keyboardState.noteOn (1, note, 0.5f);
            processor.keyboardState.noteOff (1, note, 0.0f);
            notesAdded += 2;
            std::this_thread::yield();
        }
    });

    // This thread is the message thread: it runs the posted work while the others play.
    EXPECT_TRUE (runDispatchLoopUntil ([&] { return audioDone.load(); }, 120000));

    audioThread.join();
    keyboardThread.join();

    EXPECT_TRUE (runDispatchLoopUntil ([&] { return listener->handled >= notesAdded; }, 30000));

    // The editor goes while work it posted may still be queued: the safe pointer makes that work do nothing.
    processor.keyboardState.noteOn (1, 48, 1.0f);
    listener.reset();

    // The queue runs in order: once a marker posted now has run, so has the orphaned work.
    bool markerRan = false;
    juce::MessageManager::callAsync ([&markerRan] { markerRan = true; });
    EXPECT_TRUE (runDispatchLoopUntil ([&] { return markerRan; }));
}

TEST (Threading, ConcurrentFirstUseOfTheFacadeMakesOneObjectAndOneLogFile)
{
    Sentry::deleteInstance();
    logFolder().deleteRecursively();

    constexpr int numThreads = 8;
    std::atomic<int> waiting { numThreads };
    std::vector<Sentry*> seen (numThreads, nullptr);
    std::vector<std::thread> threads;

    for (int i = 0; i < numThreads; ++i)
    {
        threads.emplace_back ([&, i]
        {
            // Start together, so that several threads find no object and race for its creation.
            --waiting;
            while (waiting > 0)
                std::this_thread::yield();

            seen[(size_t) i] = Sentry::getInstance();
        });
    }

    for (auto& t : threads)
        t.join();

    ASSERT_NE (seen[0], nullptr);
    for (auto* s : seen)
        EXPECT_EQ (s, seen[0]);

    EXPECT_EQ (logFiles().size(), 1);
}
