#pragma once

#include <sentry.h>

#include <nlohmann/json.hpp>

#include <string>

namespace sentry_test
{
/** A DSN on a host that can never resolve, so that nothing here can reach a network. */
inline constexpr const char* testDsn = "https://0123456789abcdef0123456789abcdef@sentry.invalid/26";

/** The text of every UUID while FixedUuids lives (bytes 00..0f with the version-4 bits set). */
inline constexpr const char* fixedUuid = "00010203-0405-4607-8809-0a0b0c0d0e0f";

/** Owns one reference for the lifetime of a test. */
class OwnedValue
{
public:
    explicit OwnedValue (sentry_value_t adopted) : value (adopted) {}
    ~OwnedValue() { sentry_value_decref (value); }
    OwnedValue (const OwnedValue&) = delete;
    OwnedValue& operator= (const OwnedValue&) = delete;

    operator sentry_value_t() const { return value; }

private:
    sentry_value_t value;
};

inline std::string toJson (sentry_value_t value)
{
    char* json = sentry_value_to_json (value);
    std::string text (json);
    sentry_free (json);
    return text;
}

/** Our serialiser's output read back by an independent parser, keys kept in order. */
inline nlohmann::ordered_json parsed (sentry_value_t value)
{
    return nlohmann::ordered_json::parse (toJson (value));
}

/** Makes the client's UUIDs predictable while it lives. */
class FixedUuids
{
public:
    FixedUuids() { sentry_testing_set_uuid_source (&fill, nullptr); }
    ~FixedUuids() { sentry_testing_set_uuid_source (nullptr, nullptr); }
    FixedUuids (const FixedUuids&) = delete;
    FixedUuids& operator= (const FixedUuids&) = delete;

private:
    static void fill (unsigned char bytes[16], void*)
    {
        for (unsigned char i = 0; i < 16; ++i)
            bytes[i] = i;
    }
};

/** A client started with the test DSN and known option texts; shut down (and its scope emptied)
    when the test ends. */
class RunningClient
{
public:
    explicit RunningClient (const char* dsn = testDsn)
    {
        auto* options = sentry_options_new();
        sentry_options_set_dsn (options, dsn);
        sentry_options_set_release (options, "1.2.103");
        sentry_options_set_environment (options, "Unknown");
        sentry_options_set_dist (options, "VST3");
        sentry_options_set_debug (options, 0);
        sentry_init (options);
    }

    ~RunningClient() { sentry_shutdown(); }
    RunningClient (const RunningClient&) = delete;
    RunningClient& operator= (const RunningClient&) = delete;
};
} // namespace sentry_test
