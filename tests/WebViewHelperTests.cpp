#include "WebView/WebViewProtocol.h"
#include "support/ProcessTable.h"
#include "support/StartProgram.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib defines Status as a macro, which would rewrite the protocol reader's Status.
#undef Status

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The web view's helper process (kestrix-webview) on its own: the real program with the real WebKit under the test
// display, started and driven over its two pipes as the plug-in does, answering its questions by hand. The pages
// come from a small loopback server of the test's own.


namespace webview = kestrix::webview;
using namespace std::chrono_literals;
using kestrix::test::ProgramSetUp;

namespace
{
    // Generous: WebKit starts a web process of its own, and the machine may be busy with other tests.
    constexpr auto eventBound = 30s;
    // How long a helper may take to end once it has been told to, or has lost its plug-in.
    constexpr auto exitBound = 15s;

    std::string helperPath()
    {
        if (const char* fromTestRunner = std::getenv ("KESTRIX_WEBVIEW_HELPER"))
            return fromTestRunner;

        return KESTRIX_WEBVIEW_HELPER_PATH;
    }

    // A helper whose parent died is reaped by whoever adopted it; until then it is a zombie, which is gone too.
    bool isGone (pid_t pid)     { return ! kestrix::test::isRunning (pid); }

    std::string commandOf (pid_t pid)
    {
        const auto info = kestrix::test::readProcess (pid);
        return info.has_value() ? info->name : std::string();
    }

    /** The processes whose parent is the given one. */
    std::vector<pid_t> childrenOf (pid_t parent)
    {
        std::vector<pid_t> children;

        for (const auto& p : kestrix::test::allProcesses())
            if (p.parent == parent)
                children.push_back (p.pid);

        return children;
    }

    //==============================================================================
    /** A loopback HTTP server on a port the system picks: "/hang" is accepted and never answered, every other
        path is a page with a known background colour. */
    class PageServer
    {
    public:
        PageServer()
        {
            listener = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

            if (bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0 || listen (listener, 16) != 0)
                return;

            socklen_t size = sizeof (address);
            getsockname (listener, reinterpret_cast<sockaddr*> (&address), &size);
            port = ntohs (address.sin_port);
            thread = std::thread ([this] { run(); });
        }

        ~PageServer()
        {
            stopping = true;
            if (thread.joinable())
                thread.join();

            for (auto fd : hanging)
                close (fd);

            close (listener);
        }

        std::string url (const std::string& path) const  { return "http://127.0.0.1:" + std::to_string (port) + path; }

        int hangingRequests() const  { return hangingCount; }

        static constexpr const char* pageColour = "#20c040";

    private:
        void run()
        {
            while (! stopping)
            {
                pollfd p { listener, POLLIN, 0 };
                if (poll (&p, 1, 50) <= 0)
                    continue;

                const auto connection = accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection >= 0)
                    serve (connection);
            }
        }

        void serve (int connection)
        {
            std::string request;
            char chunk[4096];

            // Bounded: a client that never finishes its request headers is dropped.
            for (int i = 0; i < 40 && request.find ("\r\n\r\n") == std::string::npos; ++i)
            {
                pollfd p { connection, POLLIN, 0 };
                if (poll (&p, 1, 50) <= 0)
                    continue;

                const auto got = recv (connection, chunk, sizeof (chunk), 0);
                if (got <= 0)
                    break;

                request.append (chunk, static_cast<std::size_t> (got));
            }

            if (request.rfind ("GET /hang", 0) == 0)
            {
                hanging.push_back (connection);
                ++hangingCount;
                return;
            }

            const std::string body = std::string ("<!DOCTYPE html><html><head><title>page</title></head>")
                                   + "<body style=\"margin:0;background:" + pageColour + "\"><p>page</p></body></html>";
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                                    + std::to_string (body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            send (connection, reply.data(), reply.size(), MSG_NOSIGNAL);
            close (connection);
        }

        int listener = -1;
        int port = 0;
        std::atomic<bool> stopping { false };
        std::atomic<int> hangingCount { 0 };
        std::vector<int> hanging;
        std::thread thread;
    };

    /** A loopback port that nothing listens on: bound, then given back. */
    int closedPort()
    {
        const auto fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address));
        socklen_t size = sizeof (address);
        getsockname (fd, reinterpret_cast<sockaddr*> (&address), &size);
        close (fd);
        return ntohs (address.sin_port);
    }

    //==============================================================================
    /** One helper process with its pipes, as the plug-in holds it. Killed and reaped when the test ends. */
    class Helper
    {
    public:
        /** Started directly by this process, or through `sh` as an intermediate parent (for the parent-death
            test: the helper is then the shell's child, and the shell writes the helper's process id to stdout). */
        explicit Helper (bool throughShell = false, const char* parentArgument = nullptr)
        {
            int commands[2], events[2], errors[2], shellOut[2];
            if (pipe2 (commands, O_CLOEXEC) != 0 || pipe2 (events, O_CLOEXEC) != 0 || pipe2 (errors, O_CLOEXEC) != 0
                || pipe2 (shellOut, O_CLOEXEC) != 0)
                return;

            const auto helper = helperPath();
            const auto parent = parentArgument != nullptr ? std::string (parentArgument) : std::to_string (getpid());
            const std::string shellScript = "\"$0\" --parent $$ & echo $!; wait";

            ProgramSetUp setUp;
            setUp.descriptors = { { commands[0], webview::commandDescriptor }, { events[1], webview::eventDescriptor },
                                  { errors[1], STDERR_FILENO } };
            if (throughShell)
                setUp.descriptors.push_back ({ shellOut[1], STDOUT_FILENO });

            pid = throughShell ? kestrix::test::startProgram ({ "/bin/sh", "-c", shellScript, helper }, setUp)
                               : kestrix::test::startProgram ({ helper, "--parent", parent }, setUp);

            close (commands[0]);
            close (events[1]);
            close (errors[1]);
            close (shellOut[1]);
            commandPipe = commands[1];
            eventPipe = events[0];
            errorPipe = errors[0];

            if (pid == 0)
            {
                close (shellOut[0]);
                return;
            }

            if (throughShell)
            {
                shellPid = pid;
                pid = 0;
                std::string line;
                char c = 0;
                pollfd p { shellOut[0], POLLIN, 0 };
                while (poll (&p, 1, 5000) > 0 && read (shellOut[0], &c, 1) == 1 && c != '\n')
                    line += c;
                pid = static_cast<pid_t> (std::atoi (line.c_str()));
            }

            close (shellOut[0]);
        }

        ~Helper()
        {
            // Through the shell, the helper is not this process's child: killed here, reaped by whoever adopted it.
            if (pid > 0 && ! reaped)
            {
                kill (pid, SIGKILL);
                if (shellPid == 0)
                    waitpid (pid, nullptr, 0);
            }

            if (shellPid > 0)
            {
                kill (shellPid, SIGKILL);
                waitpid (shellPid, nullptr, 0);
            }

            for (auto fd : { commandPipe, eventPipe, errorPipe })
                if (fd >= 0)
                    close (fd);
        }

        pid_t processId() const  { return pid; }
        pid_t shellProcessId() const  { return shellPid; }

        void send (const webview::Message& message)
        {
            const auto frame = webview::encode (message);
            ASSERT_FALSE (frame.empty());
            sendBytes (frame);
        }

        void sendBytes (const std::vector<std::uint8_t>& bytes)
        {
            ASSERT_EQ (write (commandPipe, bytes.data(), bytes.size()), static_cast<ssize_t> (bytes.size()));
        }

        void closeCommands()
        {
            close (commandPipe);
            commandPipe = -1;
        }

        /** The next event, or nothing when none arrives within the bound or the pipe ends. */
        std::optional<webview::Message> nextEvent (std::chrono::milliseconds bound = eventBound)
        {
            const auto deadline = std::chrono::steady_clock::now() + bound;

            for (;;)
            {
                const auto result = reader.next();
                if (result.status == webview::FrameReader::Status::message)
                {
                    received.push_back (result.message);
                    return result.message;
                }

                if (result.status == webview::FrameReader::Status::malformed)
                {
                    ADD_FAILURE() << "the helper wrote a malformed frame: " << result.problem;
                    return std::nullopt;
                }

                const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    return std::nullopt;

                pollfd p { eventPipe, POLLIN, 0 };
                if (poll (&p, 1, static_cast<int> (left.count())) <= 0)
                    continue;

                std::uint8_t chunk[65536];
                const auto got = read (eventPipe, chunk, sizeof (chunk));
                if (got <= 0)
                    return std::nullopt;

                reader.append (chunk, static_cast<std::size_t> (got));
            }
        }

        /** Reads events until one of type T matches; every navigation question on the way is answered with
            `allowOthers`. Fails the test when none comes within the bound. */
        template <typename T>
        std::optional<T> waitFor (std::function<bool (const T&)> matches = [] (const T&) { return true; },
                                  bool allowOthers = true)
        {
            const auto deadline = std::chrono::steady_clock::now() + eventBound;

            while (std::chrono::steady_clock::now() < deadline)
            {
                const auto event = nextEvent (std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()));
                if (! event)
                    break;

                if (const auto* wanted = std::get_if<T> (&*event); wanted != nullptr && matches (*wanted))
                    return *wanted;

                if (const auto* question = std::get_if<webview::NavigationQuestion> (&*event))
                    send (webview::Answer { question->questionId, allowOthers });
            }

            ADD_FAILURE() << "no awaited event arrived within the bound";
            return std::nullopt;
        }

        /** Waits until the process ends, reaping it; its exit status, or nothing after the bound. */
        std::optional<int> waitForExit (std::chrono::milliseconds bound = exitBound)
        {
            const auto deadline = std::chrono::steady_clock::now() + bound;

            while (std::chrono::steady_clock::now() < deadline)
            {
                int status = 0;
                if (waitpid (pid, &status, WNOHANG) == pid)
                {
                    reaped = true;
                    return status;
                }

                std::this_thread::sleep_for (20ms);
            }

            return std::nullopt;
        }

        std::string errorOutput()
        {
            std::string text;
            char chunk[4096];
            pollfd p { errorPipe, POLLIN, 0 };

            while (poll (&p, 1, 200) > 0)
            {
                const auto got = read (errorPipe, chunk, sizeof (chunk));
                if (got <= 0)
                    break;
                text.append (chunk, static_cast<std::size_t> (got));
            }

            return text;
        }

        /** Every event read so far, in order. */
        std::vector<webview::Message> received;

    private:
        pid_t pid = 0, shellPid = 0;
        bool reaped = false;
        int commandPipe = -1, eventPipe = -1, errorPipe = -1;
        webview::FrameReader reader;
    };

    template <typename T>
    int count (const std::vector<webview::Message>& events)
    {
        int n = 0;
        for (const auto& event : events)
            n += std::holds_alternative<T> (event) ? 1 : 0;
        return n;
    }

    //==============================================================================
    class WebViewHelperTest : public testing::Test
    {
    public:
        void SetUp() override
        {
            ASSERT_NE (std::getenv ("DISPLAY"), nullptr) << "the web view needs an X display";
            ASSERT_EQ (access (helperPath().c_str(), X_OK), 0) << helperPath();

            helper = std::make_unique<Helper>();
            ASSERT_GT (helper->processId(), 0);

            const auto hello = helper->waitFor<webview::Hello>();
            ASSERT_TRUE (hello);
            windowId = hello->windowId;
        }

        /** Loads an address, allows its question and waits until it has finished. */
        void loadAndFinish (const std::string& address)
        {
            helper->send (webview::Load { address });
            const auto question = helper->waitFor<webview::NavigationQuestion>();
            ASSERT_TRUE (question);
            EXPECT_EQ (question->address, address);
            EXPECT_FALSE (question->isNewWindow);
            helper->send (webview::Answer { question->questionId, true });
            ASSERT_TRUE (helper->waitFor<webview::PageFinished> ([&] (const auto& f) { return f.address == address; }));
        }

        /** A script that navigates to a fragment whose question tells which document the script ran in. */
        std::string askWhereAmI (const std::string& marker)
        {
            helper->send (webview::RunScript { "location.hash = '#" + marker + "';" });
            const auto question = helper->waitFor<webview::NavigationQuestion> (
                [&] (const auto& q) { return q.address.find ("#" + marker) != std::string::npos; });
            return question ? question->address : std::string();
        }

        PageServer server;
        std::unique_ptr<Helper> helper;
        std::uint64_t windowId = 0;
    };
}

//==============================================================================
TEST_F (WebViewHelperTest, SaysHelloWithItsWindowFirst)
{
    ASSERT_FALSE (helper->received.empty());
    const auto* hello = std::get_if<webview::Hello> (&helper->received.front());
    ASSERT_NE (hello, nullptr);
    EXPECT_EQ (hello->version, webview::protocolVersion);
    EXPECT_NE (hello->windowId, 0u);
}

TEST_F (WebViewHelperTest, AllowedNavigationLoadsAndFinishes)
{
    loadAndFinish (server.url ("/page.html"));
    EXPECT_EQ (count<webview::LoadFailed> (helper->received), 0);
    EXPECT_EQ (askWhereAmI ("here"), server.url ("/page.html#here"));
}

TEST_F (WebViewHelperTest, RefusedNavigationLoadsNothingAndIsNoFailure)
{
    loadAndFinish (server.url ("/page.html"));

    const auto refused = server.url ("/other.html");
    helper->send (webview::Load { refused });
    const auto question = helper->waitFor<webview::NavigationQuestion>();
    ASSERT_TRUE (question);
    EXPECT_EQ (question->address, refused);
    helper->send (webview::Answer { question->questionId, false });

    // A script after the refused load runs at once, still in the page that was on view.
    const auto before = helper->received.size();
    EXPECT_EQ (askWhereAmI ("still"), server.url ("/page.html#still"));

    const std::vector<webview::Message> after (helper->received.begin() + static_cast<std::ptrdiff_t> (before),
                                               helper->received.end());
    EXPECT_EQ (count<webview::LoadFailed> (after), 0);
    EXPECT_EQ (count<webview::PageFinished> (after), 0);
    // The refusal let the script go, not the helper's bound on waiting for a load.
    EXPECT_EQ (helper->errorOutput().find ("did not commit"), std::string::npos);
}

TEST_F (WebViewHelperTest, SoundRequestOfAScriptComesBackAsAQuestion)
{
    loadAndFinish (server.url ("/page.html"));

    helper->send (webview::RunScript { "location.hash = '#playSound=ball_kick';" });
    const auto question = helper->waitFor<webview::NavigationQuestion>();
    ASSERT_TRUE (question);
    EXPECT_EQ (question->address, server.url ("/page.html#playSound=ball_kick"));
    EXPECT_FALSE (question->isNewWindow);
}

TEST_F (WebViewHelperTest, ScriptRightAfterABlankLoadRunsInTheBlankDocument)
{
    loadAndFinish (server.url ("/page.html"));

    // As a status page is shown: a blank document, then a script that writes the page into it.
    helper->send (webview::Load { "about:blank" });
    helper->send (webview::RunScript { "document.write('<p id=\"s\">status</p>'); "
                                       "location.hash = '#' + document.getElementById('s').textContent;" });

    const auto question = helper->waitFor<webview::NavigationQuestion> (
        [] (const auto& q) { return q.address.find ("#status") != std::string::npos; });
    ASSERT_TRUE (question);
    EXPECT_EQ (question->address, "about:blank#status");
}

TEST_F (WebViewHelperTest, UnreachableAddressFailsWithWebKitsText)
{
    const auto address = "http://127.0.0.1:" + std::to_string (closedPort()) + "/";
    helper->send (webview::Load { address });

    const auto failed = helper->waitFor<webview::LoadFailed>();
    ASSERT_TRUE (failed);
    EXPECT_EQ (failed->address, address);
    EXPECT_FALSE (failed->errorText.empty());
    EXPECT_EQ (count<webview::PageFinished> (helper->received), 0);
    std::printf ("WebKit's text for a closed port: %s\n", failed->errorText.c_str());
}

TEST_F (WebViewHelperTest, StoppedOrReplacedLoadIsNoFailure)
{
    struct Case { const char* what; std::function<void (WebViewHelperTest&)> interrupt; std::string expectedPage; };
    const Case cases[] {
        { "stopped", [] (WebViewHelperTest& t) { t.helper->send (webview::Stop {}); }, "/page.html" },
        { "replaced", [] (WebViewHelperTest& t) { t.loadAndFinish (t.server.url ("/next.html")); }, "/next.html" },
    };

    loadAndFinish (server.url ("/page.html"));

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto hangingBefore = server.hangingRequests();
        const auto before = helper->received.size();

        helper->send (webview::Load { server.url ("/hang") });
        const auto question = helper->waitFor<webview::NavigationQuestion>();
        ASSERT_TRUE (question);
        helper->send (webview::Answer { question->questionId, true });

        // The request has reached the server, so the load is really under way when it is interrupted.
        const auto deadline = std::chrono::steady_clock::now() + eventBound;
        while (server.hangingRequests() == hangingBefore && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (10ms);
        ASSERT_GT (server.hangingRequests(), hangingBefore);

        c.interrupt (*this);
        EXPECT_EQ (askWhereAmI (std::string ("after-") + c.what), server.url (c.expectedPage + "#after-" + c.what));

        const std::vector<webview::Message> after (helper->received.begin() + static_cast<std::ptrdiff_t> (before),
                                                   helper->received.end());
        EXPECT_EQ (count<webview::LoadFailed> (after), 0);
    }

    EXPECT_EQ (helper->errorOutput().find ("did not commit"), std::string::npos);
}

TEST_F (WebViewHelperTest, ALoadThatNeverCommitsHoldsTheScriptsAfterItOnlyForABound)
{
    loadAndFinish (server.url ("/page.html"));

    helper->send (webview::Load { server.url ("/hang") });
    const auto question = helper->waitFor<webview::NavigationQuestion>();
    ASSERT_TRUE (question);
    helper->send (webview::Answer { question->questionId, true });

    // The server never answers; the script still runs, in the page on view.
    EXPECT_EQ (askWhereAmI ("later"), server.url ("/page.html#later"));
    EXPECT_NE (helper->errorOutput().find ("did not commit"), std::string::npos);
}

TEST_F (WebViewHelperTest, WindowOpenBecomesANewWindowQuestionAndOpensNothing)
{
    loadAndFinish (server.url ("/page.html"));

    const auto wanted = server.url ("/popup.html");
    helper->send (webview::RunScript { "window.open('" + wanted + "');" });

    const auto question = helper->waitFor<webview::NavigationQuestion>();
    ASSERT_TRUE (question);
    EXPECT_TRUE (question->isNewWindow);
    EXPECT_EQ (question->address, wanted);

    // The view itself stays on its page: a new window is the plug-in's to load, if it wants it.
    helper->send (webview::Answer { question->questionId, true });
    EXPECT_EQ (askWhereAmI ("stayed"), server.url ("/page.html#stayed"));
}

TEST_F (WebViewHelperTest, AddressTooLongToAskAboutIsRefusedUnasked)
{
    loadAndFinish (server.url ("/page.html"));

    helper->send (webview::RunScript { "location.href = '" + server.url ("/long?") + "' + 'a'.repeat (" + std::to_string (webview::maxFrameBytes) + ");" });

    // Refused by the helper itself, which says so on its error output.
    std::string errors;
    const auto deadline = std::chrono::steady_clock::now() + eventBound;
    while (errors.find ("refused a navigation unasked") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        errors += helper->errorOutput();

    EXPECT_NE (errors.find ("refused a navigation unasked"), std::string::npos) << errors;

    // The next question is the probe's: the long navigation was neither asked about nor carried out.
    const auto before = helper->received.size();
    EXPECT_EQ (askWhereAmI ("short"), server.url ("/page.html#short"));
    EXPECT_EQ (count<webview::NavigationQuestion> ({ helper->received.begin() + static_cast<std::ptrdiff_t> (before),
                                                     helper->received.end() }), 1);
}

TEST_F (WebViewHelperTest, ReportsItsWebProcessGone)
{
    loadAndFinish (server.url ("/page.html"));

    // The web process is WebKit's child of the helper ("WebKitWebProcess", cut to 15 characters by the kernel).
    pid_t webProcess = 0;
    for (auto child : childrenOf (helper->processId()))
        if (commandOf (child).rfind ("WebKitWebProc", 0) == 0)
            webProcess = child;

    ASSERT_GT (webProcess, 0);
    kill (webProcess, SIGKILL);

    const auto gone = helper->waitFor<webview::WebProcessGone>();
    ASSERT_TRUE (gone);
    EXPECT_FALSE (gone->reason.empty());
}

TEST_F (WebViewHelperTest, PaintsThePageInItsWindow)
{
    loadAndFinish (server.url ("/page.html"));

    // Embedded as the plug-in's XEmbedComponent does: the plug's window reparented into a window of ours.
    auto* display = XOpenDisplay (nullptr);
    ASSERT_NE (display, nullptr);

    // Placed where the other GUI tests of the run put no window (they keep to the left 1200 pixels and the right
    // edge of the wide test screen), and kept there whatever window manager runs: pixels read from an obscured
    // window would be someone else's.
    const auto plug = static_cast<Window> (windowId);
    const int size = 300;
    XSetWindowAttributes attributes {};
    attributes.override_redirect = True;
    attributes.background_pixel = 0;
    const auto container = XCreateWindow (display, DefaultRootWindow (display), 1400, 850, size, size, 0,
                                          CopyFromParent, InputOutput, nullptr /* the parent's visual */,
                                          CWOverrideRedirect | CWBackPixel, &attributes);
    XMapWindow (display, container);
    XReparentWindow (display, plug, container, 0, 0);
    XResizeWindow (display, plug, size, size);
    XMapWindow (display, plug);
    XSync (display, False);

    // The page's background (#20c040) must fill the window's middle: WebKit really painted, without a GPU.
    bool painted = false;
    unsigned long pixel = 0;
    const auto deadline = std::chrono::steady_clock::now() + eventBound;

    while (! painted && std::chrono::steady_clock::now() < deadline)
    {
        if (auto* image = XGetImage (display, container, size / 2, size * 3 / 4, 1, 1, AllPlanes, ZPixmap))
        {
            pixel = XGetPixel (image, 0, 0);
            XDestroyImage (image);
        }

        painted = pixel == 0x20c040;
        if (! painted)
            std::this_thread::sleep_for (50ms);
    }

    EXPECT_TRUE (painted) << "last pixel read: " << std::hex << pixel;

    XDestroyWindow (display, container);
    XCloseDisplay (display);
}

//==============================================================================
TEST_F (WebViewHelperTest, EndsWhenTheCommandPipeIsClosed)
{
    helper->closeCommands();
    EXPECT_TRUE (helper->waitForExit());
}

TEST_F (WebViewHelperTest, EndsWhenAskedToQuit)
{
    helper->send (webview::Quit {});
    const auto status = helper->waitForExit();
    ASSERT_TRUE (status);
    EXPECT_TRUE (WIFEXITED (*status) && WEXITSTATUS (*status) == 0);
}

TEST_F (WebViewHelperTest, EndsOnAMalformedCommand)
{
    struct Case { const char* what; std::vector<std::uint8_t> bytes; };
    const Case cases[] {
        { "a length over the limit", { 0xff, 0xff, 0xff, 0xff } },
        { "an event sent as a command", webview::encode (webview::PageFinished { "x" }) },
        { "an unknown type", { 1, 0, 0, 0, 99 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Helper another;
        ASSERT_TRUE (another.waitFor<webview::Hello>());
        another.sendBytes (c.bytes);

        const auto status = another.waitForExit();
        ASSERT_TRUE (status);
        EXPECT_TRUE (WIFEXITED (*status) && WEXITSTATUS (*status) != 0);
        EXPECT_NE (another.errorOutput().find ("kestrix-webview:"), std::string::npos);
    }
}

TEST (WebViewHelper, EndsAtOnceWhenItsParentIsNotTheOneNamed)
{
    ASSERT_NE (std::getenv ("DISPLAY"), nullptr) << "the web view needs an X display";
    Helper helper (false, "1");
    ASSERT_GT (helper.processId(), 0);

    const auto status = helper.waitForExit();
    ASSERT_TRUE (status);
    EXPECT_EQ (count<webview::Hello> (helper.received), 0);
}

TEST (WebViewHelper, DiesWithItsParentProcess)
{
    ASSERT_NE (std::getenv ("DISPLAY"), nullptr) << "the web view needs an X display";

    // The helper's parent is a shell here; this process keeps both pipes open, so only the death signal can end it.
    Helper helper (true);
    ASSERT_GT (helper.processId(), 0);
    ASSERT_TRUE (helper.waitFor<webview::Hello>());

    // WebKit's own processes of this helper (the web process starts with the first page) must not stay behind either.
    helper.send (webview::Load { "about:blank" });
    ASSERT_TRUE (helper.waitFor<webview::PageFinished>());

    std::vector<pid_t> processes { helper.processId() };
    for (auto child : childrenOf (helper.processId()))
        processes.push_back (child);

    EXPECT_GT (processes.size(), 1u) << "no WebKit process found";

    kill (helper.shellProcessId(), SIGKILL);

    const auto deadline = std::chrono::steady_clock::now() + 2s;
    const auto allGone = [&] { return std::all_of (processes.begin(), processes.end(), isGone); };
    while (! allGone() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (20ms);

    for (auto pid : processes)
        EXPECT_TRUE (isGone (pid)) << "process " << pid << " (" << commandOf (pid) << ") outlived the helper's parent by 2 s";
}
