#include "WebView/WebViewComponent.h"
#include "WebView/WebViewHelperProcess.h"
#include "support/GamePageServer.h"
#include "support/ImageHelpers.h"
#include "support/ScreenCapture.h"
#include "support/TestHelpers.h"
#include "support/ViewTestWindow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

// The web view with the real helper (kestrix-webview, built beside this test binary) under the test's X display.
// Pages come from the stand-in game page's loopback server (any path but the game's is its small "not found"
// page) or are data: addresses; a page reports what it finds by asking to go to an address under reportOrigin,
// which the view records and refuses.

using namespace kestrix::test;

namespace
{
    // Not a port on WebKit's list of ports it never goes to (9 is), so the page's request is asked about.
    constexpr const char* reportOrigin = "http://127.0.0.1:65535/report/";

    /** A web view that records every callback. */
    class RecordingView final : public WebViewComponent
    {
    public:
        RecordingView() = default;
        explicit RecordingView (const juce::File& helper) : WebViewComponent (helper) {}

        bool pageAboutToLoad (const juce::String& newURL) override
        {
            addresses.add (newURL);

            if (newURL.startsWith (reportOrigin))
            {
                reports.add (juce::URL::removeEscapeChars (newURL.substring ((int) std::strlen (reportOrigin))));
                return false;
            }

            return ! refused.contains (newURL);
        }

        void pageFinishedLoading (const juce::String& url) override      { finished.add (url); }

        bool pageLoadHadNetworkError (const juce::String& errorInfo) override
        {
            errors.add (errorInfo);
            return false;
        }

        juce::StringArray addresses, reports, finished, errors, refused;
    };

    juce::String page (const juce::String& body)
    {
        return "data:text/html," + body;
    }

    /** A page of the loopback server. A data: page may not send its window to another address, so pages that
        report come from here. */
    juce::String served (const juce::String& path)
    {
        static GamePageServer server (closedLoopbackPort());
        return "http://127.0.0.1:" + juce::String (server.getPort()) + "/" + path;
    }

    /** A script that reports the value of a JavaScript expression. */
    juce::String reportScript (const juce::String& expression)
    {
        return "javascript:location.href='" + juce::String (reportOrigin) + "'+encodeURIComponent(" + expression + ")";
    }

    /** The view reports addresses as WebKit has parsed them, which may escape what the program gave unescaped. */
    bool sameAddress (const juce::String& a, const juce::String& b)
    {
        return juce::URL::removeEscapeChars (a) == juce::URL::removeEscapeChars (b);
    }

    int countOpenDescriptors()
    {
        return juce::File ("/proc/self/fd").getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles);
    }

    bool processExists (int pid)
    {
        return ::kill (pid, 0) == 0;
    }

    /** A window on the desktop that holds the view, painted green where the view's page is not. */
    class WebViewTest : public testing::Test
    {
    public:
        void SetUp() override
        {
            ASSERT_TRUE (WebViewComponent::getHelperExecutable().existsAsFile())
                << "the helper is not built: " << WebViewComponent::getHelperExecutable().getFullPathName();
        }

        void TearDown() override
        {
            view.reset();
            EXPECT_TRUE (helpersAreReaped());
        }

        RecordingView& show (std::unique_ptr<RecordingView> newView = std::make_unique<RecordingView>())
        {
            view = std::move (newView);
            view->setBounds (window.getLocalBounds());
            window.addAndMakeVisible (*view);
            return *view;
        }

        bool waitForHelperWindow()
        {
            return runDispatchLoopUntil ([this] { return view->getHelperWindowId() != 0; }, 30000);
        }

        bool loadAndWait (const juce::String& address)
        {
            const auto before = view->finished.size();
            view->goToURL (address);
            return runDispatchLoopUntil ([&] { return view->finished.size() > before
                                                      && sameAddress (view->finished[view->finished.size() - 1], address); }, 30000);
        }

        /** Most pixels of what the screen shows where the view lies are of this colour. */
        bool screenShowsMostly (juce::Colour colour)
        {
            const auto shot = captureScreenArea (window.getScreenBounds().reduced (20));
            int matching = 0, total = 0;

            for (int y = 0; y < shot.getHeight(); y += 4)
                for (int x = 0; x < shot.getWidth(); x += 4, ++total)
                    if (shot.getPixelAt (x, y).getPixelARGB().getNativeARGB() == colour.getPixelARGB().getNativeARGB())
                        ++matching;

            return matching > total * 9 / 10;
        }

        RecordingLogger logger;
        ViewTestWindow window;
        std::unique_ptr<RecordingView> view;
    };
}

//==============================================================================
// Scripts run in the page on view, after every load asked for before them, in the order given; they never reach
// pageAboutToLoad, and an address's percent-escapes are decoded as an address bar does.
TEST_F (WebViewTest, PagesLoadAndScriptsRunInOrder)
{
    auto& v = show();
    const auto first = served ("first"), second = served ("second");

    v.goToURL (first);
    v.goToURL ("javascript:window.kx='lost with the first page'");
    v.goToURL (second);
    v.goToURL ("javascript:window.kx='a'");
    v.goToURL ("JavaScript:window.kx+='b'");
    v.goToURL ("javascript:window.kx+=%27c%27+'%zz'+'%4'");
    v.goToURL (reportScript ("kx"));

    ASSERT_TRUE (runDispatchLoopUntil ([&] { return v.reports.size() > 0; }, 30000))
        << "asked: " << v.addresses.joinIntoString (" ") << "; finished: " << v.finished.joinIntoString (" ")
        << "; errors: " << v.errors.joinIntoString (" ");
    EXPECT_EQ (v.reports[0], "abc%zz%4");

    const juce::StringArray expected { first, second, juce::String (reportOrigin) + "abc%25zz%254" };
    ASSERT_EQ (v.addresses.size(), expected.size()) << v.addresses.joinIntoString ("\n");

    for (int i = 0; i < expected.size(); ++i)
        EXPECT_TRUE (sameAddress (v.addresses[i], expected[i])) << v.addresses[i];

    EXPECT_TRUE (v.finished.size() > 0 && sameAddress (v.finished[v.finished.size() - 1], second));
    EXPECT_TRUE (v.errors.isEmpty()) << v.errors.joinIntoString ("; ");
}

// The page's own navigation is asked about like the program's; refusing it keeps the page, and is no error.
TEST_F (WebViewTest, ARefusedNavigationIsNoNetworkError)
{
    auto& v = show();
    // Were it loaded, nothing would answer there: a network error.
    const juce::String refused = "http://127.0.0.1:" + juce::String (closedLoopbackPort()) + "/refused";
    v.refused.add (refused);

    ASSERT_TRUE (loadAndWait (served ("kept")));
    v.goToURL ("javascript:window.kept=1");
    v.goToURL ("javascript:location.href='" + refused + "'");
    ASSERT_TRUE (runDispatchLoopUntil ([&] { return v.addresses.contains (refused); }, 30000));

    // The program's own load, refused, holds up none of the scripts after it either.
    v.goToURL (refused);
    v.goToURL (reportScript ("window.kept"));
    ASSERT_TRUE (runDispatchLoopUntil ([&] { return v.reports.size() > 0; }, 30000));
    EXPECT_EQ (v.reports[0], "1");
    EXPECT_FALSE (v.finished.contains (refused));
    EXPECT_TRUE (v.errors.isEmpty()) << v.errors.joinIntoString ("; ");
}

// Neither GTK nor WebKit is ever loaded into the process that shows the view.
TEST_F (WebViewTest, ProcessHoldsNoGtkAndNoWebKit)
{
    auto& v = show();
    ASSERT_TRUE (loadAndWait (page ("shown")));
    EXPECT_NE (v.getHelperProcessId(), 0);

    const auto maps = juce::File ("/proc/self/maps").loadFileAsString();
    EXPECT_FALSE (maps.contains ("libgtk-3"));
    EXPECT_FALSE (maps.contains ("libwebkit2gtk"));
}

// Hidden, the view's window leaves the screen (the framework's XEmbedComponent alone would leave it on top of
// whatever takes its place); shown again, it comes back with its page.
TEST_F (WebViewTest, HidingTheViewTakesItsPageOffTheScreen)
{
    auto& v = show();
    const auto red = juce::Colour (0xffff0000);
    ASSERT_TRUE (loadAndWait (page ("<body bgcolor=red></body>")));
    ASSERT_TRUE (runDispatchLoopUntil ([&] { return screenShowsMostly (red); }, 30000)) << "the page never showed";
    writePng (captureScreenArea (window.getScreenBounds()), "web-view-shown.png");

    v.setVisible (false);
    EXPECT_TRUE (runDispatchLoopUntil ([&] { return screenShowsMostly (juce::Colours::lime); }, 5000))
        << "the hidden view's page stayed on the screen";
    writePng (captureScreenArea (window.getScreenBounds()), "web-view-hidden.png");

    v.setVisible (true);
    EXPECT_TRUE (runDispatchLoopUntil ([&] { return screenShowsMostly (red); }, 10000)) << "the page did not come back";
    EXPECT_TRUE (v.errors.isEmpty());
}

//==============================================================================
// A helper that is missing or cannot run: one failure, one warning naming it, and no new try until the owner
// asks again while the view is visible.
TEST_F (WebViewTest, AHelperThatCannotRunIsReportedOnceAndTheHostGoesOn)
{
    const juce::TemporaryFile missing, notExecutable;
    ASSERT_TRUE (notExecutable.getFile().replaceWithText ("#!/bin/sh\n"));
    ::chmod (notExecutable.getFile().getFullPathName().toRawUTF8(), 0644);

    struct Case { const char* what; juce::File helper; };

    for (const auto& c : { Case { "missing", missing.getFile() }, Case { "not executable", notExecutable.getFile() } })
    {
        SCOPED_TRACE (c.what);
        logger.lines.clear();

        auto& v = show (std::make_unique<RecordingView> (c.helper));
        v.goToURL (page ("never"));

        ASSERT_TRUE (runDispatchLoopUntil ([&] { return v.errors.size() > 0; }));
        EXPECT_TRUE (v.errors[0].contains (c.helper.getFullPathName()));

        // No loop of tries: the failure stays reported once.
        runDispatchLoopUntil ([] { return false; }, 300);
        EXPECT_EQ (v.errors.size(), 1);

        juce::StringArray warnings;
        for (const auto& line : logger.lines)
            if (line.startsWith ("WARNING: "))
                warnings.add (line);

        ASSERT_EQ (warnings.size(), 1) << logger.lines.joinIntoString ("\n");
        EXPECT_TRUE (warnings[0].contains (c.helper.getFullPathName()));

        // Asked again while visible, it tries again, once.
        v.goToURL (page ("again"));
        ASSERT_TRUE (runDispatchLoopUntil ([&] { return v.errors.size() > 1; }));
        runDispatchLoopUntil ([] { return false; }, 300);
        EXPECT_EQ (v.errors.size(), 2);
        EXPECT_EQ (v.getHelperProcessId(), 0);
    }
}

// The helper killed under the view: a failure that says so; shown again, the view starts a new helper, which
// shows the last page asked for.
TEST_F (WebViewTest, AKilledHelperIsReportedAndShowingTheViewAgainStartsANewOne)
{
    auto& v = show();
    const auto address = page ("again");
    ASSERT_TRUE (loadAndWait (address));

    const auto first = v.getHelperProcessId();
    ASSERT_GT (first, 0);
    ASSERT_EQ (::kill (first, SIGKILL), 0);

    ASSERT_TRUE (runDispatchLoopUntil ([&] { return v.errors.size() > 0; }));
    EXPECT_TRUE (v.errors[0].contains ("helper")) << v.errors[0];
    EXPECT_EQ (v.getHelperProcessId(), 0);
    EXPECT_EQ (v.getHelperWindowId(), 0u);

    const auto finishedBefore = v.finished.size();
    v.setVisible (false);
    v.setVisible (true);

    ASSERT_TRUE (runDispatchLoopUntil ([&] { return v.finished.size() > finishedBefore; }, 30000));
    EXPECT_TRUE (sameAddress (v.finished[v.finished.size() - 1], address));
    EXPECT_NE (v.getHelperProcessId(), first);
    EXPECT_NE (v.getHelperProcessId(), 0);
    EXPECT_EQ (v.errors.size(), 1);

    // The killed helper is reaped (no zombie is left).
    EXPECT_TRUE (runDispatchLoopUntil ([&] { return ! processExists (first); }, 5000));
}

// Deleting the view returns at once, at any moment of its helper's life. A helper whose window the view had
// embedded is kept for the next view, one at most; any other goes.
TEST_F (WebViewTest, DeletingTheViewReturnsAtOnceAndKeepsOneHelperAtMost)
{
    // A server that takes connections and never answers them: a page that goes on loading.
    juce::StreamingSocket silentServer;
    ASSERT_TRUE (silentServer.createListener (0, "127.0.0.1"));
    const auto loading = "http://127.0.0.1:" + juce::String (silentServer.getBoundPort()) + "/";

    struct Case { const char* what; bool embedded; std::function<void (WebViewTest&)> before; };

    const Case cases[] {
        { "just started",  false, [] (WebViewTest&) {} },
        { "page on view",  true,  [] (WebViewTest& t) { ASSERT_TRUE (t.loadAndWait (page ("on view"))); } },
        { "while loading", true,  [&] (WebViewTest& t) { ASSERT_TRUE (t.waitForHelperWindow());
                                                         t.view->goToURL (loading);
                                                         ASSERT_TRUE (runDispatchLoopUntil ([&] { return t.view->addresses.contains (loading); })); } },
        { "hidden",        true,  [] (WebViewTest& t) { ASSERT_TRUE (t.waitForHelperWindow()); t.view->setVisible (false); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        show();
        c.before (*this);
        const auto helper = view->getHelperProcessId();
        ASSERT_GT (helper, 0);
        const auto keptBefore = WebViewComponent::getKeptHelperProcessId();

        const auto start = std::chrono::steady_clock::now();
        view.reset();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start);
        EXPECT_LT (took.count(), 100);

        const auto kept = WebViewComponent::getKeptHelperProcessId();

        if (c.embedded)
        {
            EXPECT_EQ (kept, helper);
        }
        else
        {
            EXPECT_NE (kept, helper);
            EXPECT_TRUE (runDispatchLoopUntil ([&] { return ! processExists (helper); }, 2000))
                << "helper " << helper << " still there 2 s after the view was deleted";
        }

        if (keptBefore != 0 && keptBefore != kept)
        {
            EXPECT_TRUE (runDispatchLoopUntil ([&] { return ! processExists (keptBefore); }, 2000))
                << "the helper kept before, " << keptBefore << ", still there 2 s after another was kept";
        }
    }
}

// The next view takes the kept helper (its processes run already), and sees nothing of the page before: no
// question of its, no history, no cookie, no storage.
TEST_F (WebViewTest, ANewViewTakesTheKeptHelperWithNothingOfThePageBefore)
{
    auto& first = show();
    ASSERT_TRUE (loadAndWait (served ("first")));
    first.goToURL ("javascript:document.cookie='left=1';localStorage.setItem('left','1');sessionStorage.setItem('left','1');"
                   "history.pushState({},'','#a');history.pushState({},'','#b');");
    first.goToURL (reportScript ("history.length+' '+document.cookie"));
    ASSERT_TRUE (runDispatchLoopUntil ([&] { return first.reports.size() > 0; }, 30000));
    ASSERT_EQ (first.reports[0], "3 left=1");

    // A navigation of the old page that is asked about while it goes: the next view must never hear of it.
    first.goToURL ("javascript:setTimeout(function(){location.href='" + served ("left-behind") + "'},0)");
    const auto helper = first.getHelperProcessId();
    view.reset();
    ASSERT_EQ (WebViewComponent::getKeptHelperProcessId(), helper);

    // As the editor does: the blank page for its loading page first, then a page. A new helper's history then
    // holds the two.
    auto& second = show();
    second.goToURL ("about:blank");
    ASSERT_TRUE (loadAndWait (served ("second")));
    EXPECT_EQ (second.getHelperProcessId(), helper);
    EXPECT_EQ (WebViewComponent::getKeptHelperProcessId(), 0);

    second.goToURL (reportScript ("[history.length,document.cookie,String(localStorage.getItem('left')),String(sessionStorage.getItem('left'))].join(' ')"));
    ASSERT_TRUE (runDispatchLoopUntil ([&] { return second.reports.size() > 0; }, 30000));
    EXPECT_EQ (second.reports[0], "2  null null");

    for (const auto& address : second.addresses)
        EXPECT_FALSE (address.contains ("left-behind")) << address;

    EXPECT_TRUE (second.errors.isEmpty()) << second.errors.joinIntoString ("\n");
}

// At most one helper is kept, and only for the grace period.
TEST_F (WebViewTest, OneHelperIsKeptAtMostAndGoesWhenTheGracePeriodEnds)
{
    constexpr int grace = 1500;
    WebViewComponent::setKeptHelperGracePeriod (grace);

    auto& first = show();
    auto second = std::make_unique<RecordingView>();
    second->setBounds (window.getLocalBounds());
    window.addAndMakeVisible (*second);

    ASSERT_TRUE (waitForHelperWindow());
    ASSERT_TRUE (runDispatchLoopUntil ([&] { return second->getHelperWindowId() != 0; }, 30000));
    const auto firstHelper = first.getHelperProcessId(), secondHelper = second->getHelperProcessId();
    ASSERT_NE (firstHelper, secondHelper);

    view.reset();
    EXPECT_EQ (WebViewComponent::getKeptHelperProcessId(), firstHelper);

    second.reset();
    const auto keptAt = std::chrono::steady_clock::now();
    EXPECT_EQ (WebViewComponent::getKeptHelperProcessId(), secondHelper);
    EXPECT_TRUE (runDispatchLoopUntil ([&] { return ! processExists (firstHelper); }, 2000))
        << "the first kept helper is still there 2 s after the second was kept";

    EXPECT_TRUE (runDispatchLoopUntil ([&] { return ! processExists (secondHelper); }, grace + 5000))
        << "the kept helper outlived its grace period";
    EXPECT_GE (std::chrono::steady_clock::now() - keptAt, std::chrono::milliseconds (grace));
    EXPECT_EQ (WebViewComponent::getKeptHelperProcessId(), 0);

    WebViewComponent::setKeptHelperGracePeriod (WebViewComponent::keptHelperGracePeriodMs);
}

// A kept helper that ended while it waited is no failure of the next view: it starts a new one and shows its page,
// whether the end was noticed before the view came or only after the view took the helper.
TEST_F (WebViewTest, AKeptHelperThatEndedIsReplacedWithoutAFailure)
{
    for (const bool noticedFirst : { true, false })
    {
        SCOPED_TRACE (noticedFirst ? "noticed before the next view" : "noticed after the next view took it");
        show();
        ASSERT_TRUE (loadAndWait (page ("before")));
        const auto helper = view->getHelperProcessId();
        view.reset();
        ASSERT_EQ (WebViewComponent::getKeptHelperProcessId(), helper);
        ASSERT_EQ (::kill (helper, SIGKILL), 0);

        if (noticedFirst)
        {
            ASSERT_TRUE (runDispatchLoopUntil ([] { return WebViewComponent::getKeptHelperProcessId() == 0; }, 5000));
        }

        auto& next = show();
        ASSERT_TRUE (loadAndWait (page ("after")));
        EXPECT_NE (next.getHelperProcessId(), helper);
        EXPECT_TRUE (next.errors.isEmpty()) << next.errors.joinIntoString ("\n");
        EXPECT_TRUE (runDispatchLoopUntil ([&] { return ! processExists (helper); }, 5000));
        view.reset();
    }
}

// Until the helper's window is there the view shows the pages' background, and the helper's window shows it until
// a page paints: an opening editor never flashes another colour.
TEST_F (WebViewTest, TheAreaShowsThePagesBackgroundUntilAPagePaints)
{
    const juce::Colour background (0xff2050a0);
    auto newView = std::make_unique<RecordingView>();
    newView->setPageBackground (background);
    show (std::move (newView));

    EXPECT_TRUE (runDispatchLoopUntil ([&] { return screenShowsMostly (background); }, 5000)) << "before the helper's window";
    ASSERT_TRUE (waitForHelperWindow());
    EXPECT_TRUE (runDispatchLoopUntil ([&] { return screenShowsMostly (background); }, 5000)) << "the helper's window";

    ASSERT_TRUE (loadAndWait (page ("<body style='background:%23ffffff'></body>")));
    EXPECT_TRUE (runDispatchLoopUntil ([&] { return screenShowsMostly (juce::Colours::white); }, 10000));
}

// Views come and go as editors open and close: none may leave a descriptor (pipe, event) behind.
TEST_F (WebViewTest, NoDescriptorIsLeftAfterViewsComeAndGo)
{
    // One view first, so that what the framework opens once (the X connection's extras, the reaper) is counted.
    show();
    ASSERT_TRUE (waitForHelperWindow());
    view.reset();
    ASSERT_TRUE (runDispatchLoopUntil ([] { return WebViewComponent::getNumHelpersBeingReaped() == 0; }, 10000));

    const auto before = countOpenDescriptors();

    for (int cycle = 0; cycle < 5; ++cycle)
    {
        show();
        ASSERT_TRUE (loadAndWait (page ("cycle")));
        view.reset();
    }

    ASSERT_TRUE (runDispatchLoopUntil ([] { return WebViewComponent::getNumHelpersBeingReaped() == 0; }, 10000));
    EXPECT_EQ (countOpenDescriptors(), before);
}

//==============================================================================
// A view that cannot be seen has its page hidden, so that WebKit throttles it (the page itself sees that it is
// hidden), and keeps it; shown again, the view repeats its last page address, once. A host hides its plug-in's
// window by unmapping a window of its own around ours, which the component tree never hears of; the editor hides
// the view under its overlay.
TEST_F (WebViewTest, AViewThatCannotBeSeenHidesItsPageAndRepeatsItsLastAddressWhenShownAgain)
{
    // The host's window, with ours inside it as a plug-in's window is.
    kestrix::test::ViewTestWindow host;
    host.setBounds (window.getBounds());
    host.addToDesktop (0);
    host.setVisible (true);
    window.removeFromDesktop();
    window.setTopLeftPosition (0, 0);
    window.addToDesktop (0, host.getPeer()->getNativeHandle());
    window.setVisible (true);

    // Ours goes before the host's, whose X window holds it, however the test ends.
    const juce::ScopeGuard leaveHost { [this] { view.reset(); window.removeFromDesktop(); } };

    struct Case { const char* what; std::function<void (bool)> show; };

    const Case cases[] {
        { "the host's window unmapped", [&] (bool shown) { host.setVisible (shown); } },
        { "the view hidden",            [&] (bool shown) { view->setVisible (shown); } },
    };

    const auto address = served ("visibility");
    const auto reportVisibility = "javascript:document.addEventListener('visibilitychange',function(){location.href='"
                                + juce::String (reportOrigin) + "'+document.visibilityState})";
    // While the view is shown again, the page's own report would race the repeated load (whichever navigation
    // starts last cancels the other), so before a repeat only the hiding is reported.
    const auto reportHiding = "javascript:document.addEventListener('visibilitychange',function(){"
                              "if(document.visibilityState=='hidden')location.href='"
                            + juce::String (reportOrigin) + "hidden'})";

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto& v = show();
        ASSERT_TRUE (loadAndWait (address));
        v.goToURL (reportHiding);

        c.show (false);
        ASSERT_TRUE (runDispatchLoopUntil ([&] { return v.reports.contains ("hidden"); }, 10000))
            << "the page was never told it is hidden";

        const auto finishedBefore = v.finished.size();
        c.show (true);
        ASSERT_TRUE (runDispatchLoopUntil ([&] { return v.finished.size() > finishedBefore; }, 30000))
            << "the last address was not repeated";
        EXPECT_TRUE (sameAddress (v.finished[v.finished.size() - 1], address));

        // Once: hidden and shown again with no new address, the page stays as it is.
        v.reports.clear();
        v.goToURL (reportVisibility);
        v.goToURL (reportScript ("'listening'"));
        ASSERT_TRUE (runDispatchLoopUntil ([&] { return v.reports.contains ("listening"); }, 30000));

        c.show (false);
        ASSERT_TRUE (runDispatchLoopUntil ([&] { return v.reports.contains ("hidden"); }, 10000));
        c.show (true);
        ASSERT_TRUE (runDispatchLoopUntil ([&] { return v.reports.contains ("visible"); }, 10000));
        EXPECT_EQ (v.finished.size(), finishedBefore + 1);
        EXPECT_TRUE (v.errors.isEmpty()) << v.errors.joinIntoString ("; ");

        view.reset();
    }
}
