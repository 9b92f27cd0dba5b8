/*
 * Tests client options, applying the global scope to events, the scope setters, and event capture
 * through a custom transport. All tests share one process-wide client and scope: RunningClient
 * starts a client, and the shutdown in its destructor empties the scope so nothing carries into
 * the next test. describeIntoScope fills the scope, sentry_apply_scope_to_event merges the scope
 * and options into an event, and parsed reads the result back as ordered JSON so key order can be
 * checked. The debug-meta test checks the loaded images against addresses in this executable and
 * in the C library. RecordedCaptures keeps copies of captured envelopes that stay usable after
 * shutdown.
 */
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <thread>
#include <vector>

#include <gnu/libc-version.h>
#include <unistd.h>

using namespace sentry_test;

namespace
{
// readlink writes no terminator, so the length it returns bounds the string; a failure (-1) or
// zero gives an empty path. One byte of the zero-filled buffer is kept back.
std::string executablePath()
{
    char path[PATH_MAX] = {};
    const auto length = readlink ("/proc/self/exe", path, sizeof (path) - 1);
    return std::string (path, length > 0 ? static_cast<size_t> (length) : 0);
}

// ordered_json keeps insertion order, so the result shows the order in which the serialiser wrote
// the keys.
std::vector<std::string> keysOf (const nlohmann::ordered_json& object)
{
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back (it.key());
    return keys;
}

// An object with a single key, used for user and context values.
sentry_value_t objectWith (const char* key, sentry_value_t value)
{
    auto object = sentry_value_new_object();
    sentry_value_set_by_key (object, key, value);
    return object;
}

/** Fills the scope the way the crash reporter's set-up and crash callback do. */
void describeIntoScope()
{
    // Stores values of several kinds (strings, doubles, a bool, an int32 and a list) so the apply
    // test can check that each keeps its JSON type.
    sentry_set_extra ("Plugin Host Path", sentry_value_new_string ("/usr/bin/host"));
    sentry_set_tag ("Plugin Host", "Unknown");
    sentry_set_tag ("Wrapper Type", "VST3");

    auto os = sentry_value_new_object();
    sentry_value_set_by_key (os, "name", sentry_value_new_string ("Linux"));
    sentry_value_set_by_key (os, "raw_description", sentry_value_new_string ("Linux"));
    sentry_set_context ("os", os);

    auto device = sentry_value_new_object();
    sentry_value_set_by_key (device, "screen_resolution", sentry_value_new_string ("1440x900"));
    sentry_value_set_by_key (device, "screen_dpi", sentry_value_new_double (96.0));
    // Large enough that it must stay a double; the apply test compares the exact value.
    sentry_value_set_by_key (device, "memory_size", sentry_value_new_double (17179869184.0));
    sentry_set_context ("device", device);

    sentry_set_user (objectWith ("username", sentry_value_new_string ("Jo Doe")));

    auto identifiers = sentry_value_new_list();
    sentry_value_append (identifiers, sentry_value_new_string ("00-11-22-33-44-55"));

    auto system = sentry_value_new_object();
    sentry_value_set_by_key (system, "Operating System is 64 bit", sentry_value_new_bool (1));
    sentry_value_set_by_key (system, "Device Identifiers", identifiers);
    sentry_value_set_by_key (system, "Num CPUs", sentry_value_new_int32 (8));
    sentry_set_extra ("systemInfo", system);

    // Contains CR LF, which the apply test expects back unchanged.
    sentry_set_extra ("Log", sentry_value_new_string ("line one\r\nline two\r\n"));
    sentry_set_transaction ("CRASH!");
}

/** The debug id that the protocol derives from an ELF build id: its first 16 bytes as a GUID
    whose first three fields are little-endian. */
std::string debugIdForCodeId (std::string codeId)
{
    // Pads a short code id with '0' to 32 hex digits, i.e. 16 bytes; a longer one is cut to 32.
    codeId.resize (32, '0');
    // Byte i is the hex digit pair at positions 2i and 2i+1.
    const auto byteAt = [&codeId] (int i) { return codeId.substr (static_cast<size_t> (i) * 2, 2); };
    std::string id;
    // Example: code id "00112233445566778899aabbccddeeff" gives
    // "33221100-5544-7766-8899-aabbccddeeff"; only the first three fields have their bytes
    // reversed.
    for (int i : { 3, 2, 1, 0 }) id += byteAt (i);
    id += "-";
    for (int i : { 5, 4 }) id += byteAt (i);
    id += "-";
    for (int i : { 7, 6 }) id += byteAt (i);
    id += "-" + codeId.substr (16, 4) + "-" + codeId.substr (20, 12);
    return id;
}

// Transport state that records a copy of every envelope it receives, plus the data pointer passed
// with it.
struct RecordedCaptures
{
    std::vector<sentry_envelope_t*> envelopes;
    std::vector<void*> dataPointers;

    // The copies belong to this object, so it frees them.
    ~RecordedCaptures()
    {
        for (auto* envelope : envelopes)
            sentry_envelope_free (envelope);
    }

    static void transport (const sentry_envelope_t* envelope, void* data)
    {
        auto& self = *static_cast<RecordedCaptures*> (data);
        // The envelope passed in is const; the copy kept here is what the capture test walks after
        // shutdown.
        self.envelopes.push_back (sentry_envelope_copy (envelope));
        self.dataPointers.push_back (data);
    }
};

// Request callback that records only the URL, frees the request and always answers true, so the
// walk continues.
bool collectRequest (sentry_prepared_http_request_t* request, void* data)
{
    static_cast<std::vector<std::string>*> (data)->push_back (request->url);
    sentry_prepared_http_request_free (request);
    return true;
}
} // namespace

//==============================================================================
TEST (ClientOptions, HoldWhatIsSetUntilShutdown)
{
    // Fresh options start with no release and no attachments.
    auto* options = sentry_options_new();
    EXPECT_EQ (sentry_options_get_release (options), nullptr);
    EXPECT_EQ (sentry_options_get_attachment_count (options), 0u);

    sentry_options_add_attachment (options, "a.log", "/logs/a.log");
    sentry_options_add_attachment (options, "b.log", "/logs/b.log");
    sentry_options_set_database_path (options, "/home/u/Kestrix/Crashes");
    sentry_options_set_dsn (options, testDsn);
    sentry_options_set_release (options, "1.2.103");
    sentry_options_set_environment (options, "Unknown");
    sentry_options_set_dist (options, "AAX");
    sentry_options_set_debug (options, 0);

    ASSERT_EQ (sentry_init (options), 0);
    const auto* running = sentry_get_options();
    // The running options are the very object that was passed to init.
    ASSERT_EQ (running, options);

    ASSERT_EQ (sentry_options_get_attachment_count (running), 2u);
    EXPECT_STREQ (sentry_options_get_attachment_name (running, 0), "a.log");
    EXPECT_STREQ (sentry_options_get_attachment_path (running, 0), "/logs/a.log");
    EXPECT_STREQ (sentry_options_get_attachment_name (running, 1), "b.log");
    EXPECT_STREQ (sentry_options_get_attachment_path (running, 1), "/logs/b.log");
    // An index past the last attachment gives null.
    EXPECT_EQ (sentry_options_get_attachment_name (running, 2), nullptr);
    EXPECT_STREQ (sentry_options_get_database_path (running), "/home/u/Kestrix/Crashes");
    EXPECT_STREQ (sentry_dsn_get_text (sentry_options_get_dsn (running)), testDsn);
    EXPECT_STREQ (sentry_options_get_release (running), "1.2.103");
    EXPECT_STREQ (sentry_options_get_environment (running), "Unknown");
    EXPECT_STREQ (sentry_options_get_dist (running), "AAX");
    EXPECT_EQ (sentry_options_get_debug (running), 0);

    // Shutdown clears the running options, a second shutdown still returns 0, and init with null
    // fails and leaves no client.
    EXPECT_EQ (sentry_shutdown(), 0);
    EXPECT_EQ (sentry_get_options(), nullptr);
    EXPECT_EQ (sentry_shutdown(), 0);
    EXPECT_NE (sentry_init (nullptr), 0);
    EXPECT_EQ (sentry_get_options(), nullptr);
}

//==============================================================================
TEST (ScopeApply, CrashEventGainsScopeOptionsSdkAndLoadedImages)
{
    RunningClient client;
    describeIntoScope();

    // sentry_value_new_event supplies event_id and timestamp, the first two keys expected below.
    OwnedValue event (sentry_value_new_event());
    sentry_value_set_by_key (event, "level", sentry_value_new_string ("fatal"));
    sentry_apply_scope_to_event (event);

    auto json = parsed (event);
    // The event's own keys come first, followed by each field the apply adds, in this exact order,
    // ending with sdk and debug_meta.
    EXPECT_EQ (keysOf (json), (std::vector<std::string> { "event_id", "timestamp", "level", "platform", "release", "dist",
                                                          "environment", "user", "transaction", "tags", "extra",
                                                          "contexts", "sdk", "debug_meta" }));
    EXPECT_EQ (json["level"], "fatal");
    EXPECT_EQ (json["platform"], "native");
    EXPECT_EQ (json["release"], "1.2.103");
    // dist comes from RunningClient's options, not from the "Wrapper Type" tag.
    EXPECT_EQ (json["dist"], "VST3");
    EXPECT_EQ (json["environment"], "Unknown");
    EXPECT_EQ (json["user"], nlohmann::ordered_json::parse (R"({"username":"Jo Doe"})"));
    EXPECT_EQ (json["transaction"], "CRASH!");
    EXPECT_EQ (json["tags"], nlohmann::ordered_json::parse (R"({"Plugin Host":"Unknown","Wrapper Type":"VST3"})"));

    auto& extra = json["extra"];
    EXPECT_EQ (keysOf (extra), (std::vector<std::string> { "Plugin Host Path", "systemInfo", "Log" }));
    EXPECT_EQ (extra["Log"], "line one\r\nline two\r\n");
    // The bool stays boolean, the int32 stays integer and the list stays an array.
    EXPECT_TRUE (extra["systemInfo"]["Operating System is 64 bit"].is_boolean());
    EXPECT_TRUE (extra["systemInfo"]["Num CPUs"].is_number_integer());
    EXPECT_TRUE (extra["systemInfo"]["Device Identifiers"].is_array());

    auto& contexts = json["contexts"];
    EXPECT_EQ (keysOf (contexts), (std::vector<std::string> { "os", "device" }));
    EXPECT_TRUE (contexts["device"]["screen_dpi"].is_number_float());
    EXPECT_TRUE (contexts["device"]["memory_size"].is_number_float());
    // The double must be written with enough digits to read back exactly.
    EXPECT_EQ (contexts["device"]["memory_size"].get<double>(), 17179869184.0);

    EXPECT_EQ (json["sdk"], nlohmann::ordered_json::parse (
        R"({"name":"sentry-native","version":"0.1.4","packages":[{"name":"github:getsentry/sentry-native","version":"0.1.4"}]})"));
}

TEST (ScopeApply, DebugMetaNamesTheImagesThatHoldTheRunningCode)
{
    // No client runs here, yet debug_meta is still added.
    OwnedValue event (sentry_value_new_object());
    sentry_apply_scope_to_event (event);

    auto images = parsed (event)["debug_meta"]["images"];
    ASSERT_TRUE (images.is_array());

    // One function in this executable and one in the C library; each address must lie in exactly
    // one image.
    const auto codeAddress = reinterpret_cast<std::uintptr_t> (&executablePath);
    const auto libcAddress = reinterpret_cast<std::uintptr_t> (&gnu_get_libc_version);
    int holdingTestCode = 0, holdingLibc = 0;

    for (auto& image : images)
    {
        SCOPED_TRACE (image.dump());
        EXPECT_EQ (image["type"], "elf");
        ASSERT_TRUE (image["image_addr"].is_string());
        const std::string address = image["image_addr"];
        // image_addr must be a hex string starting with "0x", a prefix stoull with base 16
        // accepts.
        ASSERT_EQ (address.rfind ("0x", 0), 0u);
        ASSERT_TRUE (image["image_size"].is_number_integer());

        const auto start = static_cast<std::uintptr_t> (std::stoull (address, nullptr, 16));
        // The end is exclusive: an address equal to start + image_size lies outside the image.
        const auto end = start + image["image_size"].get<std::uintptr_t>();

        if (image.contains ("code_id"))
        {
            // Where a build id is present, the debug id must be the one debugIdForCodeId derives
            // from it.
            EXPECT_EQ (image["debug_id"], debugIdForCodeId (image["code_id"]));
        }

        if (codeAddress >= start && codeAddress < end)
        {
            ++holdingTestCode;
            EXPECT_EQ (image["code_file"], executablePath());
            EXPECT_TRUE (image.contains ("code_id")) << "the toolchain writes a build id";
        }

        if (libcAddress >= start && libcAddress < end)
        {
            ++holdingLibc;
            EXPECT_NE (image["code_file"].get<std::string>().find ("libc.so"), std::string::npos);
        }
    }

    // Each address being held by exactly one image shows the listed images do not overlap there.
    EXPECT_EQ (holdingTestCode, 1);
    EXPECT_EQ (holdingLibc, 1);
}

TEST (ScopeApply, TheEventsOwnEntriesWin)
{
    RunningClient client;
    sentry_set_tag ("a", "scope");
    sentry_set_tag ("b", "scope");
    sentry_set_user (objectWith ("username", sentry_value_new_string ("scope user")));
    sentry_set_transaction ("scope transaction");

    OwnedValue event (sentry_value_new_object());
    sentry_value_set_by_key (event, "platform", sentry_value_new_string ("other"));
    sentry_value_set_by_key (event, "release", sentry_value_new_string ("0.9"));
    // An empty user object on the event still keeps the scope user out.
    sentry_value_set_by_key (event, "user", sentry_value_new_object());
    sentry_value_set_by_key (event, "transaction", sentry_value_new_string ("own"));
    // Tags merge key by key: "a" keeps the event's value and "b" comes from the scope.
    sentry_value_set_by_key (event, "tags", objectWith ("a", sentry_value_new_string ("event")));
    // An extra that is not an object is left as it is, and the scope extra "x" is not merged into
    // it.
    sentry_value_set_by_key (event, "extra", sentry_value_new_string ("not an object"));
    sentry_set_extra ("x", sentry_value_new_int32 (1));
    sentry_apply_scope_to_event (event);

    auto json = parsed (event);
    EXPECT_EQ (json["platform"], "other");
    EXPECT_EQ (json["release"], "0.9");
    EXPECT_EQ (json["user"], nlohmann::ordered_json::object());
    EXPECT_EQ (json["transaction"], "own");
    EXPECT_EQ (json["tags"], nlohmann::ordered_json::parse (R"({"a":"event","b":"scope"})"));
    EXPECT_EQ (json["extra"], "not an object");
}

TEST (ScopeApply, WithoutAClientTheOptionTextsAreLeftOut)
{
    // Ensures no client is running; the scope still takes the tag.
    sentry_shutdown();
    sentry_set_tag ("t", "v");

    OwnedValue event (sentry_value_new_event());
    sentry_apply_scope_to_event (event);

    auto json = parsed (event);
    EXPECT_EQ (json["platform"], "native");
    EXPECT_EQ (json["tags"], nlohmann::ordered_json::parse (R"({"t":"v"})"));
    EXPECT_FALSE (json.contains ("release"));
    EXPECT_FALSE (json.contains ("dist"));
    EXPECT_FALSE (json.contains ("environment"));
    // sdk is added without a client; only the option texts are missing.
    EXPECT_TRUE (json.contains ("sdk"));

    // Not an object: nothing to apply to, nothing to crash on.
    sentry_apply_scope_to_event (sentry_value_new_null());
    // A list is returned unchanged by the apply.
    OwnedValue list (sentry_value_new_list());
    sentry_apply_scope_to_event (list);
    EXPECT_EQ (toJson (list), "[]");

    // Only a client's shutdown empties the scope; leave it empty for the tests after this one.
    RunningClient { };
}

//==============================================================================
TEST (ScopeSetters, ReplaceEarlierValuesAndShutdownEmptiesTheScope)
{
    {
        RunningClient client;
        sentry_set_tag ("k", "1");
        sentry_set_tag ("k", "2");
        sentry_set_extra ("e", sentry_value_new_int32 (1));
        sentry_set_extra ("e", sentry_value_new_bool (0));
        sentry_set_context ("c", sentry_value_new_object());
        sentry_set_user (objectWith ("username", sentry_value_new_string ("first")));
        // The later empty user replaces the first one.
        sentry_set_user (sentry_value_new_object());
        sentry_set_transaction ("first");
        sentry_set_transaction ("second");
        // A null key is ignored, so no extra besides "e" appears below.
        sentry_set_extra (nullptr, sentry_value_new_string ("released by the setter"));
        // A null tag value is ignored, so no "ignored" tag appears.
        sentry_set_tag ("ignored", nullptr);

        OwnedValue event (sentry_value_new_object());
        sentry_apply_scope_to_event (event);
        auto json = parsed (event);

        EXPECT_EQ (json["tags"], nlohmann::ordered_json::parse (R"({"k":"2"})"));
        EXPECT_EQ (json["extra"], nlohmann::ordered_json::parse (R"({"e":false})"));
        EXPECT_EQ (json["contexts"], nlohmann::ordered_json::parse (R"({"c":{}})"));
        EXPECT_EQ (json["user"], nlohmann::ordered_json::object());
        EXPECT_EQ (json["transaction"], "second");
    }

    // The block's client has shut down, so the scope is empty and none of the five fields below is
    // added.
    OwnedValue event (sentry_value_new_object());
    sentry_apply_scope_to_event (event);
    auto json = parsed (event);

    for (const auto* key : { "tags", "extra", "contexts", "user", "transaction" })
        EXPECT_FALSE (json.contains (key)) << key;
}

TEST (ScopeSetters, EventsTakenWhileOtherThreadsSetStayConsistent)
{
    RunningClient client;
    constexpr int rounds = 300;
    std::vector<std::thread> threads;

    // Four writers each own one key and overwrite it 300 times, while two readers apply the scope
    // 30 times each.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back ([t]
        {
            const auto key = "thread " + std::to_string (t);

            for (int i = 0; i < rounds; ++i)
            {
                sentry_set_tag (key.c_str(), std::to_string (i).c_str());
                sentry_set_extra (key.c_str(), sentry_value_new_int32 (i));
                sentry_set_context (key.c_str(), objectWith ("round", sentry_value_new_int32 (i)));
            }
        });

    for (int t = 0; t < 2; ++t)
        threads.emplace_back ([]
        {
            for (int i = 0; i < rounds / 10; ++i)
            {
                OwnedValue event (sentry_value_new_event());
                sentry_apply_scope_to_event (event);
                // Each snapshot taken during the writes must serialise to JSON that parses.
                EXPECT_NO_THROW (parsed (event));
            }
        });

    for (auto& thread : threads)
        thread.join();

    OwnedValue event (sentry_value_new_object());
    sentry_apply_scope_to_event (event);
    auto json = parsed (event);

    for (int t = 0; t < 4; ++t)
    {
        const auto key = "thread " + std::to_string (t);
        // After the join each key holds its last round, 299.
        EXPECT_EQ (json["tags"][key], std::to_string (rounds - 1));
        EXPECT_EQ (json["extra"][key], rounds - 1);
        EXPECT_EQ (json["contexts"][key]["round"], rounds - 1);
    }
}

//==============================================================================
TEST (Capture, HandsTheTransportAnEnvelopeThatOutlivesTheClient)
{
    // Declared before the client starts, so its destructor frees the copies only after the test's
    // shutdown.
    RecordedCaptures captures;
    auto* options = sentry_options_new();
    sentry_options_set_dsn (options, testDsn);
    // This data pointer must come back with every transport call, as checked below.
    sentry_options_set_transport (options, &RecordedCaptures::transport, &captures);
    sentry_init (options);
    sentry_set_tag ("Plugin Host", "Unknown");

    auto event = sentry_value_new_event();
    sentry_value_set_by_key (event, "level", sentry_value_new_string ("error"));
    // Capture returns 0 once the transport has been handed the envelope.
    EXPECT_EQ (sentry_capture_event (event), 0);

    ASSERT_EQ (captures.envelopes.size(), 1u);
    EXPECT_EQ (captures.dataPointers[0], &captures);

    const auto captured = sentry_envelope_get_event (captures.envelopes[0]);
    EXPECT_STREQ (sentry_value_as_string (sentry_value_get_by_key (captured, "level")), "error");
    EXPECT_STREQ (sentry_value_as_string (sentry_value_get_by_key (captured, "platform")), "native");
    // The scope tag was applied before the envelope reached the transport.
    EXPECT_STREQ (sentry_value_as_string (sentry_value_get_by_key (sentry_value_get_by_key (captured, "tags"), "Plugin Host")), "Unknown");

    // A queued upload may run after the client has gone: the copy still knows where to send.
    sentry_shutdown();
    std::vector<std::string> urls;
    // Walked after shutdown, the copy still yields the store URL taken from the DSN.
    sentry_envelope_for_each_request (captures.envelopes[0], &collectRequest, &urls);
    EXPECT_EQ (urls, std::vector<std::string> { "https://sentry.invalid:443/api/26/store/" });
}

TEST (Capture, WithoutAClientOrATransportTheEventIsDropped)
{
    sentry_shutdown();
    // Capture fails without a client, and also with a client whose options set no transport.
    EXPECT_NE (sentry_capture_event (sentry_value_new_event()), 0);

    RunningClient client;
    EXPECT_NE (sentry_capture_event (sentry_value_new_event()), 0);
}
