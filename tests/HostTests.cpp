#include "support/AudioMeasures.h"
#include "support/HostedPlugin.h"
#include "support/SignalHandlers.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <unistd.h>

// Loads the built plug-in bundles the way a host does, through the framework's own plug-in hosting.

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 512;

    using Format = kestrix::test::PluginFormat;
    using kestrix::test::pluginFormats;

    class RealHostTest : public testing::TestWithParam<Format>
    {
    protected:
        std::unique_ptr<juce::PluginDescription> describe() const
        {
            return host.describe (GetParam());
        }

        std::unique_ptr<juce::AudioPluginInstance> load (const juce::PluginDescription& description) const
        {
            juce::String error;
            auto instance = host.load (description, error);
            EXPECT_TRUE (error.isEmpty()) << error;
            return instance;
        }

        kestrix::test::PluginHost host;
    };

    /** Runs the plug-in for at least the given time with one note-on at its start, and returns the first two
        channels of its output. */
    juce::AudioBuffer<float> playNote (juce::AudioPluginInstance& plugin, int note, juce::uint8 velocity, double seconds)
    {
        const auto numBlocks = (int) std::ceil (seconds * sampleRate / blockSize);
        juce::AudioBuffer<float> output (2, numBlocks * blockSize);
        juce::AudioBuffer<float> block (juce::jmax (plugin.getTotalNumOutputChannels(), 2), blockSize);

        for (int i = 0; i < numBlocks; ++i)
        {
            block.clear();
            juce::MidiBuffer midi;
            if (i == 0)
                midi.addEvent (juce::MidiMessage::noteOn (1, note, velocity), 0);

            plugin.processBlock (block, midi);

            for (int channel = 0; channel < 2; ++channel)
                output.copyFrom (channel, i * blockSize, block, channel, 0, blockSize);
        }

        return output;
    }

    kestrix::test::DecodedSample committedSample (const char* name)
    {
        const auto file = juce::File (KESTRIX_SOURCE_DIR).getChildFile ("Resources/Samples").getChildFile (name);
        return kestrix::test::decodeSample (file.createInputStream());
    }

    juce::File pluginLogFolder()     { return juce::FileLogger::getSystemLogFileFolder().getChildFile ("Logs"); }
    juce::File pluginCrashFolder()   { return juce::File ("~/Kestrix/Crashes"); }

    juce::Array<juce::File> pluginLogFiles()
    {
        return pluginLogFolder().findChildFiles (juce::File::findFiles, false, "Kestrix*.log");
    }

    juce::String midiText (const juce::MidiBuffer& midi)
    {
        juce::String text;
        for (const auto metadata : midi)
            text << metadata.samplePosition << ":" << metadata.getMessage().getDescription() << "\n";
        return text;
    }
}

TEST_P (RealHostTest, HostSeesTheIdentity)
{
    const auto description = describe();
    ASSERT_NE (description, nullptr) << "no plug-in found in " << GetParam().bundle;

    EXPECT_EQ (description->name, "Kestrix");
    EXPECT_EQ (description->manufacturerName, "Marvane");
    // LV2 has no version text: a host reads the minor and micro version from the bundle's description instead.
    if (juce::String (GetParam().name) == "LV2")
    {
        const auto dsp = juce::File (GetParam().bundle).getChildFile ("dsp.ttl").loadFileAsString();
        EXPECT_TRUE (dsp.contains ("lv2:minorVersion 2 ;") && dsp.contains ("lv2:microVersion 103 ;")) << dsp;
    }
    else
    {
        EXPECT_EQ (description->version, "1.2.103");
    }

    EXPECT_TRUE (description->isInstrument);
    EXPECT_EQ (description->numInputChannels, 0);
    EXPECT_EQ (description->numOutputChannels, 2);
}

TEST_P (RealHostTest, MidiInAndOutAndTheOutputLayouts)
{
    const auto description = describe();
    ASSERT_NE (description, nullptr);
    auto plugin = load (*description);
    ASSERT_NE (plugin, nullptr);

    EXPECT_TRUE (plugin->acceptsMidi());
    EXPECT_TRUE (plugin->producesMidi());

    using Set = juce::AudioChannelSet;
    struct Case { Set output; bool accepted; };

    for (const auto& c : { Case { Set::mono(), GetParam().hostCanChooseMono },
                           Case { Set::stereo(), true },
                           Case { Set::create5point1(), false } })
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.outputBuses.add (c.output);
        EXPECT_EQ (plugin->checkBusesLayoutSupported (layout), c.accepted) << c.output.getDescription();
    }
}

TEST_P (RealHostTest, MidiComesBackAndInputAudioNeverReachesTheOutput)
{
    const auto description = describe();
    ASSERT_NE (description, nullptr);
    auto plugin = load (*description);
    ASSERT_NE (plugin, nullptr);

    plugin->prepareToPlay (sampleRate, blockSize);

    juce::AudioBuffer<float> audio (juce::jmax (plugin->getTotalNumOutputChannels(), 2), blockSize);
    for (int channel = 0; channel < audio.getNumChannels(); ++channel)
        juce::FloatVectorOperations::fill (audio.getWritePointer (channel), 0.5f, blockSize);

    // Control notes of the game, none of which sounds. (Controllers are left out: VST3 carries them as parameter
    // changes at the start of the block, so no VST3 plug-in can give them back where they were.)
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    midi.addEvent (juce::MidiMessage::noteOn (2, 67, (juce::uint8) 30), 100);
    midi.addEvent (juce::MidiMessage::noteOff (1, 60), 300);
    midi.addEvent (juce::MidiMessage::noteOff (2, 67), 511);
    const auto sent = midiText (midi);

    plugin->processBlock (audio, midi);

    EXPECT_EQ (midiText (midi), sent);
    EXPECT_EQ (audio.getMagnitude (0, blockSize), 0.0f);

    plugin->releaseResources();
}

// A host hears the sound effects: note 48 plays the ball's kick for as long as its sample lasts.
TEST_P (RealHostTest, Note48PlaysTheKickForTheLengthOfItsSample)
{
    using namespace kestrix::test;

    const auto description = describe();
    ASSERT_NE (description, nullptr);
    auto plugin = load (*description);
    ASSERT_NE (plugin, nullptr);
    plugin->prepareToPlay (sampleRate, blockSize);

    const auto kick = committedSample ("ball_kick.flac");
    ASSERT_GT (kick.audio.getNumSamples(), 0);

    const auto played = playNote (*plugin, 48, 127, kick.seconds() + 0.2);

    EXPECT_GT (played.getMagnitude (0, played.getNumSamples()), 0.1f);
    EXPECT_LT (firstAudibleFrame (played), blockSize);
    EXPECT_NEAR (audibleSeconds (played, sampleRate), audibleSeconds (kick.audio, kick.sampleRate), 0.005);
    EXPECT_NEAR (audibleSeconds (played, sampleRate), kick.seconds(), 0.03);

    plugin->releaseResources();
}

// The velocity sets the level: note 57 at velocity 64 sounds at about half the level of velocity 127.
TEST_P (RealHostTest, VelocitySetsTheLevelOfNote57)
{
    using namespace kestrix::test;

    const auto description = describe();
    ASSERT_NE (description, nullptr);

    const auto levelAt = [&] (juce::uint8 velocity)
    {
        auto plugin = load (*description);
        if (plugin == nullptr)
            return 0.0;

        plugin->prepareToPlay (sampleRate, blockSize);
        const auto played = playNote (*plugin, 57, velocity, 0.5);
        plugin->releaseResources();
        return rms (played, 0, played.getNumSamples());
    };

    const auto full = levelAt (127);
    const auto half = levelAt (64);

    ASSERT_GT (full, 0.01);
    EXPECT_NEAR (half / full, 0.5, 0.03) << half << " against " << full;
}

// The factory sets the crash reporting up in the host's process: each load brings a facade with its own log file and
// the abort handler, each unload takes them away again, and the host's fault handlers are never touched.
TEST_P (RealHostTest, LoadsPlaysAndUnloadsTwiceWithTheCrashReportingSetUp)
{
    using kestrix::test::SignalHandlers;

    const auto description = describe();
    ASSERT_NE (description, nullptr);

    const auto before = SignalHandlers::current();
    const auto logsBefore = pluginLogFiles();

    for (int round = 1; round <= 2; ++round)
    {
        SCOPED_TRACE ("load " + std::to_string (round));

        auto plugin = load (*description);
        ASSERT_NE (plugin, nullptr);

        const auto loaded = SignalHandlers::current();
        EXPECT_FALSE (SignalHandlers::sameAction (loaded.abort, before.abort)) << "the crash handler takes aborts";
        EXPECT_TRUE (loaded.sameFaultHandlers (before)) << "and leaves the fault signals to the host";

        plugin->prepareToPlay (sampleRate, blockSize);
        const auto played = playNote (*plugin, 48, 127, 0.2);
        EXPECT_GT (played.getMagnitude (0, played.getNumSamples()), 0.1f);
        plugin->releaseResources();

        plugin.reset();

        const auto unloaded = SignalHandlers::current();
        EXPECT_TRUE (SignalHandlers::sameAction (unloaded.abort, before.abort)) << "unloading gives the host its abort handler back";
        EXPECT_TRUE (unloaded.sameFaultHandlers (before));
    }

    auto logs = pluginLogFiles();
    logs.removeValuesIn (logsBefore);
    ASSERT_EQ (logs.size(), 2) << "one facade, and one log file, per load";

    for (auto& log : logs)
        EXPECT_TRUE (log.loadFileAsString().contains ("Crash database is at " + pluginCrashFolder().getFullPathName()))
            << log.getFullPathName();

    EXPECT_TRUE (pluginCrashFolder().isDirectory());
}

INSTANTIATE_TEST_SUITE_P (Formats, RealHostTest, testing::ValuesIn (pluginFormats),
                          [] (const auto& format) { return std::string (format.param.name); });

//==============================================================================
namespace
{
    constexpr int hostAbortHandlerExitCode = 3;

    void hostAbortHandler (int)
    {
        static const char message[] = "host abort handler\n";
        [[maybe_unused]] const auto written = ::write (STDERR_FILENO, message, sizeof (message) - 1);
        _exit (hostAbortHandlerExitCode);
    }

    class RealHostDeathTest : public RealHostTest
    {
    protected:
        // The child runs the test binary afresh rather than a copy of this process with its framework and threads.
        RealHostDeathTest() { GTEST_FLAG_SET (death_test_style, "threadsafe"); }
    };
}

// An abort in the host's own code, with the plug-in loaded, is the host's: no dump, no report, and the handler the
// host had before the plug-in came gets it.
TEST_P (RealHostDeathTest, TheHostsOwnAbortIsNotReported)
{
    const auto description = describe();
    ASSERT_NE (description, nullptr);

    const auto dumpsBefore = pluginCrashFolder().findChildFiles (juce::File::findFiles, false, "*.dmp");

    EXPECT_EXIT ({
                     // A report would wait for its dialog: the alarm ends a child that went that way.
                     alarm (60);

                     struct sigaction action {};
                     action.sa_handler = hostAbortHandler;
                     sigemptyset (&action.sa_mask);
                     sigaction (SIGABRT, &action, nullptr);

                     auto plugin = load (*description);

                     if (plugin != nullptr && ! kestrix::test::SignalHandlers::sameAction (kestrix::test::SignalHandlers::current().abort, action))
                         std::abort();
                 },
                 testing::ExitedWithCode (hostAbortHandlerExitCode),
                 "host abort handler");

    EXPECT_EQ (pluginCrashFolder().findChildFiles (juce::File::findFiles, false, "*.dmp"), dumpsBefore);
}

INSTANTIATE_TEST_SUITE_P (Formats, RealHostDeathTest, testing::ValuesIn (pluginFormats),
                          [] (const auto& format) { return std::string (format.param.name); });
