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
    */
    class HelperProcess
    {
    public:
        using EventHandler = std::function<void (Message)>;
        /** Called once, when the helper has ended, broke the protocol or missed a bound; no event follows it. */
        using FailureHandler = std::function<void (const std::string& what)>;

        /** Starts the helper with exec (posix_spawn), giving it only its two pipes and /dev/null; null on failure,
            with the reason in error.

            Call it on the message thread: the helper asks to be killed when the thread that started it ends, and
            the message thread lives as long as the plug-in. */
        static std::shared_ptr<HelperProcess> start (const std::string& executable,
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

    private:
        HelperProcess() = default;

        void run();
        bool readEvents();
        bool writeCommands();
        void fail (const std::string& what);
        void finish();
        void wake();

        pid_t processId = 0;
        int commandFd = -1, eventFd = -1, wakeFd = -1;

        EventHandler onEvent;
        FailureHandler onFailure;

        std::mutex queueLock;                              // guards queued and queuedBytes
        std::deque<std::vector<std::uint8_t>> queued;
        std::size_t queuedBytes = 0;

        // The pipe thread's own.
        std::vector<std::uint8_t> writing;                 // the frame being written, and how far
        std::size_t writtenOfFrame = 0;
        FrameReader reader;
        bool helloSeen = false, failed = false;

        std::atomic<bool> closing { false }, finished { false };
        std::thread thread;

        friend class HelperReaper;
    };
}
