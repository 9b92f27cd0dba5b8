#pragma once

#include "sentry.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace sentry_client
{

//==============================================================================
/** Owns one reference of a value; copies add one. Used wherever C++ code keeps values. */
class ValueRef
{
public:
    ValueRef() = default;
    /** Takes over the reference that the caller owns. */
    explicit ValueRef (sentry_value_t adopted) noexcept : value (adopted) {}
    ValueRef (const ValueRef& other) noexcept : value (other.value) { sentry_value_incref (value); }
    ValueRef (ValueRef&& other) noexcept : value (other.release()) {}
    ValueRef& operator= (ValueRef other) noexcept { std::swap (value, other.value); return *this; }
    ~ValueRef() { sentry_value_decref (value); }

    sentry_value_t get() const noexcept { return value; }
    /** A new reference for a function that takes one over. */
    sentry_value_t share() const noexcept { sentry_value_incref (value); return value; }
    sentry_value_t release() noexcept { auto v = value; value = sentry_value_new_null(); return v; }

private:
    sentry_value_t value = sentry_value_new_null();
};

//==============================================================================
/** The C interface's optional texts: null stands for none. */
inline const char* textOrNull (const std::optional<std::string>& text)
{
    return text.has_value() ? text->c_str() : nullptr;
}

inline std::optional<std::string> optionalText (const char* text)
{
    return text != nullptr ? std::optional<std::string> (text) : std::nullopt;
}

//==============================================================================
/** The text with each maximal ill-formed UTF-8 subsequence replaced by U+FFFD. */
std::string sanitiseUtf8 (const char* text, std::size_t length);

/** The value as JSON text, as sentry_value_to_json writes it. */
std::string toJson (sentry_value_t value);

/** Calls the function for each entry of an object, in insertion order; the values are borrowed. */
void forEachObjectEntry (sentry_value_t object, const std::function<void (const std::string&, sentry_value_t)>& function);

/** Lower-case hexadecimal digits of the bytes, two per byte. */
std::string toHex (const unsigned char* bytes, std::size_t count);

/** The 16 bytes in the 8-4-4-4-12 form of a UUID, lower case. */
std::string uuidText (const unsigned char (&bytes)[16]);

/** A new random version-4 UUID (or one from the test source) as text. */
std::string newUuidString();
std::string currentUtcTimestamp();

/** A list of the images loaded in this process in the form of the event's "debug_meta" "images". */
sentry_value_t makeDebugImageList();

/** Fills in from the scope and the given option texts (each may be null); see sentry_apply_scope_to_event. */
void applyScopeWithOptions (sentry_value_t event, const char* release, const char* dist, const char* environment);

/** Empties the global scope. */
void clearScope();

/** The DSN of the running client (shared, so that envelopes outlive the client), or null. */
std::shared_ptr<const sentry_dsn_s> runningClientDsn();

sentry_envelope_t* makeEnvelope (std::shared_ptr<const sentry_dsn_s> dsn);

} // namespace sentry_client
