#pragma once

#include "DispatchLoop.h"
#include "ProcessTable.h"
#include "ScreenCapture.h"
#include "WebViewArea.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

// What a host sees of a plug-in's editor from the outside: its processes, its descriptors and libraries, how long it
// keeps the message thread, and what its window shows on the X display.
namespace kestrix::test
{
    //==============================================================================
    /** Every process below this one, the processes given and theirs excepted. */
    std::vector<ProcessInfo> descendantProcesses (const std::set<pid_t>& excluded = {});

    /** Makes this process the one that adopts the orphans of its descendants, so that a helper whose parent died is
        still found below this process rather than under init. Adopted children that end are reaped by
        reapAdoptedOrphans(). */
    void adoptOrphansOfDescendants();

    /** Reaps the children of this process that it adopted and that have ended, leaving alone those of its own
        descendants that the plug-in started (named plugInChildName): the plug-in reaps those itself. */
    void reapAdoptedOrphans (const std::string& plugInChildName, const std::set<pid_t>& excluded);

    /** The open descriptors of this process with what each refers to. */
    std::map<int, std::string> openDescriptors();

    /** Descriptors open now that were not open in before (a number reused for something else counts). */
    std::string newDescriptors (const std::map<int, std::string>& before, const std::map<int, std::string>& now);

    /** The libraries of this process's memory map whose path contains one of the given texts. */
    std::vector<std::string> mappedLibrariesContaining (const std::vector<std::string>& texts);

    /** Kills every descendant process (the test's last resort before it ends). */
    void killDescendants();

    //==============================================================================
    /**
        Measures how long the message thread is kept from its queue, as a host would feel it, in two ways: each host
        call on the message thread is timed, and between them a thread of its own posts a message to the message
        thread every few milliseconds (one at a time) and records how long each took to be delivered, which catches
        whatever the plug-in does from the message loop (its timers, its posted messages, its descriptors).

        The time the message thread waited for a processor while it could have run (the scheduler's count in
        /proc/thread-self/schedstat) is the machine's, not the plug-in's: it is left out of the figure, and the
        time on the wall is kept beside it. A test spends message-thread time on its own observations (screen
        captures, /proc scans); those are marked with ownWork() and left out too, as are host calls from the
        delivery of the messages (they are timed by themselves).

        While the message thread is kept longer than 10 ms, the watch looks every millisecond at where it is
        (running, or asleep in the kernel: on a lock, a reply, a process) and names it in the block's description.

        A message that is not delivered within hangLimitMs means the message thread is stuck (the old web view's
        destructor waited for ever): the watch then writes what the host was doing, kills every descendant process
        and ends the test process with status 1, so that a hang is a failure and never a hung test run.
    */
    class MessageThreadWatch
    {
    public:
        explicit MessageThreadWatch (int hangLimitMs = 30000);
        ~MessageThreadWatch();

        struct Block
        {
            double milliseconds = 0.0;         // less the wait for a processor
            double wallMilliseconds = 0.0;
            juce::String during;
        };

        /** Runs a host call on the message thread, timed, and names what the host is doing until the next call. */
        template <typename Function>
        void hostCall (const juce::String& what, Function&& function)
        {
            setActivity (what);
            const Excluded excluded (*this, true);
            function();
            recordBlock (excluded.wallMs(), excluded.waitMs(), what + excluded.whereTheThreadWas());
            setActivity ("after " + what);
        }

        /** Names what the host is doing, for the messages. */
        void setActivity (const juce::String& what);

        /** The longest time the message thread was kept from its queue or spent in one host call so far. */
        Block longest() const;

        /** Forgets what was measured so far. */
        void reset();

        /** While it lives, the time the message thread spends is the test's own. */
        class OwnWork;

    private:
        /** A span of message-thread time left out of the messages' delays. */
        class Excluded
        {
        public:
            Excluded (MessageThreadWatch&, bool isHostCall);
            ~Excluded();

            double wallMs() const;
            double waitMs() const;
            juce::String whereTheThreadWas() const;

        private:
            MessageThreadWatch& watch;
            const bool isHostCall;
            const double start, waitAtStart;
        };

        void run();
        void recordBlock (double wallMilliseconds, double waitingForProcessorMs, const juce::String& during);
        void sampleMessageThread (std::map<std::string, int>& where) const;
        static juce::String describeSamples (const std::map<std::string, int>& where);

        const int hangLimitMs;
        const std::string messageThreadTask;
        std::atomic<bool> running { true };

        // Sums over the excluded spans, so that a message's delay can take out those that fell inside it.
        std::atomic<double> excludedMs { 0.0 }, excludedWaitMs { 0.0 };

        std::atomic<bool> inHostCall { false }, inOwnWork { false };
        std::atomic<double> hostCallStart { 0.0 };

        mutable std::mutex lock;
        juce::String activity;
        Block longestBlock;
        std::map<std::string, int> hostCallSamples;
        std::thread thread;

    public:
        class OwnWork
        {
        public:
            explicit OwnWork (MessageThreadWatch& w) : excluded (w, false) {}

        private:
            Excluded excluded;
        };

        OwnWork ownWork()   { return OwnWork (*this); }
    };

    //==============================================================================
    /**
        The host's audio thread: calls processBlock in real time on a thread of its own, with the MIDI sent to it,
        and keeps the MIDI that comes out.
    */
    class HostAudioThread
    {
    public:
        /** The plug-in must have been prepared; it is called from here until stop(). */
        explicit HostAudioThread (juce::AudioPluginInstance& plugin);
        ~HostAudioThread();

        void start();
        void stop();

        /** Goes into the next block. */
        void send (const juce::MidiMessage& message);

        struct Event
        {
            juce::MidiMessage message;
            double time;       // on the high-resolution millisecond counter, when its block ran
        };

        std::vector<Event> output() const;

        /** How many blocks ran. */
        int blocksRun() const noexcept   { return blocks.load(); }

    private:
        void run();

        juce::AudioPluginInstance& plugin;
        std::atomic<bool> running { false };
        std::atomic<int> blocks { 0 };
        mutable std::mutex lock;
        std::vector<juce::MidiMessage> pending;
        std::vector<Event> events;
        std::thread thread;
    };

    /** The notes of the game's ten sounds, which come back on MIDI channel 1. */
    bool isSoundNote (const juce::MidiMessage& message);

    //==============================================================================
    /** What the display shows in an area of the screen, the windows of every process included. */
    juce::Image captureScreen (juce::Rectangle<int> area);
}
