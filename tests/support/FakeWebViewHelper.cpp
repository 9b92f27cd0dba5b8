/*  A stand-in for the web view's helper (kestrix-webview) that misbehaves on purpose, for the tests of the plug-in's
    side of the helper process. It speaks the real protocol on the real descriptors; what it says is chosen by its
    first argument:

        fake-webview-helper <scenario> <start log> [scenario arguments] --parent <pid>

    Tests start it through a small script that supplies the scenario (the plug-in passes the helper nothing but
    "--parent <pid>", and an environment of its own). Each start appends the process id to the start log, so that a
    test can count the starts. After its scenario it waits for its command pipe to close (as a real helper ends when
    the plug-in lets it go), at most waitBound.
*/

#include "WebView/WebViewProtocol.h"

#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <poll.h>
#include <unistd.h>

namespace webview = kestrix::webview;

namespace
{
    /** The longest the fake lives after its scenario if nobody closes its command pipe. */
    constexpr int waitBoundMs = 30000;

    bool writeAll (const std::vector<std::uint8_t>& bytes)
    {
        std::size_t done = 0;

        while (done < bytes.size())
        {
            const auto written = ::write (webview::eventDescriptor, bytes.data() + done, bytes.size() - done);

            if (written <= 0)
                return false;

            done += (std::size_t) written;
        }

        return true;
    }

    bool sendMessage (const webview::Message& message)
    {
        return writeAll (webview::encode (message));
    }

    /** A plain X window, for a hello that names a window that exists. */
    std::uint64_t makeWindow()
    {
        auto* display = XOpenDisplay (nullptr);

        if (display == nullptr)
            return 1;

        return XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 100, 100, 0, 0, 0);
    }

    webview::Hello hello (std::uint64_t version = webview::protocolVersion)
    {
        return { version, makeWindow() };
    }

    void waitForCommandPipeToClose()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (waitBoundMs);
        char chunk[4096];

        while (std::chrono::steady_clock::now() < end)
        {
            pollfd descriptor { webview::commandDescriptor, POLLIN, 0 };

            if (::poll (&descriptor, 1, 100) > 0 && ::read (webview::commandDescriptor, chunk, sizeof (chunk)) <= 0)
                return;
        }
    }
}

int main (int argc, char** argv)
{
    if (argc < 3)
        return 2;

    const std::string scenario = argv[1];
    std::ofstream (argv[2], std::ios::app) << ::getpid() << "\n";

    const auto argument = [&] (int index, long fallback)
    {
        return index < argc && std::strcmp (argv[index], "--parent") != 0 ? std::atol (argv[index]) : fallback;
    };

    if (scenario == "eof-before-hello")
        return 0;

    if (scenario == "error-exit")
    {
        // More than the plug-in keeps: only the end may reach its log.
        for (int i = 0; i < 400; ++i)
            std::fprintf (stderr, "kestrix-webview: early line %d that the log never shows\n", i);

        std::fprintf (stderr, "kestrix-webview: error while loading shared libraries: libwebkit2gtk-4.0.so.37\n");
        return 3;
    }

    if (scenario == "event-before-hello")
        sendMessage (webview::PageFinished { "about:blank" });
    else if (scenario == "wrong-version")
        sendMessage (hello (webview::protocolVersion + 1));
    else if (scenario == "second-hello")
    {
        if (sendMessage (hello()))
            sendMessage (hello());
    }
    else if (scenario == "reset-done-unasked")
    {
        if (sendMessage (hello()))
            sendMessage (webview::ResetDone {});
    }
    else if (scenario == "malformed")
    {
        if (sendMessage (hello()))
            writeAll ({ 3, 0, 0, 0, 0x7f, 1, 2 });   // a frame of an unknown type
    }
    else if (scenario == "flood")
    {
        // Numbered page ends, as fast as the pipe takes them: each address is its number padded to the size asked.
        const auto count = argument (3, 1000);
        const auto size = (std::size_t) argument (4, 16);

        sendMessage (hello());

        for (long i = 0; i < count; ++i)
        {
            auto address = std::to_string (i);
            address.append (size > address.size() ? size - address.size() : 0, '.');

            if (! sendMessage (webview::PageFinished { address }))
                return 1;
        }
    }
    else
    {
        return 2;
    }

    waitForCommandPipeToClose();
    return 0;
}
