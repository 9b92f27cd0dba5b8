#include "WebViewHelperProcess.h"

#include <JuceHeader.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrix::webview
{
    namespace
    {
        using Clock = std::chrono::steady_clock;

        /** The lowest descriptor the helper does not get: 0 and 1 are /dev/null, 2 the host's stderr (so the
            helper's GTK and WebKit warnings land where the host's own go), 3 and 4 its pipes. */
        constexpr int firstClosedDescriptor = eventDescriptor + 1;

        void closeDescriptor (int& fd)
        {
            if (fd >= 0)
                ::close (fd);

            fd = -1;
        }

        /** Moves a descriptor above the ones the helper gets, so that no dup2 of the file actions can overwrite
            another pipe end before it has been duplicated itself. */
        bool moveAboveHelperDescriptors (int& fd)
        {
            const auto moved = ::fcntl (fd, F_DUPFD_CLOEXEC, firstClosedDescriptor);

            if (moved < 0)
                return false;

            ::close (fd);
            fd = moved;
            return true;
        }

        /** Our threads take no signal of the host's: a host handler must never run on them, and a write to a pipe
            whose reader is gone must come back as EPIPE rather than end the host with SIGPIPE. The mask is set
            around the thread's creation, so it holds from the thread's first instruction. */
        template <typename Function>
        std::thread startThreadWithoutSignals (Function&& function)
        {
            sigset_t all, previous;
            sigfillset (&all);
            pthread_sigmask (SIG_SETMASK, &all, &previous);
            std::thread thread (std::forward<Function> (function));
            pthread_sigmask (SIG_SETMASK, &previous, nullptr);
            return thread;
        }

        /** The SIGPIPE a failed write left pending on this thread, taken away so that it never reaches the host. */
        void discardPendingSigpipe()
        {
            sigset_t pipeSignal;
            sigemptyset (&pipeSignal);
            sigaddset (&pipeSignal, SIGPIPE);
            const timespec noWait {};
            sigtimedwait (&pipeSignal, nullptr, &noWait);
        }
    }

    //==============================================================================
    /**
        Ends and reaps the helpers that web views have let go of, on a thread of its own, so that no web view's
        owner waits for a process: a helper gets quitGraceMs to quit after its pipes close, then SIGKILL.

        A host may reap every child itself (a SIGCHLD handler with waitpid (-1, ...)); then waitpid says ECHILD,
        and the helper counts as reaped.

        Deleted at the framework's shutdown, which the plug-in's unloading runs: its thread is stopped and joined,
        with a bound, and whatever helper is left is killed there, so that no thread of ours outlives our code.
    */
    class HelperReaper final : public juce::DeletedAtShutdown
    {
    public:
        HelperReaper() = default;

        ~HelperReaper() override
        {
            {
                const std::lock_guard<std::mutex> lock (entriesLock);
                stopping = true;
            }

            wakeUp.notify_all();

            if (thread.joinable())
            {
                // The thread only ever sleeps in a bounded wait, so it ends within one round.
                std::unique_lock<std::mutex> lock (entriesLock);
                const auto ended = threadEndedSignal.wait_for (lock, std::chrono::milliseconds (shutdownBoundMs),
                                                               [this] { return threadEnded; });
                lock.unlock();

                if (ended)
                    thread.join();
                else
                    thread.detach();
            }

            // What is left is killed now; the pipe threads end as soon as they see that they are closing.
            const auto deadline = Clock::now() + std::chrono::milliseconds (shutdownBoundMs);

            for (auto& entry : entries)
                if (! entry.reaped)
                    ::kill (entry.helper->processId, SIGKILL);

            while (! entries.empty() && Clock::now() < deadline)
            {
                reapRound (true);

                if (! entries.empty())
                    std::this_thread::sleep_for (std::chrono::milliseconds (5));
            }

            // A pipe thread still running here would outlive our code; it never has, but it must not be left
            // attached to an object that is about to go.
            for (auto& entry : entries)
                if (entry.helper->thread.joinable())
                    entry.helper->thread.detach();

            clearSingletonInstance();
        }

        void add (std::shared_ptr<HelperProcess> helper)
        {
            {
                const std::lock_guard<std::mutex> lock (entriesLock);
                entries.push_back ({ std::move (helper), Clock::now() + std::chrono::milliseconds (HelperProcess::quitGraceMs) });
                startThreadIfNeeded();
            }

            wakeUp.notify_all();
        }

        /** Every helper from its start: one that ends while a view still holds it is reaped all the same (its
            view learns of the end from its pipe), so that no helper is ever left as a zombie of the host. */
        void watch (pid_t processId)
        {
            {
                const std::lock_guard<std::mutex> lock (entriesLock);
                started.push_back (processId);
                startThreadIfNeeded();
            }

            wakeUp.notify_all();
        }

        int size()
        {
            const std::lock_guard<std::mutex> lock (entriesLock);
            return (int) entries.size();
        }

        JUCE_DECLARE_SINGLETON (HelperReaper, false)

    private:
        struct Entry
        {
            std::shared_ptr<HelperProcess> helper;
            Clock::time_point killAt;
            bool killed = false, reaped = false;
        };

        static constexpr int roundMs = 20;
        static constexpr int shutdownBoundMs = 2000;

        void startThreadIfNeeded()
        {
            if (! thread.joinable())
                thread = startThreadWithoutSignals ([this] { run(); });
        }

        void run()
        {
            std::unique_lock<std::mutex> lock (entriesLock);

            while (! stopping)
            {
                reapRound (false);

                if (entries.empty())
                    wakeUp.wait_for (lock, std::chrono::milliseconds (500));
                else
                    wakeUp.wait_for (lock, std::chrono::milliseconds (roundMs));
            }

            threadEnded = true;
            lock.unlock();
            threadEndedSignal.notify_all();
        }

        /** One look at every helper: each waitpid is WNOHANG, so a round never blocks. */
        void reapRound (bool killNow)
        {
            const auto now = Clock::now();

            // A helper reaped here is also reaped for its entry, if it gets one: waitpid then says ECHILD.
            started.erase (std::remove_if (started.begin(), started.end(), [] (pid_t processId)
                                           {
                                               int status = 0;
                                               const auto result = ::waitpid (processId, &status, WNOHANG);
                                               return result == processId || (result < 0 && errno == ECHILD);
                                           }),
                           started.end());

            for (auto& entry : entries)
            {
                auto& helper = *entry.helper;

                if (! entry.reaped)
                {
                    int status = 0;
                    const auto result = ::waitpid (helper.processId, &status, WNOHANG);

                    if (result == helper.processId || (result < 0 && errno == ECHILD))
                        entry.reaped = true;
                    else if (result == 0 && ! entry.killed && (killNow || now >= entry.killAt))
                    {
                        ::kill (helper.processId, SIGKILL);
                        entry.killed = true;
                    }
                }

                if (helper.finished && helper.thread.joinable())
                    helper.thread.join();
            }

            entries.erase (std::remove_if (entries.begin(), entries.end(), [] (const Entry& e)
                                           {
                                               return e.reaped && ! e.helper->thread.joinable();
                                           }),
                           entries.end());
        }

        std::mutex entriesLock;                      // guards everything below but the thread itself
        std::condition_variable wakeUp, threadEndedSignal;
        std::vector<Entry> entries;
        std::vector<pid_t> started;                  // every helper not reaped yet, retired or not
        bool stopping = false, threadEnded = false;
        std::thread thread;

        JUCE_DECLARE_NON_COPYABLE (HelperReaper)
    };

    JUCE_IMPLEMENT_SINGLETON (HelperReaper)

    //==============================================================================
    std::shared_ptr<HelperProcess> HelperProcess::start (const std::string& executable,
                                                         EventHandler eventHandler,
                                                         FailureHandler failureHandler,
                                                         std::string& error)
    {
        int commandPipe[2] = { -1, -1 }, eventPipe[2] = { -1, -1 };

        const auto closeAll = [&]
        {
            for (auto* fd : { &commandPipe[0], &commandPipe[1], &eventPipe[0], &eventPipe[1] })
                closeDescriptor (*fd);
        };

        // Close-on-exec from the start: a helper or any other child the host starts meanwhile inherits none.
        if (::pipe2 (commandPipe, O_CLOEXEC) != 0 || ::pipe2 (eventPipe, O_CLOEXEC) != 0)
        {
            error = std::string ("no pipe for the web view helper: ") + std::strerror (errno);
            closeAll();
            return nullptr;
        }

        for (auto* fd : { &commandPipe[0], &commandPipe[1], &eventPipe[0], &eventPipe[1] })
        {
            if (! moveAboveHelperDescriptors (*fd))
            {
                error = std::string ("no descriptor for the web view helper: ") + std::strerror (errno);
                closeAll();
                return nullptr;
            }
        }

        // Our ends never block: the pipe thread waits in poll only.
        ::fcntl (commandPipe[1], F_SETFL, ::fcntl (commandPipe[1], F_GETFL) | O_NONBLOCK);
        ::fcntl (eventPipe[0], F_SETFL, ::fcntl (eventPipe[0], F_GETFL) | O_NONBLOCK);

        const auto wake = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);

        if (wake < 0)
        {
            error = std::string ("no event descriptor for the web view helper: ") + std::strerror (errno);
            closeAll();
            return nullptr;
        }

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, commandPipe[0], commandDescriptor);
        posix_spawn_file_actions_adddup2 (&actions, eventPipe[1], eventDescriptor);
        posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        // Every other descriptor of the host, close-on-exec or not (hosts leak plenty), stays out of the helper.
        posix_spawn_file_actions_addclosefrom_np (&actions, firstClosedDescriptor);

        // The helper starts with no signal blocked or ignored, whatever the host's message thread has set.
        posix_spawnattr_t attributes;
        posix_spawnattr_init (&attributes);
        sigset_t noSignals, allSignals;
        sigemptyset (&noSignals);
        sigfillset (&allSignals);
        posix_spawnattr_setsigmask (&attributes, &noSignals);
        posix_spawnattr_setsigdefault (&attributes, &allSignals);
        posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        const auto parent = std::to_string (::getpid());
        const char* const arguments[] = { executable.c_str(), "--parent", parent.c_str(), nullptr };

        pid_t child = 0;
        const auto spawnResult = posix_spawn (&child, executable.c_str(), &actions, &attributes,
                                              const_cast<char* const*> (arguments), environ);

        posix_spawn_file_actions_destroy (&actions);
        posix_spawnattr_destroy (&attributes);

        // The helper's ends are its own now.
        closeDescriptor (commandPipe[0]);
        closeDescriptor (eventPipe[1]);

        if (spawnResult != 0)
        {
            error = "could not start the web view helper " + executable + ": " + std::strerror (spawnResult);
            closeAll();
            int wakeCopy = wake;
            closeDescriptor (wakeCopy);
            return nullptr;
        }

        std::shared_ptr<HelperProcess> helper (new HelperProcess());
        helper->processId = child;
        helper->commandFd = commandPipe[1];
        helper->eventFd = eventPipe[0];
        helper->wakeFd = wake;
        helper->onEvent = std::move (eventHandler);
        helper->onFailure = std::move (failureHandler);
        helper->thread = startThreadWithoutSignals ([raw = helper.get()] { raw->run(); });
        HelperReaper::getInstance()->watch (child);
        return helper;
    }

    HelperProcess::~HelperProcess()
    {
        // Only the reaper deletes a helper that had a thread, after joining it; here only the descriptors that the
        // thread did not close are left.
        jassert (! thread.joinable());
        closeDescriptor (commandFd);
        closeDescriptor (eventFd);
        closeDescriptor (wakeFd);
    }

    HelperProcess::SendResult HelperProcess::send (const Message& command)
    {
        auto frame = encode (command);

        if (frame.empty())
            return SendResult::tooLong;

        {
            const std::lock_guard<std::mutex> lock (queueLock);

            if (queued.size() >= maxQueuedCommands || queuedBytes + frame.size() > maxQueuedBytes)
                return SendResult::queueFull;

            queuedBytes += frame.size();
            queued.push_back (std::move (frame));
        }

        wake();
        return SendResult::queued;
    }

    void HelperProcess::retire (std::shared_ptr<HelperProcess> helper)
    {
        if (helper == nullptr)
            return;

        helper->closing = true;
        helper->wake();
        HelperReaper::getInstance()->add (std::move (helper));
    }

    int HelperProcess::getNumRetired()
    {
        auto* reaper = HelperReaper::getInstanceWithoutCreating();
        return reaper != nullptr ? reaper->size() : 0;
    }

    void HelperProcess::wake()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write (wakeFd, &one, sizeof (one));
    }

    //==============================================================================
    void HelperProcess::run()
    {
        const auto helloDeadline = Clock::now() + std::chrono::milliseconds (helloTimeoutMs);

        while (! closing && ! failed)
        {
            {
                const std::lock_guard<std::mutex> lock (queueLock);

                if (writing.empty() && ! queued.empty())
                {
                    writing = std::move (queued.front());
                    queued.pop_front();
                    queuedBytes -= writing.size();
                    writtenOfFrame = 0;
                }
            }

            pollfd descriptors[] = {
                { eventFd, POLLIN, 0 },
                { writing.empty() ? -1 : commandFd, POLLOUT, 0 },
                { wakeFd, POLLIN, 0 },
            };

            if (::poll (descriptors, 3, pollBoundMs) < 0 && errno != EINTR)
            {
                fail (std::string ("the web view helper's pipes cannot be watched: ") + std::strerror (errno));
                break;
            }

            if ((descriptors[2].revents & POLLIN) != 0)
            {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto read = ::read (wakeFd, &count, sizeof (count));
            }

            if ((descriptors[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && ! readEvents())
                break;

            if ((descriptors[1].revents & (POLLOUT | POLLHUP | POLLERR)) != 0 && ! writeCommands())
                break;

            if (! helloSeen && Clock::now() >= helloDeadline)
                fail ("the web view helper has not said hello within " + std::to_string (helloTimeoutMs / 1000) + " s");
        }

        finish();
    }

    bool HelperProcess::readEvents()
    {
        std::uint8_t chunk[65536];

        for (;;)
        {
            const auto got = ::read (eventFd, chunk, sizeof (chunk));

            if (got == 0)
            {
                fail ("the web view helper has ended");
                return false;
            }

            if (got < 0)
            {
                if (errno == EINTR)
                    continue;

                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return true;

                fail (std::string ("the web view helper's events cannot be read: ") + std::strerror (errno));
                return false;
            }

            reader.append (chunk, (std::size_t) got);

            for (;;)
            {
                auto result = reader.next();

                if (result.status == FrameReader::Status::needMoreBytes)
                    break;

                if (result.status == FrameReader::Status::malformed)
                {
                    fail ("the web view helper sent a malformed message (" + result.problem + ")");
                    return false;
                }

                const auto isHello = std::holds_alternative<Hello> (result.message);

                if (! helloSeen && ! isHello)
                {
                    fail ("the web view helper spoke before saying hello");
                    return false;
                }

                helloSeen = true;

                if (closing)
                    return false;

                onEvent (std::move (result.message));
            }
        }
    }

    bool HelperProcess::writeCommands()
    {
        while (! writing.empty())
        {
            const auto written = ::write (commandFd, writing.data() + writtenOfFrame, writing.size() - writtenOfFrame);

            if (written < 0)
            {
                if (errno == EINTR)
                    continue;

                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return true;

                if (errno == EPIPE)
                    discardPendingSigpipe();

                fail (std::string ("the web view helper no longer reads its commands: ") + std::strerror (errno));
                return false;
            }

            writtenOfFrame += (std::size_t) written;

            if (writtenOfFrame == writing.size())
            {
                writing.clear();
                writtenOfFrame = 0;

                const std::lock_guard<std::mutex> lock (queueLock);

                if (! queued.empty())
                {
                    writing = std::move (queued.front());
                    queued.pop_front();
                    queuedBytes -= writing.size();
                }
            }
        }

        return true;
    }

    void HelperProcess::fail (const std::string& what)
    {
        if (failed)
            return;

        failed = true;

        if (! closing)
            onFailure (what);
    }

    void HelperProcess::finish()
    {
        // A quit, after the rest of a frame already begun (so that the helper reads it as a frame); commands not
        // begun are dropped. One try, without waiting: should the pipe be full, the end of the file that closing
        // it gives ends the helper as well.
        if (commandFd >= 0)
        {
            std::vector<std::uint8_t> last (writing.begin() + (std::ptrdiff_t) writtenOfFrame, writing.end());
            const auto quit = encode (Quit {});
            last.insert (last.end(), quit.begin(), quit.end());

            if (::write (commandFd, last.data(), last.size()) < 0 && errno == EPIPE)
                discardPendingSigpipe();
        }

        closeDescriptor (commandFd);
        closeDescriptor (eventFd);
        finished = true;
    }
}
