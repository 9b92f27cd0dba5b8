/*
 * Tests ColouredMidiKeyboardComponent by painting it next to a plain juce::MidiKeyboardComponent
 * that is set up the same way and shares one MidiKeyboardState, then comparing pixels. One colour
 * test picks out the framework's blue key texts and another picks out dark label ink. Overlay
 * tests require each visible pixel of a key to equal the plain pixel with the overlay blended over
 * it, and every pixel outside the key to stay the same. Label tests draw a single key to check
 * where the label sits, which way it reads and how it is cut short. A death test checks that note
 * numbers outside the tables trip assertions, and that notes 0 and 127 do not.
 */
#include "UI/ColouredMidiKeyboardComponent.h"
#include "support/ImageHelpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace kestrix::test;

namespace
{
    // The framework's own key texts in a colour no label of ours uses, so that the two can be told apart.
    const juce::Colour frameworkTextColour { 0xff0000ff };

    // Framework text counts as blue when its blue channel beats both red and green by more than
    // 60. For example, 0xff0000ff gives 255 against 0 and passes, while any grey fails.
    bool isFrameworkText (juce::Colour c)   { return c.getBlue() > c.getRed() + 60 && c.getBlue() > c.getGreen() + 60; }
    // Any pixel dark in all three channels counts, so black keys count as ink too, which is why
    // the label check below looks only beneath them.
    bool isInk (juce::Colour c)             { return c.getRed() < 110 && c.getGreen() < 110 && c.getBlue() < 110; }

    /** The editor's keyboard: 400 by 100 with notes 48 to 83, its key width and highlight colours. */
    void setUpLikeTheEditor (juce::MidiKeyboardComponent& keyboard)
    {
        keyboard.setBounds (0, 0, 400, 100);
        keyboard.setAvailableRange (48, 83);
        // Notes 48 to 83 hold three octaves of 7 white keys, 21 in all. 400 / 21 is about 19.05
        // pixels per key, so the white keys fill the width exactly.
        keyboard.setKeyWidth ((float) keyboard.getWidth() / 21.0f);
        keyboard.setColour (juce::MidiKeyboardComponent::mouseOverKeyOverlayColourId, juce::Colour (0xffdf9bec));
        keyboard.setColour (juce::MidiKeyboardComponent::keyDownOverlayColourId, juce::Colour (0xff6ab1fc));
        // Blue text makes the framework's own octave texts stand apart from the black labels.
        keyboard.setColour (juce::MidiKeyboardComponent::textLabelColourId, frameworkTextColour);
        keyboard.setVisible (true);
    }

    bool isBlackNote (int note)
    {
        return juce::MidiMessage::isMidiNoteBlack (note);
    }

    /** The pixels that show a key: its rectangle less a pixel of anti-aliased fringe and, for a white key, less
        the black keys drawn over it. */
    std::function<bool (int, int)> visiblePartOf (const juce::MidiKeyboardComponent& keyboard, int note)
    {
        // Shrinking the key by a pixel leaves out its anti-aliased edge, where exact colours
        // cannot be expected.
        const auto key = keyboard.getRectangleForKey (note).reduced (1.0f);

        juce::Array<juce::Rectangle<float>> covering;
        // Black keys are painted over white ones, so a white key loses each black key in range,
        // grown by a pixel. A black key has nothing over it.
        if (! isBlackNote (note))
            for (int other = keyboard.getRangeStart(); other <= keyboard.getRangeEnd(); ++other)
                if (isBlackNote (other))
                    covering.add (keyboard.getRectangleForKey (other).expanded (1.0f));

        // The lambda captures by value, so the predicate stays valid after this function returns.
        return [=] (int x, int y)
        {
            // A pixel counts by its centre, so pixel (10, 5) is tested at (10.5, 5.5).
            const juce::Point<float> centre ((float) x + 0.5f, (float) y + 0.5f);
            if (! key.contains (centre))
                return false;

            for (const auto& r : covering)
                if (r.contains (centre))
                    return false;

            return true;
        };
    }

    class KeyboardTest : public testing::Test
    {
    protected:
        KeyboardTest()
        {
            setUpLikeTheEditor (plain);
            setUpLikeTheEditor (coloured);
        }

        ~KeyboardTest() override
        {
            // Turns off any notes a test left on before the members are destroyed.
            state.reset();
        }

        // Declared first, so it is built before both keyboards and destroyed after them. Both
        // keyboards read it, so a note pressed here shows on both.
        juce::MidiKeyboardState state;
        juce::MidiKeyboardComponent plain { state, juce::MidiKeyboardComponent::horizontalKeyboard };
        ColouredMidiKeyboardComponent coloured { state, juce::MidiKeyboardComponent::horizontalKeyboard };
    };

    /** Draws one white key on its own into a white image, with the framework's text colour marked. */
    juce::Image drawOneWhiteKey (ColouredMidiKeyboardComponent& keyboard, int note, juce::Rectangle<float> key)
    {
        // The image runs 10 pixels past the key's right and bottom edges, so ink that strays
        // outside the key is still seen.
        juce::Image image (juce::Image::RGB, (int) key.getRight() + 10, (int) key.getBottom() + 10, true);
        juce::Graphics g (image);
        g.fillAll (juce::Colours::white);
        // With a transparent overlay, neither hovered nor pressed, only the label can add ink. The
        // framework's text colour is handed in so that any use of it would show.
        keyboard.drawWhiteNote (note, g, key, false, false, juce::Colours::transparentBlack, frameworkTextColour);
        return image;
    }

    // Returns the smallest rectangle holding every ink pixel, or an empty rectangle when there is
    // none.
    juce::Rectangle<int> inkBounds (const juce::Image& image)
    {
        juce::Rectangle<int> bounds;
        bool any = false;

        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (isInk (image.getPixelAt (x, y)))
                {
                    // The flag starts the rectangle at the first ink pixel instead of growing it
                    // from the default rectangle at the origin.
                    bounds = any ? bounds.getUnion ({ x, y, 1, 1 }) : juce::Rectangle<int> (x, y, 1, 1);
                    any = true;
                }

        return bounds;
    }

    // The area must lie inside the image.
    int countPixels (const juce::Image& image, juce::Rectangle<int> area, const std::function<bool (juce::Colour)>& test)
    {
        int count = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                count += test (image.getPixelAt (x, y)) ? 1 : 0;
        return count;
    }
}

//==============================================================================
TEST_F (KeyboardTest, WithoutOverlaysOrLabelsItLooksExactlyAsTheFrameworkDrawsIt)
{
    // Pressed keys, and labels on black notes, which are never drawn.
    state.noteOn (1, 60, 1.0f);
    state.noteOn (1, 61, 1.0f);
    // Notes 49, 61, 66 and 78 are all black, so their texts must change nothing.
    for (auto note : { 49, 61, 66, 78 })
        coloured.whiteNoteTexts[(size_t) note] = "X";

    const auto expected = paintToImage (plain);
    const auto shown = paintToImage (coloured);

    int differing = 0;
    for (int y = 0; y < expected.getHeight(); ++y)
        for (int x = 0; x < expected.getWidth(); ++x)
            differing += shown.getPixelAt (x, y) != expected.getPixelAt (x, y) ? 1 : 0;

    EXPECT_EQ (differing, 0);
    // This guards against a trivial pass: the framework's C texts must really be drawn,
    // identically on both keyboards.
    EXPECT_GT (countPixels (shown, shown.getBounds(), isFrameworkText), 0) << "the framework's octave texts are drawn";
}

TEST_F (KeyboardTest, ATranslucentOverlayTintsTheWholeKeyPressedOrNot)
{
    struct Case
    {
        int note;
        bool pressed;
    };

    // An alpha of 0x3f makes this crimson roughly a quarter opaque.
    const juce::Colour crimson { 0x3fdc143c };

    // The cases cover white keys 60 and 62 and black key 61, each up and down, plus the top note
    // 83 held.
    for (const auto& c : std::vector<Case> { { 60, false }, { 60, true }, { 62, false }, { 62, true },
                                             { 61, false }, { 61, true }, { 83, true } })
    {
        SCOPED_TRACE (juce::String (c.note) + (c.pressed ? " pressed" : " not pressed"));

        // Each case starts with no note held and only its own overlay set, so earlier cases cannot
        // leak into it.
        state.reset();
        if (c.pressed)
            state.noteOn (1, c.note, 1.0f);

        coloured.overlayColours.fill (juce::Colours::transparentBlack);
        coloured.overlayColours[(size_t) c.note] = crimson;

        const auto expected = paintToImage (plain);
        const auto shown = paintToImage (coloured);

        const auto keyArea = coloured.getRectangleForKey (c.note);
        // Pixels within a pixel of the key's edge, rounded outwards, are neither checked for tint
        // nor required to stay unchanged, because anti-aliasing there may differ.
        const auto fringe = keyArea.expanded (1.0f).getSmallestIntegerContainer();
        const auto inside = visiblePartOf (coloured, c.note);

        int tinted = 0, wrongTint = 0, changedOutside = 0;
        for (int y = 0; y < shown.getHeight(); ++y)
        {
            for (int x = 0; x < shown.getWidth(); ++x)
            {
                const auto before = expected.getPixelAt (x, y), after = shown.getPixelAt (x, y);

                if (inside (x, y))
                {
                    ++tinted;
                    // A visible pixel must match the plain pixel with crimson composited over it,
                    // within a channel distance of 2.
                    wrongTint += channelDistance (after, before.overlaidWith (crimson)) > 2 ? 1 : 0;
                }
                else if (! fringe.contains (x, y))
                {
                    changedOutside += after != before ? 1 : 0;
                }
            }
        }

        // More than 100 tinted pixels keeps the check from passing on an almost empty area.
        EXPECT_GT (tinted, 100);
        EXPECT_EQ (wrongTint, 0);
        EXPECT_EQ (changedOutside, 0);
    }
}

// As in the editor: the first player's C carries "P1", the second's "P2"; the lowest C keeps the framework's text.
TEST_F (KeyboardTest, ALabelledCKeyShowsOnlyItsLabelAndAnUnlabelledOneTheOctave)
{
    const std::vector<std::pair<int, juce::uint32>> overlays {
        { 60, 0x3fdc143c }, { 62, 0x3fdc143c }, { 72, 0x3f9acd32 }, { 74, 0x3f9acd32 }, { 67, 0x3f00008b } };
    for (const auto& [note, argb] : overlays)
        coloured.overlayColours[(size_t) note] = juce::Colour (argb);

    coloured.whiteNoteTexts[60] = "P1";
    coloured.whiteNoteTexts[72] = "P2";
    coloured.whiteNoteTexts[67] = "BALL";

    const auto expected = paintToImage (plain);
    const auto shown = paintToImage (coloured);
    EXPECT_TRUE (writePng (shown, "ColouredKeyboard.png"));

    // The notes go down only after the compared images were taken, so they affect only the saved
    // picture.
    state.noteOn (1, 60, 1.0f);
    state.noteOn (1, 67, 1.0f);
    EXPECT_TRUE (writePng (paintToImage (coloured), "ColouredKeyboard-pressed.png"));

    // This is the first row clear of black keys: the bottom of black key 61, rounded up, plus one.
    // Ink below it can only be label text.
    const auto blackKeyBottom = (int) std::ceil (coloured.getRectangleForKey (61).getBottom()) + 1;

    for (int note = 48; note <= 83; ++note)
    {
        if (isBlackNote (note))
            continue;

        SCOPED_TRACE (note);

        const auto key = coloured.getRectangleForKey (note).reduced (1.0f).getSmallestIntegerContainer();
        const auto belowBlackKeys = key.withTop (blackKeyBottom);
        const auto frameworkText = countPixels (shown, key, isFrameworkText);
        // Framework text is sought over the whole key, but ink only below the black keys.
        const auto ink = countPixels (shown, belowBlackKeys, isInk);

        if (coloured.whiteNoteTexts[(size_t) note].isNotEmpty())
        {
            EXPECT_EQ (frameworkText, 0);
            EXPECT_GT (ink, 10);
        }
        else
        {
            EXPECT_EQ (ink, 0);
            // Of the C keys 48, 60 and 72, only 48 is unlabelled, so it is the one white key
            // expected to keep the framework's text.
            EXPECT_EQ (frameworkText > 0, note % 12 == 0) << "only C keys have the framework's text";

            // The lowest C has no overlay and no label, so every pixel must equal the plain
            // keyboard's.
            if (note == 48)
            {
                int differing = 0;
                for (int y = key.getY(); y < key.getBottom(); ++y)
                    for (int x = key.getX(); x < key.getRight(); ++x)
                        differing += shown.getPixelAt (x, y) != expected.getPixelAt (x, y) ? 1 : 0;
                EXPECT_EQ (differing, 0);
            }
        }
    }
}

//==============================================================================
// One key drawn on its own, with nothing over it, shows where the label lies and which way it reads.
TEST_F (KeyboardTest, TheLabelIsBlackAndReadsUpwardsFromFivePixelsAboveTheBottom)
{
    // The key is 20 by 100 at (10, 10), so its bottom edge is at 110 and its centre x is 20.
    const juce::Rectangle<float> key { 10.0f, 10.0f, 20.0f, 100.0f };

    // An L turned a quarter turn counter-clockwise: its stem lies along the bottom and its foot points upwards
    // on the right. Turned the other way it would have its stem at the top and its foot on the left.
    coloured.whiteNoteTexts[62] = "L";
    const auto image = drawOneWhiteKey (coloured, 62, key);
    EXPECT_TRUE (writePng (image, "ColouredKeyboard-label-L.png"));

    const auto ink = inkBounds (image);
    ASSERT_FALSE (ink.isEmpty());

    // The ink's bottom must lie between 102 and 105: five pixels above the key's bottom, with
    // three pixels of slack for the glyph.
    EXPECT_GE (ink.getBottom(), (int) key.getBottom() - 5 - 3);
    EXPECT_LE (ink.getBottom(), (int) key.getBottom() - 5);
    EXPECT_NEAR (ink.toFloat().getCentreX(), key.getCentreX(), 2.5f);

    const auto centre = ink.getCentre();
    const auto quarter = [&] (bool right, bool lower)
    {
        // Each quarter leaves out the ink's centre row and column, so a stroke through the middle
        // does not count in two quarters.
        return countPixels (image, ink.withLeft (right ? centre.x + 1 : ink.getX()).withRight (right ? ink.getRight() : centre.x - 1)
                                      .withTop (lower ? centre.y + 1 : ink.getY()).withBottom (lower ? ink.getBottom() : centre.y - 1),
                            isInk);
    };

    // Read upwards, an L has its stem at the bottom and its foot rising on the right. That leaves
    // the upper left empty.
    EXPECT_EQ (quarter (false, false), 0) << "upper left";
    EXPECT_GT (quarter (false, true), 0) << "lower left";
    EXPECT_GT (quarter (true, false), 0) << "upper right";

    // Black, though the framework's text colour was handed in: the darkest pixel of the ink is neutral and nearly
    // black (the stroke's full-coverage middle).
    EXPECT_EQ (countPixels (image, image.getBounds(), isFrameworkText), 0);
    EXPECT_GT (countPixels (image, image.getBounds(), [] (juce::Colour c)
                                                      { return c.getRed() <= 16 && c.getGreen() <= 16 && c.getBlue() <= 16; }), 0);
}

TEST_F (KeyboardTest, ALabelLongerThanTheKeyEndsInAnEllipsis)
{
    // Thirty M's cannot fit along 60 pixels less the 5-pixel margin, so the text must be cut
    // short.
    const juce::Rectangle<float> key { 10.0f, 10.0f, 20.0f, 60.0f };

    coloured.whiteNoteTexts[62] = juce::String::repeatedString ("M", 30);
    const auto image = drawOneWhiteKey (coloured, 62, key);
    EXPECT_TRUE (writePng (image, "ColouredKeyboard-label-ellipsis.png"));

    const auto ink = inkBounds (image);
    ASSERT_FALSE (ink.isEmpty());
    EXPECT_GE (ink.getY(), (int) key.getY());
    EXPECT_LE (ink.getBottom(), (int) key.getBottom() - 5);

    // Runs of rows with ink, from the top: an ellipsis is three small dots, where an M is a large block.
    juce::Array<juce::Rectangle<int>> runs;
    // Rows with ink are grouped into runs separated by blank rows. Because the text reads upwards,
    // its end, the ellipsis, lies at the top.
    for (int y = ink.getY(); y < ink.getBottom(); ++y)
    {
        const auto row = ink.withY (y).withHeight (1);
        if (countPixels (image, row, isInk) == 0)
            continue;

        juce::Rectangle<int> rowInk;
        for (int x = row.getX(); x < row.getRight(); ++x)
            if (isInk (image.getPixelAt (x, y)))
                rowInk = rowInk.isEmpty() ? juce::Rectangle<int> (x, y, 1, 1) : rowInk.getUnion ({ x, y, 1, 1 });

        // A row that directly follows the last run extends it, and any gap starts a new run.
        if (! runs.isEmpty() && runs.getLast().getBottom() == y)
            runs.getReference (runs.size() - 1) = runs.getLast().getUnion (rowInk);
        else
            runs.add (rowInk);
    }

    // Three dots and at least one letter are needed for the checks below.
    ASSERT_GE (runs.size(), 4);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_LE (runs[i].getWidth(), 4) << "dot " << i;
        EXPECT_LE (runs[i].getHeight(), 4) << "dot " << i;
    }
    EXPECT_GT (runs[3].getWidth(), 4) << "the last letter before the dots";
}

//==============================================================================
namespace
{
    /** Leaves the label check out of the way, so that the white-key drawing reaches its own check. */
    struct KeyboardWithUncheckedTexts final : ColouredMidiKeyboardComponent
    {
        using ColouredMidiKeyboardComponent::ColouredMidiKeyboardComponent;
        // This returns an empty text without indexing the table, so drawWhiteNote goes on to the
        // overlay lookup and its own check.
        juce::String getWhiteNoteText (int) override { return {}; }
    };

    void drawWhite (ColouredMidiKeyboardComponent& keyboard, int note)
    {
        // The image exists only as a target for drawing; what matters is whether the call asserts.
        juce::Image image (juce::Image::RGB, 20, 100, true);
        juce::Graphics g (image);
        keyboard.drawWhiteNote (note, g, { 0.0f, 0.0f, 20.0f, 100.0f }, false, false, juce::Colours::grey, juce::Colours::black);
    }

    void drawBlack (ColouredMidiKeyboardComponent& keyboard, int note)
    {
        juce::Image image (juce::Image::RGB, 20, 100, true);
        juce::Graphics g (image);
        keyboard.drawBlackNote (note, g, { 0.0f, 0.0f, 14.0f, 70.0f }, false, false, juce::Colours::black);
    }
}

TEST (ColouredKeyboardDeathTest, NoteNumbersOutsideTheTablesAreReported)
{
    // The threadsafe style re-runs the test binary for each death statement instead of forking a
    // process that may already have threads.
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    struct Case
    {
        const char* operation;
        std::function<void (ColouredMidiKeyboardComponent&, int)> call;
        bool uncheckedTexts;
        std::string report;
    };

    // These are regular expressions, so dots and parentheses are escaped. Each case appends the
    // line number it expects.
    const std::string colourCheck = "Failed Assertion 'midiNoteNumber < overlayColours\\.size\\(\\)' in ColouredMidiKeyboardComponent\\.h:";
    const std::string textCheck = "Failed Assertion 'midiNoteNumber < whiteNoteTexts\\.size\\(\\)' in ColouredMidiKeyboardComponent\\.h:";

    const std::vector<Case> cases {
        // The framework's white-key drawing asks for the key's text first, so that check is the one that fires.
        { "drawWhiteNote", drawWhite, false, textCheck + "67" },
        { "drawWhiteNote past the text", drawWhite, true, colourCheck + "33" },
        { "drawBlackNote", drawBlack, false, colourCheck + "54" },
        { "getWhiteNoteText", [] (ColouredMidiKeyboardComponent& k, int note) { (void) k.getWhiteNoteText (note); }, false,
          textCheck + "67" },
    };

    for (const auto& c : cases)
    {
        // The notes are one past the top index, a negative number, and a number far past the end.
        for (auto note : { 128, -1, 1000 })
        {
            SCOPED_TRACE (juce::String (c.operation) + " " + juce::String (note));

            // The state and keyboard are built inside the death statement, so they exist only in
            // the process that is expected to die.
            EXPECT_DEATH ({
                juce::MidiKeyboardState state;
                std::unique_ptr<ColouredMidiKeyboardComponent> keyboard;
                if (c.uncheckedTexts)
                    keyboard = std::make_unique<KeyboardWithUncheckedTexts> (state, juce::MidiKeyboardComponent::horizontalKeyboard);
                else
                    keyboard = std::make_unique<ColouredMidiKeyboardComponent> (state, juce::MidiKeyboardComponent::horizontalKeyboard);
                c.call (*keyboard, note);
            }, c.report);
        }
    }

    // The edges of the tables are inside.
    juce::MidiKeyboardState state;
    ColouredMidiKeyboardComponent keyboard (state, juce::MidiKeyboardComponent::horizontalKeyboard);
    // 0 and 127 are the first and last indices of the tables, so these calls must return normally.
    for (auto note : { 0, 127 })
    {
        drawWhite (keyboard, note);
        drawBlack (keyboard, note);
        (void) keyboard.getWhiteNoteText (note);
    }
}
