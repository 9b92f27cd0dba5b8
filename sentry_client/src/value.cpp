/*
 * Implements the reference-counted value tree behind the C interface: each non-null value is one
 * heap node holding one of six payloads, and null is a handle with no node. Lists and objects hold
 * their children through ValueRef, so releasing the last reference to a container releases its
 * whole subtree. Setters take over the caller's reference even when they refuse the value, and
 * they refuse any insertion that would make a container hold itself. Texts and keys pass through
 * sanitiseUtf8 on the way in, and appendJson serialises a tree for toJson and
 * sentry_value_to_json.
 */
#include "sentry_internal.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <variant>
#include <vector>

using namespace sentry_client;

namespace
{
using List = std::vector<ValueRef>;
using Object = std::vector<std::pair<std::string, ValueRef>>;
} // namespace

/* Every non-null value is one heap node. The count is atomic because values are shared between
   threads (the scope's values go into events built on any thread, envelopes are copied to a
   worker); the contents are not guarded and must not change while another thread reads them. */
struct sentry_value_node_s
{
    // Forwarding constructor, so makeValue can move a string or container straight into the
    // variant.
    template <typename T>
    explicit sentry_value_node_s (T&& initial) : payload (std::forward<T> (initial)) {}

    // Starts at 1 because the handle that makeValue returns owns this first reference.
    std::atomic<std::uint32_t> refCount { 1 };
    // sentry_value_get_type maps the variant index to a type in this order, so reordering the
    // alternatives changes every reported type.
    std::variant<bool, std::int32_t, double, std::string, List, Object> payload;
};

namespace
{
template <typename T>
sentry_value_t makeValue (T&& payload)
{
    return sentry_value_t { new sentry_value_node_s (std::forward<T> (payload)) };
}

// Gives null both for a null handle and for a payload of another type, so callers test presence
// and type in one step.
template <typename T>
T* get (sentry_value_t value)
{
    return value._node != nullptr ? std::get_if<T> (&value._node->payload) : nullptr;
}

const char* const emptyText = "";

/* True when `needle` is `haystack` or a node somewhere inside it. */
bool containsNode (sentry_value_t haystack, const sentry_value_node_s* needle)
{
    // Walks lists and objects depth first; scalars end the walk. set_by_key and append use it to
    // refuse a value that already holds the container, which would form a cycle whose counts never
    // reach zero.
    if (haystack._node == needle)
        return true;

    if (auto* list = get<List> (haystack))
    {
        for (auto& item : *list)
            if (containsNode (item.get(), needle))
                return true;
    }
    else if (auto* object = get<Object> (haystack))
    {
        for (auto& entry : *object)
            if (containsNode (entry.second.get(), needle))
                return true;
    }

    return false;
}

// A linear search over insertion order; a miss returns size(), which callers compare against to
// choose between replacing and appending.
std::size_t findKey (const Object& object, const std::string& key)
{
    for (std::size_t i = 0; i < object.size(); ++i)
        if (object[i].first == key)
            return i;

    return object.size();
}

//==============================================================================
void appendEscapedString (std::string& out, const std::string& text)
{
    out += '"';

    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char> (c);

        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += c;
        }
        else if (byte < 0x20)
        {
            out += "\\u00" + toHex (&byte, 1);
        }
        else
        {
            out += c;
        }
    }

    out += '"';
}

template <typename Number>
void appendNumber (std::string& out, Number number)
{
    // std::to_chars with no format writes the shortest text that reads back to the same value; 64
    // bytes leaves room for any int32 or double.
    char buffer[64];
    const auto result = std::to_chars (buffer, buffer + sizeof (buffer), number);
    out.append (buffer, result.ptr);
}

void appendJson (std::string& out, sentry_value_t value)
{
    // A null handle writes null; any node holds one of the variant's alternatives, which the
    // visitor below covers.
    if (value._node == nullptr)
    {
        out += "null";
        return;
    }

    std::visit ([&out] (const auto& payload)
    {
        using T = std::decay_t<decltype (payload)>;

        if constexpr (std::is_same_v<T, bool>)
        {
            out += payload ? "true" : "false";
        }
        else if constexpr (std::is_same_v<T, std::int32_t>)
        {
            appendNumber (out, payload);
        }
        else if constexpr (std::is_same_v<T, double>)
        {
            // JSON has no form for infinities and NaN. A whole number keeps a ".0", so that a
            // reader sees a double where the event's protocol expects one (screen_dpi, memory_size).
            if (std::isfinite (payload))
            {
                const auto start = out.size();
                appendNumber (out, payload);

                // Searches only the text just written: 2.0 prints as 2 and gains .0, while 0.25 or
                // 1e+100 already holds a point or an exponent.
                if (out.find_first_of (".e", start) == std::string::npos)
                    out += ".0";
            }
            else
            {
                out += "null";
            }
        }
        else if constexpr (std::is_same_v<T, std::string>)
        {
            appendEscapedString (out, payload);
        }
        else if constexpr (std::is_same_v<T, List>)
        {
            out += '[';
            for (std::size_t i = 0; i < payload.size(); ++i)
            {
                if (i > 0)
                    out += ',';
                appendJson (out, payload[i].get());
            }
            out += ']';
        }
        else
        {
            out += '{';
            for (std::size_t i = 0; i < payload.size(); ++i)
            {
                if (i > 0)
                    out += ',';
                // Keys are escaped like string values and written in insertion order.
                appendEscapedString (out, payload[i].first);
                out += ':';
                appendJson (out, payload[i].second.get());
            }
            out += '}';
        }
    }, value._node->payload);
}
} // namespace

//==============================================================================
namespace sentry_client
{
std::string sanitiseUtf8 (const char* text, std::size_t length)
{
    static constexpr const char* replacement = "\xef\xbf\xbd";
    const auto* bytes = reinterpret_cast<const unsigned char*> (text);

    std::string out;
    out.reserve (length);
    std::size_t i = 0;

    while (i < length)
    {
        // Bytes below 0x80 are copied one at a time.
        const unsigned char lead = bytes[i];

        if (lead < 0x80)
        {
            out += static_cast<char> (lead);
            ++i;
            continue;
        }

        // The number of continuation bytes and the range allowed for the first of them, which
        // excludes overlong forms, surrogates and code points above U+10FFFF.
        std::size_t needed = 0;
        unsigned char lower = 0x80, upper = 0xbf;

        // Leads c0, c1 and f5 to ff, and stray continuation bytes 80 to bf, leave needed at 0 and
        // are replaced one byte at a time.
        if (lead >= 0xc2 && lead <= 0xdf)       needed = 1;
        else if (lead == 0xe0)                  { needed = 2; lower = 0xa0; }
        else if (lead == 0xed)                  { needed = 2; upper = 0x9f; }
        else if (lead >= 0xe1 && lead <= 0xef)  needed = 2;
        else if (lead == 0xf0)                  { needed = 3; lower = 0x90; }
        else if (lead == 0xf4)                  { needed = 3; upper = 0x8f; }
        else if (lead >= 0xf1 && lead <= 0xf3)  needed = 3;

        if (needed == 0)
        {
            out += replacement;
            ++i;
            continue;
        }

        std::size_t end = i + 1;
        bool complete = true;

        for (std::size_t k = 0; k < needed; ++k, ++end)
        {
            // Example: e0 80 needs two continuations, and the first must be a0 to bf; 80 fails, so
            // one replacement is written, and 80 is then read as a lead and gives a second
            // replacement. A lead at the end of the text fails on the length check.
            if (end >= length || bytes[end] < lower || bytes[end] > upper)
            {
                complete = false;
                break;
            }

            // Only the first continuation byte has a narrowed range; the later ones accept 80 to
            // bf.
            lower = 0x80;
            upper = 0xbf;
        }

        // An incomplete sequence is replaced as a whole (its maximal subpart); the byte that broke
        // it is looked at again as the start of the next sequence.
        if (complete)
            out.append (text + i, end - i);
        else
            out += replacement;

        // On success, end is past the last continuation byte; on failure, it is at the offending
        // byte. Either way it is at least i + 1, so the loop always advances.
        i = end;
    }

    return out;
}

std::string toJson (sentry_value_t value)
{
    std::string json;
    appendJson (json, value);
    return json;
}

void forEachObjectEntry (sentry_value_t object, const std::function<void (const std::string&, sentry_value_t)>& function)
{
    // Values are passed without an incref, so a callback that keeps one must incref it, as
    // mergeObject does.
    if (auto* entries = get<Object> (object))
        for (auto& entry : *entries)
            function (entry.first, entry.second.get());
}
} // namespace sentry_client

//==============================================================================
extern "C"
{

// Releases the text that sentry_value_to_json allocates with malloc.
void sentry_free (void* ptr)
{
    std::free (ptr);
}

// Null needs no allocation; incref, decref and every getter accept it.
sentry_value_t sentry_value_new_null (void)       { return sentry_value_t { nullptr }; }
sentry_value_t sentry_value_new_bool (int value)   { return makeValue (value != 0); }
sentry_value_t sentry_value_new_int32 (int32_t value) { return makeValue (value); }
sentry_value_t sentry_value_new_double (double value) { return makeValue (value); }
sentry_value_t sentry_value_new_list (void)        { return makeValue (List {}); }
sentry_value_t sentry_value_new_object (void)      { return makeValue (Object {}); }

// A null pointer gives the null value rather than an empty string; other text is sanitised first.
sentry_value_t sentry_value_new_string (const char* value)
{
    if (value == nullptr)
        return sentry_value_new_null();

    return makeValue (sanitiseUtf8 (value, std::strlen (value)));
}

sentry_value_t sentry_value_new_event (void)
{
    // The event starts with only a fresh event_id and a UTC timestamp to the second;
    // applyScopeWithOptions fills in the rest.
    auto event = sentry_value_new_object();
    sentry_value_set_by_key (event, "event_id", sentry_value_new_string (newUuidString().c_str()));
    sentry_value_set_by_key (event, "timestamp", sentry_value_new_string (currentUtcTimestamp().c_str()));
    return event;
}

void sentry_value_incref (sentry_value_t value)
{
    // Relaxed ordering is enough for an increment, because the caller already holds a reference
    // that keeps the node alive.
    if (value._node != nullptr)
        value._node->refCount.fetch_add (1, std::memory_order_relaxed);
}

void sentry_value_decref (sentry_value_t value)
{
    // acq_rel: the thread that frees the node must see every write made through other references.
    if (value._node != nullptr && value._node->refCount.fetch_sub (1, std::memory_order_acq_rel) == 1)
        delete value._node;
}

sentry_value_type_t sentry_value_get_type (sentry_value_t value)
{
    if (value._node == nullptr)
        return SENTRY_VALUE_TYPE_NULL;

    // An index of 5 or more falls to object; with six alternatives, only 5 occurs.
    switch (value._node->payload.index())
    {
        case 0:  return SENTRY_VALUE_TYPE_BOOL;
        case 1:  return SENTRY_VALUE_TYPE_INT32;
        case 2:  return SENTRY_VALUE_TYPE_DOUBLE;
        case 3:  return SENTRY_VALUE_TYPE_STRING;
        case 4:  return SENTRY_VALUE_TYPE_LIST;
        default: return SENTRY_VALUE_TYPE_OBJECT;
    }
}

int sentry_value_is_null (sentry_value_t value)
{
    return value._node == nullptr ? 1 : 0;
}

int sentry_value_set_by_key (sentry_value_t object, const char* key, sentry_value_t value)
{
    // Owns the value from the start, so on each refusal (not an object, null key or cycle) the
    // value is released, and on success the object keeps it.
    ValueRef owned (value);
    auto* entries = get<Object> (object);

    if (entries == nullptr || key == nullptr || (owned.get()._node != nullptr && containsNode (owned.get(), object._node)))
        return 1;

    // Keys are sanitised here and in get_by_key alike, so a lookup with the same ill-formed bytes
    // finds the stored entry.
    auto cleanKey = sanitiseUtf8 (key, std::strlen (key));
    const auto index = findKey (*entries, cleanKey);

    if (index < entries->size())
        (*entries)[index].second = std::move (owned);
    else
        entries->emplace_back (std::move (cleanKey), std::move (owned));

    return 0;
}

int sentry_value_append (sentry_value_t list, sentry_value_t value)
{
    // Consumes the value whether or not it is appended, like set_by_key.
    ValueRef owned (value);
    auto* items = get<List> (list);

    if (items == nullptr || (owned.get()._node != nullptr && containsNode (owned.get(), list._node)))
        return 1;

    items->push_back (std::move (owned));
    return 0;
}

sentry_value_t sentry_value_get_by_key (sentry_value_t object, const char* key)
{
    auto* entries = get<Object> (object);

    if (entries == nullptr || key == nullptr)
        return sentry_value_new_null();

    const auto index = findKey (*entries, sanitiseUtf8 (key, std::strlen (key)));
    // Returns a borrowed handle with no incref; it stays valid only while the object holds the
    // entry.
    return index < entries->size() ? (*entries)[index].second.get() : sentry_value_new_null();
}

sentry_value_t sentry_value_get_by_index (sentry_value_t value, size_t index)
{
    if (auto* items = get<List> (value))
        return index < items->size() ? (*items)[index].get() : sentry_value_new_null();

    // Objects can also be read by insertion position, so C callers can walk entries without
    // knowing the keys.
    if (auto* entries = get<Object> (value))
        return index < entries->size() ? (*entries)[index].second.get() : sentry_value_new_null();

    return sentry_value_new_null();
}

size_t sentry_value_get_length (sentry_value_t value)
{
    if (auto* items = get<List> (value))
        return items->size();

    if (auto* entries = get<Object> (value))
        return entries->size();

    // A string gives its byte length after sanitising, not a count of characters.
    if (auto* text = get<std::string> (value))
        return text->size();

    return 0;
}

const char* sentry_value_as_string (sentry_value_t value)
{
    auto* text = get<std::string> (value);
    // A non-string gives the static empty text, never null; a string's pointer lives only as long
    // as its node.
    return text != nullptr ? text->c_str() : emptyText;
}

int32_t sentry_value_as_int32 (sentry_value_t value)
{
    auto* number = get<std::int32_t> (value);
    return number != nullptr ? *number : 0;
}

double sentry_value_as_double (sentry_value_t value)
{
    if (auto* number = get<double> (value))
        return *number;

    // An int32 widens to double; any other type gives NaN rather than 0.
    if (auto* integer = get<std::int32_t> (value))
        return static_cast<double> (*integer);

    return std::nan ("");
}

int sentry_value_is_true (sentry_value_t value)
{
    if (auto* flag = get<bool> (value))
        return *flag ? 1 : 0;

    if (auto* integer = get<std::int32_t> (value))
        return *integer != 0 ? 1 : 0;

    if (auto* number = get<double> (value))
        return (*number != 0.0 && ! std::isnan (*number)) ? 1 : 0;

    // Strings, lists and objects are true when non-empty; null has length 0 and is false.
    return sentry_value_get_length (value) > 0 ? 1 : 0;
}

char* sentry_value_to_json (sentry_value_t value)
{
    const auto json = sentry_client::toJson (value);

    // The caller frees the text with sentry_free; if allocation fails, the result is null.
    auto* result = static_cast<char*> (std::malloc (json.size() + 1));

    if (result != nullptr)
        std::memcpy (result, json.c_str(), json.size() + 1);

    return result;
}

} // extern "C"
