#pragma once

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

namespace google_breakpad
{
    class ExceptionHandler;
}

/** Deletes the crash handler, which uninstalls its abort handler, and leaves the fault-signal handlers as they are:
    the crash handler never keeps those, and whoever installed one after it must keep it. */
struct SentryExceptionHandlerDeleter
{
    void operator() (google_breakpad::ExceptionHandler*) const noexcept;
};

//==============================================================================
/**
    The process-wide crash-reporting facade.

    At most one exists at a time. The framework deletes it when it shuts down (for a plug-in: when the last
    instance, description pass or editor host goes), and the next getInstance() creates a fresh one with a new
    log file. Constructing it only creates the log file and the upload pool; initialize() makes it report.
*/
class Sentry : private juce::DeletedAtShutdown
{
public:
    ~Sentry() override;

    /** Safe from any thread. Returns null only when called on the constructing thread during construction. */
    JUCE_DECLARE_SINGLETON (Sentry, false)

    /** Only the first call with a non-empty DSN on a given object does any work. Must not run on two threads at
        once for one object; the plug-in factory serialises its calls. A null release means the product's version. */
    void initialize (const char* dsn, const char* organizationSlug, const char* projectSlug, const char* release);

    /** Builds the report text of a failed assertion, stores and logs it, then gives running uploads a moment. */
    static void logAssertion (const juce::String& expression, const juce::String& file, int line);

    //==============================================================================
    // The module's set-up, crash callbacks and transport reach these directly.
    juce::ThreadPool threadPool { 1 };
    std::string dsn;
    std::unique_ptr<google_breakpad::ExceptionHandler, SentryExceptionHandlerDeleter> exceptionHandler;
    juce::String lastAssertion;
    juce::String organizationSlug;
    juce::String projectSlug;
    juce::String userEmail;
    juce::String userName;
    juce::String crashDatabasePath;
    std::unique_ptr<juce::FileLogger> fileLogger;

    /** The longest time a failed assertion waits for a running upload before the process aborts. */
    static constexpr int assertionUploadWaitMs = 5000;

private:
    Sentry();

    void shutdownClient();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Sentry)
};

//==============================================================================
/*  Stops in the debugger with the processor's own breakpoint instruction. The framework's Linux form signals the
    whole process group, which would also stop whatever launched us (a test runner, a host's helper processes). */
#if (defined (__i386__) || defined (__x86_64__)) && (defined (__GNUC__) || defined (__clang__))
 #define SENTRY_JUCE_BREAK_IN_DEBUGGER() __asm__ volatile ("int3")
#elif defined (__aarch64__) && (defined (__GNUC__) || defined (__clang__))
 #define SENTRY_JUCE_BREAK_IN_DEBUGGER() __asm__ volatile ("brk #0")
#else
 #define SENTRY_JUCE_BREAK_IN_DEBUGGER() std::raise (SIGTRAP)
#endif

/** Guards an invariant in release builds too. A failed condition never returns: under a debugger it breaks and
    aborts without a report; otherwise it reports through the facade and aborts, so that the crash handler uploads
    a report whose transaction is the assertion text. The source text and path are UTF-8, whatever they hold. */
#define reportingAssert(condition) \
    do \
    { \
        if (! (condition)) \
        { \
            if (juce::juce_isRunningUnderDebugger()) \
            { \
                SENTRY_JUCE_BREAK_IN_DEBUGGER(); \
                std::abort(); \
            } \
            Sentry::getInstance(); \
            Sentry::logAssertion (juce::CharPointer_UTF8 (#condition), juce::CharPointer_UTF8 (__FILE__), __LINE__); \
            std::abort(); \
        } \
    } while (false)
