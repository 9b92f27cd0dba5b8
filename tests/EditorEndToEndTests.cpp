#include "DSP/KestrixPluginProcessor.h"
#include "UI/KestrixAudioProcessorEditor.h"
#include "UI/OfflineAlert.h"
#include "UI/ScalingResizeContainer.h"
#include "UI/StatusPages.h"
#include "WebView/WebViewHelperProcess.h"
#include "support/GamePageServer.h"
#include "support/ImageHelpers.h"
#include "support/RecordedBrowser.h"
#include "support/ScreenCapture.h"
#include "support/TestHelpers.h"
#include "support/WebViewArea.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <vector>

// The plug-in's editor as a host shows it, in a window on the X display (Xvfb in CI), with the real web view playing
// the stand-in game page from its loopback server. The build's game address must point at that server: the tests
// are skipped otherwise (a product build points it at the maker's site).

using namespace kestrix::test;

namespace
{
    //==============================================================================
    /** The host's side of the processor: runs blocks with the host's MIDI and keeps what comes out. */
    class HostSide
    {
    public:
        struct Event
        {
            juce::MidiMessage message;
            double time;      // when the block that carried it ran, in milliseconds
            float peak;       // the block's audio peak
        };

        explicit HostSide (KestrixAudioProcessor& p) : processor (p)
        {
            processor.setRateAndBufferSizeDetails (48000.0, blockSize);
            processor.prepareToPlay (48000.0, blockSize);
        }

        void runBlock (juce::MidiBuffer midi = {})
        {
            juce::AudioBuffer<float> audio (2, blockSize);
            audio.clear();
            processor.processBlock (audio, midi);

            const auto time = juce::Time::getMillisecondCounterHiRes();
            const auto peak = audio.getMagnitude (0, blockSize);

            for (const auto event : midi)
                output.push_back ({ event.getMessage(), time, peak });
        }

        /** Runs a block about every 5 ms, with the message loop in between, until a matching event comes out. */
        std::optional<Event> waitFor (const std::function<bool (const juce::MidiMessage&)>& matches, int timeoutMs = 15000)
        {
            const auto from = output.size();
            std::optional<Event> found;

            runDispatchLoopUntil ([&]
            {
                runBlock();

                for (auto i = from; i < output.size() && ! found; ++i)
                    if (matches (output[i].message))
                        found = output[i];

                return found.has_value();
            }, timeoutMs);

            return found;
        }

        static std::function<bool (const juce::MidiMessage&)> noteOn (int note)
        {
            return [note] (const juce::MidiMessage& m) { return m.isNoteOn() && m.getNoteNumber() == note; };
        }

        static std::function<bool (const juce::MidiMessage&)> noteOff (int note)
        {
            return [note] (const juce::MidiMessage& m) { return m.isNoteOff() && m.getNoteNumber() == note; };
        }

        static constexpr int blockSize = 512;

    private:
        KestrixAudioProcessor& processor;
        std::vector<Event> output;
    };

    juce::MidiBuffer hostNotes (std::initializer_list<juce::MidiMessage> messages)
    {
        juce::MidiBuffer midi;
        int position = 0;

        for (const auto& m : messages)
            midi.addEvent (m, position++);

        return midi;
    }

    //==============================================================================
    class EditorEndToEnd : public testing::Test
    {
    protected:
        void SetUp() override
        {
            if (! gameUrl.startsWith ("http://127.0.0.1:"))
                GTEST_SKIP() << "the game address " << gameUrl << " is not the loopback test server; configure with"
                                " -DKESTRIX_GAME_ORIGIN=http://127.0.0.1:<port>";

            server = std::make_unique<GamePageServer> (juce::URL (gameUrl).getPort());
            ASSERT_TRUE (server->isRunning()) << "the game page server did not start on " << gameUrl;
        }

        void TearDown() override
        {
            // What the view did, for the reader of a failure.
            if (HasFailure())
                for (const auto& line : logger.lines)
                    std::cerr << "  log: " << line << "\n";

            closeEditor();
            server.reset();
        }

        /** Opens the editor as the host does: the processor's editor, in a window of its own. */
        void openEditor()
        {
            editor.reset (processor.createEditor());
            container = dynamic_cast<ScalingResizeContainer*> (editor.get());
            ASSERT_NE (container, nullptr);

            // At the right edge of the screen, clear of the windows that other test programs open at its left and
            // in its middle at the same time: these tests look at the screen.
            const auto screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->totalArea;
            window.setBounds (screen.getRight() - container->getWidth() - 20, 0, container->getWidth(), container->getHeight());
            window.addToDesktop (0);
            window.setVisible (true);
            window.addAndMakeVisible (*container);
        }

        void closeEditor()
        {
            if (editor != nullptr)
                window.removeChildComponent (editor.get());

            editor.reset();
            container = nullptr;
            window.removeFromDesktop();

            // The helper quits by itself or is killed after its grace time; either way it is reaped.
            EXPECT_TRUE (runDispatchLoopUntil ([] { return WebViewComponent::getNumHelpersBeingReaped() == 0; },
                                               kestrix::webview::HelperProcess::quitGraceMs + 10000));
        }

        KestrixAudioProcessorEditor& content() const    { return *container->getContent(); }

        juce::Image viewOnScreen() const
        {
            return captureScreenArea (content().getWebBrowser()->getScreenBounds());
        }

        juce::Image windowOnScreen() const
        {
            return captureScreenArea (container->getScreenBounds());
        }

        bool waitUntilShown (Shown what, int timeoutMs = 30000) const
        {
            return runDispatchLoopUntil ([&] { return classifyWebViewArea (viewOnScreen()) == what; }, timeoutMs);
        }

        /** Stands in for the page: a script that navigates the page's own window, as the game does for its sounds. */
        void pageNavigatesTo (const juce::String& addressExpression)
        {
            content().getWebBrowser()->goToURL ("javascript:location.href=" + addressExpression);
        }

        /** Moves the X pointer or presses its first button, as a user would (xdotool, through the X server). */
        static void xdotool (const juce::StringArray& arguments)
        {
            juce::StringArray command ("xdotool");
            command.addArray (arguments);

            juce::ChildProcess process;
            ASSERT_TRUE (process.start (command));
            process.waitForProcessToFinish (10000);
        }

        static void clickOnScreen (juce::Point<int> where)
        {
            xdotool ({ "mousemove", juce::String (where.x), juce::String (where.y), "click", "1" });
        }

        /** A click on a component of ours: once the framework has seen the pointer arrive over it. */
        static void clickOnComponent (juce::Component& target)
        {
            const auto centre = target.getScreenBounds().getCentre();
            xdotool ({ "mousemove", juce::String (centre.x), juce::String (centre.y) });
            ASSERT_TRUE (runDispatchLoopUntil ([&] { return target.isMouseOver(); }));
            xdotool ({ "click", "1" });
        }

        RecordingLogger logger;
        std::unique_ptr<GamePageServer> server;
        KestrixAudioProcessor processor;
        HostSide host { processor };
        juce::Component window;
        std::unique_ptr<juce::AudioProcessorEditor> editor;
        ScalingResizeContainer* container = nullptr;
    };
}

//==============================================================================
TEST_F (EditorEndToEnd, OpensWithTheLoadingPageAndThenShowsTheGame)
{
    // Held: the page's request is taken but not answered, so the view keeps the loading page.
    server->pause();
    openEditor();

    ASSERT_TRUE (waitUntilShown (Shown::loadingPage)) << "the loading page never appeared";
    writePng (windowOnScreen(), "editor-loading-page.png");
    EXPECT_TRUE (content().getWebBrowser()->isVisible());
    EXPECT_FALSE (content().getOfflineAlert()->isVisible());

    // The host plays on while the game loads: its key presses must not stop the load.
    ASSERT_TRUE (runDispatchLoopUntil ([this] { return logger.lines.contains ("pageAboutToLoad : " + gameUrl); }));
    host.runBlock (hostNotes ({ juce::MidiMessage::noteOn (1, 60, 0.8f), juce::MidiMessage::noteOff (1, 60) }));
    runDispatchLoopUntil ([] { return false; }, 500);

    server->resume();
    ASSERT_TRUE (waitUntilShown (Shown::gamePage)) << "the game page never appeared";
    writePng (windowOnScreen(), "editor-game-page.png");
}

// Notes from the host press the game's keys and click it; the game's sound requests come back as notes, which the
// sampler plays and the host receives on the plug-in's MIDI output.
TEST_F (EditorEndToEnd, HostNotesPlayTheGameAndItsSoundsComeBack)
{
    openEditor();
    ASSERT_TRUE (waitUntilShown (Shown::gamePage));

    // Key-down A on the title screen starts a match and asks for press_button (note 56, level 0.7).
    host.runBlock (hostNotes ({ juce::MidiMessage::noteOn (1, 60, 0.8f) }));
    const auto start = host.waitFor (HostSide::noteOn (56));
    ASSERT_TRUE (start.has_value()) << "no sound came back for key-down 65";
    EXPECT_EQ (start->message.getChannel(), 1);
    EXPECT_EQ (start->message.getVelocity(), juce::MidiMessage::floatValueToMidiByte (0.7f));
    EXPECT_GT (start->peak, 0.0f);

    const auto end = host.waitFor (HostSide::noteOff (56));
    ASSERT_TRUE (end.has_value());
    EXPECT_GE (end->time - start->time, 80.0);

    host.runBlock (hostNotes ({ juce::MidiMessage::noteOff (1, 60) }));

    // Chords of every key, each released in the next block: eight scripts a block, which the Linux view survives
    // only when they reach it one after the other.
    for (int round = 0; round < 5; ++round)
    {
        host.runBlock (hostNotes ({ juce::MidiMessage::noteOn (2, 60, 0.5f), juce::MidiMessage::noteOn (2, 62, 0.5f),
                                    juce::MidiMessage::noteOn (2, 72, 0.5f), juce::MidiMessage::noteOn (2, 74, 0.5f) }));
        runDispatchLoopUntil ([] { return false; }, 5);
        host.runBlock (hostNotes ({ juce::MidiMessage::noteOff (2, 60), juce::MidiMessage::noteOff (2, 62),
                                    juce::MidiMessage::noteOff (2, 72), juce::MidiMessage::noteOff (2, 74) }));
        runDispatchLoopUntil ([] { return false; }, 5);
    }

    // The ball note, on another channel and barely touched, clicks: the ball is launched with press_button.
    host.runBlock (hostNotes ({ juce::MidiMessage::noteOn (16, 67, (juce::uint8) 1) }));
    ASSERT_TRUE (host.waitFor (HostSide::noteOn (56)).has_value()) << "the click after the chord got no answer";
    host.runBlock (hostNotes ({ juce::MidiMessage::noteOff (16, 67) }));

    // The page asks for a sound of its own choosing at a level of its own.
    pageNavigatesTo ("location.href.split('#')[0]+'#playSound=explosion&volume=0.25'");
    const auto quietExplosion = [] (const juce::MidiMessage& m)
    {
        return m.isNoteOn() && m.getNoteNumber() == 50 && m.getVelocity() == juce::MidiMessage::floatValueToMidiByte (0.25f);
    };
    const auto explosion = host.waitFor (quietExplosion);
    ASSERT_TRUE (explosion.has_value());
    EXPECT_EQ (explosion->message.getChannel(), 1);

    const auto explosionEnd = host.waitFor (HostSide::noteOff (50));
    ASSERT_TRUE (explosionEnd.has_value());
    EXPECT_GE (explosionEnd->time - explosion->time, 80.0);
    EXPECT_LT (explosionEnd->time - explosion->time, 1000.0);

    EXPECT_TRUE (logger.lines.contains ("pageAboutToLoad : " + gameUrl + "#playSound=explosion&volume=0.25"));
}

// The maker's website never opens in the editor, whether the page goes there or asks for a new window; the address
// reaches the system browser as it is, with nothing in it run by a shell.
TEST_F (EditorEndToEnd, WebsiteAddressesOpenInTheSystemBrowserAndTheViewStays)
{
    RecordedBrowser browser;
    const juce::TemporaryFile marker;
    const auto website = websiteRootUrl + "kestrix/$(touch$IFS" + marker.getFile().getFullPathName() + ")";

    openEditor();
    ASSERT_TRUE (waitUntilShown (Shown::gamePage));

    pageNavigatesTo ("'" + website + "'");
    ASSERT_TRUE (runDispatchLoopUntil ([&] { return browser.openedAddresses().size() == 1; }));
    EXPECT_EQ (browser.openedAddresses()[0], website);

    // A link that asks for a new window, over the whole page, clicked as a user would.
    const auto newWindow = websiteRootUrl + "new-window";
    content().getWebBrowser()->goToURL ("javascript:(function(){var a=document.createElement('a');a.id='kx';"
                                         "a.href='" + newWindow + "';a.target='_blank';a.style.cssText='position:fixed;"
                                         "left:0;top:0;width:100%;height:100%;z-index:9';document.body.appendChild(a)})()");
    // The link is in the page once the script has run, which the test cannot see: it clicks until the request
    // comes, a few times at most.
    for (int attempt = 0; attempt < 10 && browser.openedAddresses().size() < 2; ++attempt)
    {
        clickOnScreen (content().getWebBrowser()->getScreenBounds().getCentre());
        runDispatchLoopUntil ([&] { return browser.openedAddresses().size() >= 2; }, 1000);
    }

    ASSERT_GE (browser.openedAddresses().size(), 2);
    EXPECT_EQ (browser.openedAddresses()[1], newWindow);
    content().getWebBrowser()->goToURL ("javascript:document.getElementById('kx').remove()");

    EXPECT_FALSE (marker.getFile().existsAsFile());

    // The game is still on view: a click on the title screen starts a match.
    EXPECT_EQ (classifyWebViewArea (viewOnScreen()), Shown::gamePage);
    host.runBlock (hostNotes ({ juce::MidiMessage::noteOn (1, 67, 1.0f) }));
    EXPECT_TRUE (host.waitFor (HostSide::noteOn (56)).has_value());
}

TEST_F (EditorEndToEnd, NetworkErrorShowsTheOverlayAndAClickBringsTheGameBack)
{
    server->stop();
    openEditor();

    ASSERT_TRUE (runDispatchLoopUntil ([this] { return content().getOfflineAlert()->isVisible(); }, 30000));
    EXPECT_FALSE (content().getWebBrowser()->isVisible());
    EXPECT_TRUE (std::any_of (logger.lines.begin(), logger.lines.end(),
                              [] (const juce::String& line) { return line.startsWith ("Network Error: "); }));
    writePng (windowOnScreen(), "editor-offline.png");

    // On the screen too: the hidden view's page must not lie over the overlay.
    auto& overlay = *content().getOfflineAlert();
    const auto overlayDrawn = overlay.createComponentSnapshot (overlay.getLocalBounds(), true, 1.0f);
    double distance = 0.0;
    EXPECT_TRUE (runDispatchLoopUntil ([&]
    {
        distance = meanChannelDistance (captureScreenArea (overlay.getScreenBounds()), overlayDrawn);
        return distance < 10.0;
    }, 10000)) << "the screen does not show the overlay (distance " << distance << ")";

    // Back on the network, held at first so that the loading page shows.
    ASSERT_TRUE (server->start());
    server->pause();

    clickOnComponent (*content().getOfflineAlert());
    ASSERT_TRUE (runDispatchLoopUntil ([this] { return ! content().getOfflineAlert()->isVisible(); }));
    EXPECT_TRUE (content().getWebBrowser()->isVisible());
    ASSERT_TRUE (waitUntilShown (Shown::loadingPage));

    server->resume();
    ASSERT_TRUE (waitUntilShown (Shown::gamePage));

    host.runBlock (hostNotes ({ juce::MidiMessage::noteOn (1, 67, 1.0f) }));
    EXPECT_TRUE (host.waitFor (HostSide::noteOn (56)).has_value());
}

// The host resizes the window; the editor keeps its layout and is drawn to the window's height, the game included.
TEST_F (EditorEndToEnd, WindowSizeScalesTheWholeEditor)
{
    openEditor();
    ASSERT_TRUE (waitUntilShown (Shown::gamePage));
    writePng (windowOnScreen(), "editor-500x1000.png");

    // The same picture at three fifths of the size: what the full-size view showed, scaled, give or take the
    // moving ball. The keyboard's white keys are along the bottom, to its left.
    const auto fullSize = viewOnScreen();

    window.setSize (300, 600);
    container->setSize (300, 600);

    EXPECT_EQ (content().getWebBrowser()->getScreenBounds().withZeroOrigin(), juce::Rectangle<int> (0, 0, 300, 540));

    const auto expectedView = fullSize.rescaled (300, 540, juce::Graphics::highResamplingQuality);
    double distance = 0.0;

    const auto redrawn = runDispatchLoopUntil ([&]
    {
        const auto shown = windowOnScreen();
        distance = meanChannelDistance (shown.getClippedImage ({ 0, 0, 300, 540 }), expectedView);

        int whiteKeys = 0;
        for (int x = 0; x < 230; x += 2)
            if (shown.getPixelAt (x, 590).getBrightness() > 0.9f)
                ++whiteKeys;

        return distance < 15.0 && whiteKeys > 60;
    });

    EXPECT_TRUE (redrawn) << "the window did not show the editor at 300 by 600 (distance " << distance << ")";
    writePng (windowOnScreen(), "editor-300x600.png");
}
