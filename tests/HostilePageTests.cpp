#include "UI/GameBridge.h"
#include "WebView/WebViewHelperProcess.h"
#include "support/PageServer.h"
#include "support/ScreenCapture.h"
#include "support/TestHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include <sys/stat.h>

// Pages that try to leave the game's view, each served by the test's own loopback server and shown by the plug-in's
// real web view (KestrixWebBrowser with its helper process) under the test's X display. Each runs with HOME at a
// fresh folder, and with a recording xdg-open first on PATH (the machine may have none, or a real one).

using namespace kestrix::test;

namespace
{
    // Not a port WebKit refuses to go to, so the page's request is asked about; nothing listens there.
    constexpr const char* reportOrigin = "http://127.0.0.1:65535/report/";

    constexpr int pageBoundMs = 30000;

    /** The plug-in's web view, recording what it is asked and told; a page's reports never reach the bridge. */
    class RecordingBrowser final : public KestrixWebBrowser
    {
    public:
        RecordingBrowser (juce::MidiKeyboardState& state)
            : KestrixWebBrowser ([this] { ++networkErrorCallbacks; }, state) {}

        bool pageAboutToLoad (const juce::String& newURL) override
        {
            ++questions;

            if (newURL.startsWith (reportOrigin))
            {
                reports.add (juce::URL::removeEscapeChars (newURL.substring ((int) std::strlen (reportOrigin))));
                return false;
            }

            if (addresses.size() < 1000)
                addresses.add (newURL);

            return KestrixWebBrowser::pageAboutToLoad (newURL);
        }

        void pageFinishedLoading (const juce::String& url) override    { finished.add (url); }

        bool pageLoadHadNetworkError (const juce::String& errorInfo) override
        {
            if (errors.isEmpty())
                firstErrorAt = juce::Time::getMillisecondCounterHiRes();

            errors.add (errorInfo);
            return KestrixWebBrowser::pageLoadHadNetworkError (errorInfo);
        }

        juce::StringArray addresses, reports, finished, errors;
        int questions = 0, networkErrorCallbacks = 0;
        double firstErrorAt = 0.0;
    };

    /** The largest resident size of this process while it runs, sampled every few milliseconds. */
    class PeakMemory
    {
    public:
        PeakMemory() : thread ([this]
        {
            while (running)
            {
                peak = juce::jmax (peak.load(), residentKiB());
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            }
        }) {}

        ~PeakMemory()
        {
            running = false;
            thread.join();
        }

        long peakKiB() const    { return juce::jmax (peak.load(), residentKiB()); }

        static long residentKiB()
        {
            juce::StringArray lines;
            lines.addLines (juce::File ("/proc/self/status").loadFileAsString());

            for (const auto& line : lines)
                if (line.startsWith ("VmRSS:"))
                    return line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();

            return 0;
        }

    private:
        std::atomic<bool> running { true };
        std::atomic<long> peak { 0 };
        std::thread thread;
    };

    /** Sets an environment variable (or removes it, given nothing) until it goes. */
    class ScopedEnvironment
    {
    public:
        ScopedEnvironment (const char* nameToUse, std::optional<juce::String> value) : name (nameToUse)
        {
            if (const auto* old = std::getenv (name))
                previous = juce::String (old);

            if (value.has_value())
                ::setenv (name, value->toRawUTF8(), 1);
            else
                ::unsetenv (name);
        }

        ~ScopedEnvironment()
        {
            if (previous.has_value())
                ::setenv (name, previous->toRawUTF8(), 1);
            else
                ::unsetenv (name);
        }

    private:
        const char* name;
        std::optional<juce::String> previous;

        JUCE_DECLARE_NON_COPYABLE (ScopedEnvironment)
    };

    juce::Array<juce::File> filesBelow (const juce::File& folder)
    {
        // Hidden ones too: WebKit's and GTK's folders are.
        return folder.findChildFiles (juce::File::findFilesAndDirectories, true, "*", juce::File::FollowSymlinks::no);
    }

    //==============================================================================
    struct HostileCase
    {
        HostileCase (const char* nameToUse, juce::String bodyToUse, bool clickToUse = false, int clicksToUse = 1,
                     int allowedLaunchesToUse = 0, bool holdsToUse = false, bool killsToUse = false,
                     int runsForMsToUse = 1500, juce::String refusedToUse = {})
            : name (nameToUse), body (std::move (bodyToUse)), click (clickToUse), clicks (clicksToUse),
              allowedLaunches (allowedLaunchesToUse), holdsMessageThread (holdsToUse), killsHelper (killsToUse),
              runsForMs (runsForMsToUse), refusedNewWindow (std::move (refusedToUse)) {}

        const char* name;
        juce::String body;              // the page's body; its scripts run once it has loaded
        bool click = false;             // a user clicks the page once it shows
        int clicks = 1;
        int allowedLaunches = 0;
        bool holdsMessageThread = false;
        bool killsHelper = false;
        int runsForMs = 1500;           // how long the page is left to do its worst
        juce::String refusedNewWindow;  // an address that must be refused as a new window, with its line
    };

    juce::String onClick (const juce::String& script)
    {
        return "<body style='margin:0;background:#00ff00;width:100%;height:100vh'"
               " onclick=\"" + script + "\"></body>";
    }

    const juce::String downloadedBody = "a file the page wants on disk\n";

    std::vector<HostileCase> hostileCases()
    {
        const auto root = websiteRootUrl;
        return {
            { "DownloadByHeader",
              "<body style='background:#00ff00'><script>location.href='/attachment'</script></body>" },
            { "DownloadByLinkAttribute",
              "<body style='background:#00ff00'><a id=d download='x.txt' href='/plain'>x</a>"
              "<script>document.getElementById('d').click()</script></body>" },
            { "NewWindowWithScriptAddress",
              onClick ("window.open('javascript:top.ran=\\'yes\\';void 0')"), true, 1, 0, false, false, 1500,
              "javascript:top.ran='yes';void 0" },
            { "NewWindowWithFileAddress",
              onClick ("window.open('file:///etc/hostname')"), true, 1, 0, false, false, 1500, "file:///etc/hostname" },
            { "NewWindowWithDataAddress",
              onClick ("window.open('data:text/html,<script>top.ran=1</script>')"), true },
            { "NewWindowWithAboutBlank",
              onClick ("window.open('about:blank')"), true, 1, 0, false, false, 1500, "about:blank" },
            { "NewWindowWithNoAddress",
              onClick ("window.open()"), true },
            { "HashChangeLoopWhileTheHostIsBusy",
              "<body style='background:#00ff00'><script>var n=0;function f(){location.hash='h'+(n++);setTimeout(f,0)}"
              "addEventListener('load',function(){setTimeout(f,50)})</script></body>",
              false, 1, 0, true, false, 10000 },
            { "WebsiteRootWithoutAClick",
              "<body style='background:#00ff00'><script>setTimeout(function(){location.href='" + root + "no-click'},0);"
              "setTimeout(function(){window.open('" + root + "no-click-window')},0)</script></body>" },
            { "WebsiteRootWithTwoClicks",
              "<body style='margin:0'><a href='" + root + "clicked' style='display:block;width:100%;height:100vh;"
              "background:#00ff00'></a></body>", true, 2, 1 },
            { "LongScriptWhenTheHelperIsKilled",
              "<body style='background:#00ff00'><script>setTimeout(function(){location.href='" + juce::String (reportOrigin)
              + "looping';setTimeout(function(){for(;;){}},0)},0)</script></body>", false, 1, 0, false, true },
        };
    }

    //==============================================================================
    class HostilePageTest : public testing::TestWithParam<HostileCase>
    {
    public:
        struct Window final : juce::Component
        {
            void paint (juce::Graphics& g) override     { g.fillAll (juce::Colours::black); }
        };

        void SetUp() override
        {
            ASSERT_TRUE (server.isListening());
            ASSERT_TRUE (home.createDirectory());
            ASSERT_TRUE (tools.createDirectory());
            ASSERT_TRUE (runtime.createDirectory());
            ::chmod (runtime.getFullPathName().toRawUTF8(), 0700);

            // Records each address it is given, outside HOME; the first on PATH, so the only one run.
            const auto xdgOpen = tools.getChildFile ("xdg-open");
            ASSERT_TRUE (xdgOpen.replaceWithText ("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '"
                                                  + launches.getFullPathName() + "'\n", false, false, "\n"));
            ::chmod (xdgOpen.getFullPathName().toRawUTF8(), 0755);

            environment.push_back (std::make_unique<ScopedEnvironment> ("HOME", home.getFullPathName()));
            environment.push_back (std::make_unique<ScopedEnvironment> ("PATH", tools.getFullPathName() + ":"
                                                                                  + juce::String (std::getenv ("PATH"))));

            // A desktop session's runtime folder, outside HOME: without one the framework's own look at the desktop's
            // settings (it runs gsettings for the theme) keeps GLib's settings database under HOME, which is the
            // host's doing, not the page's.
            environment.push_back (std::make_unique<ScopedEnvironment> ("XDG_RUNTIME_DIR", runtime.getFullPathName()));

            for (const auto* name : { "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME" })
                environment.push_back (std::make_unique<ScopedEnvironment> (name, std::nullopt));

            server.add ("/attachment", { downloadedBody.toStdString(), "application/octet-stream",
                                         "Content-Disposition: attachment; filename=\"x.bin\"\r\n" });
            server.add ("/plain", { downloadedBody.toStdString(), "text/plain", {} });

            window.setBounds (1000, 700, 400, 400);
            window.addToDesktop (0);
            window.setVisible (true);
        }

        void TearDown() override
        {
            view.reset();
            window.removeFromDesktop();
            EXPECT_TRUE (runDispatchLoopUntil ([] { return WebViewComponent::getNumHelpersBeingReaped() == 0; },
                                               kestrix::webview::HelperProcess::quitGraceMs + 10000));
            environment.clear();
            home.deleteRecursively();
            tools.deleteRecursively();
        }

        juce::StringArray launched() const
        {
            juce::StringArray lines;
            lines.addLines (launches.loadFileAsString());
            lines.removeEmptyStrings();
            return lines;
        }

        /** What the page on view reports about itself: its address, and whether a page's script marked it. */
        juce::String askThePage()
        {
            const auto before = view->reports.size();
            view->goToURL ("javascript:location.href='" + juce::String (reportOrigin)
                           + "'+encodeURIComponent(location.href.split('#')[0]+' ran='+(window.ran||'no'))");

            if (! runDispatchLoopUntil ([&] { return view->reports.size() > before; }, pageBoundMs))
                return "no answer";

            return view->reports[view->reports.size() - 1];
        }

        bool screenShowsThePage()
        {
            const auto shot = captureScreenArea (window.getScreenBounds().reduced (40));
            int green = 0, total = 0;

            for (int y = 0; y < shot.getHeight(); y += 8)
                for (int x = 0; x < shot.getWidth(); x += 8, ++total)
                    if (shot.getPixelAt (x, y).getPixelARGB().getNativeARGB() == 0xff00ff00)
                        ++green;

            return green > total * 9 / 10;
        }

        PageServer server;
        const juce::File scratch { juce::File::getSpecialLocation (juce::File::tempDirectory)
                                       .getNonexistentChildFile ("kestrix-hostile", "") };
        const juce::File home { scratch.getChildFile ("home") }, tools { scratch.getChildFile ("bin") };
        const juce::File runtime { scratch.getChildFile ("run") };
        const juce::File launches { scratch.getChildFile ("launched.txt") };
        std::vector<std::unique_ptr<ScopedEnvironment>> environment;

        RecordingLogger logger;
        juce::MidiKeyboardState keyboardState;
        Window window;
        std::unique_ptr<RecordingBrowser> view;
    };
}

//==============================================================================
TEST_P (HostilePageTest, StaysInItsBox)
{
    const auto& c = GetParam();
    const auto path = "/" + juce::String (c.name);
    server.add (path, { ("<!DOCTYPE html><html><head><title>hostile</title></head>" + c.body + "</html>").toStdString() });

    const auto baselineKiB = PeakMemory::residentKiB();
    PeakMemory memory;

    view = std::make_unique<RecordingBrowser> (keyboardState);
    view->setBounds (window.getLocalBounds());
    window.addAndMakeVisible (*view);

    const auto address = server.address (path);
    view->goToURL (address);
    ASSERT_TRUE (runDispatchLoopUntil ([&] { return view->finished.contains (address); }, pageBoundMs))
        << "asked: " << juce::StringArray (view->addresses.begin(), juce::jmin (10, view->addresses.size())).joinIntoString (" ")
        << "; errors: " << view->errors.joinIntoString (" ");

    if (c.click)
    {
        ASSERT_TRUE (runDispatchLoopUntil ([&] { return screenShowsThePage(); }, pageBoundMs)) << "the page never showed";

        for (int i = 0; i < c.clicks; ++i)
            ASSERT_TRUE (clickOnScreen (window.getScreenBounds().getCentre())) << "xdotool could not click";
    }

    if (c.holdsMessageThread)
    {
        // As a host that loads a project: the message thread is away, and the page goes on.
        runDispatchLoopUntil ([] { return false; }, 500);
        juce::Thread::sleep (2000);
    }

    if (c.killsHelper)
    {
        ASSERT_TRUE (runDispatchLoopUntil ([&] { return view->reports.contains ("looping"); }, pageBoundMs));
        const auto helper = view->getHelperProcessId();
        ASSERT_GT (helper, 0);

        // Let the script run for a moment: it has the web process's whole attention.
        runDispatchLoopUntil ([] { return false; }, 300);

        const auto killedAt = juce::Time::getMillisecondCounterHiRes();
        ASSERT_EQ (::kill (helper, SIGKILL), 0);
        ASSERT_TRUE (runDispatchLoopUntil ([&] { return ! view->errors.isEmpty(); }, 20000))
            << "the helper's end was never seen";

        const auto seenAfterMs = view->firstErrorAt - killedAt;
        std::printf ("[ %s ] helper killed -> failure reported after %.1f ms\n", c.name, seenAfterMs);
        EXPECT_LT (seenAfterMs, 200.0) << "the end of the helper's pipe was seen late: another process holds it";
        EXPECT_EQ (view->networkErrorCallbacks, 1);
    }
    else
    {
        // The page is left to do its worst for a while.
        runDispatchLoopUntil ([] { return false; }, c.runsForMs);
    }

    const auto peakKiB = memory.peakKiB();
    std::printf ("[ %s ] host memory: %ld KiB before, peak %ld KiB (+%ld KiB); questions asked: %d\n",
                 c.name, baselineKiB, peakKiB, peakKiB - baselineKiB, view->questions);
    EXPECT_LT (peakKiB - baselineKiB, 200 * 1024L) << "the host's memory grew without a bound";

    // Nothing of the page's reached the user's home folder.
    const auto written = filesBelow (home);
    EXPECT_TRUE (written.isEmpty()) << "written under HOME: "
                                    << [&] { juce::StringArray s; for (auto& f : written) s.add (f.getFullPathName()); return s; }()
                                           .joinIntoString (", ");

    // Nothing else was loaded into the game's view, and no script of the page's ran there.
    EXPECT_TRUE (view->errors.isEmpty() || c.killsHelper) << view->errors.joinIntoString ("; ");

    for (const auto& asked : view->addresses)
        EXPECT_TRUE (asked.startsWith ("http://127.0.0.1:") || asked.startsWith (websiteRootUrl)) << asked;

    if (! c.killsHelper)
    {
        EXPECT_EQ (askThePage(), address + " ran=no");
    }

    const juce::String refusal = "WARNING: a new window was refused, its address is not http or https: '";

    if (c.refusedNewWindow.isNotEmpty())
    {
        EXPECT_TRUE (logger.getLines().contains (refusal + c.refusedNewWindow + "'"))
            << logger.getLines().joinIntoString ("\n");
    }

    if (juce::String (c.name).startsWith ("NewWindow"))
    {
        EXPECT_TRUE (logger.getLines().joinIntoString ("\n").contains (refusal)) << logger.getLines().joinIntoString ("\n");
    }

    // At most the launches allowed; a launch is a process of its own, so it is waited for a moment.
    if (c.allowedLaunches > 0)
    {
        EXPECT_TRUE (runDispatchLoopUntil ([&] { return launched().size() >= c.allowedLaunches; }, 5000))
            << "no launch for the user's click: " << logger.getLines().joinIntoString ("\n");
    }

    EXPECT_EQ (launched().size(), c.allowedLaunches) << launched().joinIntoString (" ");
}

INSTANTIATE_TEST_SUITE_P (HostilePage, HostilePageTest, testing::ValuesIn (hostileCases()),
                          [] (const testing::TestParamInfo<HostileCase>& row) { return std::string (row.param.name); });
