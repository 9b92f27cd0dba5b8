#include "KestrixPluginProcessor.h"
#include "UI/ProductTypeface.h"

#include <sentry_juce/sentry_juce.h>

#include <mutex>

namespace
{
    // Host threads may create instances concurrently; the facade's set-up must not run twice at once for one
    // object, so getting and initialising it is serialised here.
    std::mutex crashReportingSetUpLock;
}

// Called by the framework's wrappers, which mark the wrapper type before and reset it after this call.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    {
        const std::lock_guard<std::mutex> lock (crashReportingSetUpLock);

        Sentry::getInstance()->initialize (KESTRIX_CRASH_REPORT_DSN,
                                           KESTRIX_CRASH_ORGANIZATION_SLUG,
                                           KESTRIX_CRASH_PROJECT_SLUG,
                                           nullptr);
    }

    // Before any text of ours is drawn, with or without an editor: the feedback window after a crash among them.
    useProductTypefaceByDefault();

    return new KestrixAudioProcessor();
}
