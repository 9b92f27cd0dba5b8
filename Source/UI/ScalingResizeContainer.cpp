#include "ScalingResizeContainer.h"

#include "DSP/KestrixPluginProcessor.h"
#include "UI/KestrixAudioProcessorEditor.h"

ScalingResizeContainer::ScalingResizeContainer (KestrixAudioProcessor& processorToUse)
    : juce::AudioProcessorEditor (processorToUse)
{
    content = std::make_unique<KestrixAudioProcessorEditor> (processorToUse);
    addAndMakeVisible (content.get());

    // The host resizes the window; a corner of our own would sit over the support button.
    setResizable (true, false);

    // The framework's wrapper asks this constrainer for every size the host proposes.
    auto* boundsConstrainer = getConstrainer();
    boundsConstrainer->setFixedAspectRatio (aspectRatio);
    boundsConstrainer->setMinimumHeight (minimumHeight);
    boundsConstrainer->setMaximumHeight (maximumHeight);

    setSize (designWidth, designHeight);
}

ScalingResizeContainer::~ScalingResizeContainer()
{
    content = nullptr;
}

//==============================================================================
// Runs when the wrapper puts the container into the host's window, and at every later change of the parents.
void ScalingResizeContainer::parentHierarchyChanged()
{
    if (! isShowing())
        return;

    fitToDisplay (juce::Desktop::getInstance().getDisplays().displays);
}

void ScalingResizeContainer::fitToDisplay (const juce::Array<juce::Displays::Display>& displays)
{
    const auto* display = findDisplayForBounds (displays, getScreenBounds());

    if (display == nullptr)
        return;

    const auto requested = boundsToFitDisplay (getBounds(), display->userArea.getHeight(), aspectRatio);

    if (! requested.has_value())
        return;

    setBounds (*requested);

    auto* boundsConstrainer = getConstrainer();
    boundsConstrainer->setBoundsForComponent (this, getBounds(), false, false, false, false);
}

const juce::Displays::Display* ScalingResizeContainer::findDisplayForBounds (const juce::Array<juce::Displays::Display>& displays,
                                                                              juce::Rectangle<int> screenBounds)
{
    const juce::Displays::Display* found = nullptr;
    auto largestOverlap = -1;

    for (const auto& display : displays)
    {
        const auto overlap = display.totalArea.getIntersection (screenBounds);
        const auto area = overlap.getWidth() * overlap.getHeight();

        if (area >= largestOverlap)
        {
            largestOverlap = area;
            found = &display;
        }
    }

    return found;
}

std::optional<juce::Rectangle<int>> ScalingResizeContainer::boundsToFitDisplay (juce::Rectangle<int> bounds,
                                                                                 int usableHeight, double ratio)
{
    const auto maxHeight = usableHeight - displayMargin;

    // The container only ever shrinks here: one that fits keeps the size the host or the user gave it.
    if (bounds.getHeight() <= maxHeight)
        return std::nullopt;

    return bounds.withSize ((int) (maxHeight * ratio), maxHeight);
}

//==============================================================================
void ScalingResizeContainer::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff323e44));
}

void ScalingResizeContainer::resized()
{
    // A window without height has no scale that could be inverted for the mouse; it shows nothing anyway.
    if (content == nullptr || getHeight() <= 0)
        return;

    // The content keeps its design size and is drawn larger or smaller; mouse positions reach it through the
    // same transform, in its own 500 by 1000 coordinates.
    content->setBounds (0, 0, getWidth(), getHeight());
    content->setTransform (juce::AffineTransform::scale ((float) getHeight() / (float) designHeight));
    content->setSize (designWidth, designHeight);
}
