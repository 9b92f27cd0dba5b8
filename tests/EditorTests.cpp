/*
 * Unit tests, under GoogleTest, for the plug-in's editor and for the container that scales it,
 * each run against a real processor on an X display. Each test builds a
 * KestrixAudioProcessorEditor either directly or inside a ScalingResizeContainer. It then checks
 * child order and bounds, keyboard colours and labels, the support button's images, blinking and
 * click, the shared look-and-feel's lifetime, and the container's scaling and size limits. Every
 * fixture and stand-alone test that opens an editor waits for the background reaping of web-view
 * helpers to finish before it ends, so no test inherits another's helper processes. Wherever a
 * result comes by timer or posted call, the message loop is run through runDispatchLoopUntil.
 */
#include "DSP/KestrixPluginProcessor.h"
#include "UI/ColouredMidiKeyboardComponent.h"
#include "UI/KestrixAudioProcessorEditor.h"
#include "UI/OfflineAlert.h"
#include "UI/ScalingResizeContainer.h"
#include "UI/StatusPages.h"
#include "WebView/WebViewHelperProcess.h"
#include "support/ImageHelpers.h"
#include "support/RecordedBrowser.h"
#include "support/TestHelpers.h"

#include <BinaryData.h>

#include <gtest/gtest.h>

#include <cstdlib>

// Every editor here holds the game's real web view (our helper process, embedded in an X window), so these tests
// need an X display; the page itself is never fetched.

using namespace kestrix::test;

namespace
{
    // Decodes an embedded image from its bytes; if the data cannot be read, the result is an
    // invalid image, which the support-button test checks with isValid before comparing.
    juce::Image resource (const void* data, int size)
    {
        return juce::ImageFileFormat::loadFrom (data, (size_t) size);
    }


    /** Waits until the helper processes of the editors that a test closed have been reaped, so that no test
        inherits another's. */
    void waitForHelpersReaped()
    {
        // The limit is the helper's quit grace time plus ten seconds, because a helper that does
        // not quit by itself is killed only after that grace time. EXPECT rather than ASSERT
        // records a timeout and lets the caller carry on.
        EXPECT_TRUE (runDispatchLoopUntil ([] { return WebViewComponent::getNumHelpersBeingReaped() == 0; },
                                           kestrix::webview::HelperProcess::quitGraceMs + 10000));
    }

    /** The helpers of the editors that a test closes are reaped in the background; the test waits for that. */
    class EditorWindowTest : public testing::Test
    {
    protected:
        // TearDown runs after the test body's local editors are destroyed, so by then each of them
        // has started shutting down its helper.
        void TearDown() override    { waitForHelpersReaped(); }

        // As a fixture member it is made before the test body and outlives every editor the test
        // builds on it.
        KestrixAudioProcessor processor;
    };
}

//==============================================================================
TEST_F (EditorWindowTest, LaysOutItsFourChildrenInOrder)
{
    // Built directly, not through createEditor, so no scaling container wraps it and its bounds
    // stay in design units.
    KestrixAudioProcessorEditor editor (processor);

    EXPECT_EQ (editor.getBounds(), juce::Rectangle<int> (0, 0, 500, 1000));

    // Child index is z-order, so the offline alert, added last, is drawn above the web view whose
    // bounds it shares.
    ASSERT_EQ (editor.getNumChildComponents(), 4);
    EXPECT_EQ (editor.getChildComponent (0), editor.getWebBrowser());
    EXPECT_EQ (editor.getChildComponent (1), editor.getKeyboard());
    EXPECT_EQ (editor.getChildComponent (2), editor.getSupportButton());
    EXPECT_EQ (editor.getChildComponent (3), editor.getOfflineAlert());

    EXPECT_EQ (editor.getWebBrowser()->getName(), "new component");
    EXPECT_EQ (editor.getKeyboard()->getName(), "new component");
    EXPECT_EQ (editor.getSupportButton()->getName(), "new button");

    // The web view takes the top 900 rows; the keyboard (400 wide) and the square button (100)
    // share the bottom 100; the alert covers exactly the web view's area.
    EXPECT_EQ (editor.getWebBrowser()->getBounds(), juce::Rectangle<int> (0, 0, 500, 900));
    EXPECT_EQ (editor.getKeyboard()->getBounds(), juce::Rectangle<int> (0, 900, 400, 100));
    EXPECT_EQ (editor.getSupportButton()->getBounds(), juce::Rectangle<int> (400, 900, 100, 100));
    EXPECT_EQ (editor.getOfflineAlert()->getBounds(), juce::Rectangle<int> (0, 0, 500, 900));

    EXPECT_TRUE (editor.getWebBrowser()->isVisible());
    EXPECT_FALSE (editor.getOfflineAlert()->isVisible());

    // Painting into a 10 by 10 image and sampling its centre checks that the editor fills its
    // background with that one opaque colour; the container's paint is held to the same value.
    juce::Image background (juce::Image::ARGB, 10, 10, true);
    juce::Graphics g (background);
    editor.paint (g);
    EXPECT_EQ (background.getPixelAt (5, 5), juce::Colour (0xff323e44));
}

TEST_F (EditorWindowTest, KeyboardShowsTheGameNotesWithTheirColoursAndLabels)
{
    KestrixAudioProcessorEditor editor (processor);
    auto& keyboard = *editor.getKeyboard();

    // 48 to 83 is three octaves, 36 notes with 21 white keys, so a key width of 400/21, about
    // 19.05, fills the 400-pixel keyboard exactly.
    EXPECT_EQ (keyboard.getRangeStart(), 48);
    EXPECT_EQ (keyboard.getRangeEnd(), 83);
    EXPECT_EQ (keyboard.getOrientation(), juce::MidiKeyboardComponent::horizontalKeyboard);
    EXPECT_FLOAT_EQ (keyboard.getKeyWidth(), 400.0f / 21.0f);
    EXPECT_EQ (keyboard.getLowestVisibleKey(), 48);

    // All 21 white keys fit: the last one ends at the keyboard's right edge.
    EXPECT_NEAR (keyboard.getKeyStartPosition (83) + keyboard.getKeyWidth(), 400.0f, 0.01f);

    // Only these five notes carry a tint; every other note expects Colour(0), which is fully
    // transparent.
    const std::map<int, juce::uint32> overlays { { 60, 0x3fdc143c }, { 62, 0x3fdc143c }, { 72, 0x3f9acd32 },
                                                 { 74, 0x3f9acd32 }, { 67, 0x3f00008b } };
    const std::map<int, juce::String> labels { { 60, "P1" }, { 72, "P2" }, { 67, "BALL" } };

    // All 128 MIDI notes are checked, so a stray colour or label on any key fails, with the note
    // number in the message.
    for (int note = 0; note < 128; ++note)
    {
        const auto overlay = overlays.find (note);
        const auto label = labels.find (note);
        EXPECT_EQ (keyboard.overlayColours[(size_t) note], juce::Colour (overlay != overlays.end() ? overlay->second : 0u)) << note;
        EXPECT_EQ (keyboard.whiteNoteTexts[(size_t) note], label != labels.end() ? label->second : juce::String()) << note;
    }

    EXPECT_EQ (keyboard.findColour (juce::MidiKeyboardComponent::mouseOverKeyOverlayColourId), juce::Colour (0xffdf9bec));
    EXPECT_EQ (keyboard.findColour (juce::MidiKeyboardComponent::keyDownOverlayColourId), juce::Colour (0xff6ab1fc));
}

TEST_F (EditorWindowTest, SupportButtonShowsTheCoinSlotAndOpensTheSupportPage)
{
    // Collects the addresses the editor hands to the system browser, read back through
    // openedAddresses.
    RecordedBrowser browser;
    KestrixAudioProcessorEditor editor (processor);
    auto& button = *editor.getSupportButton();

    const auto normal = resource (BinaryData::supportButtonImage, BinaryData::supportButtonImageSize);
    const auto highlight = resource (BinaryData::supportButtonHighlightImage, BinaryData::supportButtonHighlightImageSize);
    ASSERT_TRUE (normal.isValid() && highlight.isValid());

    // A distance of 0 means pixel-identical: the normal state shows the plain image, and both
    // hover and press show the highlight.
    EXPECT_EQ (meanChannelDistance (button.getNormalImage(), normal), 0.0);
    EXPECT_EQ (meanChannelDistance (button.getOverImage(), highlight), 0.0);
    EXPECT_EQ (meanChannelDistance (button.getDownImage(), highlight), 0.0);
    EXPECT_TRUE (button.getMouseCursor() == juce::MouseCursor (juce::MouseCursor::PointingHandCursor));

    // Another button's click is none of the editor's business; the support button's opens the page.
    juce::TextButton other;
    // The stray button is clicked first, so that if it opened anything the list would hold two
    // addresses and the one-entry comparison below would fail.
    editor.buttonClicked (&other);
    editor.buttonClicked (&button);

    // Waits on the message loop in case the address is handed over asynchronously.
    ASSERT_TRUE (runDispatchLoopUntil ([&] { return browser.openedAddresses().size() > 0; }));
    EXPECT_EQ (browser.openedAddresses(), juce::StringArray (supportPageUrl));
}

// The highlight image lies over the button for one second in two, starting one second after the editor opened.
TEST_F (EditorWindowTest, SupportButtonBlinksOnceASecond)
{
    // Both reference images are rescaled to the button's 100 by 100 area so they can be compared
    // with a snapshot of it.
    const auto normal = resource (BinaryData::supportButtonImage, BinaryData::supportButtonImageSize)
                            .rescaled (100, 100, juce::Graphics::highResamplingQuality);
    const auto highlight = resource (BinaryData::supportButtonHighlightImage, BinaryData::supportButtonHighlightImageSize)
                               .rescaled (100, 100, juce::Graphics::highResamplingQuality);

    // Taken before construction, so the elapsed time is measured from no later than the editor's
    // start; the 990 ms bounds allow 10 ms of timer slack.
    const auto opened = juce::Time::getMillisecondCounter();
    KestrixAudioProcessorEditor editor (processor);

    // What the editor draws where the button is, told apart by which of the two pictures it is closer to.
    const auto drawn = [&]
    {
        // The snapshot includes children, so the button's drawn image is in it. Neither distance
        // is exactly zero after resampling, so the lambda names whichever picture is nearer.
        const auto area = editor.createComponentSnapshot ({ 400, 900, 100, 100 }, true, 1.0f);
        return meanChannelDistance (area, highlight) < meanChannelDistance (area, normal) ? "highlight" : "normal";
    };

    EXPECT_FALSE (editor.isSupportHighlightOn());
    EXPECT_STREQ (drawn(), "normal");

    // The 5 s timeout leaves room over the expected one second; the 990 ms lower bound catches a
    // switch that comes early.
    ASSERT_TRUE (runDispatchLoopUntil ([&] { return editor.isSupportHighlightOn(); }, 5000));
    const auto switchedOn = juce::Time::getMillisecondCounter();
    EXPECT_GE (switchedOn - opened, 990u);
    EXPECT_STREQ (drawn(), "highlight");

    // Second edge: the highlight must stay on about a second before it turns off.
    ASSERT_TRUE (runDispatchLoopUntil ([&] { return ! editor.isSupportHighlightOn(); }, 5000));
    EXPECT_GE (juce::Time::getMillisecondCounter() - switchedOn, 990u);
    EXPECT_STREQ (drawn(), "normal");

    writePng (editor.createComponentSnapshot ({ 0, 900, 500, 100 }, true, 1.0f), "editor-keyboard-and-support-button.png");
}

// A suite of its own: no other editor may be open.
TEST (EditorLookAndFeel, OneSharedWhileEditorsAreOpen)
{
    // Not a fixture because the look-and-feel's lifetime follows the open editors, and any other
    // editor alive would keep it.
    KestrixAudioProcessor processor;
    auto first = std::make_unique<KestrixAudioProcessorEditor> (processor);

    // Opening the first editor installs a MarvaneLookAndFeel as the process-wide default.
    auto* shared = dynamic_cast<MarvaneLookAndFeel*> (&juce::LookAndFeel::getDefaultLookAndFeel());
    ASSERT_NE (shared, nullptr);
    EXPECT_EQ (shared->findColour (juce::TextEditor::focusedOutlineColourId), juce::Colour (0x00000000));
    // The weak reference becomes null when the object is deleted, so the test sees the deletion
    // without touching a dangling pointer.
    const juce::WeakReference<juce::LookAndFeel> watch (shared);

    // A second editor reuses the same object, and its children draw with it.
    auto second = std::make_unique<KestrixAudioProcessorEditor> (processor);
    EXPECT_EQ (&juce::LookAndFeel::getDefaultLookAndFeel(), shared);
    EXPECT_EQ (&second->getKeyboard()->getLookAndFeel(), shared);

    // Closing one of two editors keeps the shared object alive.
    first.reset();
    EXPECT_EQ (&juce::LookAndFeel::getDefaultLookAndFeel(), shared);
    EXPECT_NE (watch.get(), nullptr);

    // Closing the last editor deletes it, and the default is no longer a MarvaneLookAndFeel.
    second.reset();
    EXPECT_EQ (watch.get(), nullptr);
    EXPECT_EQ (dynamic_cast<MarvaneLookAndFeel*> (&juce::LookAndFeel::getDefaultLookAndFeel()), nullptr);

    // Called here because a plain TEST has no TearDown to do it.
    waitForHelpersReaped();
}

// Notes reach the editor on any thread and are posted; a sound note's note-off comes 100 ms later. Closing the
// editor in between must leave no posted function or delayed note-off to act on it, and no note on in the host.
TEST_F (EditorWindowTest, ClosingWithNotesOnTheirWayDoesNothingAfterwards)
{
    // On the heap so that reset can close the editor while its notes are still in flight.
    auto editor = std::make_unique<KestrixAudioProcessorEditor> (processor);

    for (const auto note : { 60, 62, 67, 72, 74 })
        processor.keyboardState.noteOn (3, note, 0.5f);

    for (const auto note : { 60, 62, 67, 72, 74 })
        processor.keyboardState.noteOff (3, note, 0.0f);

    // Calling pageAboutToLoad directly with the game address and a playSound fragment stands in
    // for the page asking for a sound. It must return true, and the sound note 48 on channel 1 is
    // on at once, with its note-off still pending.
    EXPECT_TRUE (editor->getWebBrowser()->pageAboutToLoad (gameUrl + "#playSound=ball_kick&volume=0.5"));
    EXPECT_TRUE (processor.keyboardState.isNoteOn (1, 48));

    editor.reset();

    // Closing the editor has to release the sound note itself, since its delayed note-off must no
    // longer fire.
    EXPECT_FALSE (processor.keyboardState.isNoteOn (1, 48));

    // The posted functions run now and find the editor gone; no note-off is left to come due.
    runDispatchLoopUntil ([] { return false; }, 3 * GameNavigationFilter::noteOffDelayMs);

    // Drains the keyboard state into a 512-sample block as the processor would; passing true takes
    // in the queued note events as well.
    juce::MidiBuffer block;
    processor.keyboardState.processNextMidiBuffer (block, 0, 512, true);

    // Only channel 1 note 48 is counted, which leaves out the channel 3 key presses. Exactly one
    // on and one off means the close released the note once and no delayed note-off added a
    // second.
    int soundOns = 0, soundOffs = 0;
    for (const auto event : block)
    {
        const auto message = event.getMessage();
        if (message.getNoteNumber() == 48 && message.getChannel() == 1)
            (message.isNoteOn() ? soundOns : soundOffs)++;
    }

    EXPECT_EQ (soundOns, 1);
    EXPECT_EQ (soundOffs, 1);
}

//==============================================================================
namespace
{
    // Members are initialised in declaration order, so the processor exists before the container
    // is made, and both references bind to the newly made container and the editor it holds.
    class EditorContainerTest : public testing::Test
    {
    protected:
        void TearDown() override
        {
            // The container is destroyed before the wait so that its editor's helper is among
            // those reaped.
            ownedContainer.reset();
            waitForHelpersReaped();
        }

        KestrixAudioProcessor processor;
        std::unique_ptr<ScalingResizeContainer> ownedContainer = std::make_unique<ScalingResizeContainer> (processor);
        ScalingResizeContainer& container = *ownedContainer;
        KestrixAudioProcessorEditor& content = *container.getContent();
    };
}

TEST_F (EditorContainerTest, HoldsTheEditorAtItsDesignSize)
{
    EXPECT_EQ (container.getBounds(), juce::Rectangle<int> (0, 0, 500, 1000));
    EXPECT_TRUE (container.isResizable());
    ASSERT_EQ (container.getNumChildComponents(), 1);   // no resize corner of its own
    EXPECT_EQ (container.getChildComponent (0), &content);
    EXPECT_EQ (content.getBounds(), juce::Rectangle<int> (0, 0, 500, 1000));
    EXPECT_TRUE (content.getTransform().isIdentity());

    juce::Image background (juce::Image::ARGB, 10, 10, true);
    juce::Graphics g (background);
    container.paint (g);
    EXPECT_EQ (background.getPixelAt (5, 5), juce::Colour (0xff323e44));
}

TEST_F (EditorContainerTest, ScalesTheEditorToItsHeight)
{
    container.setVisible (true);
    // 600 is 0.6 of the design height 1000, so the editor keeps its 500 by 1000 layout and gets a
    // 0.6 scale instead of being laid out again.
    container.setSize (300, 600);

    EXPECT_EQ (content.getBounds(), juce::Rectangle<int> (0, 0, 500, 1000));
    EXPECT_EQ (content.getTransform(), juce::AffineTransform::scale (0.6f));
    EXPECT_EQ (content.getWebBrowser()->getBounds(), juce::Rectangle<int> (0, 0, 500, 900));
    EXPECT_EQ (content.getSupportButton()->getBounds(), juce::Rectangle<int> (400, 900, 100, 100));

    // The mouse reaches the editor in its own coordinates.
    EXPECT_EQ (content.getLocalPoint (&container, juce::Point<int> (270, 570)), juce::Point<int> (450, 950));
    // (270, 570) divided by 0.6 is (450, 950), inside the button's 400–500 by 900–1000 area, so
    // hit testing goes through the transform.
    EXPECT_EQ (container.getComponentAt (270, 570), content.getSupportButton());

    container.setSize (1000, 2000);
    EXPECT_EQ (content.getBounds(), juce::Rectangle<int> (0, 0, 500, 1000));
    EXPECT_EQ (content.getTransform(), juce::AffineTransform::scale (2.0f));
}

// The framework's wrapper asks the editor's constrainer for every size the host proposes.
TEST_F (EditorContainerTest, HostCanResizeItOnlyWithinItsLimitsAndRatio)
{
    // The ratio is width over height; height is held between 400 and 4000, a scale of 0.4 to 4.
    auto* constrainer = container.getConstrainer();
    EXPECT_DOUBLE_EQ (constrainer->getFixedAspectRatio(), 0.5);
    EXPECT_EQ (constrainer->getMinimumHeight(), 400);
    EXPECT_EQ (constrainer->getMaximumHeight(), 4000);

    // Pairs of proposed and granted bounds. 100x200 and 150x390 are too short and rise to 200x400;
    // 3000x6000 is capped at 2000x4000; 400x800 passes as it is; for 700x800 the width is kept and
    // the height follows the ratio to 1400.
    const std::pair<juce::Rectangle<int>, juce::Rectangle<int>> proposals[] {
        { { 0, 0, 100, 200 },    { 0, 0, 200, 400 } },
        { { 0, 0, 150, 390 },    { 0, 0, 200, 400 } },
        { { 0, 0, 3000, 6000 },  { 0, 0, 2000, 4000 } },
        { { 0, 0, 400, 800 },    { 0, 0, 400, 800 } },
        { { 0, 0, 700, 800 },    { 0, 0, 700, 1400 } },
    };

    for (const auto& [proposed, granted] : proposals)
    {
        // The last two flags say the bottom and right edges are moving, so the top-left stays at
        // 0,0.
        constrainer->setBoundsForComponent (&container, proposed, false, false, true, true);
        EXPECT_EQ (container.getBounds(), granted) << proposed.toString();
        // The scale is always the granted height over the design height of 1000.
        EXPECT_EQ (content.getTransform(), juce::AffineTransform::scale ((float) granted.getHeight() / 1000.0f));
    }
}

TEST_F (EditorContainerTest, ShrinksToFitTheDisplayItLiesOn)
{
    // Builds a display whose usable area is its full area cut at usableHeight, at scale 1, so
    // pixels and logical units match.
    const auto makeDisplay = [] (juce::Rectangle<int> total, int usableHeight)
    {
        juce::Displays::Display d {};
        d.totalArea = total;
        d.userArea = total.withHeight (usableHeight);
        d.scale = 1.0;
        return d;
    };

    // 2100 usable rows fit the full height with its margin, so nothing changes.
    container.setTopLeftPosition (100, 0);
    container.fitToDisplay ({ makeDisplay ({ 0, 0, 1920, 2160 }, 2100) });
    EXPECT_EQ (container.getBounds(), juce::Rectangle<int> (100, 0, 500, 1000));

    // 1055 usable: 927 requested at the width 463, which the constrainer's ratio brings to 926.
    container.fitToDisplay ({ makeDisplay ({ 0, 0, 1920, 1080 }, 1055) });
    // The scale is 926/1000.
    EXPECT_EQ (container.getBounds(), juce::Rectangle<int> (100, 0, 463, 926));
    EXPECT_EQ (content.getTransform(), juce::AffineTransform::scale (0.926f));

    // Half on each of two displays: the later one counts.
    container.setBounds (0, 0, 500, 1000);
    // The 500-wide container lies 250 on each display. On the later one, 700 usable less the 128
    // margin implied above (1055 − 927) gives 572, and a width of 286 by the ratio.
    container.fitToDisplay ({ makeDisplay ({ 0, 0, 250, 2000 }, 2000), makeDisplay ({ 250, 0, 250, 1000 }, 700) });
    EXPECT_EQ (container.getBounds(), juce::Rectangle<int> (0, 0, 286, 572));

    // A display too low for the smallest size ends at the minimum.
    container.setBounds (0, 0, 500, 1000);
    // 420 − 128 is 292, below the 400 minimum, so the constrainer settles on 200x400.
    container.fitToDisplay ({ makeDisplay ({ 0, 0, 800, 450 }, 420) });
    EXPECT_EQ (container.getBounds(), juce::Rectangle<int> (0, 0, 200, 400));
}

// The real display here (Xvfb, 1200 pixels high, no window manager) leaves 1072 for the container.
TEST_F (EditorContainerTest, FitsItselfOnlyOnceItIsOnScreen)
{
    // Oversized at the start, so any fit shows up as a change.
    container.setSize (1000, 2000);

    // The parent is not on the desktop, so the container is visible but not showing, and no fit
    // may happen.
    juce::Component window;
    window.setBounds (0, 0, 1200, 1200);
    window.addAndMakeVisible (container);
    EXPECT_FALSE (container.isShowing());
    EXPECT_EQ (container.getBounds(), juce::Rectangle<int> (0, 0, 1000, 2000));

    // Re-added after the window joins the desktop, so the container sees itself become showing and
    // fits.
    window.removeChildComponent (&container);
    window.addToDesktop (0);
    window.setVisible (true);
    window.addAndMakeVisible (container);

    ASSERT_TRUE (container.isShowing());
    const auto usable = juce::Desktop::getInstance().getDisplays().getDisplayForRect (container.getScreenBounds())->userArea;
    // The expected height is the usable height of the display under the container, less the
    // margin; the width is half of it.
    const auto height = usable.getHeight() - ScalingResizeContainer::displayMargin;
    EXPECT_EQ (container.getHeight(), height);
    EXPECT_EQ (container.getWidth(), height / 2);

    // Detached because the container is a fixture member that outlives this local window.
    window.removeChildComponent (&container);
}

TEST (EditorChoice, ProcessorGivesTheScalingContainerWithTheEditorInside)
{
    KestrixAudioProcessor processor;
    // The test owns what createEditor returns; the check goes through the base type as a host
    // would.
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());

    auto* container = dynamic_cast<ScalingResizeContainer*> (editor.get());
    ASSERT_NE (container, nullptr);
    EXPECT_NE (dynamic_cast<KestrixAudioProcessorEditor*> (container->getContent()), nullptr);

    // The editor is released before the wait so that its helper is the one reaped.
    editor.reset();
    waitForHelpersReaped();
}
