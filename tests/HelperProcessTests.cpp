#include "UI/GameBridge.h"
#include "WebView/ProcessReaper.h"
#include "WebView/WebViewComponent.h"
#include "WebView/WebViewHelperProcess.h"
#include "support/ProcessTable.h"
#include "support/RecordedBrowser.h"
#include "support/StartProgram.h"
#include "support/TestHelpers.h"
#include "support/ViewTestWindow.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C"
{
 #include <sys/pidfd.h>
}

extern char** environ;

// The plug-in's side of the web view's helper process: how it starts the helper, reads it, bounds what it takes
// from it, follows and reaps it, and how it starts the system browser. The misbehaving helper is a small program of
// the tests (tests/support/FakeWebViewHelper.cpp); where a user would meet it, the helper is the real one under the
// test's X display.

using namespace kestrix::test;
using kestrix::webview::HelperProcess;
using kestrix::webview::ProcessEnding;
using kestrix::webview::ProcessReaper;

namespace
{
    /** Generous: the real helper starts WebKit, and the machine is shared. */
    constexpr int helperBoundMs = 30000;
    /** How long a failure is watched for a second one, or a restart. */
    constexpr int settleMs = 700;

    juce::String page (const juce::String& body)   { return "data:text/html," + body; }

    int countOpenDescriptors()
    {
        return juce::File ("/proc/self/fd").getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles);
    }

    /** The fake helper with a scenario: a script that starts it with the scenario's arguments, since the plug-in
        gives a helper nothing of its own. Each start is appended to a log of starts. */
    class FakeHelper
    {
    public:
        explicit FakeHelper (const juce::String& scenarioArguments)
        {
            script.getFile().replaceWithText ("#!/bin/sh\nexec '" KESTRIX_FAKE_WEBVIEW_HELPER "' "
                                              + scenarioArguments.upToFirstOccurrenceOf (" ", false, false)
                                              + " '" + starts.getFile().getFullPathName() + "' "
                                              + scenarioArguments.fromFirstOccurrenceOf (" ", false, false)
                                              + " \"$@\"\n", false, false, "\n");
            ::chmod (script.getFile().getFullPathName().toRawUTF8(), 0755);
        }

        const juce::File& executable() const    { return script.getFile(); }

        std::vector<pid_t> startedProcesses() const
        {
            juce::StringArray lines;
            lines.addLines (starts.getFile().loadFileAsString());
            lines.removeEmptyStrings();

            std::vector<pid_t> pids;
            for (const auto& line : lines)
                pids.push_back ((pid_t) line.getIntValue());

            return pids;
        }

    private:
        juce::TemporaryFile script, starts;
    };

    class RecordingView final : public WebViewComponent
    {
    public:
        using WebViewComponent::WebViewComponent;

        void pageFinishedLoading (const juce::String& url) override    { finished.add (url); }

        bool pageLoadHadNetworkError (const juce::String& errorInfo) override
        {
            errors.add (errorInfo);
            return false;
        }

        juce::StringArray finished, errors;
    };

    class HelperProcessTest : public testing::Test
    {
    public:
        void TearDown() override
        {
            view.reset();
            EXPECT_TRUE (helpersAreReaped());
        }

        RecordingView& show (const juce::File& helper = WebViewComponent::getHelperExecutable())
        {
            view = std::make_unique<RecordingView> (helper);
            view->setBounds (window.getLocalBounds());
            window.addAndMakeVisible (*view);
            return *view;
        }

        juce::StringArray logLinesContaining (const juce::String& text) const
        {
            juce::StringArray found;

            for (const auto& line : logger.getLines())
                if (line.contains (text))
                    found.add (line);

            return found;
        }

        RecordingLogger logger;
        ViewTestWindow window;
        std::unique_ptr<RecordingView> view;
    };

    /** The environment of another process, as name=value lines. */
    juce::StringArray environmentOf (pid_t pid)
    {
        // Read as a stream: /proc reports its files as empty.
        std::ifstream file ("/proc/" + std::to_string (pid) + "/environ");
        juce::StringArray variables;

        for (std::string variable; std::getline (file, variable, '\0');)
            variables.add (juce::String::fromUTF8 (variable.data(), (int) variable.size()));

        return variables;
    }

    /** Puts back the variables of the environment that a test changes. */
    class ScopedEnvironment
    {
    public:
        void set (const char* name, const juce::String& value)
        {
            if (saved.count (name) == 0)
                saved[name] = std::getenv (name) != nullptr ? std::optional<std::string> (std::getenv (name)) : std::nullopt;

            ::setenv (name, value.toRawUTF8(), 1);
        }

        ~ScopedEnvironment()
        {
            for (const auto& [name, value] : saved)
                value.has_value() ? ::setenv (name.c_str(), value->c_str(), 1) : ::unsetenv (name.c_str());
        }

    private:
        std::map<std::string, std::optional<std::string>> saved;
    };
}

//==============================================================================
// A helper that breaks the protocol, or ends before it has said hello, is one failure: it is let go of and reaped,
// and no new helper is started until the owner asks again. A helper that fails to start leaves its exit status and
// the end of what it wrote on its standard error in the log.
TEST_F (HelperProcessTest, ABrokenHelperIsOneFailureReapedAndNotRestarted)
{
    struct Case
    {
        const char* scenario;
        const char* failure;             // a part of what the owner is told
        const char* logged = nullptr;    // a part of the log line about the helper's end, if one must say more
    };

    const Case cases[] {
        { "malformed",          "malformed" },
        { "wrong-version",      "protocol version" },
        { "event-before-hello", "before saying hello" },
        { "second-hello",       "hello a second time" },
        { "reset-done-unasked", "reset, unasked" },
        { "eof-before-hello",   "has ended" },
        { "error-exit",         "has ended", "exited with status 3" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.scenario);
        FakeHelper fake (c.scenario);
        auto& v = show (fake.executable());
        v.goToURL (page ("never shown"));

        ASSERT_TRUE (runDispatchLoopUntil ([&] { return v.errors.size() > 0; }, helperBoundMs));
        runDispatchLoopUntil ([] { return false; }, settleMs);

        EXPECT_EQ (v.errors.size(), 1) << v.errors.joinIntoString ("\n");
        EXPECT_TRUE (v.errors[0].contains (c.failure)) << v.errors[0];
        EXPECT_EQ (v.getHelperProcessId(), 0);
        EXPECT_EQ (v.getHelperWindowId(), 0u);

        const auto started = fake.startedProcesses();
        ASSERT_EQ (started.size(), 1u) << "the helper was started again";

        // Reaped: not even a zombie is left.
        EXPECT_TRUE (runDispatchLoopUntil ([&] { return ! readProcess (started[0]).has_value(); }, 5000))
            << readProcess (started[0]).value_or (ProcessInfo {}).describe();

        const auto pidText = "(process " + juce::String (started[0]) + ")";
        ASSERT_TRUE (runDispatchLoopUntil ([&] { return ! logLinesContaining (pidText).isEmpty(); }, 5000))
            << "no log line about the helper's end";

        if (c.logged != nullptr)
        {
            const auto line = logLinesContaining (pidText)[0];
            std::cout << line << std::endl;
            EXPECT_TRUE (line.startsWith ("WARNING: ")) << line;
            EXPECT_TRUE (line.contains (c.logged)) << line;
            // Only the end of a long error output is kept, and in whole lines.
            EXPECT_TRUE (line.contains ("error while loading shared libraries: libwebkit2gtk-4.0.so.37")) << line;
            EXPECT_TRUE (line.contains ("early line 399 ")) << line;
            EXPECT_FALSE (line.contains ("early line 0 ")) << line;
            EXPECT_LE (line.length(), (int) ProcessReaper::maxErrorTailBytes + 512);
        }

        view.reset();
    }
}

//==============================================================================
// A host that sets library and module paths for itself, as some do, must not break the helper: it gets an
// environment of its own, in a process group of its own, with valid standard descriptors.
TEST_F (HelperProcessTest, TheHelperIgnoresWhatTheHostSetsForItself)
{
    // Files that the dynamic loader and GIO would take for the helper's libraries and modules, and fail on.
    const auto junk = juce::File::createTempFile ("junk-libraries");
    ASSERT_TRUE (junk.createDirectory());
    for (auto name : { "libgtk-3.so.0", "libwebkit2gtk-4.0.so.37", "libgio-2.0.so.0", "libgiojunk.so" })
        ASSERT_TRUE (junk.getChildFile (name).replaceWithText ("not a library"));

    ScopedEnvironment environment;
    environment.set ("LD_LIBRARY_PATH", junk.getFullPathName());
    environment.set ("GTK_MODULES", "kestrix-junk-module");
    environment.set ("GIO_MODULE_DIR", junk.getFullPathName());
    environment.set ("no_proxy", "127.0.0.1");

    auto& v = show();
    const auto address = page ("<body bgcolor=red>shown</body>");
    v.goToURL (address);
    const auto shown = runDispatchLoopUntil ([&] { return v.finished.contains (address) || ! v.errors.isEmpty(); }, helperBoundMs);

    junk.deleteRecursively();
    ASSERT_TRUE (shown);
    EXPECT_TRUE (v.errors.isEmpty()) << v.errors.joinIntoString ("\n");
    EXPECT_TRUE (v.finished.contains (address));

    const auto helper = (pid_t) v.getHelperProcessId();
    ASSERT_GT (helper, 0);

    const auto variables = environmentOf (helper);
    EXPECT_TRUE (variables.contains ("NO_AT_BRIDGE=1"));
    EXPECT_TRUE (variables.contains ("GDK_BACKEND=x11"));
    EXPECT_TRUE (variables.contains ("no_proxy=127.0.0.1"));
    EXPECT_TRUE (variables.contains ("DISPLAY=" + juce::SystemStats::getEnvironmentVariable ("DISPLAY", {})));
    EXPECT_TRUE (variables.contains ("HOME=" + juce::SystemStats::getEnvironmentVariable ("HOME", {})));

    for (const auto& variable : variables)
        for (auto name : { "LD_LIBRARY_PATH=", "GTK_MODULES=", "GIO_MODULE_DIR=", "KESTRIX_" })
            EXPECT_FALSE (variable.startsWith (name)) << variable;

    const auto info = readProcess (helper);
    ASSERT_TRUE (info.has_value());
    EXPECT_EQ (info->group, helper) << "the helper leads no process group of its own";

    const auto descriptor = [helper] (int fd) { return readLink ("/proc/" + std::to_string (helper) + "/fd/" + std::to_string (fd)); };
    EXPECT_EQ (descriptor (0), "/dev/null");
    EXPECT_EQ (descriptor (1), "/dev/null");
    EXPECT_EQ (descriptor (2).rfind ("pipe:", 0), 0u) << descriptor (2);
}

//==============================================================================
// A helper that floods the plug-in with events while the message thread is busy (a host loading a project): past
// the bound the plug-in stops reading, so the events wait in the helper's pipe, not in the host's memory; none is
// lost, and they arrive in order once the message thread runs again.
TEST_F (HelperProcessTest, EventsInFlightStayBoundedWhileTheMessageThreadIsBusy)
{
    struct Case { const char* what; int count; int addressBytes; };

    for (const auto& c : { Case { "many small", 5000, 16 }, Case { "fewer large", 600, 60000 } })
    {
        SCOPED_TRACE (c.what);
        FakeHelper fake ("flood " + juce::String (c.count) + " " + juce::String (c.addressBytes));
        auto& v = show (fake.executable());
        v.goToURL (page ("flooded"));
        ASSERT_TRUE (runDispatchLoopUntil ([&] { return v.getHelperWindowId() != 0 || ! v.errors.isEmpty(); }, helperBoundMs));

        // The message thread is held, as a host holds it: this is what the test is about, not a way to wait.
        std::this_thread::sleep_for (std::chrono::seconds (2));

        ASSERT_TRUE (runDispatchLoopUntil ([&] { return v.finished.size() >= c.count || ! v.errors.isEmpty(); }, helperBoundMs));
        EXPECT_TRUE (v.errors.isEmpty()) << v.errors.joinIntoString ("\n");
        ASSERT_EQ (v.finished.size(), c.count);

        for (int i = 0; i < c.count; ++i)
            ASSERT_EQ (v.finished[i].upToFirstOccurrenceOf (".", false, false).getIntValue(), i);

        const auto peak = HelperProcess::getPeakInFlight();
        std::cout << "peak in flight so far: " << peak.events << " events, " << peak.bytes << " bytes (bounds "
                  << HelperProcess::maxEventsInFlight << ", " << HelperProcess::maxEventBytesInFlight << ")" << std::endl;

        // The bytes bound lets the event that reaches it through.
        EXPECT_LE (peak.events, HelperProcess::maxEventsInFlight);
        EXPECT_LE (peak.bytes, HelperProcess::maxEventBytesInFlight + sizeof (kestrix::webview::Message) + (std::size_t) c.addressBytes);

        view.reset();
    }
}

// The share of an event is given back whenever the event goes, handled or not: here the handler only keeps them,
// as a posted call that never runs would, and reading stops at the bound until they are dropped.
TEST (HelperProcessFlow, ReadingStopsAtTheBoundAndGoesOnWhenSharesAreDropped)
{
    FakeHelper fake ("flood 2000 16");

    std::mutex lock;
    std::vector<std::shared_ptr<HelperProcess::EventShare>> kept;
    std::atomic<int> received { 0 };

    std::string error;
    auto helper = HelperProcess::start (fake.executable().getFullPathName().toStdString(), {},
                                        [&] (kestrix::webview::Message, std::shared_ptr<HelperProcess::EventShare> share)
                                        {
                                            const std::lock_guard<std::mutex> guard (lock);
                                            kept.push_back (std::move (share));
                                            ++received;
                                        },
                                        [] (const std::string&) {},
                                        error);
    ASSERT_NE (helper, nullptr) << error;

    const auto waitFor = [] (const std::function<bool()>& condition)
    {
        return runDispatchLoopUntil (condition, helperBoundMs);
    };

    // Hello and events up to the bound, then nothing more for a while.
    ASSERT_TRUE (waitFor ([&] { return received >= (int) HelperProcess::maxEventsInFlight; }));
    runDispatchLoopUntil ([] { return false; }, 300);
    EXPECT_EQ (received.load(), (int) HelperProcess::maxEventsInFlight);

    // Dropped without being handled: the room they made is read into, up to the bound again.
    {
        const std::lock_guard<std::mutex> guard (lock);
        kept.erase (kept.begin(), kept.begin() + 100);
    }

    EXPECT_TRUE (waitFor ([&] { return received >= (int) HelperProcess::maxEventsInFlight + 100; }));
    runDispatchLoopUntil ([] { return false; }, 300);
    EXPECT_EQ (received.load(), (int) HelperProcess::maxEventsInFlight + 100);

    HelperProcess::retire (std::move (helper));
    {
        const std::lock_guard<std::mutex> guard (lock);
        kept.clear();
    }
    EXPECT_TRUE (waitFor ([] { return HelperProcess::getNumRetired() == 0; }));
}

// A helper whose pipe thread cannot be started is not left behind: it is killed and reaped, its pipes are closed,
// and the caller's signal mask is as it was.
TEST (HelperProcessFlow, AThreadThatCannotStartLeavesNothingBehind)
{
    FakeHelper fake ("flood 1 16");
    const auto descriptorsBefore = countOpenDescriptors();
    const auto childrenBefore = descendantsOf (getpid()).size();

    sigset_t maskBefore, maskAfter;
    sigemptyset (&maskBefore);
    sigaddset (&maskBefore, SIGUSR2);
    pthread_sigmask (SIG_SETMASK, &maskBefore, nullptr);

    // No new thread can have a stack this large (more than the address space); processes are not threads.
    pthread_attr_t defaults, huge;
    ASSERT_EQ (pthread_getattr_default_np (&defaults), 0);
    ASSERT_EQ (pthread_getattr_default_np (&huge), 0);
    ASSERT_EQ (pthread_attr_setstacksize (&huge, (std::size_t) 1 << 47), 0);
    ASSERT_EQ (pthread_setattr_default_np (&huge), 0);

    std::string error;
    auto helper = HelperProcess::start (fake.executable().getFullPathName().toStdString(), {},
                                        [] (kestrix::webview::Message, std::shared_ptr<HelperProcess::EventShare>) {},
                                        [] (const std::string&) {}, error);

    pthread_setattr_default_np (&defaults);
    pthread_attr_destroy (&defaults);
    pthread_attr_destroy (&huge);
    pthread_sigmask (SIG_SETMASK, nullptr, &maskAfter);
    sigset_t none;
    sigemptyset (&none);
    pthread_sigmask (SIG_SETMASK, &none, nullptr);

    EXPECT_EQ (helper, nullptr);
    EXPECT_TRUE (juce::String (error).contains ("thread")) << error;

    for (int signal = 1; signal < NSIG; ++signal)
        EXPECT_EQ (sigismember (&maskAfter, signal), sigismember (&maskBefore, signal)) << "signal " << signal;

    // Started (the thread comes after the process), then killed and reaped before start() returned: not even a
    // zombie is left.
    EXPECT_EQ (descendantsOf (getpid()).size(), childrenBefore) << describe (descendantsOf (getpid()));
    EXPECT_EQ (countOpenDescriptors(), descriptorsBefore);
}

//==============================================================================
namespace
{
    /** Starts processes until one gets the given (free) process id, which then runs sleep; 0 if another process
        took the id first, or the ids did not come round within the bound. */
    pid_t takeProcessId (pid_t wanted)
    {
        const char* const sleeper[] = { "/bin/sleep", "30", nullptr };
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (60);

        for (int tries = 0; tries < 200000 && std::chrono::steady_clock::now() < end; ++tries)
        {
            const auto child = vfork();

            if (child == 0)
            {
                if (getpid() == wanted)
                    execve (sleeper[0], const_cast<char* const*> (sleeper), environ);

                _exit (0);
            }

            if (child == wanted)
                return child;

            if (child < 0)
                return 0;

            waitpid (child, nullptr, 0);

            if (child != wanted && readProcess (wanted).has_value())
                return 0;
        }

        return 0;
    }
}

// The reaper knows a child by its pidfd: a child that the host reaped behind its back, whose id now belongs to
// another process, is neither signalled nor reaped through that id.
TEST (ProcessReaper, AReusedProcessIdIsNeverSignalledOrReaped)
{
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        const auto first = startProgram ({ "/bin/sleep", "30" });
        ASSERT_GT (first, 0);
        const auto pidfd = ::pidfd_open (first, 0);
        ASSERT_GE (pidfd, 0);

        // The host reaps every child itself.
        ::kill (first, SIGKILL);
        ASSERT_EQ (::waitpid (first, nullptr, 0), first);

        const auto reuser = takeProcessId (first);

        if (reuser == 0)
        {
            ::close (pidfd);
            continue;
        }

        std::atomic<bool> ended { false };
        ProcessEnding ending;
        const auto id = ProcessReaper::getInstance()->follow (pidfd, first, -1, [&] (const ProcessEnding& e)
        {
            ending = e;
            ended = true;
        });
        ProcessReaper::getInstance()->killAfter (id, 0);

        ASSERT_TRUE (runDispatchLoopUntil ([&] { return ended.load(); }, 5000));
        EXPECT_EQ (ending.how, ProcessEnding::How::reapedElsewhere);

        // The process that has the id now runs on, and is still ours to reap.
        EXPECT_TRUE (isRunning (reuser));
        EXPECT_EQ (::waitpid (reuser, nullptr, WNOHANG), 0);

        ::kill (reuser, SIGKILL);
        ::waitpid (reuser, nullptr, 0);
        return;
    }

    FAIL() << "other processes took the process id three times";
}

// How a child ended reaches its handler as it happened: the status, the signal, and whether the signal was ours.
TEST (ProcessReaper, ReportsHowAChildEnded)
{
    struct Case
    {
        const char* script;
        int killAfterMs;          // -1: never
        ProcessEnding::How how;
        int statusOrSignal;
        bool clean;
        const char* errorOutput;
    };

    const Case cases[] {
        { "echo failing >&2; exit 3",        -1,  ProcessEnding::How::exited,        3,       false, "failing\n" },
        { "exit 0",                          -1,  ProcessEnding::How::exited,        0,       true,  "" },
        { "echo crashing >&2; kill -SEGV $$", -1, ProcessEnding::How::endedBySignal, SIGSEGV, false, "crashing\n" },
        { "exec sleep 30",                   100, ProcessEnding::How::endedBySignal, SIGKILL, true,  "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.script);
        int errors[2];
        ASSERT_EQ (::pipe2 (errors, O_CLOEXEC), 0);

        ProgramSetUp setUp;
        setUp.descriptors = { { errors[1], STDERR_FILENO } };
        const auto pid = startProgram ({ "/bin/sh", "-c", c.script }, setUp);
        ASSERT_GT (pid, 0);
        ::close (errors[1]);

        std::atomic<bool> ended { false };
        ProcessEnding ending;
        const auto id = ProcessReaper::getInstance()->follow (::pidfd_open (pid, 0), pid, errors[0], [&] (const ProcessEnding& e)
        {
            ending = e;
            ended = true;
        });

        if (c.killAfterMs >= 0)
            ProcessReaper::getInstance()->killAfter (id, c.killAfterMs);

        ASSERT_TRUE (runDispatchLoopUntil ([&] { return ended.load(); }, 10000));
        EXPECT_EQ (ending.processId, pid);
        EXPECT_EQ (ending.how, c.how);
        EXPECT_EQ (ending.how == ProcessEnding::How::exited ? ending.exitStatus : ending.signal, c.statusOrSignal);
        EXPECT_EQ (ending.isClean(), c.clean) << ending.describe();
        EXPECT_EQ (ending.errorOutputTail, c.errorOutput);
        EXPECT_FALSE (readProcess (pid).has_value()) << "not reaped";
    }

    EXPECT_TRUE (runDispatchLoopUntil ([] { return ProcessReaper::getInstance()->getNumFollowed() == 0; }, 5000));
}

//==============================================================================
// The system browser gets the address as one argument (never read by a shell), in a session of its own, with none
// of the host's descriptors, and is reaped (no zombie).
TEST (SystemBrowserLaunch, GetsTheAddressAloneInItsOwnSessionAndIsReaped)
{
    RecordedBrowser browser;
    const auto hold = juce::File::createTempFile ("browser-hold");
    ASSERT_TRUE (hold.createDirectory());
    ScopedEnvironment environment;
    environment.set ("KESTRIX_XDG_OPEN_HOLD", hold.getFullPathName());

    // A descriptor of the host's that nobody marked close-on-exec, as hosts leave them.
    int leaked[2];
    ASSERT_EQ (::pipe (leaked), 0);

    const juce::String address = "https://example.invalid/a b?q=$(touch /tmp/kestrix-browser-shell)&x='y'\"z\"";
    launchInSystemBrowser (address);

    const auto started = hold.getChildFile ("started");
    ASSERT_TRUE (runDispatchLoopUntil ([&] { return started.loadFileAsString().containsChar ('\n'); }, 10000));
    const auto fields = juce::StringArray::fromTokens (started.loadFileAsString().trim(), " ", "");
    const auto pid = (pid_t) fields[0].getIntValue();
    ASSERT_GT (pid, 0);
    EXPECT_EQ (fields[1], "1") << "arguments";

    const auto info = readProcess (pid);
    ASSERT_TRUE (info.has_value());
    EXPECT_EQ (info->session, pid) << "it leads no session of its own";

    // Only /dev/null on the standard descriptors, and the script that the shell reads.
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc/" + juce::String (pid) + "/fd"), false, "*",
                                                            juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles))
    {
        const auto number = entry.getFile().getFileName().getIntValue();
        const auto what = juce::String (readLink (entry.getFile().getFullPathName().toStdString()));
        EXPECT_TRUE (number <= 2 ? what == "/dev/null" : what.endsWith ("tests/support/bin/xdg-open"))
            << "descriptor " << number << " is " << what;
    }

    ASSERT_TRUE (hold.getChildFile ("seen").create());
    EXPECT_TRUE (runDispatchLoopUntil ([&] { return ! readProcess (pid).has_value(); }, 15000))
        << "left as " << readProcess (pid).value_or (ProcessInfo {}).describe();

    EXPECT_EQ (browser.openedAddresses(), juce::StringArray (address));
    EXPECT_FALSE (juce::File ("/tmp/kestrix-browser-shell").exists());

    ::close (leaked[0]);
    ::close (leaked[1]);
    hold.deleteRecursively();
}
