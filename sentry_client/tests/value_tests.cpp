/*
 * Tests the sentry value API: its compact JSON text for every value type, the replacement of
 * ill-formed UTF-8 in strings and keys, the key order of objects, what each accessor answers for
 * each type, the calls that containers refuse, reference counting under sharing and across
 * threads, and the fields of a new event. Values are built through the C functions and mostly held
 * in OwnedValue. toJson gives the JSON text that is compared with literals, and parsed gives an
 * nlohmann::json for checks by member.
 */
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <ctime>
#include <limits>
#include <regex>
#include <thread>
#include <vector>

using namespace sentry_test;

namespace
{
// The three bytes the library is expected to put in place of each ill-formed piece of UTF-8, as
// the ValueUtf8 cases use them.
const std::string replacement = "\xef\xbf\xbd";

// Each item is handed to the list as it is appended, so callers pass freshly made values and
// release nothing themselves.
sentry_value_t listOf (std::initializer_list<sentry_value_t> items)
{
    auto list = sentry_value_new_list();
    for (auto item : items)
        sentry_value_append (list, item);
    return list;
}
} // namespace

//==============================================================================
TEST (ValueJson, WritesEveryTypeInCompactFormWithKeysInInsertionOrder)
{
    OwnedValue object (sentry_value_new_object());
    sentry_value_set_by_key (object, "text", sentry_value_new_string ("a\"b\\c/\x01\x1f\n\t"));
    sentry_value_set_by_key (object, "min", sentry_value_new_int32 (std::numeric_limits<int32_t>::min()));
    sentry_value_set_by_key (object, "max", sentry_value_new_int32 (std::numeric_limits<int32_t>::max()));
    sentry_value_set_by_key (object, "half", sentry_value_new_double (0.5));
    // A whole double must keep its ".0", so that a reader takes it back as a float rather than an
    // integer.
    sentry_value_set_by_key (object, "whole", sentry_value_new_double (96.0));
    sentry_value_set_by_key (object, "yes", sentry_value_new_bool (1));
    sentry_value_set_by_key (object, "no", sentry_value_new_bool (0));
    sentry_value_set_by_key (object, "nothing", sentry_value_new_null());
    sentry_value_set_by_key (object, "list", listOf ({ sentry_value_new_int32 (1), sentry_value_new_double (2.5),
                                                       sentry_value_new_string ("x"), sentry_value_new_list() }));
    sentry_value_set_by_key (object, "empty", sentry_value_new_object());

    // Compact form has no spaces after colons or commas, and keys follow the order of the set
    // calls.
    EXPECT_EQ (toJson (object),
               R"({"text":"a\"b\\c/\u0001\u001f\u000a\u0009","min":-2147483648,"max":2147483647,"half":0.5,"whole":96.0,)"
               R"("yes":true,"no":false,"nothing":null,"list":[1,2.5,"x",[]],"empty":{}})");
}

TEST (ValueJson, NonFiniteDoublesAreNull)
{
    // JSON has no literal for infinity or NaN, so each non-finite double is written as null.
    OwnedValue list (listOf ({ sentry_value_new_double (std::numeric_limits<double>::infinity()),
                               sentry_value_new_double (-std::numeric_limits<double>::infinity()),
                               sentry_value_new_double (std::nan ("")) }));

    EXPECT_EQ (toJson (list), "[null,null,null]");
}

TEST (ValueJson, DoublesReadBackExactly)
{
    // The cases cover the smallest subnormal, the largest double, a value where formatters often
    // switch to an exponent (1e21), negative zero, and 17179869184 (2^34), a whole number too
    // large for int32.
    for (const double number : { 0.1, 1.0 / 3.0, 5e-324, DBL_MAX, -DBL_MIN, 1e21, 123456789.125, -0.0,
                                 17179869184.0, 96.0 })
    {
        OwnedValue value (sentry_value_new_double (number));
        const auto json = toJson (value);
        const auto back = nlohmann::json::parse (json);

        // A whole double printed without a fraction or exponent would parse as an integer and fail
        // here before its value is compared.
        ASSERT_TRUE (back.is_number_float()) << json;
        EXPECT_EQ (back.get<double>(), number) << json;
    }
}

TEST (ValueJson, EveryAsciiCharacterAndMultibyteTextSurviveAParser)
{
    std::string text;
    // Starts at 1 because the value is passed as a C string, which would end at a NUL byte.
    for (int c = 1; c < 128; ++c)
        text += static_cast<char> (c);
    text += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"; // é € 😀

    OwnedValue object (sentry_value_new_object());
    // The same text serves as key and value, so that key escaping and string escaping are both
    // checked.
    sentry_value_set_by_key (object, text.c_str(), sentry_value_new_string (text.c_str()));

    const auto back = parsed (object);
    ASSERT_EQ (back.size(), 1u);
    EXPECT_EQ (back.begin().key(), text);
    EXPECT_EQ (back.begin().value().get<std::string>(), text);
}

//==============================================================================
TEST (ValueUtf8, IllFormedSequencesAreReplacedInStringsAndKeys)
{
    const auto r = replacement;
    // A prefix that could still begin a valid sequence becomes one replacement, while each byte
    // that cannot is replaced by itself. For example, "\xe2\x82x" gives one replacement and then
    // "x", but in "\xf4\x90\x80\x80" the 0x90 takes the sequence above U+10FFFF, so all four bytes
    // are replaced.
    const struct { const char* input; std::string expected; } cases[] = {
        { "\xff",                 r },
        { "a\xc0\xaf" "b",        "a" + r + r + "b" },    // overlong form of "/"
        { "\xed\xa0\x80",         r + r + r },            // a surrogate
        { "\xe2\x82",             r },                    // truncated at the end
        { "\xe2\x82x",            r + "x" },              // truncated before ASCII
        { "\xf0\x9f\x98",         r },
        { "\xf4\x90\x80\x80",     r + r + r + r },        // above U+10FFFF
        { "\xe0\x80\xaf",         r + r + r },
        { "\x80",                 r },                    // a lone continuation byte
        { "\xc3(",                r + "(" },
        { "\xf0\x9f\x98\x80",     "\xf0\x9f\x98\x80" },   // well-formed text is kept
        { "\xef\xbf\xbf",         "\xef\xbf\xbf" },
        { "\xf4\x8f\xbf\xbf",     "\xf4\x8f\xbf\xbf" },
    };

    for (const auto& c : cases)
    {
        // ensure_ascii with the ignore error handler keeps the trace label readable, and dump
        // cannot throw on the ill-formed input bytes.
        SCOPED_TRACE (nlohmann::json (std::string (c.input)).dump (-1, ' ', true, nlohmann::json::error_handler_t::ignore));

        OwnedValue string (sentry_value_new_string (c.input));
        EXPECT_EQ (sentry_value_as_string (string), c.expected);

        OwnedValue object (sentry_value_new_object());
        // The same raw bytes must find the entry again, whatever form the key is stored in.
        sentry_value_set_by_key (object, c.input, sentry_value_new_int32 (7));
        EXPECT_EQ (sentry_value_as_int32 (sentry_value_get_by_key (object, c.input)), 7);

        const auto back = parsed (object);
        // The key as serialised carries the replacements, just as the string value does.
        EXPECT_EQ (back.begin().key(), c.expected);
    }
}

//==============================================================================
TEST (ValueObject, KeepsInsertionOrderAndReplacesAnExistingKeyInPlace)
{
    OwnedValue object (sentry_value_new_object());
    sentry_value_set_by_key (object, "b", sentry_value_new_int32 (1));
    sentry_value_set_by_key (object, "a", sentry_value_new_int32 (2));
    sentry_value_set_by_key (object, "c", sentry_value_new_int32 (3));
    // Setting an existing key keeps its place and swaps only the value, so "a" stays second.
    sentry_value_set_by_key (object, "a", sentry_value_new_string ("again"));

    EXPECT_EQ (toJson (object), R"({"b":1,"a":"again","c":3})");
    EXPECT_EQ (sentry_value_get_length (object), 3u);
    EXPECT_STREQ (sentry_value_as_string (sentry_value_get_by_index (object, 1)), "again");
    EXPECT_TRUE (sentry_value_is_null (sentry_value_get_by_key (object, "missing")));
    // An index past the end answers null rather than failing.
    EXPECT_TRUE (sentry_value_is_null (sentry_value_get_by_index (object, 3)));
}

TEST (ValueAccessors, AnswerForEveryType)
{
    const double nan = std::nan ("");
    // A NaN in number marks the cases where the double accessor must answer NaN, since such values
    // cannot be compared with ==.
    const struct
    {
        const char* name;
        sentry_value_t value;
        sentry_value_type_t type;
        // Every value that is not a string reads as the empty string.
        const char* text;
        // Only int32 values convert to int32, so the double 2.5 reads as 0.
        int32_t integer;
        double number;
        // False for zero, NaN, the empty string, empty containers and null, and true for bool (5).
        int isTrue;
        // Bytes for a string ("12" gives 2), elements for a list, and 0 for scalars.
        size_t length;
    } cases[] = {
        { "null",         sentry_value_new_null(),          SENTRY_VALUE_TYPE_NULL,   "",    0,  nan, 0, 0 },
        { "null string",  sentry_value_new_string (nullptr), SENTRY_VALUE_TYPE_NULL,  "",    0,  nan, 0, 0 },
        { "true",         sentry_value_new_bool (5),        SENTRY_VALUE_TYPE_BOOL,   "",    0,  nan, 1, 0 },
        { "false",        sentry_value_new_bool (0),        SENTRY_VALUE_TYPE_BOOL,   "",    0,  nan, 0, 0 },
        { "zero",         sentry_value_new_int32 (0),       SENTRY_VALUE_TYPE_INT32,  "",    0,  0.0, 0, 0 },
        { "minus five",   sentry_value_new_int32 (-5),      SENTRY_VALUE_TYPE_INT32,  "",    -5, -5.0, 1, 0 },
        { "double zero",  sentry_value_new_double (0.0),    SENTRY_VALUE_TYPE_DOUBLE, "",    0,  0.0, 0, 0 },
        { "double NaN",   sentry_value_new_double (nan),    SENTRY_VALUE_TYPE_DOUBLE, "",    0,  nan, 0, 0 },
        { "double",       sentry_value_new_double (2.5),    SENTRY_VALUE_TYPE_DOUBLE, "",    0,  2.5, 1, 0 },
        { "empty string", sentry_value_new_string (""),     SENTRY_VALUE_TYPE_STRING, "",    0,  nan, 0, 0 },
        { "string",       sentry_value_new_string ("12"),   SENTRY_VALUE_TYPE_STRING, "12",  0,  nan, 1, 2 },
        { "empty list",   sentry_value_new_list(),          SENTRY_VALUE_TYPE_LIST,   "",    0,  nan, 0, 0 },
        { "list",         listOf ({ sentry_value_new_null() }), SENTRY_VALUE_TYPE_LIST, "",  0,  nan, 1, 1 },
        { "empty object", sentry_value_new_object(),        SENTRY_VALUE_TYPE_OBJECT, "",    0,  nan, 0, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        OwnedValue value (c.value);

        EXPECT_EQ (sentry_value_get_type (value), c.type);
        // new_string (nullptr) yields a null value, so it counts as null here as well.
        EXPECT_EQ (sentry_value_is_null (value), c.type == SENTRY_VALUE_TYPE_NULL ? 1 : 0);
        EXPECT_STREQ (sentry_value_as_string (value), c.text);
        EXPECT_EQ (sentry_value_as_int32 (value), c.integer);
        // NaN never equals itself, so NaN-ness is compared first, and the values only when they
        // are numbers.
        EXPECT_EQ (std::isnan (sentry_value_as_double (value)), std::isnan (c.number));
        if (! std::isnan (c.number))
        {
            EXPECT_EQ (sentry_value_as_double (value), c.number);
        }
        EXPECT_EQ (sentry_value_is_true (value), c.isTrue);
        EXPECT_EQ (sentry_value_get_length (value), c.length);
    }
}

TEST (ValueContainers, RefuseWrongTargetsNullKeysAndCycles)
{
    OwnedValue list (sentry_value_new_list());
    OwnedValue object (sentry_value_new_object());

    // Each refused value is released by the call; LeakSanitizer catches it if not.
    EXPECT_NE (sentry_value_set_by_key (list, "a", sentry_value_new_string ("lost")), 0);
    // Appending to an object is refused, just as setting a key on a list is.
    EXPECT_NE (sentry_value_append (object, sentry_value_new_string ("lost")), 0);
    EXPECT_NE (sentry_value_set_by_key (object, nullptr, sentry_value_new_string ("lost")), 0);
    // A null value is no container, so appending to it is refused.
    EXPECT_NE (sentry_value_append (sentry_value_new_null(), sentry_value_new_string ("lost")), 0);

    // The call takes one reference even when it refuses, so this extra reference keeps the list
    // alive for its OwnedValue.
    sentry_value_incref (list);
    // A list cannot contain itself.
    EXPECT_NE (sentry_value_append (list, list), 0);

    // outer -> list: putting outer into list would close a loop two levels down.
    OwnedValue outer (sentry_value_new_object());
    // The object takes this reference and the test keeps its own, so list stays usable below.
    sentry_value_incref (list);
    ASSERT_EQ (sentry_value_set_by_key (outer, "list", list), 0);
    sentry_value_incref (outer);
    // outer already holds list, so appending outer to list is refused as a cycle.
    EXPECT_NE (sentry_value_append (list, outer), 0);

    // Every refused call left its target unchanged.
    EXPECT_EQ (toJson (outer), R"({"list":[]})");
    EXPECT_EQ (toJson (object), "{}");
}

//==============================================================================
TEST (ValueRefcount, SharedChildOutlivesOneOfItsContainers)
{
    OwnedValue child (sentry_value_new_string ("shared"));
    // Not wrapped, because the decref below is the list's only release.
    auto first = sentry_value_new_list();
    OwnedValue second (sentry_value_new_object());

    // Each container takes one reference, so the child holds three: the test's and one for each
    // container.
    sentry_value_incref (child);
    sentry_value_append (first, child);
    sentry_value_incref (child);
    sentry_value_set_by_key (second, "child", child);

    sentry_value_decref (first); // frees the list and one reference of the child
    // After the list is gone, the child still lives through the object.
    EXPECT_STREQ (sentry_value_as_string (sentry_value_get_by_key (second, "child")), "shared");
    EXPECT_EQ (toJson (second), R"({"child":"shared"})");
}

TEST (ValueRefcount, CountsStayExactUnderConcurrentUse)
{
    // Held with exactly one reference, released by hand at the end, so that any error in the count
    // shows up as a use after free or a leak.
    auto value = sentry_value_new_object();
    sentry_value_set_by_key (value, "k", sentry_value_new_string ("v"));

    std::atomic<bool> go { false };
    std::vector<std::thread> threads;

    for (int t = 0; t < 8; ++t)
        threads.emplace_back ([&]
        {
            // Every thread spins until go is set, so that the increments and decrements of the
            // eight threads overlap.
            while (! go.load())
                std::this_thread::yield();

            for (int i = 0; i < 20000; ++i)
            {
                // Each pair leaves the count unchanged; 8 threads times 20000 pairs give 160000
                // pairs in all.
                sentry_value_incref (value);
                sentry_value_decref (value);
            }
        });

    go = true;
    for (auto& thread : threads)
        thread.join();

    // A lost update would have freed the value already (AddressSanitizer reports the use) or
    // leave it alive after this last release (LeakSanitizer reports it).
    EXPECT_STREQ (sentry_value_as_string (sentry_value_get_by_key (value, "k")), "v");
    sentry_value_decref (value);
}

//==============================================================================
TEST (ValueEvent, HasAFreshVersion4IdAndTheCurrentUtcTime)
{
    // before and after are whole seconds around both events, matching the second precision of the
    // timestamp.
    const auto before = std::time (nullptr);
    OwnedValue first (sentry_value_new_event());
    OwnedValue second (sentry_value_new_event());
    const auto after = std::time (nullptr);

    auto json = parsed (first);
    // An event holds exactly two members, with event_id first.
    ASSERT_EQ (json.size(), 2u);
    EXPECT_EQ (json.begin().key(), "event_id");

    const std::string id = json["event_id"];
    // The third group must begin with 4 (version 4), and the fourth with 8, 9, a or b (the
    // variant).
    EXPECT_TRUE (std::regex_match (id, std::regex ("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
    // Two events made in a row must not share an id.
    EXPECT_STRNE (sentry_value_as_string (sentry_value_get_by_key (second, "event_id")), id.c_str());

    const std::string timestamp = json["timestamp"];
    ASSERT_TRUE (std::regex_match (timestamp, std::regex (R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << timestamp;

    std::tm utc {};
    // strptime and timegm read the text as UTC, so it can be compared with time().
    ASSERT_NE (strptime (timestamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc), nullptr);
    const auto stamped = timegm (&utc);
    EXPECT_GE (stamped, before);
    EXPECT_LE (stamped, after);
}

TEST (ValueEvent, TakesItsIdFromTheInjectedSource)
{
    // While fixed exists, new events take fixedUuid as their id.
    FixedUuids fixed;
    OwnedValue event (sentry_value_new_event());
    EXPECT_STREQ (sentry_value_as_string (sentry_value_get_by_key (event, "event_id")), fixedUuid);
}

#if SENTRY_CLIENT_TEST_C_INTERFACE
// Builds a value through the C interface and returns its JSON text, which the caller releases with
// sentry_free.
extern "C" char* sentry_test_json_built_in_c (void);

TEST (ValueCInterface, BuildsAndSerialisesFromC)
{
    char* json = sentry_test_json_built_in_c();
    EXPECT_STREQ (json, R"({"c":[true,-1,0.25,"x"]})");
    sentry_free (json);
}
#endif
