// The framework's X11 bindings and the X headers, in this file alone: they define macros (None among them) that
// clash with names in other headers. They must come before the framework is first included.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "ScreenCapture.h"

namespace kestrix::test
{
    juce::Image captureScreenArea (juce::Rectangle<int> area)
    {
        auto* x11 = juce::X11Symbols::getInstance();

        if (x11 == nullptr || ! x11->loadAllSymbols() || area.isEmpty())
            return {};

        // A connection of its own, so that the framework's is never used from here.
        auto* display = x11->xOpenDisplay (nullptr);

        if (display == nullptr)
            return {};

        juce::Image result;

        if (auto* ximage = x11->xGetImage (display, x11->xDefaultRootWindow (display), area.getX(), area.getY(),
                                           (unsigned int) area.getWidth(), (unsigned int) area.getHeight(),
                                           AllPlanes, ZPixmap))
        {
            result = juce::Image (juce::Image::RGB, area.getWidth(), area.getHeight(), false);
            const juce::Image::BitmapData pixels (result, juce::Image::BitmapData::writeOnly);

            for (int y = 0; y < area.getHeight(); ++y)
            {
                for (int x = 0; x < area.getWidth(); ++x)
                {
                    // A 24-bit true-colour screen, as Xvfb and desktops give: 0x00RRGGBB.
                    const auto pixel = XGetPixel (ximage, x, y);
                    pixels.setPixelColour (x, y, juce::Colour ((juce::uint8) (pixel >> 16), (juce::uint8) (pixel >> 8),
                                                               (juce::uint8) pixel));
                }
            }

            x11->xDestroyImage (ximage);
        }

        x11->xCloseDisplay (display);
        return result;
    }

    bool clickOnScreen (juce::Point<int> where)
    {
        juce::ChildProcess xdotool;

        if (! xdotool.start (juce::StringArray { "xdotool", "mousemove", juce::String (where.x), juce::String (where.y),
                                                 "click", "1" }))
            return false;

        return xdotool.waitForProcessToFinish (10000) && xdotool.getExitCode() == 0;
    }
}
