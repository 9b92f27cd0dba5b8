/*
    Fuzz target for the value API and the JSON writer.

    The input is a small program: each operation byte (taken modulo the number of operations) adds
    a scalar, opens or closes a container, shares an existing child or tries to close a cycle. The
    same tree is built alongside as an nlohmann::ordered_json, with strings made valid by nlohmann's
    own replacement of ill-formed UTF-8. Our JSON text must parse and equal that tree exactly.

    Built with libFuzzer (SENTRY_CLIENT_LIBFUZZER) the engine drives it; otherwise it has its own
    main that runs every file of the given folders (the committed corpus) once.
*/

#include <sentry.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if SENTRY_CLIENT_FUZZ_DRIVER
 #include <algorithm>
 #include <filesystem>
 #include <fstream>
 #include <iterator>
#endif

namespace
{
using Json = nlohmann::ordered_json;

#define FUZZ_CHECK(condition) \
    do { if (! (condition)) { std::fprintf (stderr, "check failed: %s (line %d)\n", #condition, __LINE__); std::abort(); } } while (false)

constexpr std::size_t maxDepth = 48;
constexpr std::size_t maxOperations = 4096;
// Each share can double what the writer has to print, so a few are enough.
constexpr int maxShares = 8;

class Reader
{
public:
    Reader (const std::uint8_t* bytes, std::size_t length) : data (bytes), size (length) {}

    bool atEnd() const { return position >= size; }
    std::uint8_t byte() { return position < size ? data[position++] : 0; }

    template <typename T>
    T raw()
    {
        unsigned char buffer[sizeof (T)] = {};
        for (auto& b : buffer)
            b = byte();
        T value;
        std::memcpy (&value, buffer, sizeof (T));
        return value;
    }

    /** Up to 31 bytes, cut at the first zero byte: the value API takes C strings. */
    std::string text()
    {
        const auto length = byte() % 32u;
        std::string bytes;
        for (unsigned i = 0; i < length; ++i)
            bytes += static_cast<char> (byte());
        return std::string (bytes.c_str());
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position = 0;
};

/** What the text should become: nlohmann's replacement of ill-formed UTF-8, read back. */
std::string expectedText (const std::string& raw)
{
    const auto quoted = nlohmann::json (raw).dump (-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse (quoted).get<std::string>();
}

struct Frame
{
    sentry_value_t value;   // borrowed: the parent (or the root owner) holds it
    Json shadow;
    std::string keyInParent;
};

bool isObject (const Frame& frame)
{
    return sentry_value_get_type (frame.value) == SENTRY_VALUE_TYPE_OBJECT;
}

/** Puts value into the frame's container, as `key` when it is an object. */
void insertValue (Frame& frame, const std::string& key, sentry_value_t value)
{
    FUZZ_CHECK ((isObject (frame) ? sentry_value_set_by_key (frame.value, key.c_str(), value)
                                  : sentry_value_append (frame.value, value)) == 0);
}

void insertShadow (Frame& frame, const std::string& key, Json shadow)
{
    if (isObject (frame))
        frame.shadow[expectedText (key)] = std::move (shadow);
    else
        frame.shadow.push_back (std::move (shadow));
}

void insert (Frame& frame, const std::string& key, sentry_value_t value, Json shadow)
{
    insertValue (frame, key, value);
    insertShadow (frame, key, std::move (shadow));
}

void closeFrame (std::vector<Frame>& stack)
{
    auto child = std::move (stack.back());
    stack.pop_back();
    auto& parent = stack.back();

    // The container went into its parent when it was opened; only the shadow follows now. Nothing
    // else reached the parent meanwhile, so the order of entries is the same.
    insertShadow (parent, child.keyInParent, std::move (child.shadow));
}

void run (const std::uint8_t* data, std::size_t size)
{
    Reader input (data, size);
    const auto root = sentry_value_new_list();
    std::vector<Frame> stack;
    stack.push_back ({ root, Json::array(), {} });
    int shares = 0;

    for (std::size_t operation = 0; operation < maxOperations && ! input.atEnd(); ++operation)
    {
        const auto code = input.byte() % 10u;
        auto& top = stack.back();
        const auto key = isObject (top) ? input.text() : std::string();

        switch (code)
        {
            case 0:
                insert (top, key, sentry_value_new_null(), nullptr);
                break;

            case 1:
            {
                const bool flag = (input.byte() & 1u) != 0;
                insert (top, key, sentry_value_new_bool (flag ? 1 : 0), flag);
                break;
            }

            case 2:
            {
                const auto number = input.raw<std::int32_t>();
                insert (top, key, sentry_value_new_int32 (number), number);
                break;
            }

            case 3:
            {
                const auto number = input.raw<double>();
                insert (top, key, sentry_value_new_double (number), std::isfinite (number) ? Json (number) : Json (nullptr));
                break;
            }

            case 4:
            {
                const auto text = input.text();
                const auto value = sentry_value_new_string (text.c_str());
                const auto expected = expectedText (text);
                FUZZ_CHECK (expected == sentry_value_as_string (value));
                FUZZ_CHECK (sentry_value_get_length (value) == expected.size());
                insert (top, key, value, expected);
                break;
            }

            case 5:
            case 6:
            {
                if (stack.size() >= maxDepth)
                    break;

                const auto container = code == 5 ? sentry_value_new_list() : sentry_value_new_object();
                insertValue (top, key, container);
                stack.push_back ({ container, code == 5 ? Json::array() : Json::object(), key });
                break;
            }

            case 7:
                if (stack.size() > 1)
                    closeFrame (stack);
                break;

            case 8:
            {
                // The same node held twice: both places must serialise alike, and releasing the
                // tree must free it exactly once.
                const auto length = sentry_value_get_length (top.value);
                if (length == 0 || shares == maxShares)
                    break;

                ++shares;
                const auto last = sentry_value_get_by_index (top.value, length - 1);
                const Json shadow = top.shadow.back();
                sentry_value_incref (last);
                insert (top, key, last, shadow);
                break;
            }

            case 9:
            {
                // Closing a cycle is refused, and the refused reference is released by the call.
                sentry_value_incref (top.value);
                FUZZ_CHECK (sentry_value_append (top.value, top.value) != 0);

                sentry_value_incref (root);
                FUZZ_CHECK ((isObject (top) ? sentry_value_set_by_key (top.value, "root", root)
                                            : sentry_value_append (top.value, root)) != 0);
                break;
            }

            default:
                break;
        }
    }

    while (stack.size() > 1)
        closeFrame (stack);

    char* json = sentry_value_to_json (root);
    FUZZ_CHECK (json != nullptr);

    Json parsed;
    try
    {
        parsed = Json::parse (json);
    }
    catch (const Json::exception& e)
    {
        std::fprintf (stderr, "not JSON (%s): %s\n", e.what(), json);
        std::abort();
    }

    if (parsed != stack.front().shadow)
    {
        std::fprintf (stderr, "ours:     %s\nexpected: %s\n", json, stack.front().shadow.dump().c_str());
        std::abort();
    }

    sentry_free (json);
    sentry_value_decref (root);
}
} // namespace

// The entry point that libFuzzer (or the driver below) calls with each input.
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    run (data, size);
    return 0;
}

#if SENTRY_CLIENT_FUZZ_DRIVER
int main (int argc, char** argv)
{
    namespace fs = std::filesystem;
    std::vector<fs::path> inputs;

    for (int i = 1; i < argc; ++i)
    {
        const fs::path path (argv[i]);

        if (fs::is_directory (path))
        {
            for (const auto& entry : fs::directory_iterator (path))
                if (entry.is_regular_file())
                    inputs.push_back (entry.path());
        }
        else
        {
            inputs.push_back (path);
        }
    }

    std::sort (inputs.begin(), inputs.end());

    for (const auto& path : inputs)
    {
        std::ifstream file (path, std::ios::binary);
        const std::vector<char> bytes ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());
        std::printf ("%s (%zu bytes)\n", path.filename().c_str(), bytes.size());
        LLVMFuzzerTestOneInput (reinterpret_cast<const std::uint8_t*> (bytes.data()), bytes.size());
    }

    // An empty or missing corpus must not pass as a test that ran.
    if (inputs.empty())
    {
        std::fprintf (stderr, "no inputs found\n");
        return 1;
    }

    std::printf ("%zu inputs checked\n", inputs.size());
    return 0;
}
#endif
