#pragma once

#include <JuceHeader.h>
#include <sentry_juce/sentry_juce.h>

#include <array>

//==============================================================================
/**
    The framework's on-screen keyboard with two additions per MIDI note: a colour filled over the whole key after
    the framework has drawn it, and on white keys a black label turned to read from the bottom of the key upwards.

    The owner writes both tables directly, on the message thread, before the first paint (or repaints afterwards);
    painting, also on the message thread, only reads them.
*/
class ColouredMidiKeyboardComponent : public juce::MidiKeyboardComponent
{
public:
    ColouredMidiKeyboardComponent (juce::MidiKeyboardState& stateToUse, Orientation orientationToUse)
        : juce::MidiKeyboardComponent (stateToUse, orientationToUse)
    {
        overlayColours.fill (juce::Colours::transparentBlack);
        whiteNoteTexts.fill (juce::String());
    }

    ~ColouredMidiKeyboardComponent() override = default;

    void drawWhiteNote (int noteNumber, juce::Graphics& g, juce::Rectangle<float> area, bool isDown, bool isOver,
                        juce::Colour lineColour, juce::Colour textColour) override
    {
        juce::MidiKeyboardComponent::drawWhiteNote (noteNumber, g, area, isDown, isOver, lineColour, textColour);
        const auto midiNoteNumber = (size_t) noteNumber;
        reportingAssert (midiNoteNumber < overlayColours.size());

        g.setColour (overlayColours[midiNoteNumber]);
        g.fillRect (area);

        // Black whatever text colour the framework passes in, starting 5 pixels above the key's bottom edge.
        g.setColour (juce::Colours::black);
        auto labelBox = area;
        labelBox.removeFromBottom (5.0f);
        const auto turn = juce::AffineTransform::rotation (-juce::MathConstants<float>::halfPi,
                                                           labelBox.getCentreX(), labelBox.getCentreY());
        g.addTransform (turn);
        g.drawText (whiteNoteTexts[midiNoteNumber], labelBox.transformedBy (turn), juce::Justification::centredLeft, true);
        g.addTransform (turn.inverted());
    }

    void drawBlackNote (int noteNumber, juce::Graphics& g, juce::Rectangle<float> area, bool isDown, bool isOver,
                        juce::Colour noteFillColour) override
    {
        juce::MidiKeyboardComponent::drawBlackNote (noteNumber, g, area, isDown, isOver, noteFillColour);
        const auto midiNoteNumber = (size_t) noteNumber;
        reportingAssert (midiNoteNumber < overlayColours.size());

        g.setColour (overlayColours[midiNoteNumber]);
        g.fillRect (area);
    }

    /** The framework's drawing of a white key asks for its text here. A labelled key gets none, so that only the
        turned label shows; any other key keeps the framework's own text (the octave on C keys). All three
        operations check the note number as an unsigned index, so negative numbers fail the check too.
    */
    juce::String getWhiteNoteText (int noteNumber) override
    {
        const auto midiNoteNumber = (size_t) noteNumber;
        reportingAssert (midiNoteNumber < whiteNoteTexts.size());

        if (whiteNoteTexts[midiNoteNumber].isEmpty())
            return juce::MidiKeyboardComponent::getWhiteNoteText (noteNumber);

        return {};
    }

    //==============================================================================
    /** Filled over each note's key after the framework's drawing; transparent black leaves the key as it was. */
    std::array<juce::Colour, 128> overlayColours;

    /** Each white key's label; an empty one shows the framework's own key text. Black notes' entries are unused. */
    std::array<juce::String, 128> whiteNoteTexts;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ColouredMidiKeyboardComponent)
};
