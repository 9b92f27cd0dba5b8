#pragma once

// Only the framework's GUI module: the tests' main includes this after the module with its X headers.
#include <juce_gui_basics/juce_gui_basics.h>

/*  The plug-in draws all its text with one typeface that it carries in the program, compiled in at build time,
    and never with a font of the machine: a machine may have none, or others that draw the same text wider,
    thinner or not at all. Every text of the product asks for the framework's default sans-serif font, which the
    default look-and-feel resolves to its default sans-serif typeface; so the carried typeface is given to each
    look-and-feel that can be the default: the editors' shared one, and the framework's own, which draws whenever
    no editor is open (the crash-warning editor, the feedback window after a crash).

    The product's texts are all plain, so the one face carried serves them all. Message thread only: the
    framework's font lists and look-and-feels belong to it.
*/

/** The carried typeface: one object for the whole process, made from the compiled-in font on first use. */
juce::Typeface::Ptr getProductTypeface();

/** Makes the carried typeface the default sans-serif typeface of this look-and-feel. */
void useProductTypeface (juce::LookAndFeel& lookAndFeel);

/** Makes the carried typeface that of the framework's own default look-and-feel, which lasts until the framework
    shuts down; the plug-in's factory calls this for every plug-in it creates. Called on another thread, it posts
    this to the message thread. */
void useProductTypefaceByDefault();
