#include "UI/OfflineAlert.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// Fuzz target for createDrawableFromData, which turns embedded bytes into a picture: whatever the bytes, it must
// answer a drawable or nullptr, and a drawable it answers must draw. Built with libFuzzer when the build asks for
// it, otherwise with StandaloneFuzzDriver.cpp, which replays a corpus as a test.

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // Drawables are components: the framework is set up once for the whole run, and never shut down.
    static auto* framework = new juce::ScopedJuceInitialiser_GUI();
    juce::ignoreUnused (framework);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (const auto drawable = createDrawableFromData (data, size))
    {
        juce::Image image (juce::Image::ARGB, 64, 64, true);
        juce::Graphics g (image);
        drawable->drawWithin (g, { 0.0f, 0.0f, 64.0f, 64.0f }, juce::RectanglePlacement::centred, 1.0f);
    }

    return 0;
}
