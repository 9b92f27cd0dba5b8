/*
 * Checks DSN parsing through the C interface. Valid texts must yield each part together with the
 * derived minidump and store addresses and an auth header. Malformed texts must be invalid yet
 * keep their text, and options must reparse the DSN on each set. Each parsed DSN is held by a
 * unique_ptr that calls sentry_dsn_free, so the object is released even when an ASSERT ends a test
 * early.
 */
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <memory>

using namespace sentry_test;

namespace
{
using DsnPtr = std::unique_ptr<sentry_dsn_t, decltype (&sentry_dsn_free)>;

// Takes null as well as text; the result is checked with sentry_dsn_is_valid like any other.
DsnPtr parse (const char* text)
{
    return DsnPtr (sentry_dsn_new (text), &sentry_dsn_free);
}

// 32 hexadecimal characters, used next to the short "key" so both lengths of public key are
// covered.
const std::string key = "0123456789abcdef0123456789abcdef";
} // namespace

TEST (Dsn, ValidFormsGiveTheirPartsAndServerAddresses)
{
    // An absent port defaults to 80 for http and 443 for https, and both addresses always write it
    // out. The path keeps its trailing slash and goes before api/, so a/b/26 gives the path a/b/
    // and …/a/b/api/26/store/. The scheme is lower-cased, and an IPv6 host keeps its brackets.
    const struct
    {
        std::string text, scheme, publicKey, secret, host;
        int port;
        std::string path, projectId, minidumpUrl, storeUrl;
    } cases[] = {
        { "http://key@127.0.0.1:9000/a/b/26", "http", "key", "", "127.0.0.1", 9000, "a/b/", "26",
          "http://127.0.0.1:9000/a/b/api/26/minidump/?sentry_key=key",
          "http://127.0.0.1:9000/a/b/api/26/store/" },
        { "https://" + key + "@sentry.invalid/26", "https", key, "", "sentry.invalid", 443, "", "26",
          "https://sentry.invalid:443/api/26/minidump/?sentry_key=" + key,
          "https://sentry.invalid:443/api/26/store/" },
        { "http://" + key + "@localhost/7", "http", key, "", "localhost", 80, "", "7",
          "http://localhost:80/api/7/minidump/?sentry_key=" + key,
          "http://localhost:80/api/7/store/" },
        { "https://" + key + ":secret@o1.ingest.sentry.invalid:8443/prefix/1234", "https", key, "secret",
          "o1.ingest.sentry.invalid", 8443, "prefix/", "1234",
          "https://o1.ingest.sentry.invalid:8443/prefix/api/1234/minidump/?sentry_key=" + key,
          "https://o1.ingest.sentry.invalid:8443/prefix/api/1234/store/" },
        { "HTTP://key@[::1]:9000/5", "http", "key", "", "[::1]", 9000, "", "5",
          "http://[::1]:9000/api/5/minidump/?sentry_key=key",
          "http://[::1]:9000/api/5/store/" },
        { "https://key@[::1]/5", "https", "key", "", "[::1]", 443, "", "5",
          "https://[::1]:443/api/5/minidump/?sentry_key=key",
          "https://[::1]:443/api/5/store/" },
        // A trailing "/" ends the address; the last segment before it is the project id.
        { "https://" + key + "@sentry.invalid/26/", "https", key, "", "sentry.invalid", 443, "", "26",
          "https://sentry.invalid:443/api/26/minidump/?sentry_key=" + key,
          "https://sentry.invalid:443/api/26/store/" },
        { "http://key@127.0.0.1:9000/a/b/26/", "http", "key", "", "127.0.0.1", 9000, "a/b/", "26",
          "http://127.0.0.1:9000/a/b/api/26/minidump/?sentry_key=key",
          "http://127.0.0.1:9000/a/b/api/26/store/" },
        { "https://key@host/a/", "https", "key", "", "host", 443, "", "a",
          "https://host:443/api/a/minidump/?sentry_key=key",
          "https://host:443/api/a/store/" },
    };

    for (const auto& c : cases)
    {
        // All rows share one loop, so the trace names the DSN in any failure message.
        SCOPED_TRACE (c.text);
        const auto dsn = parse (c.text.c_str());

        // ASSERT stops at the first invalid parse, since the getter checks below it would only
        // repeat the failure.
        ASSERT_TRUE (sentry_dsn_is_valid (dsn.get()));
        EXPECT_EQ (sentry_dsn_get_text (dsn.get()), c.text);
        EXPECT_EQ (sentry_dsn_get_scheme (dsn.get()), c.scheme);
        EXPECT_EQ (sentry_dsn_get_public_key (dsn.get()), c.publicKey);
        EXPECT_EQ (sentry_dsn_get_secret_key (dsn.get()), c.secret);
        EXPECT_EQ (sentry_dsn_get_host (dsn.get()), c.host);
        EXPECT_EQ (sentry_dsn_get_port (dsn.get()), c.port);
        EXPECT_EQ (sentry_dsn_get_path (dsn.get()), c.path);
        EXPECT_EQ (sentry_dsn_get_project_id (dsn.get()), c.projectId);
        EXPECT_EQ (sentry_dsn_get_minidump_url (dsn.get()), c.minidumpUrl);
        EXPECT_EQ (sentry_dsn_get_store_url (dsn.get()), c.storeUrl);
        // The header carries only the public key; a secret, as in the fourth row, is left out.
        EXPECT_EQ (sentry_dsn_get_auth_header (dsn.get()),
                   "Sentry sentry_key=" + c.publicKey + ", sentry_version=7, sentry_client=sentry-native/0.1.4");
    }
}

TEST (Dsn, MalformedTextsAreInvalidWithEmptyAddresses)
{
    // Rejected forms include missing parts, empty path segments, ports outside 1 to 65535,
    // malformed bracketed hosts, other schemes, a query or fragment, and whitespace, control or
    // non-ASCII bytes.
    const char* const cases[] = {
        "",
        "not a dsn",
        "https://",
        "https://key@",
        "https://key@host",              // no path
        "https://key@host/",             // no project id
        "https://key@host//",            // no project id, only the trailing "/"
        "https://key@host/26//",         // empty segment before the trailing "/"
        "https://key@host//26",          // empty path segment
        "https://@host/26",              // no public key
        "https://key:@host/26",          // empty secret
        "https://host/26",               // no key at all
        "https://key@/26",               // no host
        "https://a@b@host/26",
        "https://key@host:/26",          // empty port
        "https://key@host:abc/26",
        "https://key@host:0/26",
        "https://key@host:65536/26",
        "https://key@host:123456/26",
        "https://key@host:99999999999999999999/26",
        "https://key@host:-1/26",
        "https://key@[::1/26",
        "https://key@[]/26",
        "https://key@[::1]x/26",
        "https://key@::1:80/26",
        "ftp://key@host/26",
        "https//key@host/26",
        "://key@host/26",
        "https://key@host/26?x=1",
        "https://key@host/26#fragment",
        "https://ke y@host/26",
        "https://key@host/26\n",
        "https://k\xc3\xa9y@host/26",
        "\thttps://key@host/26",
    };

    for (const auto* text : cases)
    {
        // The text is quoted as JSON so that control and non-ASCII bytes appear escaped in the
        // failure message.
        SCOPED_TRACE (nlohmann::json (std::string (text)).dump());
        const auto dsn = parse (text);

        EXPECT_FALSE (sentry_dsn_is_valid (dsn.get()));
        // An invalid DSN still returns the text it was given, while each derived getter gives an
        // empty text and port 0.
        EXPECT_STREQ (sentry_dsn_get_text (dsn.get()), text);
        EXPECT_STREQ (sentry_dsn_get_minidump_url (dsn.get()), "");
        EXPECT_STREQ (sentry_dsn_get_store_url (dsn.get()), "");
        EXPECT_STREQ (sentry_dsn_get_auth_header (dsn.get()), "");
        EXPECT_STREQ (sentry_dsn_get_host (dsn.get()), "");
        EXPECT_EQ (sentry_dsn_get_port (dsn.get()), 0);
    }

    // A null text and a null DSN handle are both invalid, and the getters accept a null handle.
    const auto missing = parse (nullptr);
    EXPECT_FALSE (sentry_dsn_is_valid (missing.get()));
    EXPECT_STREQ (sentry_dsn_get_store_url (nullptr), "");
    EXPECT_FALSE (sentry_dsn_is_valid (nullptr));
}

TEST (Dsn, OptionsParseTheTextTheyAreGiven)
{
    auto* options = sentry_options_new();
    // A fresh options object already holds a DSN, and that DSN is invalid.
    EXPECT_FALSE (sentry_dsn_is_valid (sentry_options_get_dsn (options)));

    sentry_options_set_dsn (options, "http://key@127.0.0.1:9000/a/b/26");
    EXPECT_STREQ (sentry_dsn_get_minidump_url (sentry_options_get_dsn (options)),
                  "http://127.0.0.1:9000/a/b/api/26/minidump/?sentry_key=key");

    // Setting an invalid text replaces the earlier valid DSN rather than keeping it.
    sentry_options_set_dsn (options, "garbage");
    EXPECT_FALSE (sentry_dsn_is_valid (sentry_options_get_dsn (options)));
    EXPECT_STREQ (sentry_dsn_get_text (sentry_options_get_dsn (options)), "garbage");

    sentry_options_free (options);
}
