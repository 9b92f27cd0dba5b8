#pragma once

#include <JuceHeader.h>

#include <optional>

class KestrixAudioProcessor;
class KestrixAudioProcessorEditor;

//==============================================================================
/**
    The plug-in's normal editor: holds the editor window, which is always laid out at 500 by 1000, and shows it
    scaled to the height that the host gives the window.

    The host may resize it between the heights 400 and 4000, always twice as high as wide; when it first appears
    on a display too low for it, it shrinks to fit.
*/
class ScalingResizeContainer : public juce::AudioProcessorEditor
{
public:
    explicit ScalingResizeContainer (KestrixAudioProcessor&);
    ~ScalingResizeContainer() override;

    //==============================================================================
    void parentHierarchyChanged() override;
    void paint (juce::Graphics&) override;
    void resized() override;

    //==============================================================================
    /** Shrinks the container to the usable height of the display it lies on, less a margin, when it is higher.
        Takes the displays as data, so that the rule can be checked with displays that the machine does not have. */
    void fitToDisplay (const juce::Array<juce::Displays::Display>& displays);

    /** The display whose total area has the largest overlap with the given screen area; a later display wins a
        tie, so with no overlap at all the last display is taken. Null when there are no displays. */
    static const juce::Displays::Display* findDisplayForBounds (const juce::Array<juce::Displays::Display>& displays,
                                                                 juce::Rectangle<int> screenBounds);

    /** The bounds that fitting asks for before the constrainer applies its limits, or nothing when the bounds
        already fit under a display with the given usable height. */
    static std::optional<juce::Rectangle<int>> boundsToFitDisplay (juce::Rectangle<int> bounds, int usableHeight,
                                                                    double aspectRatio);

    KestrixAudioProcessorEditor* getContent() const noexcept     { return content.get(); }

    static constexpr int designWidth = 500, designHeight = 1000;
    static constexpr double aspectRatio = 0.5;
    static constexpr int minimumHeight = 400, maximumHeight = 4000;

    /** Kept free below the display's usable height, so that the host's own window frame and controls fit. */
    static constexpr int displayMargin = 128;

private:
    std::unique_ptr<KestrixAudioProcessorEditor> content;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ScalingResizeContainer)
};
