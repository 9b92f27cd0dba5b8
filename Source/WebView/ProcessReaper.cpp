/*
 * Follows child processes by pidfd on one background thread and reaps them. follow, killAfter and
 * finishLater record work under the mutex and wake the thread through an eventfd. run sleeps in
 * poll on that eventfd, each child's pidfd and error pipe, for at most the time until the nearest
 * kill or finisher round. It then looks at every child, takes out the ended ones, and calls their
 * handlers and the finishers with the lock released. The thread returns once nothing is left, and
 * the next follow or finishLater starts another. The destructor stops the thread within a bound,
 * kills and reaps what remains, and runs the finishers with true.
 */
#include "ProcessReaper.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
// glibc 2.36 declares these without C linkage.
extern "C"
{
 #include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#ifndef P_PIDFD
 // Defined only when the headers lack it, so a header's own value always wins.
 #define P_PIDFD 3   // Linux 5.4; glibc 2.36's <sys/wait.h> does not name it yet
#endif

namespace kestrix::webview
{
    namespace
    {
        using Clock = std::chrono::steady_clock;

        // Setting -1 makes a second call do nothing; closing the old number again could close a
        // descriptor that has since been reused.
        void closeDescriptor (int& fd)
        {
            if (fd >= 0)
                ::close (fd);

            fd = -1;
        }

        // ended means this call reaped the child and filled the ending; notOurs covers ECHILD and
        // any other waitid failure but EINTR.
        enum class WaitResult { running, ended, notOurs };

        /** One look, never blocking: reaps the child if it has ended. */
        WaitResult reapIfEnded (int pidfd, ProcessEnding& ending)
        {
            for (;;)
            {
                siginfo_t info {};

                if (::waitid ((idtype_t) P_PIDFD, (id_t) pidfd, &info, WEXITED | WNOHANG) == 0)
                {
                    // With WNOHANG a child that has not ended leaves si_pid as it was, which is
                    // why info starts zeroed.
                    if (info.si_pid == 0)
                        return WaitResult::running;

                    // For CLD_EXITED si_status is the exit code; for the other codes (killed,
                    // dumped) it is the signal number.
                    if (info.si_code == CLD_EXITED)
                    {
                        ending.how = ProcessEnding::How::exited;
                        ending.exitStatus = info.si_status;
                    }
                    else
                    {
                        ending.how = ProcessEnding::How::endedBySignal;
                        ending.signal = info.si_status;
                    }

                    return WaitResult::ended;
                }

                if (errno == EINTR)
                    continue;

                // ECHILD: reaped by someone else (a host that reaps every child), or never a child of ours.
                ending.how = ProcessEnding::How::reapedElsewhere;
                return WaitResult::notOurs;
            }
        }
    }

    //==============================================================================
    bool ProcessEnding::isClean() const noexcept
    {
        switch (how)
        {
            case How::exited:           return exitStatus == 0;
            // Only our own SIGKILL counts: a SIGKILL from anyone else, or any other signal even
            // after our kill, is not clean.
            case How::endedBySignal:    return killedByUs && signal == SIGKILL;
            // Nothing is known of its end, so nothing is reported as failing.
            case How::reapedElsewhere:  return true;
        }

        return true;
    }

    std::string ProcessEnding::describe() const
    {
        switch (how)
        {
            case How::exited:
                return "exited with status " + std::to_string (exitStatus);

            case How::endedBySignal:
                // For example "was ended by signal 9 (Killed), sent because it had not quit in
                // time".
                return "was ended by signal " + std::to_string (signal) + " (" + ::strsignal (signal) + ")"
                     + (killedByUs ? ", sent because it had not quit in time" : "");

            case How::reapedElsewhere:
                return "was reaped by someone else, so how it ended is not known";
        }

        return {};
    }

    //==============================================================================
    bool startThreadWithoutSignals (std::thread& thread, std::function<void()> body) noexcept
    {
        // A new thread inherits its creator's signal mask, so blocking everything here makes it
        // hold from the thread's first instruction.
        sigset_t all, previous;
        sigfillset (&all);
        pthread_sigmask (SIG_SETMASK, &all, &previous);

        auto started = true;

        try
        {
            // std::thread throws std::system_error when no thread can be made; catching it keeps
            // the noexcept promise.
            thread = std::thread (std::move (body));
        }
        catch (...)
        {
            started = false;
        }

        // Restored on both paths, so the calling thread ends with the mask it had.
        pthread_sigmask (SIG_SETMASK, &previous, nullptr);
        return started;
    }

    void logFromAnyThread (const juce::String& line)
    {
        // callAsync returns false when the call could not be posted; the line is then written here
        // rather than lost.
        if (juce::MessageManager::getInstanceWithoutCreating() == nullptr
            || ! juce::MessageManager::callAsync ([line] { juce::Logger::writeToLog (line); }))
            juce::Logger::writeToLog (line);
    }

    bool isChildOfOurs (int pidfd)
    {
        siginfo_t info {};
        // WNOWAIT leaves the child reapable. Any error other than ECHILD still counts as ours.
        return ::waitid ((idtype_t) P_PIDFD, (id_t) pidfd, &info, WEXITED | WNOHANG | WNOWAIT) == 0 || errno != ECHILD;
    }

    bool killAndReap (int pidfd, int boundMs)
    {
        ::pidfd_send_signal (pidfd, SIGKILL, nullptr, 0);

        const auto deadline = Clock::now() + std::chrono::milliseconds (boundMs);
        ProcessEnding ignored;

        for (;;)
        {
            // notOurs also ends the wait: someone else has reaped it, so there is nothing left to
            // reap.
            if (reapIfEnded (pidfd, ignored) != WaitResult::running)
                return true;

            // With boundMs 2000 and 1500 ms spent, poll waits at most 500 ms more; boundMs 0 gives
            // a single look.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();

            if (left <= 0)
                return false;

            // A pidfd becomes readable when its process ends.
            pollfd descriptor { pidfd, POLLIN, 0 };
            ::poll (&descriptor, 1, (int) left);
        }
    }

    //==============================================================================
    JUCE_IMPLEMENT_SINGLETON (ProcessReaper)

    ProcessReaper::~ProcessReaper()
    {
        {
            std::unique_lock<std::mutex> guard (lock);
            stopping = true;
            // The thread checks stopping only after poll returns, so the wake is what makes it see
            // the flag at once.
            wake();

            // The thread sleeps only in a bounded poll that the wake ends at once.
            const auto stopped = threadStopped.wait_for (guard, std::chrono::milliseconds (shutdownBoundMs),
                                                         [this] { return ! running; });
            guard.unlock();

            if (thread.joinable())
            {
                if (stopped)
                    thread.join();
                else
                    thread.detach();
            }
        }

        // What is left is killed and reaped now, within one shared bound.
        const auto deadline = Clock::now() + std::chrono::milliseconds (shutdownBoundMs);

        // The end handlers are not called for children ended here.
        for (auto& child : children)
        {
            if (! child.ended)
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
                child.ending.killedByUs = true;
                // Every child shares one deadline: if the first takes 1500 of 2000 ms, the second
                // gets 500 and later ones 0, a single look each.
                killAndReap (child.pidfd, (int) std::max<long long> (0, left));
            }

            closeDescriptor (child.pidfd);
            closeDescriptor (child.errorOutput);
        }

        // Called after the kills, so each finisher gets true with its children already gone.
        runFinishersAtShutdown();
        closeDescriptor (wakeFd);
        clearSingletonInstance();
    }

    ProcessReaper::Id ProcessReaper::follow (int pidfd, pid_t processId, int errorOutput, EndHandler onEnd)
    {
        // Non-blocking, so readErrorOutput can read until EAGAIN under the lock without ever
        // waiting on the child.
        if (errorOutput >= 0)
            ::fcntl (errorOutput, F_SETFL, ::fcntl (errorOutput, F_GETFL) | O_NONBLOCK);

        const std::lock_guard<std::mutex> guard (lock);

        Child child;
        // Ids start at 1 and are never reused, so a stale id in killAfter matches nothing.
        child.id = nextId++;
        child.pidfd = pidfd;
        child.errorOutput = errorOutput;
        child.ending.processId = processId;
        child.onEnd = std::move (onEnd);
        children.push_back (std::move (child));

        // The eventfd is made by startThreadIfNeeded; wake before it would do nothing.
        startThreadIfNeeded();
        wake();
        return children.back().id;
    }

    void ProcessReaper::killAfter (Id id, int graceMs)
    {
        const std::lock_guard<std::mutex> guard (lock);

        for (auto& child : children)
            if (child.id == id)
                child.killAt = std::min (child.killAt, Clock::now() + std::chrono::milliseconds (graceMs));

        wake();
    }

    void ProcessReaper::finishLater (Finisher finisher)
    {
        const std::lock_guard<std::mutex> guard (lock);
        finishers.push_back (std::move (finisher));
        startThreadIfNeeded();
        wake();
    }

    int ProcessReaper::getNumFollowed()
    {
        const std::lock_guard<std::mutex> guard (lock);
        return (int) children.size();
    }

    //==============================================================================
    void ProcessReaper::startThreadIfNeeded()
    {
        // stopping is set only by the destructor; no thread is started after it.
        if (running || stopping)
            return;

        // Made once and kept for later threads. Non-blocking so run's read returns when no wake is
        // pending.
        if (wakeFd < 0)
            wakeFd = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);

        // A thread that has stopped has nothing left to do but return: joining it takes no time.
        if (thread.joinable())
            thread.join();

        // Called with the lock held: the new thread's run blocks on it until the caller lets go.
        running = startThreadWithoutSignals (thread, [this] { run(); });

        // Without a thread the children wait for the next follow() to try again, or for shutdown.
        if (! running)
            juce::Logger::outputDebugString ("the process reaper's thread could not be started");
    }

    void ProcessReaper::wake()
    {
        if (wakeFd < 0)
            return;

        // Each write adds to the eventfd's counter, so many wakes are cleared by one read.
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write (wakeFd, &one, sizeof (one));
    }

    void ProcessReaper::run()
    {
        std::unique_lock<std::mutex> guard (lock);

        while (! stopping)
        {
            const auto now = Clock::now();
            auto sleepMs = longestSleepMs;
            std::vector<pollfd> descriptors { { wakeFd, POLLIN, 0 } };

            for (auto& child : children)
            {
                if (child.ended)
                    continue;

                descriptors.push_back ({ child.pidfd, POLLIN, 0 });

                if (child.errorOutput >= 0)
                    descriptors.push_back ({ child.errorOutput, POLLIN, 0 });

                if (child.killAt != Clock::time_point::max())
                {
                    // Rounded up so poll never returns before killAt: 0.3 ms left gives 1, not 0.
                    // Past due clamps to 0, and a kill later than sleepMs leaves sleepMs.
                    const auto due = std::chrono::ceil<std::chrono::milliseconds> (child.killAt - now).count();
                    sleepMs = (int) std::clamp<long long> (due, 0, sleepMs);
                }
            }

            if (! finishers.empty())
                sleepMs = std::min (sleepMs, finisherRoundMs);

            // Unlocked, so other threads can add children during the poll; those are not in this
            // poll set, which is why each addition wakes it.
            guard.unlock();
            ::poll (descriptors.data(), (nfds_t) descriptors.size(), sleepMs);

            std::uint64_t count = 0;
            // Clears the wake count; fails with EAGAIN when no wake was pending.
            [[maybe_unused]] const auto read = ::read (wakeFd, &count, sizeof (count));

            guard.lock();

            // Every child is looked at, whatever descriptor woke the poll.
            for (auto& child : children)
                if (! child.ended)
                    child.ended = lookAt (child);

            auto ended = takeEnded();

            // The handlers run unlocked: they may follow or finish more.
            if (! ended.empty())
            {
                guard.unlock();

                for (auto& child : ended)
                    if (child.onEnd)
                        child.onEnd (child.ending);

                ended.clear();
                guard.lock();
            }

            if (! finishers.empty())
            {
                // A moved-from vector is left in a valid but unspecified state, hence the clear.
                // Finishers that return true are dropped; the rest go back ahead of any added
                // meanwhile, keeping their order.
                auto taken = std::move (finishers);
                finishers.clear();
                guard.unlock();

                taken.erase (std::remove_if (taken.begin(), taken.end(), [] (Finisher& f) { return f (false); }),
                             taken.end());

                guard.lock();
                finishers.insert (finishers.begin(), std::make_move_iterator (taken.begin()), std::make_move_iterator (taken.end()));
            }

            // The thread returns; the next follow or finishLater starts another.
            if (children.empty() && finishers.empty())
                break;
        }

        // Set under the lock before the notify, so the destructor's predicate sees it.
        running = false;
        guard.unlock();
        threadStopped.notify_all();
    }

    /** One look at a child, under the lock, never blocking: reads what its error output holds, reaps it if it has
        ended, and kills it if its time is up. True once it has ended. */
    bool ProcessReaper::lookAt (Child& child)
    {
        readErrorOutput (child);

        if (reapIfEnded (child.pidfd, child.ending) != WaitResult::running)
            return true;

        // killedByUs stops the SIGKILL from being sent again on every later look.
        if (Clock::now() >= child.killAt && ! child.ending.killedByUs)
        {
            // Through the pidfd: if the host reaped the child behind our back, this reaches nobody.
            ::pidfd_send_signal (child.pidfd, SIGKILL, nullptr, 0);
            child.ending.killedByUs = true;
        }

        return false;
    }

    void ProcessReaper::readErrorOutput (Child& child)
    {
        if (child.errorOutput < 0)
            return;

        char chunk[4096];
        auto& tail = child.ending.errorOutputTail;

        for (;;)
        {
            const auto got = ::read (child.errorOutput, chunk, sizeof (chunk));

            if (got > 0)
            {
                tail.append (chunk, (std::size_t) got);

                // 4000 bytes kept plus 200 read makes 4200; the first 104 are dropped, leaving the
                // last 4096.
                if (tail.size() > maxErrorTailBytes)
                    tail.erase (0, tail.size() - maxErrorTailBytes);

                continue;
            }

            if (got < 0 && errno == EINTR)
                continue;

            // End of file: nobody writes there any more.
            if (got == 0)
                closeDescriptor (child.errorOutput);

            // Returns on EAGAIN with the pipe still open, on end of file once it is closed, and on
            // any other read error.
            return;
        }
    }

    std::vector<ProcessReaper::Child> ProcessReaper::takeEnded()
    {
        std::vector<Child> ended;

        for (auto it = children.begin(); it != children.end();)
        {
            if (it->ended)
            {
                // What it wrote just before it ended is there to read; processes it started may hold the pipe
                // open for a while yet, and are not waited for.
                readErrorOutput (*it);
                // Closing here leaves nothing open in what is handed to the handlers.
                closeDescriptor (it->pidfd);
                closeDescriptor (it->errorOutput);
                ended.push_back (std::move (*it));
                it = children.erase (it);
            }
            else
            {
                ++it;
            }
        }

        return ended;
    }

    void ProcessReaper::runFinishersAtShutdown()
    {
        // Runs in the destructor once the thread has stopped or been let go, with no lock held.
        for (auto& finisher : finishers)
            finisher (true);

        finishers.clear();
    }
}
