#include "SentryScope.h"

namespace
{
    sentry_value_t newString (const juce::String& text)
    {
        return sentry_value_new_string (text.toRawUTF8());
    }

    void setString (sentry_value_t object, const char* key, const juce::String& text)
    {
        sentry_value_set_by_key (object, key, newString (text));
    }

    void setBool (sentry_value_t object, const char* key, bool flag)
    {
        sentry_value_set_by_key (object, key, sentry_value_new_bool (flag ? 1 : 0));
    }

    void setInt (sentry_value_t object, const char* key, int number)
    {
        sentry_value_set_by_key (object, key, sentry_value_new_int32 (number));
    }

    void setDouble (sentry_value_t object, const char* key, double number)
    {
        sentry_value_set_by_key (object, key, sentry_value_new_double (number));
    }

    //==============================================================================
    struct ScreenDescription
    {
        juce::String resolution { "0x0" };
        double dpi = 0.0;
    };

    /*  The display marked as main, else the first. A host without any display (a headless render machine) still
        gets a description, with a zero size. Read on the initialising thread, as the rest of the description. */
    ScreenDescription describeMainScreen()
    {
        const auto& displays = juce::Desktop::getInstance().getDisplays();
        const auto* display = displays.getPrimaryDisplay();

        if (display == nullptr && ! displays.displays.isEmpty())
            display = &displays.displays.getReference (0);

        if (display == nullptr)
            return {};

        return { juce::String (display->totalArea.getWidth()) + "x" + juce::String (display->totalArea.getHeight()),
                 display->dpi };
    }

    sentry_value_t makeDeviceContext()
    {
        auto device = sentry_value_new_object();
        setString (device, "name", juce::SystemStats::getComputerName());
        setString (device, "model", juce::SystemStats::getDeviceDescription());
        setString (device, "manufacturer", juce::SystemStats::getDeviceManufacturer());

        const auto screen = describeMainScreen();
        setString (device, "screen_resolution", screen.resolution);
        setDouble (device, "screen_dpi", screen.dpi);

        // In double from the start: the size in bytes is beyond the range of int on any machine with 2 GB or more.
        setDouble (device, "memory_size", juce::SystemStats::getMemorySizeInMegabytes() * 1024.0 * 1024.0);
        return device;
    }

    sentry_value_t makeUserObject (const juce::String& fullUserName)
    {
        auto user = sentry_value_new_object();

        if (fullUserName.isNotEmpty())
            setString (user, "username", fullUserName);

        return user;
    }

    sentry_value_t makeDeviceIdentifierList()
    {
        // The framework has deprecated these identifiers in favour of one hashed id, but reports describe the device
        // by exactly these (the home folder's file id, else the MAC addresses), so the call stays.
        JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wdeprecated-declarations")
        const auto identifiers = juce::SystemStats::getDeviceIdentifiers();
        JUCE_END_IGNORE_WARNINGS_GCC_LIKE

        auto list = sentry_value_new_list();

        for (const auto& identifier : identifiers)
            sentry_value_append (list, newString (identifier));

        return list;
    }

    sentry_value_t makeSystemInfo()
    {
        using Stats = juce::SystemStats;

        static constexpr std::pair<const char*, bool (*)() noexcept> cpuFeatures[] {
            { "MMX", Stats::hasMMX },             { "3DNow", Stats::has3DNow },
            { "FMA3", Stats::hasFMA3 },           { "FMA4", Stats::hasFMA4 },
            { "SSE", Stats::hasSSE },             { "SSE2", Stats::hasSSE2 },
            { "SSE3", Stats::hasSSE3 },           { "SSSE3", Stats::hasSSSE3 },
            { "SSE41", Stats::hasSSE41 },         { "SSE42", Stats::hasSSE42 },
            { "AVX", Stats::hasAVX },             { "AVX2", Stats::hasAVX2 },
            { "AVX512F", Stats::hasAVX512F },     { "AVX512BW", Stats::hasAVX512BW },
            { "AVX512CD", Stats::hasAVX512CD },   { "AVX512DQ", Stats::hasAVX512DQ },
            { "AVX512ER", Stats::hasAVX512ER },   { "AVX512IFMA", Stats::hasAVX512IFMA },
            { "AVX512PF", Stats::hasAVX512PF },   { "AVX512VBMI", Stats::hasAVX512VBMI },
            { "AVX512VL", Stats::hasAVX512VL },   { "AVX512VPOPCNTDQ", Stats::hasAVX512VPOPCNTDQ },
            { "Neon", Stats::hasNeon },
        };

        auto info = sentry_value_new_object();
        setBool (info, "Operating System is 64 bit", Stats::isOperatingSystem64Bit());
        setString (info, "Logon Name", Stats::getLogonName());
        setString (info, "Full User Name", Stats::getFullUserName());
        setString (info, "Computer Name", Stats::getComputerName());
        setString (info, "User Language", Stats::getUserLanguage());
        setString (info, "User Region", Stats::getUserRegion());
        setString (info, "Display Language", Stats::getDisplayLanguage());
        setString (info, "Device Description", Stats::getDeviceDescription());
        setString (info, "Device Manufacturer", Stats::getDeviceManufacturer());
        sentry_value_set_by_key (info, "Device Identifiers", makeDeviceIdentifierList());
        setInt (info, "Num CPUs", Stats::getNumCpus());
        setInt (info, "Num Physical CPUs", Stats::getNumPhysicalCpus());
        setInt (info, "CPU Speed in MHz", Stats::getCpuSpeedInMegahertz());
        setString (info, "CPU Vendor", Stats::getCpuVendor());
        setString (info, "CPU Model", Stats::getCpuModel());

        for (const auto& [feature, isAvailable] : cpuFeatures)
            setBool (info, (juce::String ("CPU has ") + feature).toRawUTF8(), isAvailable());

        setInt (info, "Memory Size in Megabytes", Stats::getMemorySizeInMegabytes());
        setInt (info, "Page Size", Stats::getPageSize());
        setBool (info, "Running In App Extension Sandbox", Stats::isRunningInAppExtensionSandbox());
        return info;
    }
}

//==============================================================================
sentry_value_t makeOsContext (const juce::String& osName)
{
    static const juce::String macPrefix ("Mac OSX ");
    auto os = sentry_value_new_object();

    if (osName.startsWith (macPrefix))
    {
        setString (os, "name", "Mac OSX");
        setString (os, "version", osName.replace (macPrefix, {}, true));
    }
    else
    {
        // Runs of separators would give empty tokens; a name and a version are made of words.
        auto words = juce::StringArray::fromTokens (osName, false);
        words.removeEmptyStrings();

        if (words.size() > 0)
            setString (os, "name", words[0]);

        if (words.size() > 1)
            setString (os, "version", words.joinIntoString (" ", 1));
    }

    setString (os, "raw_description", osName);
    return os;
}

void describeScope()
{
    // Each value is built before its setter takes the client's scope lock, so the lock is held only for the swap.
    sentry_set_extra ("Plugin Host Path",
                      newString (juce::File::getSpecialLocation (juce::File::hostApplicationPath).getFullPathName()));

    const juce::PluginHostType host;
    sentry_set_tag ("Plugin Host", host.getHostDescription());
    sentry_set_tag ("Wrapper Type", juce::AudioProcessor::getWrapperTypeDescription (juce::PluginHostType::getPluginLoadedAs()));

    sentry_set_extra ("JUCE Version", newString (juce::SystemStats::getJUCEVersion()));
    sentry_set_context ("os", makeOsContext (juce::SystemStats::getOperatingSystemName()));
    sentry_set_context ("device", makeDeviceContext());

    // The feedback dialog offers these at a crash; the report has no e-mail address to offer.
    const auto fullUserName = juce::SystemStats::getFullUserName();
    auto* sentry = Sentry::getInstance();
    sentry->userEmail = {};
    sentry->userName = fullUserName;

    sentry_set_user (makeUserObject (fullUserName));

    sentry_set_extra ("systemInfo", makeSystemInfo());
}
