#include "SentryScope.h"
#include "SentryTransport.h"

namespace
{
    const char* const productName = "Kestrix";
    const char* const productVersion = KESTRIX_VERSION_STRING;

    /** The product's user settings file, as the framework places it; the crash folder goes beside it. */
    juce::PropertiesFile::Options crashFolderSettings()
    {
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
        return settings;
    }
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

    const char* const release = releaseArgument != nullptr ? releaseArgument : productVersion;

    dsn = dsnArgument;
    organizationSlug = juce::String (organizationSlugArgument);
    projectSlug = juce::String (projectSlugArgument);

    // Handed to the client by sentry_init below, which owns it from then on until sentry_shutdown.
    auto* options = sentry_options_new();

    // Every envelope the client wants delivered goes to our transport, which only queues it on the pool.
    sentry_options_set_transport (options, transportFunction, this);

    // The framework does not own the logger; this object does, and clears it again when it goes.
    juce::Logger::setCurrentLogger (fileLogger.get());

    const auto logFile = fileLogger->getLogFile();
    sentry_options_add_attachment (options, logFile.getFileName().toRawUTF8(), logFile.getFullPathName().toRawUTF8());

    {
        // Only the settings file's folder matters: the crash folder lies beside it. Nothing is saved.
        juce::ApplicationProperties properties;
        properties.setStorageParameters (crashFolderSettings());

        const auto crashFolder = properties.getUserSettings()->getFile().getParentDirectory().getChildFile ("Crashes");
        crashDatabasePath = crashFolder.getFullPathName();

        juce::Logger::writeToLog ("Crash database is at " + crashDatabasePath);

        // When this fails, Breakpad cannot write a dump at a crash, and nothing is reported.
        crashFolder.createDirectory();
        deleteDumpsLeftBehind (crashFolder);

        sentry_options_set_database_path (options, crashDatabasePath.toRawUTF8());

        // Under a debugger crashes must reach the debugger, so the handler exists but catches nothing.
        exceptionHandler = createExceptionHandler (crashDatabasePath, ! juce::Process::isRunningUnderDebugger());
    }

    const juce::PluginHostType host;

    sentry_options_set_dsn (options, dsnArgument);
    sentry_options_set_release (options, release);
    sentry_options_set_environment (options, host.getHostDescription());
    sentry_options_set_dist (options, juce::AudioProcessor::getWrapperTypeDescription (juce::PluginHostType::getPluginLoadedAs()));
    sentry_options_set_debug (options, 0);

    // Sends nothing: the client only hands envelopes to the transport, and nothing is captured here.
    sentry_init (options);

    // Every report carries the host, the system and the user as they are now; they are never read again.
    describeScope();
}

//==============================================================================
void Sentry::logAssertion (const juce::String& expression, const juce::String& file, int line)
{
    auto* sentry = getInstance();

    sentry->lastAssertion = TRANS ("Failed Assertion '%(expression)s' in ").replace ("%(expression)s", expression);
    sentry->lastAssertion << juce::File::createFileWithoutCheckingPath (file).getFileName() << ":" << line;

    juce::Logger::writeToLog (sentry->lastAssertion);

    // Queued uploads are dropped; one that is running gets a moment to finish before the abort.
    sentry->threadPool.removeAllJobs (false, assertionUploadWaitMs);
}

//==============================================================================
void Sentry::shutdownClient()
{
    // Once this returns no envelope reaches the transport, so no upload can be queued any more.
    sentry_shutdown();

    // Before the log file closes and the pool's thread is stopped: an upload still waiting on the network would
    // otherwise write into a deleted logger, or have its thread killed inside the network code.
    stopUploads (threadPool);
}
