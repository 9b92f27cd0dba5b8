#include "UI/OfflineAlert.h"
#include "fuzz/KeptForTheRun.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// Fuzz target for createDrawableFromData, which turns embedded bytes into a picture: whatever the bytes, it must
// answer a drawable or nullptr, without crashing, hanging or reading out of bounds. Drawing the result is left
// out: the framework's software renderer has faults of its own with clipped text (an overlapping memcpy in its
// edge tables) that no input check here can prevent. Built with libFuzzer when the build asks for it, otherwise
// with StandaloneFuzzDriver.cpp, which replays a corpus as a test.

extern "C" int LLVMFuzzerInitialize (int*, char***);
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // Drawables are components: the framework is set up once for the whole run.
    kestrix::fuzz::keptForTheRun<juce::ScopedJuceInitialiser_GUI>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const auto drawable = createDrawableFromData (data, size);
    juce::ignoreUnused (drawable);
    return 0;
}
