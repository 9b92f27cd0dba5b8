#pragma once

#include "WebView/WebViewProtocol.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace kestrix::webview
{
    /**
        One running web view helper (kestrix-webview) and the two pipes to it.

        A thread of its own does all the pipe work: it writes the queued commands and reads the helper's events,
        never blocking on either (both ends are non-blocking, and it sleeps only in poll, with a bound). So the
        message thread never touches a pipe and never waits for the helper.

        The handlers run on that thread: they may only hand their message on (the web view posts it to the message
        thread) and must never wait for the message thread, or deleting the view could wait for them.

        Events handed on and not yet handled are bounded (maxEventsInFlight, maxEventBytesInFlight): past the bound
        the thread stops reading the event pipe, so a page that floods its helper with events fills the helper's
        own buffer rather than the host's memory, and reading goes on when handled events have made room.

        The helper is started with an environment of its own (see start), in a process group of its own, with its
        standard error on a pipe to us; from its start the ProcessReaper follows it, reaps it when it ends and logs
        how it ended with the last lines it wrote there.
    */
    class HelperProcess
    {
    public:
        /** An event's share of the bound on events in flight: given back when the last copy of it is destroyed,
            whether the event was handled or dropped unhandled (a posted call that never runs). */
        class EventShare;

        /** Called for each event with its share, which must go along with the event until it has been handled. */
        using EventHandler = std::function<void (Message, std::shared_ptr<EventShare>)>;
        /** Called once, when the helper has ended, broke the protocol or missed a bound; no event follows it. */
        using FailureHandler = std::function<void (const std::string& what)>;

        /** Starts the helper with exec (posix_spawn), giving it only its two pipes, /dev/null and a pipe for its
            standard error; null on failure, with the reason in error. The background (six hexadecimal digits, or
            empty for the theme's) is what its window shows until a page paints.

            Its environment is not the host's: only the variables a desktop program needs to find its display, its
            user's folders, language, session bus and proxy, plus NO_AT_BRIDGE=1 and GDK_BACKEND=x11. What a host
            sets for itself (LD_LIBRARY_PATH, GTK_MODULES, GIO_MODULE_DIR, ...) must not break the helper.

            Call it on the message thread: the helper asks to be killed when the thread that started it ends, and
            the message thread lives as long as the plug-in. */
        static std::shared_ptr<HelperProcess> start (const std::string& executable,
                                                     const std::string& background,
                                                     EventHandler onEvent,
                                                     FailureHandler onFailure,
                                                     std::string& error);

        ~HelperProcess();

        enum class SendResult
        {
            queued,
            tooLong,     // the protocol cannot carry it (over its frame limit, or a text not UTF-8): dropped
            queueFull    // the helper has stopped reading its commands
        };

        /** Queues a command for the pipe thread to write; never waits. */
        SendResult send (const Message& command);

        /** Sends a reset: every event from here until the helper's resetDone belongs to the page that the reset
            drops, and is dropped, whoever the handlers are by then. */
        SendResult reset();

        /** Gives the helper new handlers, for its events from now on; the old ones are never called again once this
            returns. False, and nothing changed, when the helper has already failed or is being let go: no handler
            will ever hear of it again. */
        bool rebind (EventHandler newOnEvent, FailureHandler newOnFailure);

        pid_t getProcessId() const noexcept         { return processId; }

        /** Lets the helper go and returns at once: it is told to quit, its pipes are closed, it is killed with
            SIGKILL if it is still there after quitGraceMs, and it is reaped on the reaper's thread. No handler is
            called afterwards. */
        static void retire (std::shared_ptr<HelperProcess> helper);

        /** Helpers let go of and not yet reaped. */
        static int getNumRetired();

        /** The helper's GTK and WebKit set-up takes well under a second; a helper that has said nothing by then
            is taken for hung. */
        static constexpr int helloTimeoutMs = 20000;

        /** What the helper may take to quit by itself. */
        static constexpr int quitGraceMs = 1000;

        /** Commands not yet written: a helper that lets this many pile up no longer reads them. */
        static constexpr std::size_t maxQueuedCommands = 4096;
        static constexpr std::size_t maxQueuedBytes = 16u << 20;

        /** The longest the pipe thread sleeps between looks at the clock. */
        static constexpr int pollBoundMs = 200;

        /** Events handed on and not yet handled, past which the helper is not read: enough for a page's bursts
            while the host's message thread is busy for a moment, little next to a host's memory. */
        static constexpr std::size_t maxEventsInFlight = 256;
        static constexpr std::size_t maxEventBytesInFlight = 4u << 20;

        struct InFlight
        {
            std::size_t events = 0, bytes = 0;
        };

        /** The most events (and, separately, bytes) that any helper of this process has had in flight at once:
            for tests and diagnostics. */
        static InFlight getPeakInFlight();

        /** What a helper may take to die after SIGKILL when it is given up on in start(). */
        static constexpr int startFailureKillBoundMs = 1000;

    private:
        HelperProcess() = default;

        void run();
        bool readEvents();
        bool writeCommands();
        void fail (const std::string& what);
        void finish();
        void wake();
        bool mayRead();

        struct EventFlow;

        pid_t processId = 0;
        std::uint64_t followId = 0;                        // the reaper's name for it
        int commandFd = -1, eventFd = -1;
        std::shared_ptr<EventFlow> flow;                   // shared with the events' shares, which may outlive us

        std::mutex handlerLock;                            // guards onEvent, onFailure and failed
        EventHandler onEvent;
        FailureHandler onFailure;
        std::atomic<int> resetsAwaited { 0 };

        std::mutex queueLock;                              // guards queued and queuedBytes
        std::deque<std::vector<std::uint8_t>> queued;
        std::size_t queuedBytes = 0;

        // The pipe thread's own.
        std::vector<std::uint8_t> writing;                 // the frame being written, and how far
        std::size_t writtenOfFrame = 0;
        FrameReader reader;
        bool helloSeen = false, failed = false;         // failed: under handlerLock

        std::atomic<bool> closing { false }, finished { false }, processEnded { false };
        std::thread thread;

        friend class EventShare;
    };

    class HelperProcess::EventShare
    {
    public:
        EventShare (std::shared_ptr<EventFlow>, std::size_t bytes);
        ~EventShare();

    private:
        std::shared_ptr<EventFlow> flow;
        std::size_t bytes;

        EventShare (const EventShare&) = delete;
        EventShare& operator= (const EventShare&) = delete;
    };
}
