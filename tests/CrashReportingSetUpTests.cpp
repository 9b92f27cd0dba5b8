#include "support/AaxWrapperStandIn.h"
#include "support/CrashTestServer.h"
#include "support/SignalHandlers.h"
#include "support/TestHelpers.h"

#include <sentry_juce/sentry_juce.h>
#include <sentry.h>

#include <gtest/gtest.h>

// The crash-reporting set-up in this process, without a crash: what the client is given, where the crash folder
// is, and what the crash handler changes in the process's signal handling. Each test holds the framework itself,
// so the facade (and with it the handler) is gone when the test ends. The crashes themselves are tested in child
// processes (CrashCaptureTests.cpp).

using namespace kestrix::test;

namespace
{
    const char* const dsnForTests = "https://0123456789abcdef0123456789abcdef@crash.invalid/26";

    juce::File crashFolder()    { return juce::File ("~/Kestrix/Crashes"); }
    juce::File settingsFile()   { return juce::File ("~/Kestrix/Kestrix.settings"); }

    void hostFaultHandler (int) {}

    class CrashReportingSetUpTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_EQ (Sentry::getInstanceWithoutCreating(), nullptr) << "a previous test left the framework up";
            logFolder().deleteRecursively();
            juce::File ("~/Kestrix").deleteRecursively();
        }
    };
}

//==============================================================================
TEST_F (CrashReportingSetUpTest, TheClientGetsTheLogFileTheCrashFolderAndTheServersIdentity)
{
    const juce::ScopedJuceInitialiser_GUI hold;
    auto* facade = Sentry::getInstance();
    facade->initialize (dsnForTests, "marvane", "kestrix", nullptr);

    const auto* options = sentry_get_options();
    ASSERT_NE (options, nullptr) << "the client runs";

    const auto logFile = facade->fileLogger->getLogFile();
    ASSERT_EQ (sentry_options_get_attachment_count (options), 1u);
    EXPECT_STREQ (sentry_options_get_attachment_name (options, 0), logFile.getFileName().toRawUTF8());
    EXPECT_STREQ (sentry_options_get_attachment_path (options, 0), logFile.getFullPathName().toRawUTF8());

    EXPECT_EQ (facade->crashDatabasePath, crashFolder().getFullPathName());
    EXPECT_STREQ (sentry_options_get_database_path (options), crashFolder().getFullPathName().toRawUTF8());
    EXPECT_TRUE (crashFolder().isDirectory()) << "made together with its missing parent";
    EXPECT_FALSE (settingsFile().exists()) << "only the settings file's folder is asked for";

    EXPECT_STREQ (sentry_dsn_get_text (sentry_options_get_dsn (options)), dsnForTests);
    EXPECT_TRUE (sentry_dsn_is_valid (sentry_options_get_dsn (options)));
    EXPECT_STREQ (sentry_options_get_release (options), "1.2.103");
    EXPECT_STREQ (sentry_options_get_environment (options), "Unknown") << "this test program is no host the framework knows";
    EXPECT_STREQ (sentry_options_get_dist (options), "Undefined");
    EXPECT_EQ (sentry_options_get_debug (options), 0);

    EXPECT_NE (facade->exceptionHandler, nullptr);
}

TEST_F (CrashReportingSetUpTest, TheFactorysSetUpNamesTheWrapperAndAGivenReleaseIsKept)
{
    {
        AaxWrapperStandIn::Instance instance;
        EXPECT_STREQ (sentry_options_get_dist (sentry_get_options()), "AAX");
        EXPECT_STREQ (sentry_options_get_release (sentry_get_options()), "1.2.103");
    }

    const juce::ScopedJuceInitialiser_GUI hold;
    Sentry::getInstance()->initialize (dsnForTests, "marvane", "kestrix", "2.0.0-beta");
    EXPECT_STREQ (sentry_options_get_release (sentry_get_options()), "2.0.0-beta");
}

// A dump in the crash folder at set-up is one whose report never finished (the watchdog ended the process, or the
// process was killed): it holds host memory and nothing will ever send it, so it goes, with a line of its own.
// Nothing else in the folder is touched.
TEST_F (CrashReportingSetUpTest, ItsLogLinesNameTheCrashFolderAndEachDumpLeftBehindWhichItDeletes)
{
    ASSERT_TRUE (crashFolder().createDirectory()) << "an existing folder is used as it is";
    const auto earlierDump = crashFolder().getChildFile ("earlier.dmp");
    ASSERT_TRUE (earlierDump.replaceWithText ("MDMP"));
    ASSERT_TRUE (crashFolder().getChildFile ("notes.txt").replaceWithText ("not a dump"));

    const juce::ScopedJuceInitialiser_GUI hold;
    auto* facade = Sentry::getInstance();
    const auto header = readBytes (facade->fileLogger->getLogFile());

    testing::internal::CaptureStderr();
    facade->initialize (dsnForTests, "marvane", "kestrix", nullptr);
    EXPECT_EQ (testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ (readBytes (facade->fileLogger->getLogFile()),
               header + "Crash database is at " + crashFolder().getFullPathName() + "\r\n"
                      + "Deleted the dump of an unfinished crash report: " + earlierDump.getFullPathName() + "\r\n");
    EXPECT_FALSE (earlierDump.exists());
    EXPECT_TRUE (crashFolder().getChildFile ("notes.txt").existsAsFile());
}

// A second call on an initialised facade, whatever it is given, changes nothing: no new client, handler,
// attachment or log line.
TEST_F (CrashReportingSetUpTest, ASecondCallChangesNothing)
{
    const juce::ScopedJuceInitialiser_GUI hold;
    auto* facade = Sentry::getInstance();
    facade->initialize (dsnForTests, "marvane", "kestrix", nullptr);

    const auto* options = sentry_get_options();
    const auto* handler = facade->exceptionHandler.get();
    const auto log = readBytes (facade->fileLogger->getLogFile());
    const auto handlers = SignalHandlers::current();

    facade->initialize ("https://ffffffffffffffffffffffffffffffff@other.invalid/1", "other", "project", "9.9.9");

    EXPECT_EQ (sentry_get_options(), options);
    EXPECT_EQ (sentry_options_get_attachment_count (options), 1u);
    EXPECT_STREQ (sentry_options_get_release (options), "1.2.103");
    EXPECT_EQ (facade->exceptionHandler.get(), handler);
    EXPECT_EQ (facade->dsn, dsnForTests);
    EXPECT_EQ (facade->organizationSlug, "marvane");
    EXPECT_EQ (readBytes (facade->fileLogger->getLogFile()), log);
    EXPECT_TRUE (SignalHandlers::sameAction (SignalHandlers::current().abort, handlers.abort));
}

TEST_F (CrashReportingSetUpTest, NothingGoesOverTheNetwork)
{
    CrashTestServer server;
    ASSERT_TRUE (server.isRunning());

    {
        const juce::ScopedJuceInitialiser_GUI hold;
        Sentry::getInstance()->initialize (server.dsn().toRawUTF8(), "marvane", "kestrix", nullptr);
    }

    // The facade has gone, and its pool with it: anything queued would have run by now.
    const auto received = server.received();
    ASSERT_TRUE (received.isArray());
    EXPECT_EQ (received.getArray()->size(), 0) << juce::JSON::toString (received);
}

// The handler takes SIGABRT only, runs it on the aborting thread's own stack, and leaves the fault signals and
// this thread's signal stack as they were; deleting it gives SIGABRT back and keeps fault handlers set meanwhile.
TEST_F (CrashReportingSetUpTest, TheHandlerHoldsOnlyTheAbortSignal)
{
    const auto before = SignalHandlers::current();

    struct sigaction hostFault {};
    hostFault.sa_handler = hostFaultHandler;
    sigemptyset (&hostFault.sa_mask);

    {
        const juce::ScopedJuceInitialiser_GUI hold;
        Sentry::getInstance()->initialize (dsnForTests, "marvane", "kestrix", nullptr);

        const auto during = SignalHandlers::current();
        EXPECT_FALSE (SignalHandlers::sameAction (during.abort, before.abort));
        EXPECT_NE (during.abort.sa_flags & SA_SIGINFO, 0);
        EXPECT_EQ (during.abort.sa_flags & SA_ONSTACK, 0) << "an abort runs on the aborting thread's own stack";
        EXPECT_TRUE (during.sameFaultHandlers (before));
        EXPECT_TRUE (during.sameSignalStack (before)) << "this thread keeps the signal stack it had";

        // A host that takes a fault signal after the set-up keeps it.
        sigaction (SIGSEGV, &hostFault, nullptr);
    }

    const auto after = SignalHandlers::current();
    EXPECT_TRUE (SignalHandlers::sameAction (after.abort, before.abort));
    EXPECT_EQ (after.faults[0].sa_handler, hostFaultHandler);

    sigaction (SIGSEGV, &before.faults[0], nullptr);
}

// A host (or another plug-in's crash reporting) that installs its abort handler after ours keeps it: deleting the
// facade puts the handler from before the set-up back only while ours is the one installed, and a new set-up while
// the later handler is still in front reactivates ours behind it, where that handler passes aborts on to it.
TEST_F (CrashReportingSetUpTest, AnAbortHandlerInstalledAfterOursStaysThroughTearDownAndANewSetUp)
{
    const auto before = SignalHandlers::current();

    struct sigaction later {};
    later.sa_handler = hostFaultHandler;
    sigemptyset (&later.sa_mask);

    struct sigaction ours {};

    {
        const juce::ScopedJuceInitialiser_GUI hold;
        Sentry::getInstance()->initialize (dsnForTests, "marvane", "kestrix", nullptr);
        sigaction (SIGABRT, &later, &ours);
    }

    EXPECT_TRUE (SignalHandlers::sameAction (SignalHandlers::current().abort, later)) << "torn down behind a later handler";

    {
        const juce::ScopedJuceInitialiser_GUI hold;
        Sentry::getInstance()->initialize (dsnForTests, "marvane", "kestrix", nullptr);
        EXPECT_TRUE (SignalHandlers::sameAction (SignalHandlers::current().abort, later)) << "set up behind a later handler";

        // The later handler goes, giving back the one it found: ours is in front again.
        sigaction (SIGABRT, &ours, nullptr);
    }

    EXPECT_TRUE (SignalHandlers::sameAction (SignalHandlers::current().abort, before.abort));
    sigaction (SIGABRT, &before.abort, nullptr);
}

TEST_F (CrashReportingSetUpTest, AfterAFrameworkShutdownTheNewLogFileIsTheAttachment)
{
    juce::File firstLog;

    {
        const juce::ScopedJuceInitialiser_GUI hold;
        auto* facade = Sentry::getInstance();
        facade->initialize (dsnForTests, "marvane", "kestrix", nullptr);
        firstLog = facade->fileLogger->getLogFile();
    }

    const juce::ScopedJuceInitialiser_GUI hold;
    auto* facade = Sentry::getInstance();
    facade->initialize (dsnForTests, "marvane", "kestrix", nullptr);

    const auto secondLog = facade->fileLogger->getLogFile();
    ASSERT_NE (secondLog, firstLog);
    ASSERT_EQ (sentry_options_get_attachment_count (sentry_get_options()), 1u);
    EXPECT_STREQ (sentry_options_get_attachment_path (sentry_get_options(), 0), secondLog.getFullPathName().toRawUTF8());
}
