#include "UI/KestrixAudioProcessorEditor.h"
#include "UI/ProductTypeface.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace
{
    /** The typeface that the default look-and-feel gives a font now, not one kept from before: a font keeps the
        typeface it was first given, and the framework keeps one for each name and style. */
    juce::Typeface* typefaceDrawnWith (const std::function<juce::Font()>& makeFont)
    {
        juce::Typeface::clearTypefaceCache();
        return makeFont().getTypefacePtr().get();
    }
}

TEST (ProductTypeface, IsThePlainFaceCompiledIntoTheProgram)
{
    const auto typeface = getProductTypeface();
    ASSERT_NE (typeface, nullptr);

    EXPECT_EQ (typeface->getName(), "Liberation Sans");
    EXPECT_EQ (typeface->getStyle(), "Regular");
    EXPECT_EQ (getProductTypeface().get(), typeface.get()) << "one object for the whole process";
}

TEST (ProductTypeface, EveryTextIsDrawnWithItWhicheverLookAndFeelIsTheDefault)
{
    // The fonts that the product's texts ask for: the graphics context's own (the keyboard's labels), the
    // framework's key texts, and the plain "Regular" fonts of the labels in the feedback window and the
    // crash-warning editor.
    const std::vector<std::pair<const char*, std::function<juce::Font()>>> fonts {
        { "a graphics context's font",   [] { return juce::Font(); } },
        { "the keyboard's key text",     [] { return juce::Font (12.0f).withHorizontalScale (0.8f); } },
        { "a label's plain font",        [] { return juce::Font (15.0f, juce::Font::plain).withTypefaceStyle ("Regular"); } },
    };

    MarvaneLookAndFeel editorsLookAndFeel;

    // Without an editor the framework's own look-and-feel draws (the feedback window after a crash, the
    // crash-warning editor); while editors are open, theirs.
    for (auto* installed : { static_cast<juce::LookAndFeel*> (nullptr), static_cast<juce::LookAndFeel*> (&editorsLookAndFeel) })
    {
        juce::LookAndFeel::setDefaultLookAndFeel (installed);

        for (const auto& [what, makeFont] : fonts)
            EXPECT_EQ (typefaceDrawnWith (makeFont), getProductTypeface().get())
                << what << (installed == nullptr ? ", without an editor" : ", with the editors' look-and-feel");
    }

    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}
