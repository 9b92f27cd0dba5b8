/*
 * Observes a hosted plug-in editor from outside: it walks this process's descendants, lists open
 * descriptors and mapped libraries from /proc, times the message thread, drives audio blocks and
 * captures the screen. MessageThreadWatch runs a thread of its own that posts one message at a
 * time to the message thread and measures its delivery. Excluded spans (host calls and own work)
 * add their wall and scheduler-wait times to atomic sums, which the watch subtracts from each
 * message's delay. If a message is not delivered within the hang limit, every descendant is killed
 * and the process exits. HostAudioThread drains queued MIDI under its lock into each block, calls
 * processBlock and keeps the MIDI that comes back, stamped with the block's time.
 */
#include "EditorHost.h"
#include "ScreenCapture.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrix::test
{
    std::vector<ProcessInfo> descendantProcesses (const std::set<pid_t>& excluded)
    {
        return descendantsOf (getpid(), excluded);
    }

    void adoptOrphansOfDescendants()
    {
        // Orphans of any descendant are reparented to this process instead of init; the result of
        // prctl is not checked.
        prctl (PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L);
    }

    void reapAdoptedOrphans (const std::string& plugInChildName, const std::set<pid_t>& excluded)
    {
        // Only direct children that are zombies and not the plug-in's own helper are reaped;
        // WNOHANG keeps this from ever blocking, and the exit status is thrown away.
        for (const auto& p : descendantProcesses (excluded))
            if (p.parent == getpid() && p.isZombie() && p.name != plugInChildName)
                waitpid (p.pid, nullptr, WNOHANG);
    }

    void killDescendants()
    {
        // The list is taken once, so a process started after it is read is not killed.
        for (const auto& p : descendantProcesses())
            kill (p.pid, SIGKILL);
    }

    std::map<int, std::string> openDescriptors()
    {
        std::map<int, std::string> descriptors;

        // If /proc/self/fd cannot be opened, the map comes back empty.
        if (auto* directory = opendir ("/proc/self/fd"))
        {
            // The directory stream holds a descriptor of its own that shows up in the listing; it
            // is skipped so two calls can be compared without it.
            const auto own = dirfd (directory);

            while (auto* entry = readdir (directory))
            {
                char* end = nullptr;
                const auto fd = (int) std::strtol (entry->d_name, &end, 10);

                // Skips "." and "..", and any name that is not a whole decimal number (end must
                // reach the terminator).
                if (entry->d_name[0] != '.' && end != nullptr && *end == 0 && fd != own)
                    descriptors[fd] = readLink (std::string ("/proc/self/fd/") + entry->d_name);
            }

            closedir (directory);
        }

        return descriptors;
    }

    // For example, before {3: /dev/null} and now {3: pipe, 4: socket} gives "3 -> pipe, 4 ->
    // socket"; descriptors that were closed are not reported.
    std::string newDescriptors (const std::map<int, std::string>& before, const std::map<int, std::string>& now)
    {
        std::string text;

        for (const auto& [fd, target] : now)
        {
            const auto old = before.find (fd);

            if (old == before.end() || old->second != target)
                text += (text.empty() ? "" : ", ") + std::to_string (fd) + " -> " + target;
        }

        return text;
    }

    std::vector<std::string> mappedLibrariesContaining (const std::vector<std::string>& texts)
    {
        // A memory-map line's path starts at its first '/'. Anonymous mappings have none and are
        // skipped; the set merges the many mappings of one file and sorts the result.
        std::ifstream maps ("/proc/self/maps");
        std::set<std::string> found;

        for (std::string line; std::getline (maps, line);)
        {
            const auto path = line.find ('/');

            if (path == std::string::npos)
                continue;

            for (const auto& text : texts)
                if (line.find (text, path) != std::string::npos)
                    found.insert (line.substr (path));
        }

        return { found.begin(), found.end() };
    }

    //==============================================================================
    namespace
    {
        /** How long the calling thread has waited for a processor while it could have run (the scheduler's own
            count), in milliseconds. */
        double runQueueWaitOfThisThreadMs()
        {
            // The file holds time on a processor, then time waiting in the run queue, both in
            // nanoseconds; only the second is used. If the read fails, the result is 0.
            std::ifstream schedstat ("/proc/thread-self/schedstat");
            unsigned long long onCpu = 0, waiting = 0;
            schedstat >> onCpu >> waiting;
            return (double) waiting / 1.0e6;
        }
    }

    MessageThreadWatch::MessageThreadWatch (int limit)
        : hangLimitMs (limit), messageThreadTask ("/proc/self/task/" + std::to_string ((long) gettid()))
    {
        jassert (juce::MessageManager::getInstance()->isThisTheMessageThread());
        // The thread is started last, once every field it reads has been set up.
        thread = std::thread ([this] { run(); });
    }


    MessageThreadWatch::~MessageThreadWatch()
    {
        running = false;
        // The join waits at most for the current 1 ms or 2 ms sleep, since both loops check
        // running.
        thread.join();
    }

    void MessageThreadWatch::setActivity (const juce::String& what)
    {
        const std::lock_guard<std::mutex> l (lock);
        activity = what;
    }

    MessageThreadWatch::Block MessageThreadWatch::longest() const
    {
        const std::lock_guard<std::mutex> l (lock);
        return longestBlock;
    }

    void MessageThreadWatch::reset()
    {
        const std::lock_guard<std::mutex> l (lock);
        longestBlock = {};
    }

    void MessageThreadWatch::recordBlock (double wallMilliseconds, double waitingForProcessorMs, const juce::String& during)
    {
        const std::lock_guard<std::mutex> l (lock);
        // For example, 25 ms on the wall with 5 ms waiting for a processor gives 20 ms. The
        // difference is clamped at zero, and the longest is chosen by this net figure, not by wall
        // time.
        const auto milliseconds = juce::jmax (0.0, wallMilliseconds - waitingForProcessorMs);

        if (milliseconds > longestBlock.milliseconds)
            longestBlock = { milliseconds, wallMilliseconds, during };
    }

    MessageThreadWatch::Excluded::Excluded (MessageThreadWatch& w, bool hostCall)
        : watch (w), isHostCall (hostCall), start (juce::Time::getMillisecondCounterHiRes()),
          waitAtStart (runQueueWaitOfThisThreadMs())
    {
        if (isHostCall)
        {
            {
                // The watch thread adds samples under the same lock, so clearing them needs it
                // too.
                const std::lock_guard<std::mutex> l (watch.lock);
                watch.hostCallSamples.clear();
            }

            // The start is stored before the flag is raised, so that a watch thread that sees
            // inHostCall also sees this start.
            watch.hostCallStart = start;
            watch.inHostCall = true;
        }
        else
        {
            watch.inOwnWork = true;
        }
    }

    MessageThreadWatch::Excluded::~Excluded()
    {
        if (isHostCall)
            watch.inHostCall = false;
        else
            watch.inOwnWork = false;

        const auto add = [] (std::atomic<double>& sum, double amount)
        {
            auto total = sum.load();
            // Adds with a compare-exchange retry; each failure reloads total, so concurrent
            // additions are not lost.
            while (! sum.compare_exchange_weak (total, total + amount)) {}
        };

        // run() takes the growth of these sums across a message's flight out of its delay.
        add (watch.excludedMs, wallMs());
        add (watch.excludedWaitMs, waitMs());
    }

    double MessageThreadWatch::Excluded::wallMs() const   { return juce::Time::getMillisecondCounterHiRes() - start; }
    double MessageThreadWatch::Excluded::waitMs() const   { return runQueueWaitOfThisThreadMs() - waitAtStart; }

    juce::String MessageThreadWatch::Excluded::whereTheThreadWas() const
    {
        const std::lock_guard<std::mutex> l (watch.lock);
        return describeSamples (watch.hostCallSamples);
    }

    void MessageThreadWatch::sampleMessageThread (std::map<std::string, int>& where) const
    {
        std::ifstream wchan (messageThreadTask + "/wchan");
        std::string function;
        wchan >> function;

        std::ifstream stat (messageThreadTask + "/stat");
        std::string statLine;
        std::getline (stat, statLine);
        const auto close = statLine.rfind (')');
        // A stat line reads "pid (name) state ..."; the name can hold spaces and ')', so the last
        // ')' is found and the state is two characters after it, or '?' when the line is too
        // short.
        const auto state = close != std::string::npos && close + 2 < statLine.size() ? statLine[close + 2] : '?';

        // The kernel reports "0" when there is no wait channel.
        if (function.empty() || function == "0")
            function = "?";

        // A running thread counts under one key; a sleeping one counts under its state letter and
        // kernel function, so repeated samples at the same place add up.
        ++where[state == 'R' ? std::string ("running or waiting for a processor") : std::string (1, state) + " asleep in " + function];
    }

    juce::String MessageThreadWatch::describeSamples (const std::map<std::string, int>& where)
    {
        juce::String text;

        for (const auto& [place, count] : where)
            text << (text.isEmpty() ? "" : ", ") << count << "x " << place;

        // With no samples the result is empty, so the block's description gets no parentheses.
        return text.isEmpty() ? text : " (where the message thread was, looked at about every millisecond: " + text + ")";
    }

    void MessageThreadWatch::run()
    {
        struct Ping
        {
            std::atomic<bool> delivered { false };
            std::atomic<double> deliveredAt { 0.0 }, waitAtDelivery { 0.0 };
        };

        // The message thread's wait for a processor, read on the message thread by the previous message, is the
        // starting point of the next.
        double waitAtSending = -1.0;

        while (running)
        {
            // One message at a time; its own delivery is what is measured, so each holds its state in a shared
            // object that outlives a test that ends before it is delivered.
            auto ping = std::make_shared<Ping>();
            // Sums and activity are read at sending, so that only what happens while this message
            // is in flight is measured against it.
            const auto sentAt = juce::Time::getMillisecondCounterHiRes();
            const auto excludedAtSending = excludedMs.load(), excludedWaitAtSending = excludedWaitMs.load();
            const auto doingAtSending = [this] { const std::lock_guard<std::mutex> l (lock); return activity; }();

            juce::MessageManager::callAsync ([ping]
            {
                ping->deliveredAt = juce::Time::getMillisecondCounterHiRes();
                ping->waitAtDelivery = runQueueWaitOfThisThreadMs();
                ping->delivered = true;
            });

            std::map<std::string, int> whereItWas;

            while (running && ! ping->delivered)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
                const auto now = juce::Time::getMillisecondCounterHiRes();

                // During a host call longer than 10 ms, samples go to hostCallSamples for
                // whereTheThreadWas(); outside host calls and own work they go to this message's
                // map; during own work none are taken.
                if (inHostCall && now - hostCallStart > 10.0)
                {
                    std::map<std::string, int> one;
                    sampleMessageThread (one);
                    const std::lock_guard<std::mutex> l (lock);

                    for (const auto& [place, count] : one)
                        hostCallSamples[place] += count;
                }
                else if (! inHostCall && ! inOwnWork && now - sentAt > 10.0)
                {
                    sampleMessageThread (whereItWas);
                }

                // Measured from sending with nothing left out, so a single host call or own-work
                // span longer than the limit also counts as a hang.
                if (now - sentAt > hangLimitMs)
                {
                    const auto doing = [this] { const std::lock_guard<std::mutex> l (lock); return activity; }();
                    std::fprintf (stderr, "\nFAILURE: the host's message thread has not come back for %d ms, during \"%s\"."
                                          " Every descendant process is killed and the test process ends.\n",
                                  hangLimitMs, doing.toRawUTF8());
                    std::fflush (stderr);
                    killDescendants();
                    // _exit runs no destructors or exit handlers, so a stuck message thread cannot
                    // hold up the end of the process.
                    _exit (1);
                }
            }

            // Reached only when running went false; an undelivered message is not measured.
            if (! ping->delivered)
                break;

            // For example, sent at 100 ms and delivered at 130 ms, with 20 ms of excluded spans in
            // between, gives a delay of 10 ms.
            const auto delay = ping->deliveredAt.load() - sentAt - (excludedMs.load() - excludedAtSending);
            const auto doing = [this] { const std::lock_guard<std::mutex> l (lock); return activity; }();

            // The first message has no starting point for the wait; it only sets one.
            if (waitAtSending >= 0.0)
                recordBlock (juce::jmax (0.0, delay),
                             ping->waitAtDelivery.load() - waitAtSending - (excludedWaitMs.load() - excludedWaitAtSending),
                             "the message loop between \"" + doingAtSending + "\" and \"" + doing + "\""
                               + describeSamples (whereItWas));

            // The wait read at this delivery is the starting point for the next message.
            waitAtSending = ping->waitAtDelivery.load();

            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    }

    //==============================================================================
    HostAudioThread::HostAudioThread (juce::AudioPluginInstance& p) : plugin (p) {}

    HostAudioThread::~HostAudioThread()   { stop(); }

    void HostAudioThread::start()
    {
        // exchange makes a second start() a no-op instead of a second thread.
        if (running.exchange (true))
            return;

        thread = std::thread ([this] { run(); });
    }

    void HostAudioThread::stop()
    {
        // stop() without start(), or a second time, returns at once; the destructor relies on
        // this.
        if (! running.exchange (false))
            return;

        thread.join();
    }

    void HostAudioThread::send (const juce::MidiMessage& message)
    {
        const std::lock_guard<std::mutex> l (lock);
        pending.push_back (message);
    }

    std::vector<HostAudioThread::Event> HostAudioThread::output() const
    {
        const std::lock_guard<std::mutex> l (lock);
        return events;
    }

    void HostAudioThread::run()
    {
        const auto blockSize = plugin.getBlockSize();
        // For example, 512 samples at 48000 Hz gives about 10.67 ms per block; the buffer has at
        // least two channels.
        const auto blockDuration = std::chrono::duration<double> (blockSize / plugin.getSampleRate());
        juce::AudioBuffer<float> audio (juce::jmax (2, plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels()),
                                        blockSize);
        juce::MidiBuffer midi;
        auto due = std::chrono::steady_clock::now();

        while (running)
        {
            midi.clear();

            {
                const std::lock_guard<std::mutex> l (lock);
                int position = 0;

                // Queued messages keep their order, at sample positions 0, 1, 2 and so on.
                for (const auto& m : pending)
                    midi.addEvent (m, position++);

                pending.clear();
            }

            audio.clear();
            // The same MIDI buffer carries the plug-in's output back, and that is what is recorded
            // below.
            plugin.processBlock (audio, midi);
            ++blocks;

            // All the events of one block share this time, taken after processBlock returns.
            const auto time = juce::Time::getMillisecondCounterHiRes();

            {
                const std::lock_guard<std::mutex> l (lock);

                for (const auto metadata : midi)
                    events.push_back ({ metadata.getMessage(), time });
            }

            // In real time, as an audio device would ask; a late block is not made up for by a burst.
            due += std::chrono::duration_cast<std::chrono::steady_clock::duration> (blockDuration);
            const auto now = std::chrono::steady_clock::now();

            // A late block moves the schedule to now, so the following blocks are not sent in a
            // burst.
            if (due < now)
                due = now;

            std::this_thread::sleep_until (due);
        }
    }

    bool isSoundNote (const juce::MidiMessage& message)
    {
        // Ten notes, 48 to 57 inclusive, on channel 1; only note-on and note-off messages qualify.
        return message.getChannel() == 1 && message.getNoteNumber() >= 48 && message.getNoteNumber() <= 57
            && (message.isNoteOn() || message.isNoteOff());
    }

    //==============================================================================
    juce::Image captureScreen (juce::Rectangle<int> area)
    {
        return captureScreenArea (area);
    }

}
