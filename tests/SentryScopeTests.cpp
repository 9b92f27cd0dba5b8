#include "support/TestHelpers.h"

#include <sentry_juce/sentry_juce.h>
#include <sentry_juce/SentryScope.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

// The description is checked where the server meets it: in the JSON of an event that the client's scope was applied
// to, read back with a strict parser.

namespace
{
    using Json = nlohmann::ordered_json;

    Json toJson (sentry_value_t value)
    {
        auto* text = sentry_value_to_json (value);
        const std::string json (text);
        sentry_free (text);
        return Json::parse (json);   // throws, and fails the test, on anything that is not valid JSON
    }

    std::vector<std::string> keysOf (const Json& object)
    {
        std::vector<std::string> keys;

        for (const auto& item : object.items())
            keys.push_back (item.key());

        return keys;
    }

    /** The text a string should come back as: ill-formed UTF-8 sequences replaced by U+FFFD. */
    std::string withReplacedUtf8 (const juce::String& text)
    {
        return Json::parse (nlohmann::json (text.toStdString()).dump (-1, ' ', false, nlohmann::json::error_handler_t::replace))
            .get<std::string>();
    }

    class ScopeDescriptionTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            Sentry::deleteInstance();

            // A running client, so that its shutdown at the facade's deletion empties the scope after each test.
            sentry_init (sentry_options_new());
        }

        void TearDown() override
        {
            Sentry::deleteInstance();
            sentry_shutdown();
        }

        /** A new event with the scope applied, as it would go to the server. */
        static Json describedEvent()
        {
            auto event = sentry_value_new_event();
            sentry_apply_scope_to_event (event);
            auto json = toJson (event);
            sentry_value_decref (event);
            return json;
        }
    };

    enum class Type { string, boolean, integer, number, stringList };

    bool hasType (const Json& value, Type type)
    {
        switch (type)
        {
            case Type::string:      return value.is_string();
            case Type::boolean:     return value.is_boolean();
            case Type::integer:     return value.is_number_integer();
            case Type::number:      return value.is_number_float();
            case Type::stringList:  return value.is_array() && std::all_of (value.begin(), value.end(), [] (const Json& v) { return v.is_string(); });
        }

        return false;
    }
}

//==============================================================================
TEST_F (ScopeDescriptionTest, EntriesOfHostOsDeviceAndUser)
{
    describeScope();
    auto event = describedEvent();

    EXPECT_EQ (keysOf (event["tags"]), (std::vector<std::string> { "Plugin Host", "Wrapper Type" }));
    EXPECT_EQ (event["tags"]["Plugin Host"], juce::PluginHostType().getHostDescription());
    EXPECT_EQ (event["tags"]["Wrapper Type"],
               juce::AudioProcessor::getWrapperTypeDescription (juce::PluginHostType::getPluginLoadedAs()));

    auto& extra = event["extra"];
    EXPECT_EQ (keysOf (extra), (std::vector<std::string> { "Plugin Host Path", "JUCE Version", "systemInfo" }));
    EXPECT_EQ (extra["Plugin Host Path"],
               juce::File::getSpecialLocation (juce::File::hostApplicationPath).getFullPathName().toStdString());
    EXPECT_EQ (extra["JUCE Version"], "JUCE v7.0.5");

    EXPECT_EQ (keysOf (event["contexts"]), (std::vector<std::string> { "os", "device" }));

    // Linux is one word: a name and the whole text, no version.
    EXPECT_EQ (event["contexts"]["os"], (Json { { "name", "Linux" }, { "raw_description", "Linux" } }));

    auto& device = event["contexts"]["device"];
    EXPECT_EQ (keysOf (device), (std::vector<std::string> { "name", "model", "manufacturer", "screen_resolution", "screen_dpi", "memory_size" }));
    EXPECT_EQ (device["name"], juce::SystemStats::getComputerName().toStdString());
    EXPECT_EQ (device["manufacturer"], "");
    EXPECT_TRUE (device["screen_dpi"].is_number_float());

    // Under Xvfb the main display; without any display (a headless host) a zero size rather than a crash.
    if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
    {
        EXPECT_EQ (device["screen_resolution"], (juce::String (display->totalArea.getWidth()) + "x" + juce::String (display->totalArea.getHeight())).toStdString());
        EXPECT_EQ (device["screen_dpi"].get<double>(), display->dpi);
    }
    else
    {
        EXPECT_EQ (device["screen_resolution"], "0x0");
        EXPECT_EQ (device["screen_dpi"].get<double>(), 0.0);
    }

    // Bytes of whole megabytes, beyond the range of a 32-bit integer on any machine with 2 GB or more.
    ASSERT_TRUE (device["memory_size"].is_number_float());
    EXPECT_EQ (device["memory_size"].get<double>(), juce::SystemStats::getMemorySizeInMegabytes() * 1048576.0);

    EXPECT_EQ (event["user"], (Json { { "username", juce::SystemStats::getFullUserName().toStdString() } }));
}

TEST_F (ScopeDescriptionTest, SystemInfoKeysInOrderWithTheirTypes)
{
    describeScope();
    auto info = describedEvent()["extra"]["systemInfo"];

    std::vector<std::pair<std::string, Type>> expected {
        { "Operating System is 64 bit", Type::boolean },
        { "Logon Name", Type::string },
        { "Full User Name", Type::string },
        { "Computer Name", Type::string },
        { "User Language", Type::string },
        { "User Region", Type::string },
        { "Display Language", Type::string },
        { "Device Description", Type::string },
        { "Device Manufacturer", Type::string },
        { "Device Identifiers", Type::stringList },
        { "Num CPUs", Type::integer },
        { "Num Physical CPUs", Type::integer },
        { "CPU Speed in MHz", Type::integer },
        { "CPU Vendor", Type::string },
        { "CPU Model", Type::string },
    };

    for (const auto* feature : { "MMX", "3DNow", "FMA3", "FMA4", "SSE", "SSE2", "SSE3", "SSSE3", "SSE41", "SSE42", "AVX",
                                 "AVX2", "AVX512F", "AVX512BW", "AVX512CD", "AVX512DQ", "AVX512ER", "AVX512IFMA",
                                 "AVX512PF", "AVX512VBMI", "AVX512VL", "AVX512VPOPCNTDQ", "Neon" })
        expected.emplace_back (std::string ("CPU has ") + feature, Type::boolean);

    expected.emplace_back ("Memory Size in Megabytes", Type::integer);
    expected.emplace_back ("Page Size", Type::integer);
    expected.emplace_back ("Running In App Extension Sandbox", Type::boolean);

    ASSERT_EQ (expected.size(), 41u);

    std::vector<std::string> expectedKeys;
    for (const auto& [key, type] : expected)
        expectedKeys.push_back (key);

    EXPECT_EQ (keysOf (info), expectedKeys);

    for (const auto& [key, type] : expected)
        EXPECT_TRUE (info.contains (key) && hasType (info[key], type)) << key << ": " << info.value (key, Json()).dump();

    // A few values against the framework, where a mix-up of neighbours would show.
    EXPECT_EQ (info["Num CPUs"], juce::SystemStats::getNumCpus());
    EXPECT_EQ (info["Num Physical CPUs"], juce::SystemStats::getNumPhysicalCpus());
    EXPECT_EQ (info["Memory Size in Megabytes"], juce::SystemStats::getMemorySizeInMegabytes());
    EXPECT_EQ (info["Page Size"], juce::SystemStats::getPageSize());
    EXPECT_EQ (info["CPU has SSE2"], juce::SystemStats::hasSSE2());
    EXPECT_EQ (info["CPU has AVX2"], juce::SystemStats::hasAVX2());
    EXPECT_EQ (info["Operating System is 64 bit"], true);

    JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wdeprecated-declarations")
    const auto identifiers = juce::SystemStats::getDeviceIdentifiers();
    JUCE_END_IGNORE_WARNINGS_GCC_LIKE

    // Linux gives one, the home folder's file id: still a list.
    ASSERT_EQ (info["Device Identifiers"].size(), (size_t) identifiers.size());
    for (int i = 0; i < identifiers.size(); ++i)
        EXPECT_EQ (info["Device Identifiers"][(size_t) i], identifiers[i].toStdString());
}

TEST_F (ScopeDescriptionTest, UserNamesOfAnyTextGiveValidJson)
{
    // On Linux the framework's full user name is the logon name, read from USER.
    struct Case { const char* what; const char* user; };

    const std::vector<Case> cases {
        { "no name: an empty user object, still set", "" },
        { "quotes, backslashes and control characters", "Zo\xc3\xab \"Q\" C:\\Users\\zoe\t\x01" },
        { "ill-formed UTF-8", "bad \xff\xfe name \xe2\x82" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_EQ (setenv ("USER", c.user, 1), 0);

        describeScope();
        const auto fullName = juce::SystemStats::getFullUserName();

        Json event;
        ASSERT_NO_THROW (event = describedEvent());

        ASSERT_TRUE (event.contains ("user"));
        const auto expectedUser = fullName.isEmpty() ? Json::object() : Json { { "username", withReplacedUtf8 (fullName) } };
        EXPECT_EQ (event["user"], expectedUser);
        EXPECT_EQ (event["extra"]["systemInfo"]["Full User Name"], withReplacedUtf8 (fullName));
        EXPECT_EQ (event["extra"]["systemInfo"]["Logon Name"], withReplacedUtf8 (fullName));

        // The feedback dialog's defaults.
        EXPECT_EQ (Sentry::getInstance()->userName, fullName);
        EXPECT_TRUE (Sentry::getInstance()->userEmail.isEmpty());
    }
}

TEST_F (ScopeDescriptionTest, OsContextForEachFormOfOsName)
{
    struct Case { const char* osName; std::optional<std::string> name, version; };

    const std::vector<Case> cases {
        { "Mac OSX 10.15.7",            "Mac OSX", "10.15.7" },
        { "Mac OSX 10.9 (mac osx 2)",   "Mac OSX", "10.9 (2)" },     // every occurrence goes, in any case
        { "mac osx 10.9",               "mac",     "osx 10.9" },     // the prefix test is case-sensitive
        { "Mac OSX",                    "Mac",     "OSX" },          // no blank after it: not the prefix
        { "Linux",                      "Linux",   std::nullopt },
        { "Ubuntu 22.04\tLTS\r\n",      "Ubuntu",  "22.04 LTS" },
        { "  Linux   6.1 ",             "Linux",   "6.1" },          // runs of blanks make no empty words
        { "",                           std::nullopt, std::nullopt },
        { " \t ",                       std::nullopt, std::nullopt },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.osName);

        auto os = makeOsContext (c.osName);
        const auto json = toJson (os);
        sentry_value_decref (os);

        Json expected = Json::object();
        if (c.name)     expected["name"] = *c.name;
        if (c.version)  expected["version"] = *c.version;
        expected["raw_description"] = c.osName;

        EXPECT_EQ (json, expected);   // in order: the container keeps its keys in insertion order
    }
}
