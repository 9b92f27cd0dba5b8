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
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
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

    /** Every process below this one: WebKit's network and web processes, and whatever they start. */
    std::vector<pid_t> descendantsOf (pid_t root)
    {
        std::vector<pid_t> found;

        for (const auto& p : kestrix::test::descendantsOf (root))
            found.push_back (p.pid);

        return found;
    }

    /** What each open descriptor of a process refers to ("pipe:[1234]", a path, ...), by descriptor. */
    std::map<int, std::string> openFilesOf (pid_t pid)
    {
        std::map<int, std::string> files;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator ("/proc/" + std::to_string (pid) + "/fd", error))
            files[std::atoi (entry.path().filename().c_str())] = std::filesystem::read_symlink (entry.path(), error).string();

        return files;
    }

    /** A field of /proc/<pid>/status in kB ("VmHWM", "VmRSS"), or -1. */
    long statusKilobytes (pid_t pid, const std::string& field)
    {
        std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
        for (std::string line; std::getline (status, line);)
            if (line.rfind (field + ":", 0) == 0)
                return std::atol (line.c_str() + field.size() + 1);

        return -1;
    }

    /** CPU time a process has used so far, in clock ticks. */
    long cpuTicksOf (pid_t pid)
    {
        const auto info = kestrix::test::readProcess (pid);
        return info.has_value() ? info->cpuTicks : 0;
    }

    /** Every file and folder under a folder, as paths relative to it. */
    std::vector<std::string> everythingUnder (const std::filesystem::path& folder)
    {
        std::vector<std::string> found;
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator (folder, error);
             ! error && it != std::filesystem::recursive_directory_iterator(); it.increment (error))
            found.push_back (std::filesystem::relative (it->path(), folder).string());

        return found;
    }

    //==============================================================================
    /** A loopback HTTP server on a port the system picks: "/hang" is accepted and never answered, a path given
        a response of its own gets that, every other path is a page with a known background colour. */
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

        struct Response
        {
            std::string contentType;
            std::string body;
            std::string extraHeaders;   // whole lines, each ending in CRLF
        };

        /** What the path (without its query) answers from now on. */
        void serve (const std::string& path, Response response)
        {
            const std::lock_guard<std::mutex> lock (routesLock);
            routes[path] = std::move (response);
        }

        int requestsFor (const std::string& path)
        {
            const std::lock_guard<std::mutex> lock (routesLock);
            return requestCounts[path];
        }

        static Response page (const std::string& html)  { return { "text/html; charset=utf-8", html, {} }; }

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

            auto response = page (std::string ("<!DOCTYPE html><html><head><title>page</title></head>")
                                  + "<body style=\"margin:0;background:" + pageColour + "\"><p>page</p></body></html>");

            const auto pathStart = request.find (' ') + 1;
            const auto path = request.substr (pathStart, request.find_first_of (" ?", pathStart) - pathStart);
            {
                const std::lock_guard<std::mutex> lock (routesLock);
                ++requestCounts[path];
                if (const auto found = routes.find (path); found != routes.end())
                    response = found->second;
            }

            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + response.contentType + "\r\nContent-Length: "
                                    + std::to_string (response.body.size()) + "\r\n" + response.extraHeaders
                                    + "Connection: close\r\n\r\n" + response.body;
            send (connection, reply.data(), reply.size(), MSG_NOSIGNAL);
            close (connection);
        }

        int listener = -1;
        int port = 0;
        std::atomic<bool> stopping { false };
        std::atomic<int> hangingCount { 0 };
        std::vector<int> hanging;
        std::mutex routesLock;
        std::map<std::string, Response> routes;
        std::map<std::string, int> requestCounts;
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
            test: the helper is then the shell's child, and the shell writes the helper's process id to stdout).
            With this process's environment, or the one given. */
        explicit Helper (bool throughShell = false, const char* parentArgument = nullptr,
                         const std::vector<std::string>& environment = {})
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

            std::vector<char*> ownEnvironment;
            for (const auto& variable : environment)
                ownEnvironment.push_back (const_cast<char*> (variable.c_str()));
            ownEnvironment.push_back (nullptr);

            if (! environment.empty())
                setUp.environment = ownEnvironment.data();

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

        /** Everything the helper has written to its error output so far; waits for more until none has come
            for `quiet`. */
        std::string errorOutput (std::chrono::milliseconds quiet = 200ms)
        {
            char chunk[4096];
            pollfd p { errorPipe, POLLIN, 0 };

            while (poll (&p, 1, static_cast<int> (quiet.count())) > 0)
            {
                const auto got = read (errorPipe, chunk, sizeof (chunk));
                if (got <= 0)
                    break;
                errorText.append (chunk, static_cast<std::size_t> (got));
            }

            return errorText;
        }

        /** Reads events (allowing every question, as a plug-in that lets the page do anything would) until the
            helper has written this text to its error output, `times` times in all. */
        bool waitForErrorText (const std::string& text, int times = 1)
        {
            const auto deadline = std::chrono::steady_clock::now() + eventBound;

            while (timesWritten (text) < times && std::chrono::steady_clock::now() < deadline)
                if (const auto event = nextEvent (50ms))
                    if (const auto* question = std::get_if<webview::NavigationQuestion> (&*event))
                        send (webview::Answer { question->questionId, true });

            return timesWritten (text) >= times;
        }

        /** Reads the error output until nothing has come for `quiet`; false if it never went quiet. */
        bool waitForQuietErrorOutput (std::chrono::milliseconds quiet)
        {
            const auto deadline = std::chrono::steady_clock::now() + eventBound;
            char chunk[4096];
            pollfd p { errorPipe, POLLIN, 0 };

            while (std::chrono::steady_clock::now() < deadline)
            {
                if (poll (&p, 1, static_cast<int> (quiet.count())) == 0)
                    return true;

                const auto got = read (errorPipe, chunk, sizeof (chunk));
                if (got <= 0)
                    return false;
                errorText.append (chunk, static_cast<std::size_t> (got));
            }

            return false;
        }

        /** The same without reading any event, as a plug-in that is busy elsewhere. */
        bool waitForErrorTextUnread (const std::string& text)
        {
            const auto deadline = std::chrono::steady_clock::now() + eventBound;

            while (timesWritten (text) == 0 && std::chrono::steady_clock::now() < deadline)
                errorOutput (50ms);

            return timesWritten (text) > 0;
        }

        int timesWritten (const std::string& text)
        {
            const auto all = errorOutput (0ms);
            int times = 0;
            for (auto at = all.find (text); at != std::string::npos; at = all.find (text, at + text.size()))
                ++times;
            return times;
        }

        int eventPipeSize() const  { return fcntl (eventPipe, F_GETPIPE_SZ); }

        /** Every event read so far, in order. */
        std::vector<webview::Message> received;

    private:
        pid_t pid = 0, shellPid = 0;
        bool reaped = false;
        int commandPipe = -1, eventPipe = -1, errorPipe = -1;
        webview::FrameReader reader;
        std::string errorText;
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

            // A home of its own, so that whatever the helper writes there can be seen. The XDG folders would
            // take the cache and data elsewhere: left out, they default to places under this home.
            char folder[] = "/tmp/kestrix-webview-home-XXXXXX";
            ASSERT_NE (mkdtemp (folder), nullptr);
            home = folder;

            // As a desktop session has: without one, GLib keeps what belongs there (dconf's lock file) in the
            // home's cache folder instead.
            char runtimeFolder[] = "/tmp/kestrix-webview-runtime-XXXXXX";
            ASSERT_NE (mkdtemp (runtimeFolder), nullptr);
            runtime = runtimeFolder;

            std::vector<std::string> environment { "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + runtime.string() };
            for (auto** variable = environ; *variable != nullptr; ++variable)
            {
                const std::string text (*variable);
                const auto name = text.substr (0, text.find ('='));
                if (name != "HOME" && name != "XDG_CACHE_HOME" && name != "XDG_DATA_HOME" && name != "XDG_CONFIG_HOME"
                    && name != "XDG_STATE_HOME" && name != "XDG_RUNTIME_DIR")
                    environment.push_back (text);
            }

            helper = std::make_unique<Helper> (false, nullptr, environment);
            ASSERT_GT (helper->processId(), 0);

            const auto hello = helper->waitFor<webview::Hello>();
            ASSERT_TRUE (hello);
            windowId = hello->windowId;
        }

        void TearDown() override
        {
            helper.reset();
            std::error_code ignored;
            std::filesystem::remove_all (home, ignored);
            std::filesystem::remove_all (runtime, ignored);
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

        /** A script's answer, carried back in the address of a fragment navigation. */
        std::string askPage (const std::string& expression)
        {
            const auto marker = "#answer" + std::to_string (++answers) + "=";
            helper->send (webview::RunScript { "location.hash = '" + marker + "' + encodeURIComponent (String (" + expression + "));" });
            const auto question = helper->waitFor<webview::NavigationQuestion> (
                [&] (const auto& q) { return q.address.find (marker) != std::string::npos; });
            if (! question)
                return "(no answer)";

            const auto encoded = question->address.substr (question->address.find (marker) + marker.size());
            std::string decoded;
            for (std::size_t i = 0; i < encoded.size(); ++i)
            {
                if (encoded[i] == '%' && i + 2 < encoded.size())
                {
                    decoded += static_cast<char> (std::stoi (encoded.substr (i + 1, 2), nullptr, 16));
                    i += 2;
                }
                else
                {
                    decoded += encoded[i];
                }
            }

            return decoded;
        }

        PageServer server;
        std::unique_ptr<Helper> helper;
        std::uint64_t windowId = 0;
        std::filesystem::path home, runtime;
        int answers = 0;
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

TEST_F (WebViewHelperTest, NewWindowRequestsAreOnlyAskedAbout)
{
    const auto opener = server.url ("/opener.html");
    server.serve ("/opener.html", PageServer::page ("<a id='link' target='_blank' href='/popup.html'>new window</a>"));
    loadAndFinish (opener);

    // Each would, if the view ran or loaded it, either ask about a "#ran" fragment of this page or load a page.
    struct Case { const char* what; std::string script; std::string address; };
    const Case cases[] {
        { "no address",          "window.open();",                                  "" },
        { "a blank page",        "window.open ('about:blank');",                    "about:blank" },
        { "a script",            "window.open (\"javascript:location.hash='ran'\");", "javascript:location.hash='ran'" },
        { "a document of data",  "window.open (\"data:text/html,<script>opener.location.hash='ran'</script>\");",
                                 "data:text/html,<script>opener.location.hash='ran'</script>" },
        { "a local file",        "window.open ('file:///etc/hostname');",           "file:///etc/hostname" },
        { "a web page",          "window.open ('" + server.url ("/popup.html") + "');", server.url ("/popup.html") },
        { "a link to a new window", "document.getElementById ('link').click();",   server.url ("/popup.html") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto before = helper->received.size();
        helper->send (webview::RunScript { c.script });

        const auto question = helper->waitFor<webview::NavigationQuestion> ([] (const auto& q) { return q.isNewWindow; });
        ASSERT_TRUE (question);
        EXPECT_EQ (question->address, c.address);

        // Even allowed, the view stays on its page: a new window is the plug-in's to load, if it wants it.
        helper->send (webview::Answer { question->questionId, true });
        const auto marker = std::string ("stayed-") + std::to_string (&c - cases);
        EXPECT_EQ (askWhereAmI (marker), opener + "#" + marker);

        const std::vector<webview::Message> after (helper->received.begin() + static_cast<std::ptrdiff_t> (before),
                                                   helper->received.end());
        EXPECT_EQ (count<webview::PageFinished> (after), 0);
        int newWindowQuestions = 0;
        for (const auto& event : after)
            if (const auto* q = std::get_if<webview::NavigationQuestion> (&event))
            {
                newWindowQuestions += q->isNewWindow ? 1 : 0;
                EXPECT_TRUE (q->isNewWindow || q->address == opener + "#" + marker) << "asked about " << q->address;
            }

        EXPECT_EQ (newWindowQuestions, 1);
    }
}

TEST_F (WebViewHelperTest, AddressTooLongToAskAboutIsRefusedUnasked)
{
    loadAndFinish (server.url ("/page.html"));

    const auto start = server.url ("/long?");
    const auto lengthFor = [&] (std::size_t addressBytes) { return std::to_string (addressBytes - start.size()); };

    // The longest address a question may carry is asked about.
    helper->send (webview::RunScript { "location.href = '" + start + "' + 'a'.repeat (" + lengthFor (webview::maxQuestionAddressBytes) + ");" });
    const auto longest = helper->waitFor<webview::NavigationQuestion>();
    ASSERT_TRUE (longest);
    EXPECT_EQ (longest->address.size(), webview::maxQuestionAddressBytes);
    helper->send (webview::Answer { longest->questionId, false });

    // One byte longer is refused by the helper itself, which says so on its error output.
    helper->send (webview::RunScript { "location.href = '" + start + "' + 'a'.repeat (" + lengthFor (webview::maxQuestionAddressBytes + 1) + ");" });
    EXPECT_TRUE (helper->waitForErrorText ("refused a navigation unasked")) << helper->errorOutput();

    // The next question is the probe's: the long navigation was neither asked about nor carried out.
    const auto before = helper->received.size();
    EXPECT_EQ (askWhereAmI ("short"), server.url ("/page.html#short"));
    EXPECT_EQ (count<webview::NavigationQuestion> ({ helper->received.begin() + static_cast<std::ptrdiff_t> (before),
                                                     helper->received.end() }), 1);
}

TEST_F (WebViewHelperTest, AFloodOfNavigationsWhileThePlugInIsNotReadingIsRefusedAndBounded)
{
    // Hash changes as fast as the page can make them, until it is replaced (or for a bound of its own).
    const auto address = server.url ("/flood.html");
    server.serve ("/flood.html", PageServer::page ("<script>var n = 0, end = 0;"
                                                   "function flood() { for (var i = 0; i < 20; ++i) location.hash = 'h' + n++;"
                                                   " if (Date.now() < end) setTimeout (flood, 0); }</script>"));
    loadAndFinish (address);
    const auto pid = helper->processId();
    const auto before = statusKilobytes (pid, "VmRSS");

    helper->send (webview::RunScript { "end = Date.now() + 30000; flood();" });

    // The plug-in's message thread is busy elsewhere (a project loading): nothing reads the event pipe for 2 s,
    // and then until the helper says it refuses navigations, which it must come to.
    std::this_thread::sleep_for (2s);
    EXPECT_TRUE (helper->waitForErrorTextUnread ("refused a navigation unasked: the plug-in is not reading its events"))
        << helper->errorOutput();
    const auto whileNotRead = statusKilobytes (pid, "VmRSS");

    // Still not reading: the flood ends (the page then fetches a marker from the server, which tells the test).
    helper->send (webview::RunScript { "end = 0; setTimeout (function () { fetch ('/ended'); }, 0);" });
    const auto deadline = std::chrono::steady_clock::now() + eventBound;
    while (server.requestsFor ("/ended") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (10ms);
    ASSERT_GT (server.requestsFor ("/ended"), 0);

    // The navigations the page made before it ended may still be on their way from the web process (the marker
    // went by another one, the network process); each is refused as it comes, which the helper says at least once
    // a second. Quiet for two seconds, none is left to come.
    EXPECT_TRUE (helper->waitForQuietErrorOutput (2s));

    // A load the plug-in asks for meanwhile is still asked about: the plug-in waits for its outcome.
    const auto next = server.url ("/next.html");
    helper->send (webview::Load { next });

    // Reading again: what was queued while nothing was read, until the pipe stays quiet.
    int questions = 0;
    bool nextAsked = false;
    std::size_t smallestQuestion = webview::maxFrameBytes;
    const auto readingEnds = std::chrono::steady_clock::now() + eventBound;
    while (const auto event = std::chrono::steady_clock::now() < readingEnds ? helper->nextEvent (1s) : std::nullopt)
        if (const auto* question = std::get_if<webview::NavigationQuestion> (&*event))
        {
            if (question->address == next)
            {
                // Refused, to stay on the flood's page for the check below.
                nextAsked = true;
                helper->send (webview::Answer { question->questionId, false });
                continue;
            }

            ++questions;
            smallestQuestion = std::min (smallestQuestion, webview::encode (*question).size());
            helper->send (webview::Answer { question->questionId, true });
        }

    EXPECT_TRUE (nextAsked);

    std::printf ("flood: %d questions queued while not read; helper RSS %ld kB before, %ld kB while not read, peak %ld kB\n",
                 questions, before, whileNotRead, statusKilobytes (pid, "VmHWM"));

    // What the pipe holds, the questions the helper may queue itself (its bound is 256), and the last round of
    // hash changes the page made. Without a bound it would be thousands.
    const auto bound = static_cast<std::size_t> (helper->eventPipeSize()) / smallestQuestion + 256 + 20;
    EXPECT_GT (questions, 0);
    EXPECT_LE (static_cast<std::size_t> (questions), bound);

    // Said in a few lines rather than one per refused navigation.
    const auto errors = helper->errorOutput();
    const auto lines = std::count (errors.begin(), errors.end(), '\n');
    std::printf ("flood: %ld lines of error output\n", static_cast<long> (lines));
    EXPECT_LT (lines, 200) << errors.substr (0, 2000);

    // Still working.
    EXPECT_FALSE (isGone (pid));
    EXPECT_EQ (askWhereAmI ("after"), address + "#after");
}

// A reset, as for a helper kept for the next view: a navigation the page left unanswered is refused, nothing is
// asked about the reset's own blank page, and what came after the reset runs once it is done, in a new view with
// no history of the page before.
TEST_F (WebViewHelperTest, AResetDropsThePageAndRunsWhatCameAfterItInANewView)
{
    const auto held = server.url ("/held.html"), next = server.url ("/next.html");
    server.serve ("/held.html", PageServer::page ("held"));
    server.serve ("/next.html", PageServer::page ("next"));
    loadAndFinish (server.url ("/page.html"));
    EXPECT_EQ (askPage ("history.length"), "1");
    helper->send (webview::RunScript { "history.pushState ({}, '', '#a'); location.href = '" + held + "';" });
    ASSERT_TRUE (helper->waitFor<webview::NavigationQuestion> ([&] (const auto& q) { return q.address == held; }, false));

    const auto before = helper->received.size();
    helper->send (webview::Reset {});
    helper->send (webview::Load { next });
    ASSERT_TRUE (helper->waitFor<webview::ResetDone>());

    const std::vector<webview::Message> duringTheReset (helper->received.begin() + static_cast<std::ptrdiff_t> (before),
                                                        helper->received.end() - 1);
    EXPECT_EQ (count<webview::NavigationQuestion> (duringTheReset), 0);

    const auto question = helper->waitFor<webview::NavigationQuestion>();
    ASSERT_TRUE (question);
    EXPECT_EQ (question->address, next);
    helper->send (webview::Answer { question->questionId, true });
    ASSERT_TRUE (helper->waitFor<webview::PageFinished> ([&] (const auto& f) { return f.address == next; }));

    EXPECT_EQ (askPage ("history.length"), "2") << "the reset's blank page and this one";
    EXPECT_EQ (server.requestsFor ("/held.html"), 0);
}

TEST_F (WebViewHelperTest, NoOtherProcessHoldsItsPipes)
{
    // With a page on view, WebKit has started its network and web processes from the helper.
    loadAndFinish (server.url ("/page.html"));

    auto own = openFilesOf (helper->processId());
    const auto commandPipe = own[webview::commandDescriptor];
    const auto eventPipe = own[webview::eventDescriptor];
    ASSERT_EQ (commandPipe.rfind ("pipe:", 0), 0u) << commandPipe;
    ASSERT_EQ (eventPipe.rfind ("pipe:", 0), 0u) << eventPipe;

    const auto others = descendantsOf (helper->processId());
    ASSERT_GE (others.size(), 2u) << "WebKit's network and web processes";

    for (const auto pid : others)
        for (const auto& [descriptor, file] : openFilesOf (pid))
        {
            EXPECT_NE (file, commandPipe) << commandOf (pid) << " holds the command pipe on descriptor " << descriptor;
            EXPECT_NE (file, eventPipe) << commandOf (pid) << " holds the event pipe on descriptor " << descriptor;
        }
}

TEST_F (WebViewHelperTest, RefusesEveryDownloadAndThePageStays)
{
    const auto page = server.url ("/links.html");
    server.serve ("/links.html", PageServer::page ("<a id='link' href='/file.txt' download='link.txt'>file</a>"));
    server.serve ("/attachment.txt", { "text/plain", "written by a download\n",
                                       "Content-Disposition: attachment; filename=\"attachment.txt\"\r\n" });
    server.serve ("/unknown.bin", { "application/x-kestrix-unknown", std::string (4096, 'x'), {} });

    struct Case { const char* what; std::string script; std::string logged; };
    const Case cases[] {
        { "a response sent as an attachment", "location.href = '/attachment.txt';", "refused a response" },
        { "a response of a type the view cannot show", "location.href = '/unknown.bin';", "refused a response" },
        { "a link with a download attribute", "document.getElementById ('link').click();", "refused a download" },
        { "a script's own data as a download",
          "var a = document.createElement ('a'); a.href = URL.createObjectURL (new Blob (['x'])); a.download = 'blob.txt';"
          " document.body.appendChild (a); a.click();", "refused a download" },
    };

    loadAndFinish (page);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto loggedBefore = helper->timesWritten (c.logged);

        // Every navigation on the way is allowed, as a plug-in that trusts the page would.
        helper->send (webview::RunScript { c.script });
        EXPECT_TRUE (helper->waitForErrorText (c.logged, loggedBefore + 1)) << helper->errorOutput();

        // The page is still on view and answers.
        const auto marker = std::string ("stayed-") + std::to_string (&c - cases);
        EXPECT_EQ (askWhereAmI (marker), page + "#" + marker);
    }

    EXPECT_EQ (everythingUnder (home), std::vector<std::string>());
}

TEST_F (WebViewHelperTest, KeepsNothingUnderHome)
{
    // A page that the default context would keep: cookies, storage and a cacheable response.
    const auto page = server.url ("/keeps.html");
    server.serve ("/keeps.html", { "text/html; charset=utf-8", "<!DOCTYPE html><p>kept?</p>",
                                   "Set-Cookie: visit=1; Max-Age=3600\r\nCache-Control: max-age=3600\r\n" });
    loadAndFinish (page);

    EXPECT_EQ (askPage ("(localStorage.setItem ('score', '42'), localStorage.getItem ('score'))"), "42");
    EXPECT_EQ (askPage ("(sessionStorage.setItem ('round', '3'), sessionStorage.getItem ('round'))"), "3");
    EXPECT_EQ (askPage ("(document.cookie = 'seen=1; max-age=3600', document.cookie.indexOf ('seen=1') >= 0)"), "true");
    EXPECT_EQ (askPage ("typeof indexedDB.open ('kestrix', 1)"), "object");
    loadAndFinish (page + "?again");

    const auto processes = descendantsOf (helper->processId());
    helper->send (webview::Quit {});
    ASSERT_TRUE (helper->waitForExit());

    // WebKit's processes may write as they end, so the look is taken once they have.
    const auto deadline = std::chrono::steady_clock::now() + exitBound;
    while (! std::all_of (processes.begin(), processes.end(), isGone) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (20ms);

    EXPECT_EQ (everythingUnder (home), std::vector<std::string>());
}

TEST_F (WebViewHelperTest, PageFinishedNamesTheAddressThatCommitted)
{
    // The page moves the view's address on while it loads, without a navigation.
    const auto address = server.url ("/moves.html");
    server.serve ("/moves.html", PageServer::page ("<script>history.replaceState (null, '', '/elsewhere.html');</script><p>moved</p>"));

    helper->send (webview::Load { address });
    const auto finished = helper->waitFor<webview::PageFinished>();
    ASSERT_TRUE (finished);
    EXPECT_EQ (finished->address, address);
    EXPECT_EQ (askWhereAmI ("moved"), server.url ("/elsewhere.html#moved"));
}

TEST_F (WebViewHelperTest, PageGetsOnlyWhatTheGameUses)
{
    loadAndFinish (server.url ("/page.html"));

    struct Case { const char* what; const char* expression; const char* expected; };
    const Case cases[] {
        // What the game uses
        { "drawing on a 2D canvas", "!! document.createElement ('canvas').getContext ('2d')", "true" },
        { "animation frames",       "typeof requestAnimationFrame", "function" },
        { "local storage",          "typeof localStorage.getItem", "function" },
        // What it does not
        { "WebGL",                  "!! document.createElement ('canvas').getContext ('webgl')", "false" },
        { "Web Audio",              "typeof AudioContext + ' ' + typeof webkitAudioContext", "undefined undefined" },
        { "audio and video",        "typeof document.createElement ('audio').play + ' ' + typeof document.createElement ('video').play", "undefined undefined" },
        { "camera and microphone",  "typeof navigator.mediaDevices", "undefined" },
        { "full screen",            "typeof document.documentElement.requestFullscreen + ' ' + typeof document.documentElement.webkitRequestFullscreen", "undefined undefined" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (askPage (c.expression), c.expected) << c.what;

    // Asked for, refused, and the page goes on at once, with no window of WebKit's own in the way.
    struct Request { const char* what; const char* script; const char* outcome; };
    const Request requests[] {
        { "location",      "navigator.geolocation.getCurrentPosition (function () { location.hash = 'location=given'; },"
                           " function (e) { location.hash = 'location=' + e.code; });", "#location=1" },
        { "notifications", "Notification.requestPermission().then (function (p) { location.hash = 'notifications=' + p; });",
                           "#notifications=denied" },
        { "printing",      "window.print(); location.hash = 'printing=over';", "#printing=over" },
    };

    for (const auto& r : requests)
    {
        SCOPED_TRACE (r.what);
        helper->send (webview::RunScript { r.script });
        const std::string prefix = std::string (r.outcome).substr (0, std::string (r.outcome).find ('=') + 1);
        const auto question = helper->waitFor<webview::NavigationQuestion> (
            [&] (const auto& q) { return q.address.find (prefix) != std::string::npos; });
        ASSERT_TRUE (question);
        EXPECT_EQ (question->address.substr (question->address.find ('#')), r.outcome);
    }
}

namespace
{
    /** A page that draws a frame on every animation frame, counting them; its token tells a reload apart. */
    const std::string framesPage = "<canvas id='c' width='300' height='300'></canvas><script>"
                                   "var frames = 0, token = String (Math.random());"
                                   "function frame() { ++frames; var g = document.getElementById ('c').getContext ('2d');"
                                   " for (var i = 0; i < 200; ++i) { g.fillStyle = 'hsl(' + (frames + i) % 360 + ',80%,50%)';"
                                   " g.fillRect (i, i, 100, 100); } requestAnimationFrame (frame); }"
                                   "requestAnimationFrame (frame);</script>";
}

TEST_F (WebViewHelperTest, AHiddenPageIsKeptButDrawsNoFrames)
{
    server.serve ("/frames.html", PageServer::page (framesPage));
    loadAndFinish (server.url ("/frames.html"));
    const auto loaded = helper->received.size();
    const auto token = askPage ("token");

    const auto frames = [&] { return std::atol (askPage ("frames").c_str()); };
    const auto advances = [&]
    {
        const auto first = frames();
        const auto deadline = std::chrono::steady_clock::now() + eventBound;
        while (std::chrono::steady_clock::now() < deadline)
            if (frames() > first)
                return true;
        return false;
    };

    EXPECT_TRUE (advances()) << "no animation frames while shown";

    helper->send (webview::SetVisible { false });

    // Frames drawn before the view was hidden may still be counted at first: the count must come to rest.
    long resting = -1;
    const auto deadline = std::chrono::steady_clock::now() + eventBound;
    while (resting < 0 && std::chrono::steady_clock::now() < deadline)
    {
        const auto first = frames();
        std::this_thread::sleep_for (500ms);   // the interval over which the count is measured
        if (frames() == first)
            resting = first;
    }

    ASSERT_GE (resting, 0) << "the page kept drawing frames while hidden";
    std::this_thread::sleep_for (1s);
    EXPECT_EQ (frames(), resting) << "the page drew frames while hidden";

    helper->send (webview::SetVisible { true });
    EXPECT_TRUE (advances()) << "no animation frames once shown again";

    // The same document, never loaded again.
    EXPECT_EQ (askPage ("token"), token);
    EXPECT_EQ (count<webview::PageFinished> ({ helper->received.begin() + static_cast<std::ptrdiff_t> (loaded),
                                               helper->received.end() }), 0);
}

TEST_F (WebViewHelperTest, PrintsItsProcessorUseShownAndHidden)
{
    server.serve ("/frames.html", PageServer::page (framesPage));
    loadAndFinish (server.url ("/frames.html"));

    // Measured, never asserted: the machine's speed and its other work decide the figures.
    const auto measure = [&]
    {
        std::vector<pid_t> processes = descendantsOf (helper->processId());
        processes.push_back (helper->processId());
        const auto ticks = [&] { long sum = 0; for (auto pid : processes) sum += cpuTicksOf (pid); return sum; };

        constexpr auto interval = 3s;
        const auto start = ticks();
        std::this_thread::sleep_for (interval);
        return 100.0 * static_cast<double> (ticks() - start) / static_cast<double> (sysconf (_SC_CLK_TCK))
                     / std::chrono::duration<double> (interval).count();
    };

    const auto shown = measure();
    helper->send (webview::SetVisible { false });
    askWhereAmI ("hidden");   // the command has been handled
    const auto hidden = measure();

    std::printf ("helper and its WebKit processes, a page drawing every frame: %.1f %% of a core shown, %.1f %% hidden\n",
                 shown, hidden);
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
