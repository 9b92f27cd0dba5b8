#if __has_include(<client/linux/handler/exception_handler.h>)
 #include <client/linux/handler/exception_handler.h>
#else
namespace google_breakpad
{
    class ExceptionHandler {};
}
#endif

#include "SentryScope.h"
#include "SentryTransport.h"

namespace
{
    const char* const productName = "Kestrix";
    const char* const productVersion = KESTRIX_VERSION_STRING;
}

//==============================================================================
JUCE_IMPLEMENT_SINGLETON (Sentry)

Sentry::Sentry()
{
    // The constructor must not reach getInstance(): on this thread it would answer null while we are being built.
    fileLogger.reset (juce::FileLogger::createDateStampedLogger ("Logs",
                                                                 productName,
                                                                 ".log",
                                                                 juce::String ("Starting Log for ") + productName + " " + productVersion));
}

Sentry::~Sentry()
{
    shutdownClient();

    // Whatever logger was current, nothing may keep writing into a file that is about to close.
    juce::Logger::setCurrentLogger (nullptr);

    clearSingletonInstance();
}

//==============================================================================
void Sentry::initialize (const char* dsnArgument, const char* organizationSlugArgument,
                         const char* projectSlugArgument, const char* releaseArgument)
{
    // Only the first successful call on an object does the set-up; a second factory call returns here.
    if (! dsn.empty())
        return;

    const juce::String release (releaseArgument != nullptr ? releaseArgument : productVersion);

    dsn = dsnArgument;
    organizationSlug = juce::String (organizationSlugArgument);
    projectSlug = juce::String (projectSlugArgument);

    juce::Logger::setCurrentLogger (fileLogger.get());

    juce::PropertiesFile::Options settings;
    settings.applicationName = productName;
    settings.filenameSuffix = "settings";
    settings.folderName = productName;
    settings.osxLibrarySubFolder = "Application Support";
    settings.commonToAllUsers = false;
    settings.ignoreCaseOfKeyNames = false;
    settings.doNotSave = false;
    settings.millisecondsBeforeSaving = 3000;
    settings.storageFormat = juce::PropertiesFile::storeAsCompressedBinary;
    settings.processLock = nullptr;

    {
        // Only the settings file's folder matters: the crash folder lies beside it. Nothing is read or saved.
        juce::ApplicationProperties properties;
        properties.setStorageParameters (settings);

        const auto crashFolder = properties.getUserSettings()->getFile().getParentDirectory().getChildFile ("Crashes");
        crashDatabasePath = crashFolder.getFullPathName();

        juce::Logger::writeToLog ("Crash database is at " + crashDatabasePath);
        crashFolder.createDirectory();
    }

    startClient (release);
}

//==============================================================================
void Sentry::logAssertion (const juce::String& expression, const juce::String& file, int line)
{
    auto* sentry = getInstance();

    sentry->lastAssertion = TRANS ("Failed Assertion '%(expression)s' in ").replace ("%(expression)s", expression);
    sentry->lastAssertion << juce::File::createFileWithoutCheckingPath (file).getFileName() << ":" << line;

    juce::Logger::writeToLog (sentry->lastAssertion);

    // Queued uploads are dropped; one that is running gets a moment to finish before the abort.
    getInstance()->threadPool.removeAllJobs (false, assertionUploadWaitMs);
}

//==============================================================================
// The crash-reporting client and the crash handler join here.
void Sentry::startClient (const juce::String&)
{
}

void Sentry::shutdownClient()
{
    // Once this returns no envelope reaches the transport, so no upload can be queued any more.
    sentry_shutdown();

    // Before the log file closes and the pool's thread is stopped: an upload still waiting on the network would
    // otherwise write into a deleted logger, or have its thread killed inside the network code.
    stopUploads (threadPool);
}
