#include "support/CrashChild.h"
#include "support/CrashTestServer.h"
#include "support/TestHelpers.h"

#include <sentry_juce/sentry_juce.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

// Crash capture end to end: each test starts this binary again as a child that sets the crash reporting up with a
// DSN of the loopback crash-report server and then really crashes, while a driver inside it plays the user at the
// feedback dialog. The test checks what reached the server, the minidump with Breakpad's own minidump_stackwalk,
// the log file, the crash folder and how the child ended. Every child has a HOME of its own, so these tests may
// run side by side.

extern char** environ;

using namespace kestrix::test;

namespace
{
    constexpr int childTimeoutMs = 120000;

    //==============================================================================
    /** How a child ended and what it wrote. */
    struct ChildResult
    {
        int status = 0;
        bool timedOut = false;
        double runMs = 0;                   // from the start to the end of the child
        double endedAtMs = 0;               // when its end was seen, on the monotonic clock the child reports
        juce::StringArray lines;
        juce::String errorOutput;

        bool killedBy (int signal) const    { return ! timedOut && WIFSIGNALED (status) && WTERMSIG (status) == signal; }
        bool exitedWith (int code) const    { return ! timedOut && WIFEXITED (status) && WEXITSTATUS (status) == code; }

        /** The value of the first line with this key; none when no line has it. */
        std::optional<juce::String> valueOf (const char* key) const
        {
            for (auto& line : lines)
                if (line == key || line.startsWith (juce::String (key) + " "))
                    return line.fromFirstOccurrenceOf (" ", false, false);

            return std::nullopt;
        }

        bool has (const char* key) const    { return valueOf (key).has_value(); }

        /** From the end of the set-up (the crash comes right after) to the end of the process. */
        double msFromSetUpToEnd() const
        {
            const auto setUpDone = valueOf (childReport::setUpDoneAt);
            return setUpDone.has_value() ? endedAtMs - setUpDone->getDoubleValue() : runMs;
        }

        /** The index of the first line with this key, whatever its value; -1 when no line has it. */
        int firstLineWith (const char* key) const
        {
            for (int i = 0; i < lines.size(); ++i)
                if (lines[i] == key || lines[i].startsWith (juce::String (key) + " "))
                    return i;

            return -1;
        }

        juce::StringArray valuesOf (const char* key) const
        {
            juce::StringArray values;

            for (auto& line : lines)
                if (line == key || line.startsWith (juce::String (key) + " "))
                    values.add (line.fromFirstOccurrenceOf (" ", false, false));

            return values;
        }

        /** For failure messages. */
        std::string describe() const
        {
            juce::String text;
            text << (timedOut ? "timed out" : WIFSIGNALED (status) ? "killed by signal " + juce::String (WTERMSIG (status))
                                                                   : "exit code " + juce::String (WEXITSTATUS (status)))
                 << "\n--- child output\n" << lines.joinIntoString ("\n")
                 << "\n--- child errors\n" << errorOutput;
            return text.toStdString();
        }
    };

    struct ChildSettings
    {
        juce::StringArray arguments;
        juce::File home;
        juce::File outputFolder;
        juce::String httpProxy;

        /** Runs the child under this process as its tracer, as a debugger runs the program it debugs. */
        bool traced = false;

        /** Called every 20 ms or so while the child runs. */
        std::function<void()> whileRunning;
    };

    /** The environment of this process for the child: its own HOME, and the proxy setting of the test only. */
    std::vector<std::string> childEnvironment (const ChildSettings& settings)
    {
        const juce::StringArray replaced { "HOME", "XDG_CONFIG_HOME", "http_proxy", "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY" };
        std::vector<std::string> environment;

        for (auto** entry = environ; *entry != nullptr; ++entry)
        {
            const juce::String text (*entry);

            if (! replaced.contains (text.upToFirstOccurrenceOf ("=", false, false)))
                environment.emplace_back (*entry);
        }

        environment.push_back ("HOME=" + settings.home.getFullPathName().toStdString());

        if (settings.httpProxy.isNotEmpty())
            environment.push_back ("http_proxy=" + settings.httpProxy.toStdString());

        return environment;
    }

    std::vector<char*> pointersTo (std::vector<std::string>& strings)
    {
        std::vector<char*> pointers;

        for (auto& s : strings)
            pointers.push_back (s.data());

        pointers.push_back (nullptr);
        return pointers;
    }

    ChildResult runChild (const ChildSettings& settings)
    {
        ChildResult result;

        const auto outputFile = settings.outputFolder.getChildFile ("child-output.txt");
        const auto errorFile = settings.outputFolder.getChildFile ("child-errors.txt");

        std::vector<std::string> arguments { juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                                                 .getFullPathName().toStdString(),
                                             crashChildFlag };
        for (auto& argument : settings.arguments)
            arguments.push_back (argument.toStdString());

        auto environment = childEnvironment (settings);
        auto argumentPointers = pointersTo (arguments);
        auto environmentPointers = pointersTo (environment);

        const auto output = open (outputFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const auto errors = open (errorFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

        const auto start = juce::Time::getMillisecondCounterHiRes();

        // Between fork and exec the child only calls what is safe in a copy of a process with threads.
        const auto pid = fork();

        if (pid == 0)
        {
            dup2 (output, STDOUT_FILENO);
            dup2 (errors, STDERR_FILENO);

            if (settings.traced && ptrace (PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
                _exit (childCannotBeTracedExitCode);

            execve (argumentPointers[0], argumentPointers.data(), environmentPointers.data());
            _exit (127);
        }

        close (output);
        close (errors);

        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) childTimeoutMs;

        for (;;)
        {
            int status = 0;
            const auto changed = waitpid (pid, &status, WNOHANG);

            if (changed == pid && WIFSTOPPED (status))
            {
                // A traced child stops at its exec and at every signal on its way to it; each is passed on, as a
                // debugger lets the program go on.
                const auto signal = WSTOPSIG (status);
                ptrace (PTRACE_CONT, pid, nullptr, (void*) (intptr_t) (signal == SIGTRAP ? 0 : signal));
                continue;
            }

            if (changed == pid || changed < 0)
            {
                result.status = status;
                result.endedAtMs = juce::Time::getMillisecondCounterHiRes();
                result.runMs = result.endedAtMs - start;
                break;
            }

            if (juce::Time::getMillisecondCounter() > end)
            {
                kill (pid, SIGKILL);
                waitpid (pid, &status, 0);
                result.timedOut = true;
                break;
            }

            if (settings.whileRunning)
                settings.whileRunning();

            // The child's end is polled for; this only spaces the polls (and the calls above, which may ask the
            // server).
            juce::Thread::sleep (20);
        }

        result.lines.addLines (outputFile.loadFileAsString());
        result.lines.removeEmptyStrings();
        result.errorOutput = errorFile.loadFileAsString();
        return result;
    }

    //==============================================================================
    /** The crashed thread's frames as minidump_stackwalk reads them with our symbols, "module|function" each. */
    struct StackWalk
    {
        juce::String crashReason;
        juce::StringArray crashedThreadFrames;
        juce::String output;
    };

    juce::String runTool (const juce::StringArray& command)
    {
        juce::ChildProcess process;

        if (! process.start (command, juce::ChildProcess::wantStdOut))
            return {};

        auto output = process.readAllProcessOutput();
        process.waitForProcessToFinish (60000);
        return output;
    }

    /** Breakpad's symbol folder for this binary (which the children run as), made with dump_syms once. */
    juce::File symbolFolder()
    {
        static const juce::File folder = []
        {
            const auto executable = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
            const auto symbols = runTool ({ KESTRIX_DUMP_SYMS, executable.getFullPathName() });

            // "MODULE Linux x86_64 <id> <name>": the stack walker looks for <name>/<id>/<name>.sym.
            const auto header = juce::StringArray::fromTokens (symbols.upToFirstOccurrenceOf ("\n", false, false), " ", {});
            const auto root = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                  .getChildFile ("kestrix-crash-symbols-" + juce::Uuid().toString());

            if (header.size() == 5)
            {
                const auto file = root.getChildFile (header[4]).getChildFile (header[3]).getChildFile (header[4] + ".sym");
                file.getParentDirectory().createDirectory();
                file.replaceWithText (symbols);
            }

            return root;
        }();

        return folder;
    }

    StackWalk walkStack (const juce::File& minidump)
    {
        StackWalk walk;
        walk.output = runTool ({ KESTRIX_MINIDUMP_STACKWALK, "-m", minidump.getFullPathName(),
                                 symbolFolder().getFullPathName() });

        juce::String crashedThread;

        for (auto& line : juce::StringArray::fromLines (walk.output))
        {
            const auto fields = juce::StringArray::fromTokens (line, "|", {});

            if (fields[0] == "Crash" && fields.size() >= 4)
            {
                walk.crashReason = fields[1];
                crashedThread = fields[3];
            }
            else if (crashedThread.isNotEmpty() && fields[0] == crashedThread && fields.size() >= 4)
            {
                walk.crashedThreadFrames.add (fields[2] + "|" + fields[3]);
            }
        }

        return walk;
    }

    const juce::String thanksSubtitle = "Thanks! Your issue has the ID KESTRIX-1. We'll take care of it ASAP. "
                                        "You can update your feedback or close this window.";
    const juce::String unexpectedResponse = "Server Error. Unexpected Response: ";
    const juce::String defaultSubtitle = "Please help us solve the problem by telling us what happened.";

    //==============================================================================
    class CrashCaptureTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_NE (std::getenv ("DISPLAY"), nullptr) << "the feedback dialog needs an X display (run under Xvfb)";

            folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                         .getChildFile ("kestrix-crash-capture-" + juce::Uuid().toString());
            home = folder.getChildFile ("home");
            ASSERT_TRUE (home.createDirectory());

            server = std::make_unique<CrashTestServer>();
            ASSERT_TRUE (server->isRunning()) << "the crash-report test server did not start";
        }

        void TearDown() override
        {
            server.reset();
            folder.deleteRecursively();
        }

        /** How a child is to crash, and under what conditions. */
        struct Crash
        {
            explicit Crash (juce::String scenarioToRun, juce::StringArray optionsToUse = {})
                : scenario (std::move (scenarioToRun)), options (std::move (optionsToUse)) {}

            Crash& withDsn (const juce::String& dsnToUse)               { dsn = dsnToUse; return *this; }
            Crash& withoutProxy()                                       { throughProxy = false; return *this; }
            Crash& underADebugger()                                     { traced = true; return *this; }
            Crash& whileItRuns (std::function<void()> function)         { whileRunning = std::move (function); return *this; }

            juce::String scenario;
            juce::StringArray options;
            std::optional<juce::String> dsn;        // the server's when none
            bool throughProxy = true;               // the feedback address has no port: the server is the proxy
            bool traced = false;
            std::function<void()> whileRunning;
        };

        ChildResult crash (const Crash& crash)
        {
            ChildSettings settings;
            settings.arguments.add (crash.scenario);
            settings.arguments.add ("--dsn=" + crash.dsn.value_or (server->dsn()));
            settings.arguments.addArray (crash.options);
            settings.home = home;
            settings.outputFolder = folder;
            settings.httpProxy = crash.throughProxy ? server->baseUrl() : juce::String();
            settings.traced = crash.traced;
            settings.whileRunning = crash.whileRunning;
            return runChild (settings);
        }

        juce::File crashFolder() const      { return home.getChildFile ("Kestrix/Crashes"); }

        juce::Array<juce::File> dumpsLeft() const
        {
            return crashFolder().findChildFiles (juce::File::findFiles, false, "*.dmp");
        }

        /** The child's one log file. */
        juce::File logFile() const
        {
            const auto files = home.getChildFile (".config/Logs").findChildFiles (juce::File::findFiles, false, "Kestrix*.log");
            return files.size() == 1 ? files[0] : juce::File();
        }

        /** Every request the server has received; -1 when it could not be asked. */
        int requestCount() const
        {
            const auto received = server->received();
            auto* all = received.getArray();
            return all != nullptr ? all->size() : -1;
        }

        juce::Array<juce::var> records (const juce::String& endpoint) const
        {
            return server->receivedAt (endpoint);
        }

        juce::File folder, home;
        std::unique_ptr<CrashTestServer> server;
    };

    /** The text a failed assertion of the child reports. */
    juce::String assertionText (const ChildResult& child)
    {
        return "Failed Assertion 'invariantHolds' in CrashChild.cpp:" + child.valueOf (childReport::assertionLine).value_or ("?");
    }

    //==============================================================================
    struct ReportedCrash
    {
        const char* name;
        const char* scenario;
        const char* crashSite;                                        // the function that aborted, in our image
        std::function<juce::String (const ChildResult&)> transaction;
    };

    void PrintTo (const ReportedCrash& c, std::ostream* os)   { *os << c.name; }

    const ReportedCrash reportedCrashes[] {
        { "AssertionOnTheMessageThread", "assert-on-message-thread", "crashsite::failInvariant()", assertionText },
        { "AssertionOnAnotherThread", "assert-on-another-thread", "crashsite::failInvariant()", assertionText },
        // An assertion stored before does not count when an exception is in flight.
        { "UncaughtRuntimeError", "uncaught-runtime-error", "crashsite::throwRuntimeError()",
          [] (const ChildResult&) { return juce::String ("Unhandled Exception std::runtime_error: the sampler lost its voices"); } },
        { "UncaughtInteger", "uncaught-integer", "crashsite::throwInteger()",
          [] (const ChildResult&) { return juce::String ("Unhandled Unknown Exception"); } },
        { "PlainAbort", "abort", "crashsite::callAbort()",
          [] (const ChildResult&) { return juce::String ("CRASH!"); } },
        // Host code calls into ours, which aborts: the only frame of ours is the one right after the C library's
        // abort, so the filter must skip exactly the frames of the handler and no more.
        { "AbortInOurCodeCalledFromAHostThread", "abort-called-from-outside", "crashsite::callAbort()",
          [] (const ChildResult&) { return juce::String ("CRASH!"); } },
    };

    class CrashCaptureReport : public CrashCaptureTest,
                               public testing::WithParamInterface<ReportedCrash>
    {
    };
}

//==============================================================================
// An abort with our code on the aborting stack: one upload of event, minidump and log, the feedback dialog with
// the server's answer, and afterwards no dump and no process.
TEST_P (CrashCaptureReport, UploadsOnceAsksTheUserAndEnds)
{
    const auto child = crash (Crash (GetParam().scenario));
    std::cout << "[ time to SIGABRT ] " << GetParam().name << ": " << juce::roundToInt (child.msFromSetUpToEnd()) << " ms"
              << std::endl;
    ASSERT_TRUE (child.killedBy (SIGABRT)) << child.describe();

    // The set-up took SIGABRT and left the fault signals and this thread's signal stack alone.
    EXPECT_EQ (child.valueOf (childReport::abortHandler), "other");
    EXPECT_EQ (child.valueOf (childReport::faultHandlers), "unchanged");
    EXPECT_EQ (child.valueOf (childReport::signalStack), "unchanged");

    const auto uploads = records ("minidump");
    ASSERT_EQ (uploads.size(), 1) << child.describe();
    const auto& upload = uploads[0];
    ASSERT_EQ ((int) upload["status"], 200) << upload["response"].toString();

    const auto answer = upload["response"].toString();
    const auto& event = upload["event"];
    const auto transaction = GetParam().transaction (child);

    EXPECT_EQ (event["level"].toString(), "fatal");
    EXPECT_EQ (event["transaction"].toString(), transaction);
    EXPECT_EQ (event["event_id"].toString(), answer) << "the server names the event by its own id";
    EXPECT_EQ (event["platform"].toString(), "native");
    EXPECT_EQ (event["release"].toString(), "1.2.103");

    // The form: the event, the minidump, then the log file under its own name.
    const auto log = logFile();
    ASSERT_TRUE (log.existsAsFile());
    const auto* parts = upload["parts"].getArray();
    ASSERT_NE (parts, nullptr);
    ASSERT_EQ (parts->size(), 3) << juce::JSON::toString (upload["parts"]);

    EXPECT_EQ ((*parts)[0]["name"].toString(), "sentry");
    EXPECT_TRUE ((*parts)[0]["filename"].isVoid());

    for (auto [index, name] : { std::pair<int, juce::String> { 1, "upload_file_minidump" }, { 2, log.getFileName() } })
    {
        EXPECT_EQ ((*parts)[index]["name"].toString(), name);
        EXPECT_EQ ((*parts)[index]["filename"].toString(), name);
        EXPECT_EQ ((*parts)[index]["contentType"].toString(), "application/octet-stream");
    }

    // The minidump as Breakpad's own stack walker reads it: an abort, with the crashing site on the stack.
    const auto walk = walkStack (juce::File ((*parts)[1]["path"].toString()));
    EXPECT_EQ (walk.crashReason, "SIGABRT") << walk.output;

    const auto executableName = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFileName();
    EXPECT_TRUE (walk.crashedThreadFrames.joinIntoString ("\n").contains (executableName + "|kestrix::test::" + GetParam().crashSite))
        << walk.crashedThreadFrames.joinIntoString ("\n");

    // The log went up whole, as a file and as the "Log" extra, before this upload wrote its own lines to it.
    const auto uploadedLog = readBytes (juce::File ((*parts)[2]["path"].toString()));
    EXPECT_EQ (event["extra"]["Log"].toString(), uploadedLog);
    EXPECT_TRUE (uploadedLog.contains ("\r\nCrash database is at " + crashFolder().getFullPathName() + "\r\n")) << uploadedLog;
    EXPECT_FALSE (uploadedLog.contains ("Attaching: "));
    EXPECT_FALSE (uploadedLog.contains ("event id:"));

    const auto logOnDisk = readBytes (log);
    EXPECT_TRUE (logOnDisk.startsWith (uploadedLog + "Attaching: " + log.getFullPathName() + "\r\nevent id:" + answer + "\r\n"))
        << logOnDisk;

    // The dialog, at its size, in the middle of the screen, with the answer as the event the feedback is about.
    EXPECT_EQ (child.valueOf (childReport::dialogSize), "500x620");
    EXPECT_EQ (child.valueOf (childReport::dialogCentred), "yes");
    EXPECT_EQ (child.valueOf (childReport::dialogModal), "yes");
    EXPECT_EQ (child.valueOf (childReport::lastAssertion), "") << "the crash used up the stored assertion";
    EXPECT_EQ (child.valueOf (childReport::subtitle), thanksSubtitle);
    EXPECT_TRUE (child.has (childReport::dialogClosed));

    const auto feedback = records ("feedback");
    ASSERT_EQ (feedback.size(), 1);
    const auto& form = feedback[0]["form"];
    EXPECT_EQ (form["event_id"].toString(), answer.removeCharacters ("-"));
    EXPECT_EQ (form["name"].toString(), feedbackName);
    EXPECT_EQ (form["email"].toString(), feedbackEmail);
    EXPECT_EQ (form["comments"].toString(), feedbackComments);

    EXPECT_TRUE (dumpsLeft().isEmpty()) << "the dump is deleted once the dialog has been closed";
    EXPECT_FALSE (home.getChildFile ("Kestrix/Kestrix.settings").exists()) << "the settings file is never written";
}

INSTANTIATE_TEST_SUITE_P (Crashes, CrashCaptureReport, testing::ValuesIn (reportedCrashes),
                          [] (const auto& crashInfo) { return std::string (crashInfo.param.name); });

//==============================================================================
// Crashes that are not ours to report: nothing is written or sent, and the handler the host had before gets them.

TEST_F (CrashCaptureTest, AnAbortWithNoFrameOfThePluginGoesToTheHostsHandler)
{
    const auto child = crash (Crash ("abort-outside-plugin", { "--previous-handlers" }));

    EXPECT_TRUE (child.exitedWith (previousAbortHandlerExitCode)) << child.describe();
    EXPECT_TRUE (child.has (childReport::previousAbortHandler));
    EXPECT_FALSE (child.has (childReport::dialogSize));
    EXPECT_TRUE (dumpsLeft().isEmpty());
    EXPECT_TRUE (records ("minidump").isEmpty());
}

// A host that survives an abort of its own keeps the fault handlers it has installed since the set-up: the declined
// abort puts back none of the handlers from before it, and the crash reporting keeps the abort signal.
TEST_F (CrashCaptureTest, AForeignAbortLeavesTheHandlersTheHostInstalledLater)
{
    const auto child = crash (Crash ("foreign-abort-then-fault"));

    EXPECT_TRUE (child.exitedWith (lateFaultHandlerExitCode)) << child.describe();
    EXPECT_TRUE (child.has (childReport::hostAbortHandler));
    EXPECT_EQ (child.valueOf (childReport::handlersAfterForeignAbort), "kept");
    EXPECT_TRUE (child.has (childReport::lateFaultHandler));
    EXPECT_FALSE (child.has (childReport::previousFaultHandler));
    EXPECT_FALSE (child.has (childReport::dialogSize));
    EXPECT_TRUE (dumpsLeft().isEmpty());
    EXPECT_EQ (requestCount(), 0);
}

// Aborts that are not to be reported in the process: one sent by another process, and one raised while the thread
// runs on its alternate stack (a host's fault handler ending in abort(), here calling into our code), where the
// report would have only that small stack. They go on at once to the handler from before, which runs as the kernel
// would have run it: on the alternate stack it asked for, and with its SA_RESTART kept on SIGABRT.
TEST_F (CrashCaptureTest, AbortsThatAreNotToBeReportedHereGoToTheHandlerBeforeAtOnce)
{
    struct Case { const char* scenario; juce::StringArray options; std::function<bool (const ChildResult&)> endedAsBefore; };

    const Case cases[] {
        { "abort-sent-by-another-process", { "--previous-handlers=on-alternate-stack" },
          [] (const ChildResult& c)
          {
              return c.exitedWith (previousAbortHandlerExitCode)
                  && c.valueOf (childReport::previousAbortHandler) == "on-alternate-stack"
                  && c.valueOf (childReport::abortRestarts) == "yes";
          } },
        { "abort-on-alternate-stack", {}, [] (const ChildResult& c) { return c.killedBy (SIGABRT); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.scenario);
        ASSERT_TRUE (server->reset());

        const auto child = crash (Crash (c.scenario, c.options));
        std::cout << "[ time to end ] " << c.scenario << ": " << juce::roundToInt (child.msFromSetUpToEnd()) << " ms" << std::endl;

        EXPECT_TRUE (c.endedAsBefore (child)) << child.describe();
        EXPECT_LT (child.msFromSetUpToEnd(), (double) crashReportStallLimitMs) << "passed on at once, not by the watchdog";
        EXPECT_FALSE (child.has (childReport::dialogSize));
        EXPECT_TRUE (dumpsLeft().isEmpty());
        EXPECT_EQ (requestCount(), 0);
    }
}

TEST_F (CrashCaptureTest, ABadMemoryAccessInsideThePluginGoesToTheHandlerBefore)
{
    struct Case { const char* what; juce::StringArray options; std::function<bool (const ChildResult&)> endedAsBefore; };

    const Case cases[] {
        { "with the host's own handler", { "--previous-handlers" },
          [] (const ChildResult& c) { return c.exitedWith (previousFaultHandlerExitCode) && c.has (childReport::previousFaultHandler); } },
        { "with the system's default action", {},
          [] (const ChildResult& c) { return c.killedBy (SIGSEGV); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (server->reset());

        const auto child = crash (Crash ("fault-in-plugin", c.options));

        EXPECT_TRUE (c.endedAsBefore (child)) << child.describe();
        EXPECT_EQ (child.valueOf (childReport::faultHandlers), "unchanged");
        EXPECT_FALSE (child.has (childReport::dialogSize));
        EXPECT_TRUE (dumpsLeft().isEmpty());
        EXPECT_TRUE (records ("minidump").isEmpty());
    }
}

//==============================================================================
// Reports that cannot run to their end, or must wait: the process always ends by SIGABRT, ends only when the report
// has stopped making progress, and sends the one upload where the report got that far. Each case prints its time
// from the end of the set-up (the crash follows at once) to the end of the process; only a hang fails on time.

namespace
{
    struct EndingCrash
    {
        const char* name;
        const char* scenario;       // the first abort
        const char* option;         // a second abort: when and where; or nothing
        int uploads;                // 0 when the report cannot allocate at all
        bool dialogShows;
        bool reportDone;            // feedback sent, dialog closed, dump deleted
        bool dumpLeft;              // a report that was stopped leaves its dump, for the next set-up to delete
        double atLeastMs;           // the dialog stays open this long while a second abort waits
    };

    void PrintTo (const EndingCrash& c, std::ostream* os)   { *os << c.name; }

    const EndingCrash endingCrashes[] {
        // On the reporting thread, inside the dialog's modal loop, nested in the first abort's handler: at once.
        { "AbortInTheDialog", "abort", "--abort-again-in-dialog=abort", 1, true, false, true, 0 },
        { "TerminateInTheDialog", "abort", "--abort-again-in-dialog=terminate", 1, true, false, true, 0 },
        { "HeapCheckInTheDialog", "abort", "--abort-again-in-dialog=double-free", 1, true, false, true, 0 },
        // The report runs on another thread and waits for the dialog, on the message thread, which aborts.
        { "MessageThreadAbortsInTheDialog", "assert-on-another-thread", "--abort-again-in-dialog=abort", 1, true, false,
          true, 0 },
        // The message thread aborts while another thread uploads, so the dialog can never come.
        { "MessageThreadAbortsDuringTheUpload", "assert-on-another-thread", "--abort-again-during-upload=message-thread",
          1, false, false, true, 0 },
        { "AnotherThreadAbortsDuringTheUpload", "abort", "--abort-again-during-upload=another-thread", 1, true, true,
          false, 0 },
        // The second abort waits as long as the user works in the dialog, well past the 30 s that once cut it off.
        { "AnotherThreadAbortsWhileTheUserKeepsTyping", "abort", "--abort-again-in-dialog=another-thread-while-typing",
          1, true, true, false, 30000 },
        // The heap check aborts holding the arena's lock: the report's first allocation waits for ever, and the
        // watchdog ends the process with the dump on disk.
        { "DoubleFreeOfALargeBlock", "double-free-large", "", 0, false, false, true, 0 },
        // The message thread waits for the aborting thread: the dialog is given up after its hand-off wait.
        { "AbortWhileTheMessageThreadWaitsForIt", "abort-while-message-thread-waits", "", 1, false, false, false, 0 },
        // The aborting thread holds the MessageManagerLock: no dialog, the upload all the same.
        { "AbortHoldingTheMessageManagerLock", "abort-holding-message-manager-lock", "", 1, false, false, false, 0 },
    };

    /** Long enough that an abort at the start of the upload comes while it runs. */
    constexpr int uploadAnswerDelayMs = 2000;

    /** Far beyond any case's end, well within the child's own alarm: only a hang reaches it. */
    constexpr double endBoundMs = 55000.0;

    class CrashCaptureEnding : public CrashCaptureTest,
                               public testing::WithParamInterface<EndingCrash>
    {
    };
}

TEST_P (CrashCaptureEnding, EndsBySigabrtWithTheUploadsTheReportGotTo)
{
    const auto& c = GetParam();
    ASSERT_TRUE (server->setMode ("slow", uploadAnswerDelayMs));

    const auto child = crash (Crash (c.scenario, juce::String (c.option).isEmpty() ? juce::StringArray()
                                                                                    : juce::StringArray { c.option }));

    const auto timeToEnd = child.msFromSetUpToEnd();
    std::cout << "[ time to SIGABRT ] " << c.name << ": " << juce::roundToInt (timeToEnd) << " ms" << std::endl;

    ASSERT_TRUE (child.killedBy (SIGABRT)) << child.describe();
    EXPECT_LT (timeToEnd, endBoundMs);
    EXPECT_EQ (child.has (childReport::abortingAgain), juce::String (c.option).contains ("abort-again")) << child.describe();

    const auto uploads = records ("minidump");
    ASSERT_EQ (uploads.size(), c.uploads) << child.describe();

    if (c.uploads > 0)
    {
        EXPECT_EQ ((int) uploads[0]["status"], 200);
    }

    if (juce::String (c.option).contains ("during-upload"))
    {
        const auto answered = child.lines.indexOf (juce::String (childReport::logLine) + " event id:"
                                                   + uploads[0]["response"].toString());
        EXPECT_GE (answered, 0) << child.describe();
        EXPECT_LT (child.firstLineWith (childReport::abortingAgain), answered) << "the second abort came during the upload";
    }

    EXPECT_EQ (child.has (childReport::dialogSize), c.dialogShows) << child.describe();
    EXPECT_EQ (child.has (childReport::dialogClosed), c.reportDone);

    const auto feedback = records ("feedback");
    ASSERT_EQ (feedback.size(), c.reportDone ? 1 : 0);

    if (c.atLeastMs > 0)
    {
        EXPECT_GE (child.valueOf (childReport::dialogOpenMs).value_or ("0").getDoubleValue(), c.atLeastMs);
        EXPECT_GE (timeToEnd, c.atLeastMs);
        EXPECT_EQ (feedback[0]["form"]["comments"].toString(), child.valueOf (childReport::typedComments).value_or ("?"));
        EXPECT_GT (feedback[0]["form"]["comments"].toString().length(), 30) << "the typing went on past 30 s";
    }

    ASSERT_EQ (dumpsLeft().size(), c.dumpLeft ? 1 : 0);

    if (c.dumpLeft)
    {
        // The next set-up deletes it, with a line in its log.
        const auto dump = dumpsLeft()[0];
        const auto setUp = crash (Crash ("set-up-only"));

        EXPECT_TRUE (setUp.exitedWith (setUpOnlyExitCode)) << setUp.describe();
        EXPECT_TRUE (dumpsLeft().isEmpty());

        juce::String logs;
        for (auto& log : home.getChildFile (".config/Logs").findChildFiles (juce::File::findFiles, false, "Kestrix*.log"))
            logs << readBytes (log);

        EXPECT_TRUE (logs.contains ("\r\nDeleted the dump of an unfinished crash report: " + dump.getFullPathName() + "\r\n"))
            << logs;
    }
}

INSTANTIATE_TEST_SUITE_P (Crashes, CrashCaptureEnding, testing::ValuesIn (endingCrashes),
                          [] (const auto& crashInfo) { return std::string (crashInfo.param.name); });

//==============================================================================
// What the server answers, or does not: the answer, whatever it is, becomes the event id, and the process ends.

TEST_F (CrashCaptureTest, AnUnreachableServerGivesAnEmptyEventIdAndTheDialogStillOpens)
{
    const auto child = crash (Crash ("abort").withDsn ("http://" + server->getOptions().publicKey + "@127.0.0.1:"
                                                             + juce::String (closedLoopbackPort()) + "/26")
                                                  .withoutProxy());

    ASSERT_TRUE (child.killedBy (SIGABRT)) << child.describe();
    EXPECT_TRUE (readBytes (logFile()).contains ("\r\nevent id:\r\n")) << readBytes (logFile());
    EXPECT_EQ (child.valueOf (childReport::dialogSize), "500x620");
    EXPECT_EQ (child.valueOf (childReport::subtitle), unexpectedResponse) << "the feedback cannot reach it either";
    EXPECT_TRUE (dumpsLeft().isEmpty());
    EXPECT_EQ (requestCount(), 0);
}

// A server that takes the upload and never answers holds the aborting thread only for the upload's time limit.
TEST_F (CrashCaptureTest, AServerThatNeverAnswersGivesAnEmptyEventIdWithinTheTimeLimit)
{
    ASSERT_TRUE (server->setMode ("silent"));

    // Once the upload has arrived, the server answers again, so that the feedback shows the event id it got.
    bool uploadSeen = false;
    const auto child = crash (Crash ("abort").whileItRuns ([&]
    {
        if (! uploadSeen && ! records ("minidump").isEmpty())
            uploadSeen = server->setMode ("normal");
    }));

    ASSERT_TRUE (child.killedBy (SIGABRT)) << child.describe();
    EXPECT_TRUE (uploadSeen);
    EXPECT_TRUE (readBytes (logFile()).contains ("\r\nevent id:\r\n")) << readBytes (logFile());
    EXPECT_EQ (child.valueOf (childReport::dialogSize), "500x620");

    const auto feedback = records ("feedback");
    ASSERT_EQ (feedback.size(), 1);
    EXPECT_EQ (feedback[0]["form"]["event_id"].toString(), "");
    EXPECT_EQ (child.valueOf (childReport::subtitle), defaultSubtitle);
    EXPECT_TRUE (dumpsLeft().isEmpty());
}

TEST_F (CrashCaptureTest, AGarbageAnswerIsTheEventIdAsItIs)
{
    const juce::String garbage = "<html><body>502 Bad-Gateway</body></html>";
    ASSERT_TRUE (server->setAnswerBody (juce::MemoryBlock (garbage.toRawUTF8(), garbage.getNumBytesAsUTF8())));

    const auto child = crash (Crash ("abort"));

    ASSERT_TRUE (child.killedBy (SIGABRT)) << child.describe();
    EXPECT_TRUE (readBytes (logFile()).contains ("\r\nevent id:" + garbage + "\r\n"));

    const auto feedback = records ("feedback");
    ASSERT_EQ (feedback.size(), 1);
    EXPECT_EQ (feedback[0]["form"]["event_id"].toString(), garbage.removeCharacters ("-"));
    EXPECT_EQ (child.valueOf (childReport::subtitle), unexpectedResponse + garbage);
    EXPECT_TRUE (dumpsLeft().isEmpty());
}

//==============================================================================
// Bad input at the crash: what cannot be read or reached is left out, and the process still ends.

TEST_F (CrashCaptureTest, AnUnreadableLogFileIsLeftOutWithoutAWord)
{
    const auto child = crash (Crash ("abort", { "--log-as-folder", "--tee-log" }));

    ASSERT_TRUE (child.killedBy (SIGABRT)) << child.describe();

    const auto uploads = records ("minidump");
    ASSERT_EQ (uploads.size(), 1);

    juce::StringArray partNames;
    for (auto& part : *uploads[0]["parts"].getArray())
        partNames.add (part["name"].toString());

    EXPECT_EQ (partNames, juce::StringArray ({ "sentry", "upload_file_minidump" }));
    EXPECT_EQ (uploads[0]["event"]["extra"]["Log"].toString(), "");

    const auto logLines = child.valuesOf (childReport::logLine);
    EXPECT_TRUE (logLines.contains ("event id:" + uploads[0]["response"].toString())) << child.describe();
    EXPECT_TRUE (logLines.joinIntoString ("\n").indexOf ("Attaching: ") < 0) << child.describe();
    EXPECT_TRUE (dumpsLeft().isEmpty());
}

TEST_F (CrashCaptureTest, ACrashFolderThatCannotBeMadeMeansNoReport)
{
    const auto child = crash (Crash ("abort", { "--block-crash-folder" }));

    EXPECT_TRUE (child.killedBy (SIGABRT)) << child.describe();
    EXPECT_EQ (child.valueOf (childReport::abortHandler), "other") << "the handler is installed all the same";
    EXPECT_FALSE (child.has (childReport::dialogSize));
    EXPECT_EQ (requestCount(), 0);
    EXPECT_TRUE (home.getChildFile ("Kestrix").existsAsFile());
}

TEST_F (CrashCaptureTest, ADsnTheClientCannotParseSendsNothingAndTheDialogStillOpens)
{
    const auto child = crash (Crash ("abort").withDsn ("not a dsn"));

    ASSERT_TRUE (child.killedBy (SIGABRT)) << child.describe();
    EXPECT_TRUE (readBytes (logFile()).contains ("\r\nevent id:\r\n"));
    EXPECT_EQ (child.valueOf (childReport::dialogSize), "500x620");
    EXPECT_EQ (requestCount(), 0) << "not even through the proxy";
    EXPECT_TRUE (dumpsLeft().isEmpty());
}

//==============================================================================
// Two copies of the crash module in one process (a host with the VST3 and the LV2 loaded, or two plug-ins with this
// module), and a host's handler installed after both that passes aborts on. Tearing either copy down and unloading
// it keeps the host's handler in place, and the other copy still reports its own aborts; with both gone, an abort
// goes through the host's handler and the unloaded copies' handlers (which stay loaded) to the default action. A
// double free in the host's own code, with both loaded, passes through both copies' filters (bounded, allocating
// nothing under the heap's held lock) and ends the host by SIGABRT at once.
TEST_F (CrashCaptureTest, TwoCopiesOfTheModuleTornDownInEitherOrderKeepTheOtherAndTheHostsHandler)
{
    struct Case { const char* tearDown; int uploads; bool hostDoubleFree; };

    for (const auto& c : { Case { "a", 1, false }, Case { "b", 1, false }, Case { "a,b", 0, false },
                           Case { "b,a", 0, false }, Case { "", 0, true } })
    {
        SCOPED_TRACE (c.tearDown);
        ASSERT_TRUE (server->reset());

        juce::StringArray options { juce::String ("--tear-down=") + c.tearDown };
        if (c.hostDoubleFree)
            options.add ("--host-double-free");

        const auto child = crash (Crash ("two-copies-of-the-module", options));
        std::cout << "[ time to SIGABRT ] tear down \"" << c.tearDown << "\"" << (c.hostDoubleFree ? ", host's double free" : "")
                  << ": " << juce::roundToInt (child.msFromSetUpToEnd()) << " ms" << std::endl;

        ASSERT_EQ (child.valuesOf (childReport::copyLoaded), juce::StringArray ({ "a yes", "b yes" })) << child.describe();
        EXPECT_TRUE (child.killedBy (SIGABRT)) << child.describe();
        EXPECT_TRUE (child.has (childReport::hostAbortHandlerRan)) << child.describe();

        juce::StringArray expected;
        for (auto& copy : juce::StringArray::fromTokens (c.tearDown, ",", {}))
            expected.add (copy + " host");

        EXPECT_EQ (child.valuesOf (childReport::abortHandlerAfterTearDown), expected) << child.describe();

        const auto uploads = records ("minidump");
        ASSERT_EQ (uploads.size(), c.uploads) << child.describe();

        if (c.uploads > 0)
        {
            EXPECT_EQ ((int) uploads[0]["status"], 200);
        }

        EXPECT_TRUE (dumpsLeft().isEmpty());

        if (c.hostDoubleFree)
        {
            EXPECT_LT (child.msFromSetUpToEnd(), (double) crashReportStallLimitMs) << "passed on at once, not by the watchdog";
        }
    }
}

//==============================================================================
// Under a debugger at set-up the handler exists but catches nothing, so that crashes reach the debugger.
TEST_F (CrashCaptureTest, UnderADebuggerNoHandlerIsInstalled)
{
    const auto child = crash (Crash ("abort").underADebugger());

    if (child.exitedWith (childCannotBeTracedExitCode))
        GTEST_SKIP() << "this machine does not allow a process to be traced";

    EXPECT_TRUE (child.killedBy (SIGABRT)) << child.describe();
    EXPECT_EQ (child.valueOf (childReport::exceptionHandler), "yes");
    EXPECT_EQ (child.valueOf (childReport::abortHandler), "default");
    EXPECT_EQ (child.valueOf (childReport::faultHandlers), "unchanged");
    EXPECT_FALSE (child.has (childReport::dialogSize));
    EXPECT_TRUE (dumpsLeft().isEmpty());
    EXPECT_EQ (requestCount(), 0);
}
