/*
 * Checks two static helpers of ScalingResizeContainer and the CrashWarningComponent. The
 * display-fit tests call boundsToFitDisplay with a usable height and findDisplayForBounds with
 * displays built by the local display() helpers. The crash-warning tests share a fixture that
 * builds a KestrixAudioProcessor and a CrashWarningComponent over it. They then check the editor's
 * single label for its layout, its painted pixels and how it reacts to clicks.
 */
#include "DSP/KestrixPluginProcessor.h"
#include "UI/CrashWarningComponent.h"
#include "UI/ScalingResizeContainer.h"
#include "support/ImageHelpers.h"

#include <gtest/gtest.h>

using namespace kestrix::test;

namespace
{
    // Builds a non-main display at scale 1.0 and 96 dpi, so that only the total and usable areas
    // differ between the cases.
    juce::Displays::Display display (juce::Rectangle<int> totalArea, juce::Rectangle<int> userArea)
    {
        juce::Displays::Display d {};
        d.isMain = false;
        d.totalArea = totalArea;
        d.userArea = userArea;
        d.scale = 1.0;
        d.dpi = 96.0;
        return d;
    }

    juce::Displays::Display display (juce::Rectangle<int> totalArea)
    {
        return display (totalArea, totalArea);
    }
}

//==============================================================================
// The container keeps a margin of 128 below the usable height of its display, and only ever shrinks to it.
TEST (DisplayFit, ShrinksToTheUsableHeightLessTheMargin)
{
    const auto designBounds = juce::Rectangle<int> (30, 40, 500, 1000);

    // 1055 less 128 leaves 927, the new height; the width keeps the 1:2 ratio, 500 * 927 / 1000 =
    // 463.5, and comes out as 463.
    EXPECT_EQ (ScalingResizeContainer::boundsToFitDisplay (designBounds, 1055, 0.5), juce::Rectangle<int> (30, 40, 463, 927));
    // 1127 less 128 leaves 999, one short of the design height, so it still shrinks: a width of
    // 499.5 becomes 499.
    EXPECT_EQ (ScalingResizeContainer::boundsToFitDisplay (designBounds, 1127, 0.5), juce::Rectangle<int> (30, 40, 499, 999));
    // 1128 less 128 is exactly the design height of 1000, so there is nothing to shrink and no
    // bounds come back.
    EXPECT_EQ (ScalingResizeContainer::boundsToFitDisplay (designBounds, 1128, 0.5), std::nullopt);
    EXPECT_EQ (ScalingResizeContainer::boundsToFitDisplay (designBounds, 2160, 0.5), std::nullopt);

    // Below the constrainer's minimum the request is still made; the constrainer then raises it to 400.
    EXPECT_EQ (ScalingResizeContainer::boundsToFitDisplay (designBounds, 428, 0.5), juce::Rectangle<int> (30, 40, 150, 300));
}

TEST (DisplayFit, TakesTheDisplayWithTheLargestOverlapAndTheLaterOneOnATie)
{
    // Display 0 reserves a 30-pixel strip at its top, display 1 sits to its right, and display 2
    // spans both from below.
    const juce::Array<juce::Displays::Display> displays {
        display ({ 0, 0, 1000, 1200 }, { 0, 30, 1000, 1170 }),
        display ({ 1000, 0, 1000, 1200 }),
        display ({ 0, 1200, 2000, 800 }),
    };

    // Turns the returned pointer into its index in the array, or -1 when nothing is found.
    const auto chosen = [&] (juce::Rectangle<int> screenBounds)
    {
        const auto* found = ScalingResizeContainer::findDisplayForBounds (displays, screenBounds);
        return found == nullptr ? -1 : (int) (found - displays.begin());
    };

    EXPECT_EQ (chosen ({ 100, 100, 500, 1000 }), 0);
    // Spans x 900 to 1400: 100 wide on display 0 and 400 on display 1.
    EXPECT_EQ (chosen ({ 900, 100, 500, 1000 }), 1);
    EXPECT_EQ (chosen ({ 750, 100, 500, 1000 }), 1);     // 250 by 1000 on each of the first two
    // Spans y 700 to 1700: 500 by 500 on display 0 and 500 by 500 on display 2, a tie that goes to
    // the later one.
    EXPECT_EQ (chosen ({ 100, 700, 500, 1000 }), 2);
    EXPECT_EQ (chosen ({ 5000, 5000, 500, 1000 }), 2);   // on none: the last

    EXPECT_EQ (ScalingResizeContainer::findDisplayForBounds ({}, { 0, 0, 500, 1000 }), nullptr);
}

//==============================================================================
namespace
{
    // The editor is declared after the processor, so it is constructed after it and gets a fully
    // built processor.
    class CrashWarningTest : public testing::Test
    {
    protected:
        // Returns the editor's one child as a Label, recording a failure if the child count is not
        // one or the child is not a Label.
        juce::Label& label() const
        {
            EXPECT_EQ (editor.getNumChildComponents(), 1);
            auto* l = dynamic_cast<juce::Label*> (editor.getChildComponent (0));
            EXPECT_NE (l, nullptr);
            return *l;
        }

        KestrixAudioProcessor processor;
        CrashWarningComponent editor { processor };
    };
}

TEST_F (CrashWarningTest, IsAFixedNoticeOfOneRedLine)
{
    EXPECT_EQ (editor.getBounds(), juce::Rectangle<int> (0, 0, 420, 180));
    EXPECT_FALSE (editor.isResizable());

    auto& l = label();
    EXPECT_EQ (l.getName(), "new label");
    EXPECT_EQ (l.getText(), "Please use the AU version!");
    EXPECT_EQ (l.getBounds(), juce::Rectangle<int> (20, 20, 380, 140));
    EXPECT_FLOAT_EQ (l.getFont().getHeight(), 56.2f);
    EXPECT_FALSE (l.getFont().isBold() || l.getFont().isItalic() || l.getFont().isUnderlined());
    EXPECT_EQ (l.getFont().getTypefaceStyle(), "Regular");
    EXPECT_EQ (l.getJustificationType(), juce::Justification (juce::Justification::centred));
    EXPECT_EQ (l.findColour (juce::Label::textColourId), juce::Colour (0xffcd3636));
    EXPECT_EQ (l.findColour (juce::TextEditor::textColourId), juce::Colour (0xff000000));
    EXPECT_EQ (l.findColour (juce::TextEditor::backgroundColourId), juce::Colour (0x00000000));

    // The host's later resizing leaves the label where it is.
    editor.setSize (800, 600);
    EXPECT_EQ (l.getBounds(), juce::Rectangle<int> (20, 20, 380, 140));
}

TEST_F (CrashWarningTest, ShowsTheRedTextOnItsDarkGround)
{
    const auto image = paintToImage (editor);
    writePng (image, "crash-warning.png");

    // Both points lie outside the label's box from 20,20 to 400,160, so they show the editor's own
    // background; alpha is forced to 1 so only the colour is compared.
    EXPECT_EQ (image.getPixelAt (5, 5).withAlpha (1.0f), juce::Colour (0xff181818));
    EXPECT_EQ (image.getPixelAt (415, 175).withAlpha (1.0f), juce::Colour (0xff181818));

    // The text is drawn red, centred in the label's box: red pixels inside it, none outside.
    int redInside = 0, redOutside = 0;
    juce::Rectangle<int> redArea;

    // Every pixel within a channel distance of 40 of the text red is counted as inside or outside
    // the label box, and the box around all such pixels is grown to include it.
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (channelDistance (image.getPixelAt (x, y).withAlpha (1.0f), juce::Colour (0xffcd3636)) < 40)
            {
                (juce::Rectangle<int> (20, 20, 380, 140).contains (x, y) ? redInside : redOutside)++;
                redArea = redArea.isEmpty() ? juce::Rectangle<int> (x, y, 1, 1) : redArea.getUnion ({ x, y, 1, 1 });
            }

    EXPECT_GT (redInside, 500);
    EXPECT_EQ (redOutside, 0);
    // The label box's centre is 20 + 380 / 2 = 210 across and 20 + 140 / 2 = 90 down.
    EXPECT_NEAR (redArea.getCentreX(), 210, 6);
    EXPECT_NEAR (redArea.getCentreY(), 90, 10);
}

TEST_F (CrashWarningTest, ClickingTheTextOpensNoEditor)
{
    auto& l = label();
    EXPECT_FALSE (l.isEditableOnSingleClick());
    EXPECT_FALSE (l.isEditableOnDoubleClick());
    EXPECT_FALSE (l.getWantsKeyboardFocus());

    // A left-button event at 100,60 in the label's own coordinates, with the label as both event
    // and original component and a click count of 2.
    const juce::MouseEvent click (juce::Desktop::getInstance().getMainMouseSource(), { 100.0f, 60.0f },
                                  juce::ModifierKeys::leftButtonModifier, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                  &l, &l, juce::Time::getCurrentTime(), { 100.0f, 60.0f },
                                  juce::Time::getCurrentTime(), 2, false);
    // The handlers are called through the Component base, where they are public, and dispatch to
    // the Label's overrides.
    auto& asComponent = static_cast<juce::Component&> (l);
    asComponent.mouseDown (click);
    asComponent.mouseUp (click);
    asComponent.mouseDoubleClick (click);

    EXPECT_EQ (l.getCurrentTextEditor(), nullptr);
    EXPECT_FALSE (l.isBeingEdited());
}
