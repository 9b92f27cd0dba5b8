/*
 * Tests how the crash-reporting facade and its file log live and die with the JUCE framework as an
 * AAX host drives it: through a describe pass, through one or more processor instances, or through
 * a bare ScopedJuceInitialiser_GUI. LifecycleTest::SetUp requires that no facade exists and
 * empties the log folder, so each test can count log files and read their bytes from nothing. The
 * tests check three rules. The facade is created by Sentry::getInstance. Only the first initialize
 * with a non-empty DSN sets it up. It disappears when the last framework hold ends.
 */
#include "support/AaxWrapperStandIn.h"
#include "support/TestHelpers.h"
#include "UI/ProductTypeface.h"

#include <sentry_juce/sentry_juce.h>

#include <gtest/gtest.h>

#include <regex>

// No framework hold lives in this binary between tests: each test decides, through the AAX stand-in, when the
// framework (and with it the crash-reporting facade) exists.

using kestrix::test::AaxWrapperStandIn;
using namespace kestrix::test;

namespace
{
    // Fixture shared by every test here; it keeps no state and only enforces the starting
    // conditions.
    class LifecycleTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            // An ASSERT in SetUp stops the test body, so a facade leaked by an earlier test fails
            // this test instead of adding its log file to the counts.
            ASSERT_EQ (Sentry::getInstanceWithoutCreating(), nullptr) << "a previous test left the framework up";
            // Emptying the folder makes every later logFiles() count start at zero.
            logFolder().deleteRecursively();
        }
    };

    // Splits on LF only, so each line keeps its trailing CR and empty lines stay as tokens; the
    // comparisons below therefore end in "\r".
    juce::StringArray linesOf (const juce::File& file)
    {
        juce::StringArray lines;
        lines.addTokens (readBytes (file), "\n", {});
        return lines;
    }
}

TEST_F (LifecycleTest, DescriptionPassCreatesAndDeletesOneAaxProcessor)
{
    // The checks after this call rely on describe() holding the framework only for its own
    // duration.
    const auto description = AaxWrapperStandIn::describe();

    EXPECT_EQ (description.name, "Kestrix");
    EXPECT_EQ (description.wrapperType, juce::AudioProcessor::wrapperType_AAX);
    EXPECT_TRUE (description.acceptsMidi);
    EXPECT_TRUE (description.producesMidi);
    // The whole array is compared, so the order counts: mono comes before stereo.
    EXPECT_EQ (description.outputLayouts, juce::StringArray ({ "Mono", "Stereo" }));

    // The pass held the framework alone, so its end shut the framework down and deleted the facade.
    EXPECT_EQ (Sentry::getInstanceWithoutCreating(), nullptr);
    // One file means the pass created a facade exactly once, even though that facade is already
    // gone here.
    EXPECT_EQ (logFiles().size(), 1);
}

TEST_F (LifecycleTest, IdentityGivenToTheHost)
{
    // Each row keeps a label with its value, so a failure names the setting that differs.
    struct Setting { const char* what; juce::int64 actual; juce::int64 expected; };

    // The version code packs major, minor and build into bytes: 1·65536 + 2·256 + 103 = 66151. The
    // flag rows compare boolean build settings written as 1 or 0.
    const std::vector<Setting> settings {
        { "version code 1.2.103",      JucePlugin_VersionCode,            66151 },
        { "manufacturer code Mrvn",    JucePlugin_AAXManufacturerCode,    0x4d72766e },
        { "product code MVKX",         JucePlugin_AAXProductId,           0x4d564b58 },
        { "software generator",        JucePlugin_AAXCategory,            0x800 },
        { "instrument",                JucePlugin_IsSynth,                1 },
        { "MIDI input",                JucePlugin_WantsMidiInput,         1 },
        { "MIDI output",               JucePlugin_ProducesMidiOutput,     1 },
        { "not a MIDI effect",         JucePlugin_IsMidiEffect,           0 },
        { "bypass allowed",            JucePlugin_AAXDisableBypass,       0 },
        { "multi-mono allowed",        JucePlugin_AAXDisableMultiMono,    0 },
    };

    for (const auto& s : settings)
        EXPECT_EQ (s.actual, s.expected) << s.what;

    EXPECT_STREQ (JucePlugin_Name, "Kestrix");
    EXPECT_STREQ (JucePlugin_Desc, "Kestrix");
    EXPECT_STREQ (JucePlugin_Manufacturer, "Marvane");
    // JUCE_STRINGIFY turns the macro's expansion into a string literal, so the identifier is
    // compared as the build settings spell it.
    EXPECT_STREQ (JUCE_STRINGIFY (JucePlugin_AAXIdentifier), "com.Marvane.Kestrix");
    EXPECT_STREQ (JucePlugin_VersionString, "1.2.103");
}

TEST_F (LifecycleTest, APluginDrawsItsTextWithTheTypefaceItCarriesBeforeAnyEditorOpens)
{
    // Creating the instance starts the framework, and the typeface must already be the default at
    // that moment.
    AaxWrapperStandIn::Instance instance;

    // Without an editor the framework's own look-and-feel draws: the feedback window after a crash, the
    // crash-warning editor. The framework was started anew for this instance, so nothing else set it up.
    juce::Typeface::clearTypefaceCache();
    // The pointers are compared, so the default font must resolve to the very typeface object that
    // getProductTypeface returns, not to an equal one.
    EXPECT_EQ (juce::Font (15.0f).getTypefacePtr().get(), getProductTypeface().get());
}

TEST_F (LifecycleTest, TwoInstancesShareOneFacadeAndOneSetUp)
{
    // Heap instances let the test end each one at a point it chooses.
    auto first = std::make_unique<AaxWrapperStandIn::Instance>();
    // The address is kept so the test can prove later that the second instance reused this facade.
    auto* facade = Sentry::getInstanceWithoutCreating();
    ASSERT_NE (facade, nullptr);
    EXPECT_EQ (facade->dsn, KESTRIX_CRASH_REPORT_DSN);
    EXPECT_EQ (facade->organizationSlug, "marvane");
    EXPECT_EQ (facade->projectSlug, "kestrix");

    const auto logFile = facade->fileLogger->getLogFile();
    // A snapshot of the log after the first set-up; a second set-up would append lines and change
    // these bytes.
    const auto afterFirst = readBytes (logFile);

    auto second = std::make_unique<AaxWrapperStandIn::Instance>();

    EXPECT_EQ (Sentry::getInstanceWithoutCreating(), facade);
    EXPECT_EQ (logFiles().size(), 1);
    EXPECT_EQ (readBytes (logFile), afterFirst) << "the second set-up must not run (it would log again)";

    // Both processors report the AAX wrapper type, whichever instance created the facade.
    for (auto* instance : { first.get(), second.get() })
        EXPECT_EQ (instance->processor->wrapperType, juce::AudioProcessor::wrapperType_AAX);

    // The order of release matters: the facade outlives the first instance and goes only when the
    // last holder ends.
    first.reset();
    EXPECT_EQ (Sentry::getInstanceWithoutCreating(), facade) << "the second instance still holds the framework";
    second.reset();
    EXPECT_EQ (Sentry::getInstanceWithoutCreating(), nullptr);
}

TEST_F (LifecycleTest, DescriptionPassThenInstanceGivesASecondFacadeWithANewLogFile)
{
    // The result is ignored; only the log file the pass leaves behind is used.
    AaxWrapperStandIn::describe();
    ASSERT_EQ (logFiles().size(), 1);
    const auto firstLog = logFiles()[0];

    {
        AaxWrapperStandIn::Instance instance;

        const auto files = logFiles();
        // The pass's facade was deleted with its framework, so the instance built a fresh facade
        // that opened a file of its own.
        ASSERT_EQ (files.size(), 2);

        auto* facade = Sentry::getInstanceWithoutCreating();
        ASSERT_NE (facade, nullptr);
        const auto secondLog = facade->fileLogger->getLogFile();
        EXPECT_NE (secondLog, firstLog);
        // The new facade starts with no recorded assertion.
        EXPECT_TRUE (facade->lastAssertion.isEmpty());

        // Both files were made within the same second or the next; in the same second the framework numbers
        // the later one.
        if (secondLog.getFileNameWithoutExtension().startsWith (firstLog.getFileNameWithoutExtension()))
        {
            EXPECT_EQ (secondLog.getFileName(), firstLog.getFileNameWithoutExtension() + "(2).log");
        }

        EXPECT_TRUE (readBytes (secondLog).contains ("Crash database is at ")) << "the full set-up ran again";
    }
}

TEST_F (LifecycleTest, LogFilesMadeInOneSecondAreNumbered)
{
    // Keep creating facades until three of them land in the same second: the framework then numbers them.
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        logFolder().deleteRecursively();

        for (int i = 0; i < 3; ++i)
        {
            // The hold ends at the closing brace, which deletes the facade, so each getInstance
            // builds a new facade with a new log file.
            const juce::ScopedJuceInitialiser_GUI hold;
            Sentry::getInstance();
        }

        const auto files = logFiles();
        ASSERT_EQ (files.size(), 3);

        const auto base = files[0].getFileNameWithoutExtension();
        // An unnumbered second file means the three facades straddled a second boundary, so the
        // loop tries again.
        if (files[1].getFileName() != base + "(2).log")
            continue;

        // With files[0] as T.log and files[1] as T(2).log, the third must be T(3).log.
        EXPECT_EQ (files[2].getFileName(), base + "(3).log");
        return;
    }

    FAIL() << "never managed three facades within one second";
}

TEST_F (LifecycleTest, LogFileHasTheHeaderNameAndLineEnds)
{
    juce::File file;
    {
        const juce::ScopedJuceInitialiser_GUI hold;
        // getInstance alone creates the facade and names its log file, before initialize runs.
        auto* facade = Sentry::getInstance();
        file = facade->fileLogger->getLogFile();
        facade->initialize ("https://0123456789abcdef0123456789abcdef@crash.invalid/26", "marvane", "kestrix", nullptr);
        // Written after initialise, so the line lands in the file, as the next test shows.
        juce::Logger::writeToLog ("one line");
    }

    EXPECT_EQ (file.getParentDirectory(), logFolder());
    // The product name is followed directly by the date and time, with dashes and an underscore.
    EXPECT_TRUE (std::regex_match (file.getFileName().toStdString(),
                                   std::regex (R"(Kestrix\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log)")))
        << file.getFileName();

    const auto text = readBytes (file);
    // The file opens with an empty line, then a rule of 58 asterisks, each line ending CR LF.
    EXPECT_TRUE (text.startsWith ("\r\n" + juce::String::repeatedString ("*", 58) + "\r\n"));
    EXPECT_TRUE (text.endsWith ("one line\r\n"));
    EXPECT_EQ (text.removeCharacters ("\r").length() + text.retainCharacters ("\r").length(), text.length());
    EXPECT_EQ (text.retainCharacters ("\r").length(), text.retainCharacters ("\n").length()) << "every line ends with CR LF";

    const auto lines = linesOf (file);
    ASSERT_GE (lines.size(), 6);
    // lines[0] is the empty first line and lines[1] the asterisks, so the heading is lines[2] and
    // the start time is lines[3].
    EXPECT_EQ (lines[2], "Starting Log for Kestrix 1.2.103\r");
    // The time has day, short month name, year and a 12-hour clock with am or pm.
    EXPECT_TRUE (std::regex_match (lines[3].toStdString(),
                                   std::regex (R"(Log started: \d{1,2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{1,2}:\d\d:\d\d(am|pm)\r)")))
        << lines[3];
    // An empty line separates the header from the logged lines.
    EXPECT_EQ (lines[4], "\r");
}

TEST_F (LifecycleTest, LogLinesGoToStandardErrorUntilInitialisedAndAfterTheFacadeIsGone)
{
    juce::File file;
    juce::String before, between, after;

    {
        const juce::ScopedJuceInitialiser_GUI hold;
        auto* facade = Sentry::getInstance();
        file = facade->fileLogger->getLogFile();

        // CaptureStderr redirects standard error until GetCapturedStderr returns what was written.
        testing::internal::CaptureStderr();
        // Before initialise, the line goes to standard error and not to the file.
        juce::Logger::writeToLog ("before initialise");
        before = testing::internal::GetCapturedStderr();

        // Null slugs leave both slug fields empty instead of stopping the set-up.
        facade->initialize ("https://0123456789abcdef0123456789abcdef@crash.invalid/26", nullptr, nullptr, nullptr);
        EXPECT_TRUE (facade->organizationSlug.isEmpty());
        EXPECT_TRUE (facade->projectSlug.isEmpty());

        testing::internal::CaptureStderr();
        // After initialise, lines go to the file only, and nothing reaches standard error.
        juce::Logger::writeToLog ("between");
        between = testing::internal::GetCapturedStderr();
    }

    // The hold has ended and the facade with it, so logging is back on standard error.
    testing::internal::CaptureStderr();
    juce::Logger::writeToLog ("after shutdown");
    after = testing::internal::GetCapturedStderr();

    EXPECT_EQ (before, "before initialise\n");
    EXPECT_EQ (between, "");
    EXPECT_EQ (after, "after shutdown\n");

    const auto text = readBytes (file);
    EXPECT_FALSE (text.contains ("before initialise"));
    // The CR LF on both sides shows the line was written whole, on a line of its own.
    EXPECT_TRUE (text.contains ("\r\nbetween\r\n"));
    EXPECT_FALSE (text.contains ("after shutdown"));
}

TEST_F (LifecycleTest, InitialiseWithAnEmptyDsnLeavesTheFacadeToBeSetUpAgain)
{
    const juce::ScopedJuceInitialiser_GUI hold;
    auto* facade = Sentry::getInstance();

    // An empty DSN leaves the facade not set up, so the next call with a real DSN still takes
    // effect.
    facade->initialize ("", "a", "b", nullptr);
    EXPECT_TRUE (facade->dsn.empty());

    facade->initialize ("https://0123456789abcdef0123456789abcdef@crash.invalid/26", "marvane", "kestrix", "9.9.9");
    EXPECT_EQ (facade->organizationSlug, "marvane");

    // Once set up, the facade ignores further calls: the DSN and slugs keep their first successful
    // values.
    facade->initialize ("https://ffffffffffffffffffffffffffffffff@other.invalid/1", "x", "y", nullptr);
    EXPECT_EQ (facade->dsn, "https://0123456789abcdef0123456789abcdef@crash.invalid/26");
    EXPECT_EQ (facade->organizationSlug, "marvane");
}

TEST_F (LifecycleTest, UnwritableLogFolderLosesLinesAndStopsNothing)
{
    // A plain file where the log folder should be: neither the folder nor the log file can be created.
    logFolder().deleteRecursively();
    ASSERT_TRUE (logFolder().replaceWithText ("in the way"));

    {
        // The instance must come up even though its log file cannot be opened.
        AaxWrapperStandIn::Instance instance;
        juce::Logger::writeToLog ("lost");

        // Two channels of 64 samples match the block size given to prepareToPlay, as a host would
        // pass them.
        juce::AudioBuffer<float> audio (2, 64);
        juce::MidiBuffer midi;
        instance.processor->prepareToPlay (48000.0, 64);
        instance.processor->processBlock (audio, midi);
    }

    // The blocking file is unchanged, so nothing was written at the log folder's path.
    EXPECT_EQ (logFolder().loadFileAsString(), "in the way");
    // Removes the plain file so the path is clear for the next test.
    logFolder().deleteFile();
}
