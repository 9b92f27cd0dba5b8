#pragma once

#include <JuceHeader.h>

#include <functional>
#include <memory>

//==============================================================================
/**
    The picture that takes the game's place after a network error: red pixel-font texts and a figure that glow on
    a near-black ground. A click anywhere on it calls onClick, with which the owner retries the game page.

    The picture is drawn in paint(), fitted to the overlay with its proportions kept, rather than added as a child,
    so that the overlay itself receives the mouse. Everything here runs on the message thread.
*/
class OfflineAlert : public juce::Component
{
public:
    /** The owner must supply onClick: a click without it is a broken invariant and ends the process. */
    explicit OfflineAlert (std::function<void()> onClick);
    ~OfflineAlert() override;

    void mouseUp (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void resized() override;

private:
    //==============================================================================
    juce::Component* on = nullptr;              // the red element of drawable1, which owns it
    juce::DropShadowEffect shadow;              // the glow put on on; outlives drawable1, which refers to it
    std::function<void()> onClick;
    std::unique_ptr<juce::Drawable> drawable1;

    juce::Image picture;                        // drawable1 as last painted, for pictureArea at pictureScale
    juce::Rectangle<int> pictureArea;
    float pictureScale = 1.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OfflineAlert)
};

//==============================================================================
/** The first descendant of parent, depth-first in child order, whose component name is exactly name; the parent
    itself is never compared. A match anywhere below an earlier child beats a later sibling. */
juce::Component* findChildByName (juce::Component* parent, const juce::String& name);

/** A drawable made from image bytes (any format the framework reads) or from SVG text, plain or gzip-compressed.
    Anything else, including empty or broken data, gives nullptr. The bytes are not kept. */
std::unique_ptr<juce::Drawable> createDrawableFromData (const void* data, size_t numBytes);
