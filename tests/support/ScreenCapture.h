#pragma once

#include <JuceHeader.h>

namespace kestrix::test
{
    /** What the X display shows in an area of the screen, windows of other processes included (the web view is
        one: the web view embeds its helper process's window). Needs the display the tests run on. */
    juce::Image captureScreenArea (juce::Rectangle<int> area);
}
