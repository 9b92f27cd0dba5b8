#include "DSP/KestrixPluginProcessor.h"
#include "UI/GameBridge.h"
#include "fuzz/KeptForTheRun.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// Fuzz target for the game web view's navigation filter: web content chooses every address the view is about to
// load, so whatever the address (fragments, keys, values, escapes, any length), the filter must not crash or
// abort, must play no note but the game's sounds, on channel 1 at a level from 0 to 1, must end every note it
// starts, and must send exactly the maker's website to the system browser and nothing else.
//
// The input's first byte picks the start of the address (the game page, the website, a blank page or nothing);
// the rest is the address's text, as UTF-8 when it is valid UTF-8 and byte by byte otherwise. Built with libFuzzer
// when the build asks for it, otherwise with StandaloneFuzzDriver.cpp, which replays the corpus as a test.

extern "C" int LLVMFuzzerInitialize (int*, char***);
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

namespace
{
    #define NAVIGATION_CHECK(condition) \
        do { if (! (condition)) { std::fprintf (stderr, "check failed: %s (line %d)\n", #condition, __LINE__); std::abort(); } } while (false)

    /** Keeps the filter's log lines (one holds the whole address) out of the output. */
    struct SilentLogger final : juce::Logger
    {
        void logMessage (const juce::String&) override {}
    };

    struct Notes final : juce::MidiKeyboardState::Listener
    {
        void handleNoteOn (juce::MidiKeyboardState*, int channel, int note, float velocity) override
        {
            NAVIGATION_CHECK (channel == GameNavigationFilter::soundChannel);
            NAVIGATION_CHECK (std::isfinite (velocity) && velocity >= 0.0f && velocity <= 1.0f);

            bool isSound = false;
            for (const auto& entry : soundNotes)
                isSound = isSound || entry.second == note;

            NAVIGATION_CHECK (isSound);
            ++ons;
        }

        void handleNoteOff (juce::MidiKeyboardState*, int channel, int, float) override
        {
            NAVIGATION_CHECK (channel == GameNavigationFilter::soundChannel);
            ++offs;
        }

        int ons = 0, offs = 0;
    };

    juce::String addressFrom (const std::uint8_t* data, std::size_t size)
    {
        static const juce::String starts[] { "http://127.0.0.1:47613/static/kestrix/index.html?4", websiteRootUrl,
                                             "about:blank", {} };

        if (size == 0)
            return {};

        const auto* text = reinterpret_cast<const char*> (data + 1);
        const auto length = size - 1;
        juce::String rest;

        if (juce::CharPointer_UTF8::isValidString (text, (int) length))
        {
            rest = juce::String::fromUTF8 (text, (int) length);
        }
        else
        {
            juce::String latin1;
            latin1.preallocateBytes (length * 2);

            for (std::size_t i = 0; i < length; ++i)
                latin1 << juce::String::charToString ((juce::juce_wchar) (std::uint8_t) text[i]);

            rest = latin1;
        }

        return starts[data[0] % std::size (starts)] + rest;
    }
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // The filter's note-offs wait on a framework timer: the framework is set up once for the whole run.
    kestrix::fuzz::keptForTheRun<juce::ScopedJuceInitialiser_GUI>();
    juce::Logger::setCurrentLogger (kestrix::fuzz::keptForTheRun<SilentLogger>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const auto address = addressFrom (data, size);

    juce::MidiKeyboardState keyboardState;
    Notes notes;
    keyboardState.addListener (&notes);

    juce::StringArray launched;
    bool allowed = false;

    {
        GameNavigationFilter filter (keyboardState, [&] (const juce::String& a) { launched.add (a); });
        // As the user's click would: the website's addresses are launched (the first one, within the rate).
        allowed = filter.pageAboutToLoad (address, true);
        NAVIGATION_CHECK (notes.ons <= 1);
    }

    // Deleting the filter ends the note it started.
    NAVIGATION_CHECK (notes.offs == notes.ons);

    if (address.startsWith (websiteRootUrl))
    {
        NAVIGATION_CHECK (! allowed);
        NAVIGATION_CHECK (launched.size() == 1 && launched[0] == address);
        NAVIGATION_CHECK (notes.ons == 0);
    }
    else
    {
        NAVIGATION_CHECK (allowed);
        NAVIGATION_CHECK (launched.isEmpty());
    }

    if (! address.contains ("#playSound="))
        NAVIGATION_CHECK (notes.ons == 0);

    // Only a plain web address may be loaded for a page's new window.
    if (GameNavigationFilter::isLoadableNewWindowAddress (address))
        NAVIGATION_CHECK (address.startsWithIgnoreCase ("http://") || address.startsWithIgnoreCase ("https://"));

    keyboardState.removeListener (&notes);
    return 0;
}
