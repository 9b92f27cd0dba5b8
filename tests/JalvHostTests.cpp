#include "support/SpawnedProcess.h"
#include "support/JackTestClient.h"
#include "support/ScreenCapture.h"
#include "support/X11Windows.h"

#include <JuceHeader.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

// The built LV2 bundle in a third-party host, as a Linux user meets it: jalv (jalv.gtk3 and jalv.qt5, programs that
// load the plug-in into their own process and embed its window) on a JACK server with the dummy backend, on the
// test display with a window manager, the stand-in game page served on the game address's loopback port. Notes reach
// the plug-in over JACK MIDI as from a keyboard, and what comes back is recorded from jalv's MIDI and audio outputs.

namespace
{
    using namespace kestrix::test;

    constexpr int noteMatchStart = 60;      // the game's key 65 (player 1 left): starts a match on the title screen
    constexpr int noteBall = 67;            // a click: launches the ball
    constexpr int notePressButton = 56;     // the "press_button" sound the page asks for in both cases

    juce::File outputFolder()   { return juce::File (KESTRIX_TEST_OUTPUT_DIR).getChildFile ("jalv"); }

    void save (const juce::Image& image, const juce::String& name)
    {
        if (! image.isValid())
            return;

        auto file = outputFolder().getChildFile (name + ".png");
        file.deleteFile();

        if (juce::FileOutputStream stream (file); stream.openedOk())
            juce::PNGImageFormat().writeImageToStream (image, stream);
    }

    juce::Image captureWholeScreen()
    {
        const auto area = juce::Desktop::getInstance().getDisplays().getTotalBounds (false);
        return captureScreenArea (area.isEmpty() ? juce::Rectangle<int> (2400, 1200) : area);
    }

    int channelDistance (juce::Colour a, juce::Colour b)
    {
        return std::abs (a.getRed() - b.getRed()) + std::abs (a.getGreen() - b.getGreen()) + std::abs (a.getBlue() - b.getBlue());
    }

    /** Where a picture of a host's window shows the stand-in game page, told apart by its score line: a red rule
        across the whole page (500 pixels wide at the editor's size, at least half that when scaled down), white
        digits above it and the dark field below. */
    std::optional<juce::Rectangle<int>> findGamePage (const juce::Image& picture)
    {
        const juce::Colour red (0xffef0032);

        for (int y = 0; y < picture.getHeight(); ++y)
        {
            for (int x = 0; x < picture.getWidth();)
            {
                if (channelDistance (picture.getPixelAt (x, y), red) >= 60)
                {
                    ++x;
                    continue;
                }

                const auto start = x;
                while (x < picture.getWidth() && channelDistance (picture.getPixelAt (x, y), red) < 60)
                    ++x;

                const auto width = x - start;

                if (width < 250)
                    continue;

                // The score line is 64 of the page's 900 rows, the rule its last three.
                const auto scale = width / 500.0;
                const auto hudHeight = juce::roundToInt (61 * scale);
                const auto fieldHeight = juce::roundToInt (836 * scale);
                const auto page = juce::Rectangle<int> (start, y - hudHeight, width, hudHeight + 3 + fieldHeight);

                if (page.getY() < 0)
                    continue;

                int whiteAbove = 0, dark = 0, field = 0;

                for (int py = page.getY(); py < y; ++py)
                    for (int px = start; px < x; ++px)
                        if (const auto c = picture.getPixelAt (px, py); c.getBrightness() > 0.85f && c.getSaturation() < 0.15f)
                            ++whiteAbove;

                for (int py = y + 4; py < juce::jmin (page.getBottom(), picture.getHeight()); py += 2)
                {
                    for (int px = start; px < x; px += 2)
                    {
                        ++field;
                        if (picture.getPixelAt (px, py).getBrightness() < 0.2f)
                            ++dark;
                    }
                }

                if (whiteAbove > 20 && field > 0 && dark > field * 3 / 4)
                    return page;
            }
        }

        return std::nullopt;
    }

    bool portAccepts (int port)
    {
        const auto s = socket (AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons ((uint16_t) port);
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        const auto connected = connect (s, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;
        close (s);
        return connected;
    }

    /** Polls the condition until it holds, or until the time is up or the process it depends on has ended. */
    template <typename Condition>
    bool waitFor (Condition&& condition, int boundMs, SpawnedProcess* mustKeepRunning = nullptr)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) boundMs;

        for (;;)
        {
            // The host's helpers are noted while it runs, so that they can be found and ended after it has gone.
            if (mustKeepRunning != nullptr)
                mustKeepRunning->descendants();

            if (condition())
                return true;

            if (juce::Time::getMillisecondCounter() > end || (mustKeepRunning != nullptr && ! mustKeepRunning->isRunning()))
                return false;

            juce::Thread::sleep (50);
        }
    }

    juce::String describe (SpawnedProcess& process)
    {
        return juce::String (process.getName()) + " " + process.describeEnd() + "; its last output ("
             + process.getLogFile().getFullPathName() + "):\n" + process.logTail();
    }

    juce::String describeMidi (const JackTestClient& client)
    {
        juce::StringArray events;

        for (const auto& e : client.receivedMidi())
            events.add (juce::String::toHexString (e.bytes, e.size));

        return events.isEmpty() ? juce::String ("nothing") : events.joinIntoString (", ");
    }

    //==============================================================================
    struct Lv2Host
    {
        const char* name;
        const char* program;
        std::vector<std::string> options;
        const char* jackClient;                     // the JACK client the host's ports belong to
        std::vector<std::string> notInTheHost;      // libraries the plug-in must never bring into the host's process
    };

    void PrintTo (const Lv2Host& host, std::ostream* os)   { *os << host.program; }

    // jalv's two user interfaces: the plug-in's X11 window embedded by GTK 3 and by Qt 5 (through suil). The Qt one
    // takes no options of jalv's own and names its JACK client after the plug-in; the server is the test's alone, so
    // that name is free.
    const Lv2Host hosts[] {
        { "Gtk3", "jalv.gtk3", { "--jack-name", "kestrix", "--exact-jack-name" }, "kestrix", { "libwebkit2gtk" } },
        { "Qt5",  "jalv.qt5",  {},                                                "Kestrix", { "libwebkit2gtk", "libgtk-3" } },
    };

    /** A JACK server, a window manager where the display has none, the game page's server and the test's JACK
        client: what a Linux desktop gives a host. Everything it starts ends with it, in reverse order. */
    class Lv2HostOnJack : public testing::TestWithParam<Lv2Host>
    {
    protected:
        void SetUp() override
        {
            const juce::URL origin (KESTRIX_GAME_ORIGIN);

            if (! origin.toString (false).startsWith ("http://127.0.0.1:"))
                GTEST_SKIP() << "the game address " << KESTRIX_GAME_ORIGIN << " is not the loopback test server; "
                                "configure with -DKESTRIX_GAME_ORIGIN=http://127.0.0.1:<port>";

            ASSERT_NE (std::getenv ("DISPLAY"), nullptr) << "the host needs an X display (scripts/run-tests.sh starts one)";

            // The display may still be resetting after the last test's programs left it.
            ASSERT_TRUE (waitFor ([&]
            {
                display = std::make_unique<DisplayConnection>();
                return display->isOpen();
            }, 10000)) << "the display " << std::getenv ("DISPLAY") << " takes no connection";

            outputFolder().createDirectory();
            serverName = "kestrix-jalv-" + std::to_string (getpid());

            const auto port = origin.getPort();
            ASSERT_FALSE (portAccepts (port)) << "another program already serves the game address's port " << port;

            gamePage = start ({ "python3", KESTRIX_SOURCE_DIR "/game_page/serve.py", "--port", std::to_string (port) }, "game-page-server");
            ASSERT_TRUE (waitFor ([&] { return portAccepts (port); }, 20000, gamePage.get()))
                << "the game page's server never listened on " << port << ": " << describe (*gamePage);

            // A desktop's window manager, as a user's host has; a display that already has one keeps it.
            // Seen once in a while right after another test left the display: openbox could not open it. It is
            // the test's desktop, not the product, so it gets another try.
            for (int attempt = 0; attempt < 3 && ! windowManagerRuns(); ++attempt)
            {
                windowManager = start ({ "openbox", "--sm-disable" }, "openbox");
                waitFor (windowManagerRuns, 10000, windowManager.get());
            }

            ASSERT_TRUE (windowManagerRuns()) << "no window manager took the display: "
                                              << (windowManager != nullptr ? describe (*windowManager) : juce::String());

            // Synchronous mode: the server waits for every client's period before it goes on, so that a client
            // that is late on a busy machine still has its MIDI and audio passed on instead of dropped.
            jack = start ({ "jackd", "--no-realtime", "--sync", "--name", serverName,
                            "-d", "dummy", "-r", "48000", "-p", "1024" }, "jackd");

            std::string opened;
            ASSERT_TRUE (waitFor ([&]
            {
                client = std::make_unique<JackTestClient>();
                opened = client->open (serverName, "kestrix_test");
                return opened.empty();
            }, 20000, jack.get())) << opened << "; " << describe (*jack);
        }

        void TearDown() override
        {
            // A host ends before the server it plays on, and the server before the display's window manager.
            if (host != nullptr)
                host->terminate();

            client.reset();

            for (auto* p : { &host, &jack, &windowManager, &gamePage })
                p->reset();

            display.reset();
        }

        std::unique_ptr<SpawnedProcess> start (std::vector<std::string> commandLine, const juce::String& name,
                                               std::map<std::string, std::string> environment = {})
        {
            environment["JACK_DEFAULT_SERVER"] = serverName;
            environment["JACK_NO_START_SERVER"] = "1";
            environment["JACK_NO_AUDIO_RESERVATION"] = "1";
            return std::make_unique<SpawnedProcess> (std::move (commandLine), environment,
                                                     outputFolder().getChildFile (name + ".log"));
        }

        /** Starts the host with the built bundle, found through LV2_PATH as an installed one would be. */
        void startHost()
        {
            const std::string program = GetParam().program;
            const auto bundleFolder = juce::File (KESTRIX_LV2_BUNDLE).getParentDirectory().getFullPathName().toStdString();
            std::vector<std::string> commandLine { program };
            commandLine.insert (commandLine.end(), GetParam().options.begin(), GetParam().options.end());
            commandLine.push_back (KESTRIX_LV2_URI);
            host = start (commandLine, program, { { "LV2_PATH", bundleFolder } });
        }

        /** A picture of the host's window (or of the screen), kept in the test output under the host's name. */
        static void keep (const juce::Image& picture, const juce::String& what)
        {
            save (picture, juce::String (GetParam().program) + "-" + what);
        }

        /** Joins the host's MIDI and audio ports to the test client's; answers what is missing, or nothing. */
        std::string connectHost()
        {
            std::vector<std::string> midiIn, midiOut, audioOut;
            std::string error = "the host never showed its JACK ports";

            // A client's ports exist before the client is active, and ports of an inactive client refuse
            // connections, so joining them is tried again until it holds.
            waitFor ([&]
            {
                const auto ofHost = "^" + std::string (GetParam().jackClient) + ":";
                midiIn = client->findPorts (ofHost, true, true);
                midiOut = client->findPorts (ofHost, true, false);
                audioOut = client->findPorts (ofHost, false, false);

                if (midiIn.empty() || midiOut.empty() || audioOut.size() < 2)
                {
                    error = "the host's JACK ports never all appeared (MIDI in " + std::to_string (midiIn.size())
                          + ", MIDI out " + std::to_string (midiOut.size()) + ", audio out " + std::to_string (audioOut.size()) + ")";
                    return false;
                }

                for (const auto& [ours, theirs] : { std::pair { "midi_out", midiIn.front() },
                                                    std::pair { "midi_in", midiOut.front() },
                                                    std::pair { "audio_in_1", audioOut[0] },
                                                    std::pair { "audio_in_2", audioOut[1] } })
                    if (error = client->connect (ours, theirs); ! error.empty())
                        return false;

                return true;
            }, 30000, host.get());

            return error;
        }

        struct Screenshot
        {
            juce::Image picture;                            // the host's window, or the screen when it shows none
            bool windowShown = false;
            std::optional<juce::Rectangle<int>> gamePage;   // where the picture shows the game page
        };

        /** Screenshots of the host's window until one shows the game page; the last one either way. */
        Screenshot waitForGamePage (int boundMs)
        {
            Screenshot last;

            waitFor ([&]
            {
                const auto window = findShownWindowOf (host->getPid());
                last.windowShown = window.has_value();
                last.picture = window ? captureScreenArea (*window) : juce::Image();
                last.gamePage = findGamePage (last.picture);
                return last.gamePage.has_value();
            }, boundMs, host.get());

            if (! last.windowShown)
                last.picture = captureWholeScreen();

            return last;
        }

        std::string serverName;
        std::unique_ptr<DisplayConnection> display;
        std::unique_ptr<SpawnedProcess> gamePage, windowManager, jack, host;
        std::unique_ptr<JackTestClient> client;
    };

    //==============================================================================
    TEST_P (Lv2HostOnJack, ShowsTheGameAndPlaysItThroughJack)
    {
        const juce::String program = GetParam().program;
        startHost();

        const auto connected = connectHost();
        ASSERT_TRUE (connected.empty()) << connected << "; " << describe (*host);

        // The editor with the game page, and the host still there.
        const auto shown = waitForGamePage (60000);
        const auto gameShownAt = juce::Time::getMillisecondCounter();

        if (! shown.gamePage)
        {
            keep (shown.picture, "no-game-page");
            FAIL() << program << " never showed the game page (picture in " << outputFolder().getFullPathName() << "): "
                   << (! host->isRunning() ? describe (*host)
                                           : (shown.windowShown ? "its window shows something else; "
                                                                : "it runs, but shows no window; ") + describe (*host));
        }

        keep (shown.picture, "1-game-page");

        // Nothing sounds before a note is played.
        client->resetAudioMeasures();
        waitFor ([&] { return client->getRecordedSamples() > 48000 / 4; }, 5000);
        EXPECT_EQ (client->getNonSilentSamples(), 0) << "the output sounded before any note (peak " << client->getPeak() << ")";

        // A key press on a freshly loaded page starts a match: the page asks for "press_button".
        ASSERT_TRUE (client->sendNote (true, 1, noteMatchStart, 100));
        const auto started = waitFor ([&] { return client->countNoteOns (1, notePressButton) >= 1; }, 15000, host.get());
        client->sendNote (false, 1, noteMatchStart, 0);
        ASSERT_TRUE (started) << "no press_button note (" << notePressButton << ", channel 1) came back after note "
                              << noteMatchStart << "; MIDI received: " << describeMidi (*client) << "; host "
                              << host->describeEnd();

        // The sound it asked for reaches jalv's audio outputs.
        EXPECT_TRUE (waitFor ([&] { return client->getNonSilentSamples() > 1000; }, 5000, host.get()))
            << "the press_button sound never reached jalv's audio outputs (" << client->getNonSilentSamples()
            << " loud samples, peak " << client->getPeak() << ")";

        // A click launches the ball: "press_button" again.
        juce::Thread::sleep (200);
        ASSERT_TRUE (client->sendNote (true, 1, noteBall, 100));
        const auto launched = waitFor ([&] { return client->countNoteOns (1, notePressButton) >= 2; }, 15000, host.get());
        client->sendNote (false, 1, noteBall, 0);
        EXPECT_TRUE (launched) << "no second press_button note came back after note " << noteBall
                               << "; MIDI received: " << describeMidi (*client);

        // The notes that were played pass through to jalv's MIDI output as well.
        EXPECT_GE (client->countNoteOns (1, noteMatchStart), 1) << describeMidi (*client);
        EXPECT_GE (client->countNoteOns (1, noteBall), 1) << describeMidi (*client);

        if (const auto window = findShownWindowOf (host->getPid()))
            keep (captureScreenArea (*window), "2-playing");

        // The web view lives in a process of its own: with the editor open, the host has loaded nothing of WebKit,
        // nor a GTK it does not use itself.
        const auto maps = juce::File ("/proc/" + juce::String (host->getPid()) + "/maps").loadFileAsString();
        ASSERT_TRUE (maps.isNotEmpty());

        for (const auto& library : GetParam().notInTheHost)
            EXPECT_FALSE (maps.contains (library)) << program << " has " << library << " loaded";

        // Half a minute after it showed the editor the host still runs, and still shows the game.
        waitFor ([&] { return juce::Time::getMillisecondCounter() - gameShownAt > 30000; }, 35000, host.get());
        ASSERT_TRUE (host->isRunning()) << program << " ended within 30 s of showing the editor: " << describe (*host);

        const auto later = waitForGamePage (10000);
        keep (later.picture, "3-after-30-s");
        EXPECT_TRUE (later.gamePage.has_value()) << "30 s later " << program << "'s window no longer shows the game page";

        // Asked to quit, as when its window is closed, the host ends within a few seconds, and every process it
        // started (the web view's helper and WebKit's own) goes with it.
        const auto family = host->descendants();
        EXPECT_TRUE (host->askToQuit (5000)) << program << " did not end within 5 s of SIGTERM";

        juce::StringArray leftOver;
        waitFor ([&]
        {
            leftOver.clear();
            for (auto pid : family)
                if (isRunning (pid))
                    leftOver.add (juce::String (pid) + " " + commandLineOf (pid));
            return leftOver.isEmpty();
        }, 2000);

        EXPECT_TRUE (leftOver.isEmpty()) << "processes of the host were left 2 s after it ended:\n"
                                         << leftOver.joinIntoString ("\n");
    }

    INSTANTIATE_TEST_SUITE_P (Jalv, Lv2HostOnJack, testing::ValuesIn (hosts),
                              [] (const testing::TestParamInfo<Lv2Host>& param) { return std::string (param.param.name); });
}
