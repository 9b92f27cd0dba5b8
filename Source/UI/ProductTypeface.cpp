#include "ProductTypeface.h"

#include <ProductTypefaceData.h>

juce::Typeface::Ptr getProductTypeface()
{
    // The framework keeps its own copy of the bytes, so the typeface does not depend on the data's lifetime.
    static const auto typeface = juce::Typeface::createSystemTypefaceFor (ProductTypefaceData::productTypeface,
                                                                          (size_t) ProductTypefaceData::productTypefaceSize);
    return typeface;
}

void useProductTypeface (juce::LookAndFeel& lookAndFeel)
{
    lookAndFeel.setDefaultSansSerifTypeface (getProductTypeface());
}

void useProductTypefaceByDefault()
{
    // The plug-in's factory calls this, and a process's first plug-in comes before any editor installs its
    // look-and-feel: the default is then the framework's own, created here if need be.
    const auto setUp = [] { useProductTypeface (juce::LookAndFeel::getDefaultLookAndFeel()); };

    if (juce::MessageManager::existsAndIsCurrentThread())
        setUp();
    else
        juce::MessageManager::callAsync (setUp);
}
