#include "WebViewHelperProcess.h"

#include "WebView/ProcessLauncher.h"
#include "WebView/ProcessReaper.h"

#include <JuceHeader.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

extern char** environ;

namespace kestrix::webview
{
    namespace
    {
        using Clock = std::chrono::steady_clock;

        /** The lowest descriptor the helper does not get: 0 and 1 are /dev/null, 2 a pipe to us, 3 and 4 its
            pipes. */
        constexpr int firstClosedDescriptor = eventDescriptor + 1;

        void closeDescriptor (int& fd)
        {
            if (fd >= 0)
                ::close (fd);

            fd = -1;
        }

        /** Moves a descriptor above the ones the helper gets, so that no dup2 of the file actions can overwrite
            another pipe end before it has been duplicated itself (a host may have closed its standard ones). */
        bool moveAboveHelperDescriptors (int& fd)
        {
            const auto moved = ::fcntl (fd, F_DUPFD_CLOEXEC, firstClosedDescriptor);

            if (moved < 0)
                return false;

            ::close (fd);
            fd = moved;
            return true;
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

        /** Whether a variable of the host's goes on to the helper: what a desktop program needs to reach its
            display, its user's folders and language, the session bus and a proxy. Nothing that changes which
            libraries or modules GTK, GIO or WebKit load. */
        bool isPassedToHelper (const std::string& name)
        {
            static const char* const names[] = {
                "DISPLAY", "XAUTHORITY", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "TZ", "PATH",
                "DBUS_SESSION_BUS_ADDRESS",
                "http_proxy", "https_proxy", "no_proxy", "all_proxy",
                "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY",
            };

            if (std::find (std::begin (names), std::end (names), name) != std::end (names))
                return true;

            const auto endsWith = [&name] (const std::string& end)
            {
                return name.size() >= end.size() && name.compare (name.size() - end.size(), end.size(), end) == 0;
            };

            // The locale's categories, and the XDG base folders (XDG_CONFIG_HOME, XDG_DATA_DIRS,
            // XDG_RUNTIME_DIR, ...).
            return name.rfind ("LC_", 0) == 0
                || (name.rfind ("XDG_", 0) == 0 && (endsWith ("_HOME") || endsWith ("_DIRS") || endsWith ("_DIR")));
        }

        std::vector<std::string> helperEnvironment()
        {
            std::vector<std::string> variables;

            for (auto** variable = environ; variable != nullptr && *variable != nullptr; ++variable)
            {
                const std::string entry (*variable);
                const auto equals = entry.find ('=');

                if (equals != std::string::npos && isPassedToHelper (entry.substr (0, equals)))
                    variables.push_back (entry);
            }

            // No accessibility bridge (it would look for a bus of its own), and X whatever the desktop runs, since
            // the page is embedded in an X window.
            variables.push_back ("NO_AT_BRIDGE=1");
            variables.push_back ("GDK_BACKEND=x11");
            return variables;
        }

        /** The end of the helper's error output as lines for the log, with its control characters (which the
            web process, holding the same pipe, could use to forge lines) made visible. */
        juce::String describeErrorOutput (const std::string& tail)
        {
            auto text = juce::String::fromUTF8 (tail.data(), (int) tail.size());

            // The tail starts wherever the kept bytes began: only whole lines are shown.
            if (tail.size() >= ProcessReaper::maxErrorTailBytes && text.containsChar ('\n'))
                text = text.fromFirstOccurrenceOf ("\n", false, false);

            juce::StringArray lines;
            lines.addLines (text);
            lines.removeEmptyStrings();

            for (auto& line : lines)
            {
                juce::String cleaned;

                for (auto c : line)
                    cleaned << (c < 0x20 || c == 0x7f ? juce::String ("?") : juce::String::charToString (c));

                line = "  " + cleaned;
            }

            return lines.joinIntoString ("\n");
        }

        void logEnding (const ProcessEnding& ending)
        {
            const auto what = "the web view helper (process " + juce::String (ending.processId) + ") "
                            + juce::String (ending.describe());

            if (ending.isClean())
            {
                logFromAnyThread (what.substring (0, 1).toUpperCase() + what.substring (1) + ".");
                return;
            }

            const auto errorOutput = describeErrorOutput (ending.errorOutputTail);

            logFromAnyThread ("WARNING: " + what
                              + (errorOutput.isEmpty() ? juce::String ("; it wrote nothing on its standard error.")
                                                       : "; the end of its standard error:\n" + errorOutput));
        }

        std::atomic<std::size_t> peakEventsInFlight { 0 }, peakBytesInFlight { 0 };

        void raisePeak (std::atomic<std::size_t>& peak, std::size_t value)
        {
            auto seen = peak.load();

            while (value > seen && ! peak.compare_exchange_weak (seen, value)) {}
        }

        /** Helpers let go of whose process or pipe thread has not ended yet. */
        std::atomic<int> numRetired { 0 };
    }

    //==============================================================================
    /** What the events of one helper hold of the bound, shared by the pipe thread and the events' shares, which
        the message thread destroys (possibly after the helper object has gone). */
    struct HelperProcess::EventFlow
    {
        ~EventFlow()    { closeDescriptor (wakeFd); }

        bool isFull() const noexcept
        {
            return events.load() >= maxEventsInFlight || bytes.load() >= maxEventBytesInFlight;
        }

        void take (std::size_t size)
        {
            raisePeak (peakEventsInFlight, ++events);
            raisePeak (peakBytesInFlight, bytes += size);
        }

        void giveBack (std::size_t size)
        {
            --events;
            bytes -= size;

            // Read after the count has dropped: a pipe thread that has just decided to stop sees the new count
            // when it looks again, or is woken here.
            if (readerStopped.load())
                wake();
        }

        void wake()
        {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write (wakeFd, &one, sizeof (one));
        }

        std::atomic<std::size_t> events { 0 }, bytes { 0 };
        std::atomic<bool> readerStopped { false };
        int wakeFd = -1;     // wakes the pipe thread: commands to write, room for events, closing
    };

    HelperProcess::EventShare::EventShare (std::shared_ptr<EventFlow> flowToUse, std::size_t size)
        : flow (std::move (flowToUse)), bytes (size)
    {
        flow->take (bytes);
    }

    HelperProcess::EventShare::~EventShare()
    {
        flow->giveBack (bytes);
    }

    HelperProcess::InFlight HelperProcess::getPeakInFlight()
    {
        return { peakEventsInFlight.load(), peakBytesInFlight.load() };
    }

    namespace
    {
        /** What an event holds of the host's memory while it waits for the message thread. */
        std::size_t sizeInMemory (const Message& message)
        {
            std::size_t texts = 0;

            std::visit ([&texts] (const auto& m)
            {
                using M = std::decay_t<decltype (m)>;

                if constexpr (std::is_same_v<M, NavigationQuestion> || std::is_same_v<M, PageFinished>)
                    texts = m.address.size();
                else if constexpr (std::is_same_v<M, LoadFailed>)
                    texts = m.address.size() + m.errorText.size();
                else if constexpr (std::is_same_v<M, WebProcessGone>)
                    texts = m.reason.size();
            }, message);

            return sizeof (Message) + texts;
        }
    }

    //==============================================================================
    std::shared_ptr<HelperProcess> HelperProcess::start (const std::string& executable,
                                                         const std::string& background,
                                                         EventHandler eventHandler,
                                                         FailureHandler failureHandler,
                                                         std::string& error)
    {
        int commandPipe[2] = { -1, -1 }, eventPipe[2] = { -1, -1 }, errorPipe[2] = { -1, -1 };
        auto flow = std::make_shared<EventFlow>();

        const auto closeAll = [&]
        {
            for (auto* fd : { &commandPipe[0], &commandPipe[1], &eventPipe[0], &eventPipe[1], &errorPipe[0], &errorPipe[1] })
                closeDescriptor (*fd);
        };

        // Close-on-exec from the start: a helper or any other child the host starts meanwhile inherits none.
        if (::pipe2 (commandPipe, O_CLOEXEC) != 0 || ::pipe2 (eventPipe, O_CLOEXEC) != 0 || ::pipe2 (errorPipe, O_CLOEXEC) != 0)
        {
            error = std::string ("no pipe for the web view helper: ") + std::strerror (errno);
            closeAll();
            return nullptr;
        }

        for (auto* fd : { &commandPipe[0], &commandPipe[1], &eventPipe[0], &eventPipe[1], &errorPipe[0], &errorPipe[1] })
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

        flow->wakeFd = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);

        if (flow->wakeFd < 0)
        {
            error = std::string ("no event descriptor for the web view helper: ") + std::strerror (errno);
            closeAll();
            return nullptr;
        }

        ProcessSpawner spawner;
        spawner.giveDescriptor (commandPipe[0], commandDescriptor);
        spawner.giveDescriptor (eventPipe[1], eventDescriptor);
        spawner.giveDescriptor (errorPipe[1], STDERR_FILENO);
        spawner.giveNullDevice (STDIN_FILENO, O_RDONLY);
        spawner.giveNullDevice (STDOUT_FILENO, O_WRONLY);
        // Every other descriptor of the host, close-on-exec or not (hosts leak plenty), stays out of the helper.
        spawner.closeEveryDescriptorFrom (firstClosedDescriptor);
        // Signals for the host's process group (a terminal's Ctrl-C) are the host's business: the helper follows
        // the plug-in through its pipes and its parent-death signal.
        spawner.startNewProcessGroup();

        const auto parent = std::to_string (::getpid());
        const auto environment = helperEnvironment();
        std::vector<std::string> arguments { executable, "--parent", parent };

        if (! background.empty())
            arguments.insert (arguments.end(), { "--background", background });

        const auto started = spawner.start (executable, false, arguments, &environment, error);

        // The helper's ends are its own now.
        closeDescriptor (commandPipe[0]);
        closeDescriptor (eventPipe[1]);
        closeDescriptor (errorPipe[1]);

        if (! started)
        {
            error = "could not start the web view helper: " + error;
            closeAll();
            return nullptr;
        }

        std::shared_ptr<HelperProcess> helper (new HelperProcess());
        helper->processId = started->processId;
        helper->commandFd = commandPipe[1];
        helper->eventFd = eventPipe[0];
        helper->flow = std::move (flow);
        helper->onEvent = std::move (eventHandler);
        helper->onFailure = std::move (failureHandler);

        if (! startThreadWithoutSignals (helper->thread, [raw = helper.get()] { raw->run(); }))
        {
            // Without its thread nobody would read the helper or reap it: it goes at once, with its pipes.
            error = "could not start the thread for the web view helper's pipes";

            auto pidfd = started->pidfd;

            if (killAndReap (pidfd, startFailureKillBoundMs))
                closeDescriptor (pidfd);
            else
                ProcessReaper::getInstance()->follow (pidfd, started->processId, std::exchange (errorPipe[0], -1), logEnding);

            helper->commandFd = helper->eventFd = -1;
            closeAll();
            return nullptr;
        }

        // From its start, so that a helper that ends while a view still holds it is reaped all the same (the view
        // learns of the end from its pipe).
        helper->followId = ProcessReaper::getInstance()->follow (started->pidfd, started->processId, std::exchange (errorPipe[0], -1),
                                                                 [weak = std::weak_ptr<HelperProcess> (helper)] (const ProcessEnding& ending)
                                                                 {
                                                                     logEnding (ending);

                                                                     if (auto h = weak.lock())
                                                                         h->processEnded = true;
                                                                 });
        return helper;
    }

    HelperProcess::~HelperProcess()
    {
        // Only the reaper deletes a helper that had a thread, after joining it; here only the descriptors that the
        // thread did not close are left. The wake descriptor goes with the last event's share.
        jassert (! thread.joinable());
        closeDescriptor (commandFd);
        closeDescriptor (eventFd);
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

    HelperProcess::SendResult HelperProcess::reset()
    {
        // Counted before it can be written, so that its answer always finds it counted.
        ++resetsAwaited;
        const auto result = send (Reset {});

        if (result != SendResult::queued)
            --resetsAwaited;

        return result;
    }

    bool HelperProcess::rebind (EventHandler newOnEvent, FailureHandler newOnFailure)
    {
        const std::lock_guard<std::mutex> lock (handlerLock);

        if (failed || closing)
            return false;

        onEvent = std::move (newOnEvent);
        onFailure = std::move (newOnFailure);
        return true;
    }

    void HelperProcess::retire (std::shared_ptr<HelperProcess> helper)
    {
        if (helper == nullptr)
            return;

        helper->closing = true;
        helper->wake();
        ++numRetired;

        auto& reaper = *ProcessReaper::getInstance();
        reaper.killAfter (helper->followId, quitGraceMs);

        // The pipe thread ends within one poll round of being woken; the process within its grace, or by SIGKILL.
        reaper.finishLater ([helper] (bool shuttingDown)
        {
            if (! shuttingDown && ! (helper->finished && helper->processEnded))
                return false;

            // At shutdown the process has been killed and reaped already; the thread gets one more bound.
            for (int waited = 0; ! helper->finished && waited < 2 * pollBoundMs; waited += 5)
                std::this_thread::sleep_for (std::chrono::milliseconds (5));

            if (helper->finished)
            {
                helper->thread.join();
            }
            else
            {
                // It would outlive our code, and must not outlive the object it runs on: both are left to it.
                helper->thread.detach();
                new std::shared_ptr<HelperProcess> (helper);
            }

            --numRetired;
            return true;
        });
    }

    int HelperProcess::getNumRetired()
    {
        return numRetired.load();
    }

    void HelperProcess::wake()
    {
        flow->wake();
    }

    /** Whether the thread may read more events, given what is in flight; when not, the share that makes room wakes
        it. */
    bool HelperProcess::mayRead()
    {
        if (! flow->isFull())
        {
            flow->readerStopped = false;
            return true;
        }

        // Said first, then looked at again: a share given back in between is seen now, or wakes us.
        flow->readerStopped = true;

        if (flow->isFull())
            return false;

        flow->readerStopped = false;
        return true;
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

            // Past the bound the event pipe is not even looked at: the helper's writes then wait in its own buffer.
            const auto reading = mayRead();

            pollfd descriptors[] = {
                { reading ? eventFd : -1, POLLIN, 0 },
                { writing.empty() ? -1 : commandFd, POLLOUT, 0 },
                { flow->wakeFd, POLLIN, 0 },
            };

            if (::poll (descriptors, 3, pollBoundMs) < 0 && errno != EINTR)
            {
                fail (std::string ("the web view helper's pipes cannot be watched: ") + std::strerror (errno));
                break;
            }

            if ((descriptors[2].revents & POLLIN) != 0)
            {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto read = ::read (flow->wakeFd, &count, sizeof (count));
            }

            // Frames read before a stop are handed on once there is room again, whether or not more have come.
            if (mayRead() && ! readEvents())
                break;

            if ((descriptors[1].revents & (POLLOUT | POLLHUP | POLLERR)) != 0 && ! writeCommands())
                break;

            if (! helloSeen && Clock::now() >= helloDeadline)
                fail ("the web view helper has not said hello within " + std::to_string (helloTimeoutMs / 1000) + " s");
        }

        finish();
    }

    /** Hands on the frames that have arrived, as far as the bound on events in flight lets it; reads the pipe
        only when none is left to hand on. False when the helper has failed or we are closing. */
    bool HelperProcess::readEvents()
    {
        std::uint8_t chunk[65536];

        for (;;)
        {
            for (;;)
            {
                if (closing)
                    return false;

                if (flow->isFull())
                    return true;

                auto result = reader.next();

                if (result.status == FrameReader::Status::needMoreBytes)
                    break;

                if (result.status == FrameReader::Status::malformed)
                {
                    fail ("the web view helper sent a malformed message (" + result.problem + ")");
                    return false;
                }

                // The hello comes first and once: anything else may be a process the page runs, posing as the
                // helper (another window to embed), and ends the helper.
                const auto isHello = std::holds_alternative<Hello> (result.message);

                if (! helloSeen && ! isHello)
                {
                    fail ("the web view helper spoke before saying hello");
                    return false;
                }

                if (helloSeen && isHello)
                {
                    fail ("the web view helper said hello a second time");
                    return false;
                }

                helloSeen = true;

                if (std::holds_alternative<ResetDone> (result.message))
                {
                    if (resetsAwaited == 0)
                    {
                        fail ("the web view helper said it was reset, unasked");
                        return false;
                    }

                    --resetsAwaited;
                    continue;
                }

                // The page that a reset drops may have said more on its way out.
                if (resetsAwaited > 0)
                    continue;

                auto share = std::make_shared<EventShare> (flow, sizeInMemory (result.message));
                const std::lock_guard<std::mutex> lock (handlerLock);
                onEvent (std::move (result.message), std::move (share));
            }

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
        const std::lock_guard<std::mutex> lock (handlerLock);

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
