#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

namespace kestrix::test
{
    /** Paints a component and its children into an image at 1:1, as the window would show it; no display needed. */
    inline juce::Image paintToImage (juce::Component& component)
    {
        return component.createComponentSnapshot (component.getLocalBounds(), true, 1.0f);
    }

    /** The largest difference of the red, green, blue and alpha channels of two colours. */
    inline int channelDistance (juce::Colour a, juce::Colour b)
    {
        return juce::jmax (std::abs (a.getRed() - b.getRed()), std::abs (a.getGreen() - b.getGreen()),
                           std::abs (a.getBlue() - b.getBlue()), std::abs (a.getAlpha() - b.getAlpha()));
    }

    /** How far two pictures of the same size lie apart: the mean over their pixels of channelDistance, alpha left
        out (a screen has none). */
    inline double meanChannelDistance (const juce::Image& a, const juce::Image& b)
    {
        double sum = 0.0;

        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                sum += channelDistance (a.getPixelAt (x, y).withAlpha (1.0f), b.getPixelAt (x, y).withAlpha (1.0f));

        return sum / (a.getWidth() * a.getHeight());
    }

    /** Where tests leave what they rendered, for a person to look at: "test-output" beside the test binary. */
    inline juce::File testOutputFolder()
    {
        const auto folder = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("test-output");
        folder.createDirectory();
        return folder;
    }

    /** Writes an image as a PNG file into testOutputFolder(); answers whether it was written. */
    inline bool writePng (const juce::Image& image, const juce::String& fileName)
    {
        const auto file = testOutputFolder().getChildFile (fileName);
        file.deleteFile();

        juce::FileOutputStream out (file);
        return image.isValid() && out.openedOk() && juce::PNGImageFormat().writeImageToStream (image, out);
    }
}
