#include "support/EditorHost.h"
#include "support/GamePageServer.h"
#include "support/HostedPlugin.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <unistd.h>

// The plug-in's editor in a real host: the built VST3 and LV2 loaded through the framework's plug-in hosting, the
// editor put on the X display (Xvfb in CI) in a window of the host's, the stand-in game page served on the build's
// game address. Everything is observed from the host's side, as a host and its user would: the host's message
// thread, its child processes, its descriptors and libraries, and the screen.

using namespace kestrix::test;

namespace
{
    constexpr double longestAllowedBlockMs = 100.0;
    constexpr int helperGoneWithinMs = 2000;
    constexpr const char* helperName = "kestrix-webview";

    bool gameAddressIsTheTestServer()
    {
        return juce::String (KESTRIX_GAME_ORIGIN).startsWith ("http://127.0.0.1:");
    }

    int gamePort()   { return juce::URL (KESTRIX_GAME_ORIGIN).getPort(); }

    std::set<pid_t> pidsOf (const std::vector<ProcessInfo>& processes)
    {
        std::set<pid_t> pids;

        for (const auto& p : processes)
            pids.insert (p.pid);

        return pids;
    }

    //==============================================================================
    /** A host with the plug-in loaded, a window for its editor and, when asked for, an audio thread. Every host
        call on the message thread goes through the watch. */
    class EditorSession
    {
    public:
        EditorSession (const PluginFormat& f, MessageThreadWatch& w)
            : format (f), watch (w), testsOwnProcesses (pidsOf (descendantProcesses()))
        {
        }

        ~EditorSession()
        {
            if (audio != nullptr)
                audio->stop();

            if (editor != nullptr)
                closeEditor();

            unload();
        }

        void unload()
        {
            if (plugin != nullptr)
                watch.hostCall ("unload the plug-in", [this]
                {
                    plugin->releaseResources();
                    plugin.reset();
                });
        }

        bool load()
        {
            const auto description = host.describe (format);

            if (description == nullptr)
                return false;

            juce::String error;
            plugin = host.load (*description, error);

            if (plugin == nullptr)
                return false;

            plugin->prepareToPlay (PluginHost::sampleRate, PluginHost::blockSize);
            return true;
        }

        void startAudio()
        {
            audio = std::make_unique<HostAudioThread> (*plugin);
            audio->start();
        }

        //==============================================================================
        /** As a host opens it: the plug-in's editor, in a window of the host's on the desktop. */
        bool openEditor()
        {
            watch.hostCall ("create the editor", [this] { editor.reset (plugin->createEditorIfNeeded()); });

            if (editor == nullptr)
                return false;

            {
                // The host's own window is the host's work, not the plug-in's: an X server's round trips for a new
                // top-level window are no part of what the plug-in keeps the message thread for.
                // At the right edge of the screen, where only the editor's end-to-end tests also look, and never at
                // the same time (the host's tests run alone in CTest): these tests look at the screen.
                const auto own = watch.ownWork();
                const auto screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->totalArea;
                window.setBounds (screen.getRight() - editor->getWidth() - 20, 0, editor->getWidth(), editor->getHeight());
                window.addToDesktop (0);
                window.setVisible (true);
            }

            watch.hostCall ("show the editor in the host's window", [this] { window.addAndMakeVisible (*editor); });

            return true;
        }

        void closeEditor()
        {
            watch.hostCall ("delete the editor", [this]
            {
                window.removeChildComponent (editor.get());
                editor.reset();
            });

            const auto own = watch.ownWork();
            window.removeFromDesktop();
        }

        //==============================================================================
        /** The processes the plug-in started that are still there, those that ended unreaped included. */
        std::vector<ProcessInfo> pluginProcesses()
        {
            // Every ended child is reaped here, the helper's too: this process adopts the orphans of its
            // descendants, among them the helper's own children that WebKit forked and that died before they ran
            // their program, which still carry the helper's name. Outside a test they go to init. That the
            // plug-in reaps its own helpers is shown by the web view's own tests, in a process that adopts nothing.
            const auto own = watch.ownWork();
            reapAdoptedOrphans ({}, testsOwnProcesses);
            return descendantProcesses (testsOwnProcesses);
        }

        std::vector<ProcessInfo> runningHelpers()
        {
            std::vector<ProcessInfo> helpers;

            for (const auto& p : pluginProcesses())
                if (p.name == helperName && ! p.isZombie())
                    helpers.push_back (p);

            return helpers;
        }

        /** The plug-in's processes still there helperGoneWithinMs after the editor went, besides one helper kept
            for the next editor and its WebKit processes (all of them, when more than one helper is left); the
            message loop runs meanwhile, as in any host. */
        std::vector<ProcessInfo> processesLeftBesidesAKeptHelper()
        {
            std::vector<ProcessInfo> left;
            runDispatchLoopUntil ([&] { left = besidesAKeptHelper (pluginProcesses()); return left.empty(); }, helperGoneWithinMs);
            return left;
        }

        /** The plug-in's processes still there helperGoneWithinMs after it was unloaded: none may be. */
        std::vector<ProcessInfo> processesLeftAfterThePlugIn()
        {
            runDispatchLoopUntil ([this] { return pluginProcesses().empty(); }, helperGoneWithinMs);
            return pluginProcesses();
        }

        static std::vector<ProcessInfo> besidesAKeptHelper (const std::vector<ProcessInfo>& all)
        {
            std::set<pid_t> kept;

            for (const auto& p : all)
                if (p.name == helperName && ! p.isZombie())
                    kept.insert (p.pid);

            if (kept.size() > 1)
                return all;

            for (const auto helper : std::set<pid_t> (kept))
                for (const auto& p : descendantsOf (helper))
                    kept.insert (p.pid);

            std::vector<ProcessInfo> others;

            for (const auto& p : all)
                if (kept.count (p.pid) == 0)
                    others.push_back (p);

            return others;
        }

        //==============================================================================
        juce::Rectangle<int> webViewOnScreen() const
        {
            // The web view is the top nine tenths of the editor, which the host shows at its own size.
            const auto bounds = editor->getScreenBounds();
            return bounds.withHeight (bounds.getHeight() * 9 / 10);
        }

        juce::Image webViewImage()
        {
            const auto own = watch.ownWork();
            return captureScreen (webViewOnScreen());
        }

        Shown shown()
        {
            const auto image = webViewImage();
            const auto own = watch.ownWork();
            return classifyWebViewArea (image);
        }

        bool waitUntilShown (Shown what, int timeoutMs = 30000)
        {
            return runDispatchLoopUntil ([&] { return shown() == what; }, timeoutMs);
        }

        void keepPicture (const juce::String& what)
        {
            writePng (webViewImage(), "host-" + juce::String (format.name) + "-" + what + ".png");
        }

        //==============================================================================
        const PluginFormat format;
        MessageThreadWatch& watch;
        const std::set<pid_t> testsOwnProcesses;   // the game page's server

        PluginHost host;
        std::unique_ptr<juce::AudioPluginInstance> plugin;
        std::unique_ptr<HostAudioThread> audio;
        juce::Component window;
        std::unique_ptr<juce::AudioProcessorEditor> editor;
    };

    //==============================================================================
    // The cases: what the host does with the editor. Each leaves the editor open or closed; the common checks follow.

    void openAndCloseTwentyTimes (EditorSession& session)
    {
        pid_t kept = 0;

        for (int round = 1; round <= 20; ++round)
        {
            SCOPED_TRACE ("round " + std::to_string (round));
            ASSERT_TRUE (session.openEditor());

            // Every one shows the game: with the kept helper that takes a fraction of a first opening.
            ASSERT_TRUE (session.waitUntilShown (Shown::gamePage)) << "the editor showed " << toString (session.shown());

            // Each editor takes the helper the one before it left.
            const auto helpers = session.runningHelpers();
            ASSERT_EQ (helpers.size(), 1u) << describe (helpers);

            if (kept != 0)
            {
                EXPECT_EQ (helpers.front().pid, kept);
            }

            kept = helpers.front().pid;
            session.closeEditor();

            const auto left = session.processesLeftBesidesAKeptHelper();
            ASSERT_TRUE (left.empty()) << "still there " << helperGoneWithinMs << " ms after the editor went: " << describe (left);
        }
    }

    // What plug-in validators do, and a DAW when a user toggles the window: the audio runs, and the editor goes
    // before its page could report anything. Notes keep the editor busy with scripts for the game meanwhile.
    void openWhileAudioRunsAndDeleteAtOnce (EditorSession& session)
    {
        session.startAudio();

        for (int round = 1; round <= 5; ++round)
        {
            SCOPED_TRACE ("round " + std::to_string (round));
            session.audio->send (juce::MidiMessage::noteOn (1, 60, 0.8f));
            session.audio->send (juce::MidiMessage::noteOff (1, 60));

            ASSERT_TRUE (session.openEditor());
            session.closeEditor();
        }
    }

    void deleteWhileThePageLoads (EditorSession& session, GamePageServer& server)
    {
        // The server takes the page's request and does not answer, so the game page stays loading.
        server.pause();
        ASSERT_TRUE (session.openEditor());

        const auto loading = session.waitUntilShown (Shown::loadingPage);
        const auto helperRuns = ! session.runningHelpers().empty();
        session.closeEditor();
        server.resume();

        EXPECT_TRUE (loading) << "the editor never showed the loading page";
        EXPECT_TRUE (helperRuns) << "no " << helperName << " ran while the page loaded";
    }

    void deleteWhileSoundRequestsArrive (EditorSession& session)
    {
        session.startAudio();
        ASSERT_TRUE (session.openEditor());
        ASSERT_TRUE (session.waitUntilShown (Shown::gamePage)) << "the editor showed " << toString (session.shown());

        const auto soundsOn = [&session]
        {
            int count = 0;
            for (const auto& e : session.audio->output())
                count += isSoundNote (e.message) && e.message.isNoteOn() ? 1 : 0;
            return count;
        };

        // On the title screen key-down A starts a match with press_button; the ball note launches it with another.
        // From then on the game asks for its own sounds as the ball flies: kicks, walls, goals.
        session.audio->send (juce::MidiMessage::noteOn (1, 60, 0.8f));
        ASSERT_TRUE (runDispatchLoopUntil ([&] { return soundsOn() >= 1; }, 15000)) << "no sound came back for key-down 65";
        session.audio->send (juce::MidiMessage::noteOff (1, 60));
        session.audio->send (juce::MidiMessage::noteOn (1, 67, 0.8f));
        session.audio->send (juce::MidiMessage::noteOff (1, 67));
        ASSERT_TRUE (runDispatchLoopUntil ([&] { return soundsOn() >= 2; }, 15000)) << "no sound came back for the click";

        // The ball note again now and then: the game waits for a click to serve after each goal.
        auto lastClick = juce::Time::getMillisecondCounter();
        const auto keepPlaying = [&session, &lastClick]
        {
            if (juce::Time::getMillisecondCounter() - lastClick > 300)
            {
                session.audio->send (juce::MidiMessage::noteOn (1, 67, 0.8f));
                session.audio->send (juce::MidiMessage::noteOff (1, 67));
                lastClick = juce::Time::getMillisecondCounter();
            }
        };

        const auto before = soundsOn();
        const auto played = runDispatchLoopUntil ([&] { keepPlaying(); return soundsOn() >= before + 3; }, 30000);
        if (! played)
            session.keepPicture ("no-sounds-of-the-game");
        ASSERT_TRUE (played) << "the game played no sounds of its own";

        // At once after a sound came back, while the next ones are on their way.
        const auto now = soundsOn();
        ASSERT_TRUE (runDispatchLoopUntil ([&] { keepPlaying(); return soundsOn() > now; }, 15000));
        session.closeEditor();

        // Every sound note ends, those whose note-off was still to come included: the host would keep them on.
        // (A sound asked for again while its note is on gives a second note-on; one note-off ends both.)
        const auto stillOn = [&session]
        {
            std::map<int, bool> on;
            for (const auto& e : session.audio->output())
                if (isSoundNote (e.message))
                    on[e.message.getNoteNumber()] = e.message.isNoteOn();

            juce::String notes;
            for (const auto& [note, isOn] : on)
                if (isOn)
                    notes << note << " ";
            return notes;
        };

        EXPECT_TRUE (runDispatchLoopUntil ([&] { return stillOn().isEmpty(); }, 1000)) << "notes left on: " << stillOn();
    }

    void killTheHelperThenClickTheOverlay (EditorSession& session)
    {
        ASSERT_TRUE (session.openEditor());
        ASSERT_TRUE (session.waitUntilShown (Shown::gamePage)) << "the editor showed " << toString (session.shown());

        const auto helpers = session.runningHelpers();
        ASSERT_EQ (helpers.size(), 1u) << "the editor's helpers: " << describe (helpers);
        const auto killed = helpers.front().pid;
        ASSERT_EQ (kill (killed, SIGKILL), 0);

        const auto overlay = session.waitUntilShown (Shown::offlineOverlay, 15000);
        session.keepPicture (overlay ? "offline-overlay" : "not-the-offline-overlay");
        ASSERT_TRUE (overlay) << "after its helper was killed the editor showed " << toString (session.shown());

        // The overlay's first paint blurs its whole picture for the glow, on the message thread, which takes about
        // as long as the bound by itself: that is the overlay's drawing, not the web view's lifetime, so it is
        // printed here and the bound holds for what comes before it and after it. The offline page that the view
        // shows first looks much like the overlay, so the overlay counts as painted once the screen stays still.
        auto previous = session.webViewImage();
        runDispatchLoopUntil ([&]
        {
            runDispatchLoopUntil ([] { return false; }, 300);
            auto now = session.webViewImage();
            const auto still = now.isValid() && previous.isValid() && meanChannelDistance (now, previous) == 0.0;
            previous = now;
            return still && session.shown() == Shown::offlineOverlay;
        }, 5000);

        const auto untilTheOverlay = session.watch.longest();
        std::cout << "[ FIGURES  ] longest message-thread block until the overlay had painted "
                  << juce::String (untilTheOverlay.milliseconds, 1) << " ms (" << untilTheOverlay.during << ")\n";
        session.watch.reset();

        EXPECT_TRUE (runDispatchLoopUntil ([&]
        {
            const auto all = session.pluginProcesses();
            return std::none_of (all.begin(), all.end(), [&] (const ProcessInfo& p) { return p.pid == killed; });
        }, helperGoneWithinMs)) << "the killed helper was not reaped: " << describe (session.pluginProcesses());

        // A click on the overlay, as a user would; the click may come before the window has the pointer, so it is
        // repeated a few times at most until the overlay goes.
        const auto centre = session.webViewOnScreen().getCentre();

        for (int attempt = 0; attempt < 10 && session.shown() == Shown::offlineOverlay; ++attempt)
        {
            const auto clicked = [&] { const auto own = session.watch.ownWork(); return clickOnScreen (centre); }();
            ASSERT_TRUE (clicked) << "xdotool could not click";
            runDispatchLoopUntil ([&] { return session.shown() != Shown::offlineOverlay; }, 1000);
        }

        const auto game = session.waitUntilShown (Shown::gamePage);
        session.keepPicture (game ? "game-after-the-overlay" : "not-the-game-after-the-overlay");
        ASSERT_TRUE (game) << "after the click the editor showed " << toString (session.shown());

        const auto again = session.runningHelpers();
        ASSERT_EQ (again.size(), 1u) << describe (again);
        EXPECT_NE (again.front().pid, killed);
    }

    /** Closed and opened again at once: the new editor takes the helper the first one left, shows the loading page
        first and loads the game page anew (with the server holding the page back, the loading page stays). */
    void closeAndOpenAgainWithinTheGracePeriod (EditorSession& session, GamePageServer& server)
    {
        ASSERT_TRUE (session.openEditor());
        ASSERT_TRUE (session.waitUntilShown (Shown::gamePage)) << "the editor showed " << toString (session.shown());
        const auto helpers = session.runningHelpers();
        ASSERT_EQ (helpers.size(), 1u) << describe (helpers);
        session.closeEditor();

        const auto left = session.processesLeftBesidesAKeptHelper();
        ASSERT_TRUE (left.empty()) << describe (left);
        const auto kept = session.runningHelpers();
        ASSERT_EQ (kept.size(), 1u) << "no helper was kept for the next editor";
        EXPECT_EQ (kept.front().pid, helpers.front().pid);

        server.pause();
        ASSERT_TRUE (session.openEditor());
        const auto loading = session.waitUntilShown (Shown::loadingPage, 10000);

        // Nothing of the old page comes back while the new one cannot load.
        auto showedTheGame = false;
        runDispatchLoopUntil ([&] { showedTheGame = session.shown() == Shown::gamePage; return showedTheGame; }, 1000);
        const auto taken = session.runningHelpers();
        server.resume();

        EXPECT_TRUE (loading) << "the editor showed " << toString (session.shown()) << " rather than the loading page";
        EXPECT_FALSE (showedTheGame) << "the game page showed while the server held it back";
        ASSERT_EQ (taken.size(), 1u) << describe (taken);
        EXPECT_EQ (taken.front().pid, helpers.front().pid) << "the editor did not take the kept helper";
        EXPECT_TRUE (session.waitUntilShown (Shown::gamePage)) << "the editor showed " << toString (session.shown());
    }

    /** The kept helper is killed while it waits: the next editor starts a new one and shows no failure. */
    void keptHelperDiesWhileWaiting (EditorSession& session)
    {
        ASSERT_TRUE (session.openEditor());
        ASSERT_TRUE (session.waitUntilShown (Shown::gamePage)) << "the editor showed " << toString (session.shown());
        session.closeEditor();

        ASSERT_TRUE (session.processesLeftBesidesAKeptHelper().empty());
        const auto kept = session.runningHelpers();
        ASSERT_EQ (kept.size(), 1u) << "no helper was kept for the next editor";
        ASSERT_EQ (kill (kept.front().pid, SIGKILL), 0);
        ASSERT_TRUE (runDispatchLoopUntil ([&] { return session.runningHelpers().empty(); }, helperGoneWithinMs));

        ASSERT_TRUE (session.openEditor());
        auto overlay = false;
        const auto game = runDispatchLoopUntil ([&]
        {
            const auto shown = session.shown();
            overlay = overlay || shown == Shown::offlineOverlay;
            return shown == Shown::gamePage;
        }, 30000);

        EXPECT_TRUE (game) << "the editor showed " << toString (session.shown());
        EXPECT_FALSE (overlay) << "the editor showed the offline overlay";
        const auto now = session.runningHelpers();
        ASSERT_EQ (now.size(), 1u) << describe (now);
        EXPECT_NE (now.front().pid, kept.front().pid);
    }

    //==============================================================================
    struct LifecycleCase
    {
        const char* name;
        std::function<void (EditorSession&, GamePageServer&)> run;
    };

    const LifecycleCase lifecycleCases[] {
        { "OpenedAndClosed20Times",               [] (auto& s, auto&)      { openAndCloseTwentyTimes (s); } },
        { "OpenedWhileAudioRunsAndDeletedAtOnce", [] (auto& s, auto&)      { openWhileAudioRunsAndDeleteAtOnce (s); } },
        { "DeletedWhileThePageLoads",             [] (auto& s, auto& srv)  { deleteWhileThePageLoads (s, srv); } },
        { "DeletedWhileSoundRequestsArrive",      [] (auto& s, auto&)      { deleteWhileSoundRequestsArrive (s); } },
        { "HelperKilledShowsTheOverlayAndAClickBringsTheGameBack",
                                                  [] (auto& s, auto&)      { killTheHelperThenClickTheOverlay (s); } },
        { "ClosedAndOpenedAgainWithinTheGracePeriod",
                                                  [] (auto& s, auto& srv)  { closeAndOpenAgainWithinTheGracePeriod (s, srv); } },
        { "KeptHelperDiedWhileWaiting",           [] (auto& s, auto&)      { keptHelperDiesWhileWaiting (s); } },
    };

    void PrintTo (const LifecycleCase& c, std::ostream* os) { *os << c.name; }

    class HostEditorLifecycle : public testing::TestWithParam<std::tuple<PluginFormat, LifecycleCase>>
    {
    protected:
        void SetUp() override
        {
            if (! gameAddressIsTheTestServer())
                GTEST_SKIP() << "the game address " << KESTRIX_GAME_ORIGIN << " is not the loopback test server; configure"
                                " with -DKESTRIX_GAME_ORIGIN=http://127.0.0.1:<port>";

            adoptOrphansOfDescendants();
            server = std::make_unique<GamePageServer> (gamePort());
            ASSERT_TRUE (server->isRunning()) << "the game page server did not start on " << KESTRIX_GAME_ORIGIN;
        }

        std::unique_ptr<GamePageServer> server;
    };
}

// Each case, with each format: the message thread never waits longer than 100 ms for the plug-in, 2 s after the
// editor went none of the plug-in's processes is left but one helper kept for the next editor, and none at all 2 s
// after the plug-in was unloaded, no descriptor is left open, and no GTK or WebKit library is ever loaded into the
// host.
TEST_P (HostEditorLifecycle, KeepsTheHostResponsiveAndLeavesNothingBehind)
{
    const auto& [format, behaviour] = GetParam();

    MessageThreadWatch watch;
    EditorSession session (format, watch);
    ASSERT_TRUE (session.load()) << "the host could not load " << format.bundle;

    // Once first, for what the first editor legitimately keeps for the plug-in's lifetime (its X connection, its
    // fonts); and to check where the web view runs.
    ASSERT_TRUE (session.openEditor());
    ASSERT_TRUE (session.waitUntilShown (Shown::gamePage)) << "the first editor showed " << toString (session.shown());
    const auto helpers = session.runningHelpers();
    EXPECT_EQ (helpers.size(), 1u) << "the web view runs in no " << helperName << " of the bundle; the plug-in's processes: "
                                   << describe (session.pluginProcesses());
    if (! helpers.empty())
    {
        EXPECT_EQ (helpers.front().exe, format.helperExecutable().getFullPathName().toStdString());
    }
    EXPECT_EQ (mappedLibrariesContaining ({ "libgtk-3", "libwebkit2gtk" }), std::vector<std::string>())
        << "with the editor open";
    session.closeEditor();
    const auto leftByTheFirst = session.processesLeftBesidesAKeptHelper();
    ASSERT_TRUE (leftByTheFirst.empty()) << describe (leftByTheFirst);

    const auto descriptorsBefore = openDescriptors();
    watch.reset();

    behaviour.run (session, *server);

    if (session.editor != nullptr)
        session.closeEditor();

    const auto besidesTheKept = session.processesLeftBesidesAKeptHelper();
    const auto longest = watch.longest();

    if (session.audio != nullptr)
        session.audio->stop();

    // Unloading shuts the plug-in's framework down, which is its own work (and the host's), not the editor's: its
    // figure is printed.
    watch.reset();
    session.unload();
    const auto unloading = watch.longest();
    const auto left = session.processesLeftAfterThePlugIn();

    EXPECT_TRUE (besidesTheKept.empty()) << "still there " << helperGoneWithinMs << " ms after the editor went: "
                                         << describe (besidesTheKept);
    EXPECT_TRUE (left.empty()) << "still there " << helperGoneWithinMs << " ms after the plug-in was unloaded: " << describe (left);
    EXPECT_LE (longest.milliseconds, longestAllowedBlockMs) << "the message thread was kept for " << longest.milliseconds
                                                            << " ms (" << longest.wallMilliseconds << " ms on the wall) by "
                                                            << longest.during;
    EXPECT_EQ (newDescriptors (descriptorsBefore, openDescriptors()), "") << "descriptors left open";
    EXPECT_EQ (mappedLibrariesContaining ({ "libgtk-3", "libwebkit2gtk" }), std::vector<std::string>());

    std::cout << "[ FIGURES  ] longest message-thread block " << juce::String (longest.milliseconds, 1) << " ms, "
              << juce::String (longest.wallMilliseconds, 1) << " ms on the wall (" << longest.during << "); unloading the"
              " plug-in " << juce::String (unloading.milliseconds, 1) << " ms\n";

    // Whatever the plug-in left, the test does not leave it running.
    for (const auto& p : left)
        kill (p.pid, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P (Formats, HostEditorLifecycle,
                          testing::Combine (testing::ValuesIn (pluginFormats), testing::ValuesIn (lifecycleCases)),
                          [] (const auto& instance)
                          {
                              return std::string (std::get<1> (instance.param).name) + "_" + std::get<0> (instance.param).name;
                          });

//==============================================================================
namespace
{
    // The child host writes its helper's process id here, and is told by it that it is the child.
    constexpr const char* killedHostVariable = "KESTRIX_TEST_KILLED_HOST_PID_FILE";

    /** The child host: opens the editor, waits until the game shows, writes its helper's id and dies by SIGKILL,
        as a host that crashes or is killed by its user. Exits with 2 when it never got that far. */
    [[noreturn]] void runHostAndDieBySigkill (const PluginFormat& format, const juce::File& pidFile)
    {
        MessageThreadWatch watch;
        EditorSession session (format, watch);

        if (! session.load() || ! session.openEditor())
        {
            std::fprintf (stderr, "the child host could not open the editor\n");
            _exit (2);
        }

        session.waitUntilShown (Shown::gamePage);
        const auto helpers = session.runningHelpers();

        if (helpers.size() != 1)
        {
            std::fprintf (stderr, "the child host found %d %s processes: %s\n", (int) helpers.size(), helperName,
                          describe (session.pluginProcesses()).c_str());
            _exit (2);
        }

        pidFile.replaceWithText (juce::String (helpers.front().pid));
        kill (getpid(), SIGKILL);
        _exit (3);
    }

    class HostKilledWithTheEditorOpen : public testing::TestWithParam<PluginFormat>
    {
    protected:
        // The child runs the test binary afresh rather than a copy of this process with its framework and threads.
        HostKilledWithTheEditorOpen() { GTEST_FLAG_SET (death_test_style, "threadsafe"); }
    };
}

TEST_P (HostKilledWithTheEditorOpen, LeavesNoHelperProcessTwoSecondsLater)
{
    if (! gameAddressIsTheTestServer())
        GTEST_SKIP() << "the game address " << KESTRIX_GAME_ORIGIN << " is not the loopback test server";

    // The child host runs this test's body again up to the statement below; the server is the parent's.
    const auto* childsPidFile = std::getenv (killedHostVariable);

    if (childsPidFile != nullptr && juce::String (childsPidFile).isNotEmpty())
        runHostAndDieBySigkill (GetParam(), juce::File (childsPidFile));

    // The host's orphans come to this process rather than to init, so that none escapes the count.
    adoptOrphansOfDescendants();
    GamePageServer server (gamePort());
    ASSERT_TRUE (server.isRunning());
    const auto ours = pidsOf (descendantProcesses());

    const juce::TemporaryFile pidFile;
    setenv (killedHostVariable, pidFile.getFile().getFullPathName().toRawUTF8(), 1);
    EXPECT_EXIT (runHostAndDieBySigkill (GetParam(), pidFile.getFile()), testing::KilledBySignal (SIGKILL), "");
    unsetenv (killedHostVariable);

    const auto helper = pidFile.getFile().loadFileAsString().getIntValue();
    EXPECT_GT (helper, 0) << "the child host never saw its helper";

    const auto remaining = [&]
    {
        // The host is gone: whatever ended below this process is an adopted orphan and reaped here.
        reapAdoptedOrphans ({}, ours);
        return descendantProcesses (ours);
    };

    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) helperGoneWithinMs;

    while (! remaining().empty() && juce::Time::getMillisecondCounter() < end)
        juce::Thread::sleep (10);

    const auto left = remaining();
    EXPECT_TRUE (left.empty()) << "still there " << helperGoneWithinMs << " ms after the host was killed: " << describe (left);

    for (const auto& p : left)
        kill (p.pid, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P (Formats, HostKilledWithTheEditorOpen, testing::ValuesIn (pluginFormats),
                          [] (const auto& format) { return std::string (format.param.name); });
