#include "DSP/KestrixPluginProcessor.h"
#include "support/TestHelpers.h"

#include <sentry_juce/sentry_juce.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrix::test;
using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

namespace
{
    // Each failing site sits on the line after its line number's definition, so that a test knows the line the
    // report must name.
    const int onePlusOneLine = __LINE__ + 1;
    void failOnePlusOne() { reportingAssert (1 + 1 == 3); }

    const int methodLine = __LINE__ + 1;
    void failMethod (const juce::String& method) { reportingAssert (method == "POST" || method == "GET"); }

    const int seasonLine = __LINE__ + 1;
    void failSeason (const juce::String& season) { reportingAssert (season == juce::CharPointer_UTF8 ("été")); }

    juce::String reportFor (const juce::String& expression, int line)
    {
        return "Failed Assertion '" + expression + "' in AssertionTests.cpp:" + juce::String (line);
    }

    std::string lineOf (const juce::String& text)
    {
        return (text + "\n").toStdString();
    }

    /** The children abort on purpose; they leave no core files behind. */
    void withoutCoreDumps()
    {
        const rlimit none { 0, 0 };
        setrlimit (RLIMIT_CORE, &none);
    }

    void writeToStandardError (const char* text)
    {
        std::fputs (text, stderr);
        std::fflush (stderr);
    }

    class AssertionDeathTest : public testing::Test
    {
    protected:
        // The child runs the test binary afresh rather than a copy of this process, whose framework state and
        // threads a fork would share.
        AssertionDeathTest() { GTEST_FLAG_SET (death_test_style, "threadsafe"); }
    };
}

//==============================================================================
TEST (AssertionReport, TextNamesTheExpressionTheFileNameAndTheLine)
{
    struct Case { const char* expression; const char* file; int line; const char* report; };

    const Case cases[] {
        { "on", "/home/dev/kestrix/Source/UI/OfflineAlert.cpp", 43,
          "Failed Assertion 'on' in OfflineAlert.cpp:43" },
        { "false", "KestrixPluginProcessor.cpp", 68,
          "Failed Assertion 'false' in KestrixPluginProcessor.cpp:68" },
        { "String(prepared_request.method) == \"POST\" || String(prepared_request.method) == \"GET\"",
          "modules/sentry_juce/sentry_juce.cpp", 485,
          "Failed Assertion 'String(prepared_request.method) == \"POST\" || String(prepared_request.method) == \"GET\"' in sentry_juce.cpp:485" },
        { "midiNoteNumber < overlayColours.size()", "../Source/UI/ColouredMidiKeyboardComponent.h", -3,
          "Failed Assertion 'midiNoteNumber < overlayColours.size()' in ColouredMidiKeyboardComponent.h:-3" },
    };

    for (const auto& c : cases)
    {
        RecordingLogger log;
        Sentry::logAssertion (c.expression, c.file, c.line);

        // Each report replaces the last one rather than adding to it.
        EXPECT_EQ (Sentry::getInstance()->lastAssertion, c.report);
        EXPECT_EQ (log.lines, juce::StringArray (c.report));
    }
}

TEST (AssertionReport, AHoldingConditionIsEvaluatedOnceAndReportsNothing)
{
    RecordingLogger log;
    auto evaluations = 0;

    reportingAssert (++evaluations == 1);

    EXPECT_EQ (evaluations, 1);
    EXPECT_TRUE (log.lines.isEmpty());
}

//==============================================================================
TEST_F (AssertionDeathTest, WithoutALoggerTheReportGoesToStandardErrorAndTheProcessAborts)
{
    EXPECT_EXIT ({ withoutCoreDumps(); failOnePlusOne(); },
                 testing::KilledBySignal (SIGABRT),
                 HasSubstr (lineOf (reportFor ("1 + 1 == 3", onePlusOneLine))));
}

TEST_F (AssertionDeathTest, TheExpressionKeepsItsQuotesAndItsNonAsciiCharacters)
{
    EXPECT_EXIT ({ withoutCoreDumps(); failMethod ("PUT"); },
                 testing::KilledBySignal (SIGABRT),
                 HasSubstr (lineOf (reportFor ("method == \"POST\" || method == \"GET\"", methodLine))));

    EXPECT_EXIT ({ withoutCoreDumps(); failSeason ("hiver"); },
                 testing::KilledBySignal (SIGABRT),
                 HasSubstr (lineOf (reportFor (juce::String (juce::CharPointer_UTF8 ("season == juce::CharPointer_UTF8 (\"été\")")),
                                               seasonLine))));
}

TEST_F (AssertionDeathTest, WithTheFacadesLoggerTheReportEndsTheLogFile)
{
    const auto before = logFiles();

    EXPECT_EXIT ({
                     withoutCoreDumps();
                     juce::Logger::setCurrentLogger (Sentry::getInstance()->fileLogger.get());
                     failOnePlusOne();
                 },
                 testing::KilledBySignal (SIGABRT),
                 Not (HasSubstr ("Failed Assertion")));

    auto after = logFiles();
    after.removeValuesIn (before);
    ASSERT_EQ (after.size(), 1) << "the child's facade makes one log file";

    EXPECT_TRUE (readBytes (after[0]).endsWith (reportFor ("1 + 1 == 3", onePlusOneLine) + "\r\n")) << readBytes (after[0]);
}

TEST_F (AssertionDeathTest, TheMissingSampleCheckOfTheProcessorReportsAndAborts)
{
    EXPECT_EXIT ({ withoutCoreDumps(); createSampledSound ("missing_flac", nullptr, 0, 60); },
                 testing::KilledBySignal (SIGABRT),
                 testing::ContainsRegex ("Failed Assertion 'false' in KestrixPluginProcessor\\.cpp:[0-9]+\n"));
}

// A report drops the uploads still waiting in the facade's pool, and lets the one that is running finish.
TEST_F (AssertionDeathTest, QueuedUploadsAreDroppedAndTheRunningOneFinishesBeforeTheAbort)
{
    EXPECT_EXIT ({
                     withoutCoreDumps();
                     auto& pool = Sentry::getInstance()->threadPool;

                     juce::WaitableEvent started;
                     juce::WaitableEvent queued;
                     pool.addJob ([&pool, &started, &queued]
                     {
                         started.signal();
                         queued.wait (10000);

                         // Runs until the report has taken the queued jobs off the pool; its own stays until it
                         // returns. The bound only keeps a broken report from hanging the child.
                         for (int i = 0; i < 10000 && pool.getNumJobs() > 1; ++i)
                             juce::Thread::sleep (1);

                         if (juce::ThreadPoolJob::getCurrentThreadPoolJob()->shouldExit())
                             writeToStandardError ("running upload was interrupted\n");

                         writeToStandardError (pool.getNumJobs() == 1 ? "running upload finished\n"
                                                                      : "queued uploads were kept\n");
                     });

                     started.wait (10000);
                     for (int i = 0; i < 3; ++i)
                         pool.addJob ([] { writeToStandardError ("queued upload ran\n"); });
                     queued.signal();

                     failOnePlusOne();
                 },
                 testing::KilledBySignal (SIGABRT),
                 AllOf (HasSubstr (lineOf (reportFor ("1 + 1 == 3", onePlusOneLine)) + "running upload finished\n"),
                        Not (HasSubstr ("interrupted")),
                        Not (HasSubstr ("queued upload ran"))));
}

// The pool's own job is among the running jobs it waits for, so a failure inside an upload aborts only when the
// wait for running uploads has run out.
TEST_F (AssertionDeathTest, AFailureInsideAnUploadAbortsAfterTheFullWait)
{
    const auto start = juce::Time::getMillisecondCounterHiRes();

    EXPECT_EXIT ({
                     withoutCoreDumps();
                     Sentry::getInstance()->threadPool.addJob ([] { failOnePlusOne(); });

                     // Only the abort may end the child; the bound keeps a broken report from hanging it.
                     juce::Thread::sleep (60000);
                     std::_Exit (3);
                 },
                 testing::KilledBySignal (SIGABRT),
                 HasSubstr (lineOf (reportFor ("1 + 1 == 3", onePlusOneLine))));

    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - start, (double) Sentry::assertionUploadWaitMs);
}

//==============================================================================
namespace
{
    constexpr int cannotBeTraced = 77;

    /** A child process that runs a function while this process traces it, as a debugger traces the program it
        runs. The child's standard error is kept; a child still running when the test ends is killed. */
    class TracedChild
    {
    public:
        explicit TracedChild (void (*body)())
        {
            int errorPipe[2];
            if (pipe (errorPipe) != 0)
                return;

            pid = fork();

            if (pid == 0)
            {
                dup2 (errorPipe[1], STDERR_FILENO);
                close (errorPipe[0]);
                close (errorPipe[1]);
                withoutCoreDumps();

                if (ptrace (PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
                    _exit (cannotBeTraced);

                // Waits here until the tracer lets it go, so that the tracer sees every stop after this one.
                raise (SIGSTOP);
                body();
                _exit (0);
            }

            close (errorPipe[1]);
            errorOutput = errorPipe[0];
            running = pid > 0;
        }

        ~TracedChild()
        {
            end();
            if (errorOutput >= 0)
                close (errorOutput);
        }

        bool started() const { return running; }

        /** Waits until the child stops or ends; false when it has done neither in time. */
        bool waitForChange (int& status, int timeoutMs = 20000)
        {
            const auto endTime = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

            while (running && juce::Time::getMillisecondCounter() < endTime)
            {
                const auto result = waitpid (pid, &status, WNOHANG);
                if (result < 0)
                    return false;

                if (result == pid)
                {
                    running = ! (WIFEXITED (status) || WIFSIGNALED (status));
                    return true;
                }

                juce::Thread::sleep (1);
            }

            return false;
        }

        /** Lets a stopped child go on, handing it the given signal (none by default), as a debugger does. */
        void resume (int signal = 0)
        {
            ptrace (PTRACE_CONT, pid, nullptr, (void*) (intptr_t) signal);
        }

        /** What the child wrote to its standard error; ends the child first if it has not ended. */
        std::string readErrorOutput()
        {
            end();

            std::string text;
            char buffer[256];
            for (ssize_t n; (n = read (errorOutput, buffer, sizeof (buffer))) > 0;)
                text.append (buffer, (size_t) n);
            return text;
        }

    private:
        void end()
        {
            if (! running)
                return;

            kill (pid, SIGKILL);
            int status = 0;
            waitpid (pid, &status, 0);
            running = false;
        }

        pid_t pid = -1;
        int errorOutput = -1;
        bool running = false;
    };
}

// A failed assertion under a debugger stops at the breakpoint and, once let go, aborts, with nothing reported and
// no facade made.
TEST (AssertionUnderADebuggerDeathTest, BreaksThenAbortsWithoutAReport)
{
    const auto logsBefore = logFiles();

    TracedChild child (failOnePlusOne);
    ASSERT_TRUE (child.started());

    int status = 0;
    ASSERT_TRUE (child.waitForChange (status)) << "the child never stopped";

    if (WIFEXITED (status) && WEXITSTATUS (status) == cannotBeTraced)
        GTEST_SKIP() << "this machine does not allow a process to be traced";

    ASSERT_TRUE (WIFSTOPPED (status) && WSTOPSIG (status) == SIGSTOP) << "status " << status;
    child.resume();

    ASSERT_TRUE (child.waitForChange (status) && WIFSTOPPED (status) && WSTOPSIG (status) == SIGTRAP)
        << "no breakpoint; status " << status;
    child.resume();

    // Every further stop is a signal on its way to the child; each is passed on.
    for (int stops = 0; stops < 10 && child.waitForChange (status) && WIFSTOPPED (status); ++stops)
        child.resume (WSTOPSIG (status));

    EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGABRT) << "status " << status;
    EXPECT_EQ (child.readErrorOutput(), "");
    EXPECT_EQ (logFiles(), logsBefore) << "a facade was made";
}
