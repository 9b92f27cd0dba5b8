#pragma once

#include <JuceHeader.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace kestrix::webview
{
    /** How a child process of ours ended. */
    struct ProcessEnding
    {
        enum class How { exited, endedBySignal, reapedElsewhere };

        pid_t processId = 0;
        How how = How::reapedElsewhere;
        int exitStatus = 0;           // when it exited
        int signal = 0;               // when a signal ended it
        bool killedByUs = false;      // we sent that SIGKILL, after its grace had passed
        std::string errorOutputTail;  // the end of what it wrote on its standard error, if we held that

        /** Neither an exit with a non-zero status nor a signal other than ours. */
        bool isClean() const noexcept;

        /** "exited with status 3", "was ended by signal 11 (Segmentation fault)", ... */
        std::string describe() const;
    };

    /** Starts a thread of ours that takes none of the host's signals (a host handler must never run on it, and a
        write to a pipe whose reader is gone must come back as EPIPE rather than end the host with SIGPIPE). The
        mask is set around the creation, so it holds from the thread's first instruction, and is put back as it was
        whether or not the thread could be started. False when it could not. */
    bool startThreadWithoutSignals (std::thread& thread, std::function<void()> body) noexcept;

    /** Writes a line to the log from any thread: the line goes to the message thread, which owns the logger (it is
        set and replaced there); written at once when there is no message loop. */
    void logFromAnyThread (const juce::String& line);

    /** Whether the pidfd is for a child of ours not yet reaped (by us or by anyone else); reaps nothing. */
    bool isChildOfOurs (int pidfd);

    /** Kills a child of ours known by its pidfd and reaps it, waiting at most boundMs for it to end. False when it
        had not ended within the bound (it is then still to be reaped). Closes nothing. */
    bool killAndReap (int pidfd, int boundMs);

    //==============================================================================
    /**
        Follows the children we start until they have ended, and reaps them, on a thread of its own: nothing of ours
        waits for a child on the message thread.

        A child is known by its pidfd, never by its process id alone: should the host reap it behind our back (a
        SIGCHLD handler calling waitpid (-1, ...)), its id may soon belong to another process, which a kill or a
        waitpid by id would then hit. A pidfd always means the process it was opened for; waitid (P_PIDFD) reaps only
        that one, and says ECHILD once someone else has.

        The thread sleeps in poll on the children's pidfds (and their error output, whose end it keeps) and wakes
        when one ends, when a kill is due or when it is given work; it ends when it has nothing left to follow, and
        the next child starts it again.

        Deleted at the framework's shutdown, which the plug-in's unloading runs: its thread is stopped and joined,
        with a bound, and every child still followed is killed and reaped there, so that no thread of ours
        outlives our code.
    */
    class ProcessReaper final : public juce::DeletedAtShutdown
    {
    public:
        using Id = std::uint64_t;

        /** Called on the reaper's thread once the child has ended (and been reaped); must not wait for anything. */
        using EndHandler = std::function<void (const ProcessEnding&)>;

        /** Work that may finish only after a child has gone (joining the thread that read its pipes): called on the
            reaper's thread until it says true. At shutdown it is called once with true and must finish then, by
            whatever means. */
        using Finisher = std::function<bool (bool shuttingDown)>;

        ProcessReaper() = default;
        ~ProcessReaper() override;

        /** Follows a child until it ends. Takes over the pidfd, and errorOutput (the read end of the child's
            standard error, or -1), whose last maxErrorTailBytes it keeps for the ending. */
        Id follow (int pidfd, pid_t processId, int errorOutput, EndHandler onEnd);

        /** The child is sent SIGKILL once graceMs have passed, if it is still there. */
        void killAfter (Id child, int graceMs);

        /** Work to finish on the reaper's thread, see Finisher. */
        void finishLater (Finisher finisher);

        /** Children followed that have not ended yet. */
        int getNumFollowed();

        /** What is kept of a child's standard error: enough for the last lines of a failing start. */
        static constexpr std::size_t maxErrorTailBytes = 4096;

        JUCE_DECLARE_SINGLETON (ProcessReaper, false)

    private:
        using Clock = std::chrono::steady_clock;

        struct Child
        {
            Id id = 0;
            int pidfd = -1, errorOutput = -1;
            ProcessEnding ending;
            EndHandler onEnd;
            Clock::time_point killAt = Clock::time_point::max();
            bool ended = false;
        };

        /** How long the thread may sleep while it follows children that have no kill due: a bound only, since a
            child's end wakes it at once. */
        static constexpr int longestSleepMs = 5000;
        /** How often finishers waiting for another thread are asked again. */
        static constexpr int finisherRoundMs = 20;
        /** What shutdown gives the thread to stop and the children to be reaped. */
        static constexpr int shutdownBoundMs = 2000;

        void startThreadIfNeeded();
        void run();
        void wake();
        bool lookAt (Child&);
        void readErrorOutput (Child&);
        std::vector<Child> takeEnded();
        void runFinishersAtShutdown();

        std::mutex lock;                                  // guards everything below but the thread's own locals
        std::condition_variable threadStopped;
        std::vector<Child> children;
        std::vector<Finisher> finishers;
        Id nextId = 1;
        int wakeFd = -1;
        bool running = false, stopping = false;
        std::thread thread;

        JUCE_DECLARE_NON_COPYABLE (ProcessReaper)
    };
}
