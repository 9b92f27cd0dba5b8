#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrix::test
{
    /** What the X display shows in an area of the screen, windows of other processes included (the web view is
        one: the web view embeds its helper process's window). Needs the display the tests run on. */
    juce::Image captureScreenArea (juce::Rectangle<int> area);

    /** Moves the X pointer there and presses its first button, as a user does (xdotool, through the X server), so
        that a page sees a user's gesture. */
    bool clickOnScreen (juce::Point<int> where);
}
