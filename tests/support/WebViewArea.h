#pragma once

#include "ImageHelpers.h"

namespace kestrix::test
{
    /** What the editor's web view area shows on screen, told apart by the pages' looks: the status pages are red on
        #181918 with their text in a block in the middle; the game page is dark with white digits in its score line
        at the top, above a red line across the whole view; the offline overlay is #181918 with red pixel-font texts
        and figures from its top down, but no red line across. */
    enum class Shown { loadingPage, gamePage, offlineOverlay, other };

    inline const char* toString (Shown shown)
    {
        switch (shown)
        {
            case Shown::loadingPage:     return "the loading page";
            case Shown::gamePage:        return "the game page";
            case Shown::offlineOverlay:  return "the offline overlay";
            case Shown::other:           break;
        }

        return "something else";
    }

    inline Shown classifyWebViewArea (const juce::Image& view)
    {
        if (! view.isValid())
            return Shown::other;

        const juce::Colour ground (0xff181918), red (0xffef0032);
        int dark = 0, groundPixels = 0, whiteAtTop = 0, redAtTop = 0, redInMiddle = 0, redElsewhere = 0, total = 0;
        bool redLineAtTop = false;
        const auto top = view.getHeight() / 8;

        for (int y = 0; y < view.getHeight(); y += 2)
        {
            int redInRow = 0, inRow = 0;

            for (int x = 0; x < view.getWidth(); x += 2)
            {
                const auto c = view.getPixelAt (x, y);
                ++total;
                ++inRow;

                if (c.getBrightness() < 0.2f)
                    ++dark;

                if (channelDistance (c, ground) < 8)
                    ++groundPixels;

                if (c.getBrightness() > 0.85f && c.getSaturation() < 0.15f && y < view.getHeight() / 10)
                    ++whiteAtTop;

                if (channelDistance (c, red) < 60)
                {
                    ++redInRow;

                    if (y < top)
                        ++redAtTop;

                    const auto inMiddle = std::abs (y - view.getHeight() / 2) < 150 && std::abs (x - view.getWidth() / 2) < 200;
                    (inMiddle ? redInMiddle : redElsewhere)++;
                }
            }

            if (y < top && redInRow > inRow * 9 / 10)
                redLineAtTop = true;
        }

        // A view that has not drawn yet is white all over, or black with the helper's small window in a corner.
        if (dark > total * 3 / 4 && whiteAtTop > 20 && redLineAtTop)
            return Shown::gamePage;

        if (groundPixels > total * 9 / 10 && redInMiddle > 50 && redElsewhere == 0)
            return Shown::loadingPage;

        // The overlay's red figure takes about a fifth of it.
        if (groundPixels > total / 2 && redInMiddle + redElsewhere > total / 10 && redAtTop > 50 && ! redLineAtTop
             && whiteAtTop < 5)
            return Shown::offlineOverlay;

        return Shown::other;
    }
}
