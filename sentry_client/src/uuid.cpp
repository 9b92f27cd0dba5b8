/*
 * Produces random version-4 UUID texts and UTC timestamps for new events. newUuidString takes 16
 * bytes from a source installed by sentry_testing_set_uuid_source, or from getrandom with a
 * std::random_device fallback, then stamps the version and variant bits and formats the bytes
 * through toHex and uuidText. One mutex guards both the source and its data pointer, so a source
 * can be swapped while other threads create identifiers.
 */
#include "sentry_internal.h"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <random>

#include <sys/random.h>

namespace
{
// A function-local static, so the mutex is constructed on first use.
std::mutex& sourceLock()
{
    static std::mutex lock;
    return lock;
}

sentry_uuid_source_t testSource = nullptr;
void* testSourceData = nullptr;

// Loops because getrandom may return fewer bytes than asked or be interrupted with EINTR; any
// other error ends the loop, and then all 16 bytes are rewritten from std::random_device rather
// than keeping a partial fill.
void fillRandom (unsigned char (&bytes)[16])
{
    std::size_t filled = 0;

    while (filled < sizeof (bytes))
    {
        const auto got = getrandom (bytes + filled, sizeof (bytes) - filled, 0);

        if (got > 0)
            filled += static_cast<std::size_t> (got);
        else if (got < 0 && errno != EINTR)
            break;
    }

    if (filled < sizeof (bytes))
    {
        std::random_device device;

        for (auto& byte : bytes)
            byte = static_cast<unsigned char> (device());
    }
}
} // namespace

namespace sentry_client
{
std::string toHex (const unsigned char* bytes, std::size_t count)
{
    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve (count * 2);

    for (std::size_t i = 0; i < count; ++i)
    {
        text += hexDigits[bytes[i] >> 4];
        text += hexDigits[bytes[i] & 0xf];
    }

    return text;
}

std::string uuidText (const unsigned char (&bytes)[16])
{
    const auto hex = toHex (bytes, sizeof (bytes));
    return hex.substr (0, 8) + "-" + hex.substr (8, 4) + "-" + hex.substr (12, 4) + "-" + hex.substr (16, 4) + "-" + hex.substr (20);
}

std::string newUuidString()
{
    unsigned char bytes[16] = {};

    {
        const std::lock_guard<std::mutex> lock (sourceLock());

        if (testSource != nullptr)
            testSource (bytes, testSourceData);
        else
            fillRandom (bytes);
    }

    // The high nibble of byte 6 becomes 4 and the top two bits of byte 8 become 10; a test
    // source's bytes are altered the same way, so an all-0xff source yields 0x4f and 0xbf there.
    bytes[6] = static_cast<unsigned char> ((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char> ((bytes[8] & 0x3f) | 0x80);

    return uuidText (bytes);
}

std::string currentUtcTimestamp()
{
    const auto now = std::time (nullptr);
    std::tm utc {};
    gmtime_r (&now, &utc);

    char text[32] = {};
    std::strftime (text, sizeof (text), "%FT%TZ", &utc);
    return text;
}
} // namespace sentry_client

extern "C" void sentry_testing_set_uuid_source (sentry_uuid_source_t source, void* data)
{
    const std::lock_guard<std::mutex> lock (sourceLock());
    testSource = source;
    testSourceData = source != nullptr ? data : nullptr;
}
