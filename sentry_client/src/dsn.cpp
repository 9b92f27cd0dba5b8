/*
 * Parses DSN text into its parts and derives the upload addresses and auth header from them.
 * sentry_dsn_new always returns an object: parse fills a scratch sentry_dsn_s, and only on success
 * is that moved in with valid set and the derived strings built. A rejected DSN therefore keeps
 * its text while every other field stays empty and port stays 0. The getters answer empty text or
 * 0 for a null DSN.
 */
#include "sentry_internal.h"

#include <algorithm>
#include <cctype>

// host keeps an IPv6 address inside its brackets; path is the prefix before the project id, either
// empty or ending in "/".
struct sentry_dsn_s
{
    bool valid = false;
    std::string text, scheme, publicKey, secretKey, host, path, projectId;
    int port = 0;
    std::string minidumpUrl, storeUrl, authHeader;
};

namespace
{
/* Fills in the parts of `dsn` and answers whether `text` has the DSN's form. Every part ends up in
   an address or a header line unescaped, so anything outside printable ASCII, and query or
   fragment marks, make the DSN invalid instead of a broken address. */
bool parse (const std::string& text, sentry_dsn_s& dsn)
{
    const bool printable = std::all_of (text.begin(), text.end(), [] (char c)
    {
        // Spaces and control characters fail too, as do non-ASCII bytes, which as char are either
        // negative or at least 0x7f.
        return c > ' ' && c < 0x7f && c != '?' && c != '#';
    });

    const auto schemeEnd = text.find ("://");

    if (! printable || schemeEnd == std::string::npos)
        return false;

    dsn.scheme = text.substr (0, schemeEnd);
    // The scheme is lowered before the check, so "HTTPS" is accepted and stored as "https".
    std::transform (dsn.scheme.begin(), dsn.scheme.end(), dsn.scheme.begin(),
                    [] (char c) { return static_cast<char> (std::tolower (static_cast<unsigned char> (c))); });

    if (dsn.scheme != "https" && dsn.scheme != "http")
        return false;

    const auto authorityStart = schemeEnd + 3;
    const auto pathStart = text.find ('/', authorityStart);

    if (pathStart == std::string::npos)
        return false;

    const auto authority = text.substr (authorityStart, pathStart - authorityStart);
    const auto at = authority.find ('@');

    // Exactly one "@" must separate the keys from the host.
    if (at == std::string::npos || authority.find ('@', at + 1) != std::string::npos)
        return false;

    const auto userInfo = authority.substr (0, at);
    const auto colon = userInfo.find (':');
    // Without a colon the whole user part is the public key; with one, the secret after it must
    // not be empty.
    dsn.publicKey = userInfo.substr (0, colon);

    if (colon != std::string::npos)
    {
        dsn.secretKey = userInfo.substr (colon + 1);

        if (dsn.secretKey.empty())
            return false;
    }

    if (dsn.publicKey.empty())
        return false;

    // Host, possibly a bracketed IPv6 address, then an optional port.
    const auto hostAndPort = authority.substr (at + 1);
    std::string portText;
    bool hasPort = false;

    if (! hostAndPort.empty() && hostAndPort.front() == '[')
    {
        const auto close = hostAndPort.find (']');

        if (close == std::string::npos)
            return false;

        // The brackets stay in host, so the base address can put ":port" straight after it.
        dsn.host = hostAndPort.substr (0, close + 1);
        const auto rest = hostAndPort.substr (close + 1);

        if (! rest.empty())
        {
            if (rest.front() != ':')
                return false;

            hasPort = true;
            portText = rest.substr (1);
        }
    }
    else
    {
        const auto portColon = hostAndPort.find (':');
        dsn.host = hostAndPort.substr (0, portColon);

        if (portColon != std::string::npos)
        {
            hasPort = true;
            portText = hostAndPort.substr (portColon + 1);
        }
    }

    if (dsn.host.empty() || dsn.host == "[]")
        return false;

    if (hasPort)
    {
        // At most five digits keeps std::stoi in range; "65536" passes this test and is then
        // rejected by the range check, as is "0".
        if (portText.empty() || portText.size() > 5
            || ! std::all_of (portText.begin(), portText.end(), [] (char c) { return c >= '0' && c <= '9'; }))
            return false;

        dsn.port = std::stoi (portText);

        if (dsn.port < 1 || dsn.port > 65535)
            return false;
    }
    else
    {
        // Without a port the scheme's default is stored, so the derived addresses always name a
        // port.
        dsn.port = dsn.scheme == "https" ? 443 : 80;
    }

    // "/a/b/26": the path prefix "a/b/" and the project id "26". One trailing "/" is the address's own
    // ending, as servers show DSNs with and without it: "/26/" names the project "26".
    auto fullPath = text.substr (pathStart);

    if (fullPath.size() > 1 && fullPath.back() == '/')
        fullPath.pop_back();

    // An empty segment anywhere, as in "/a//26", is rejected.
    if (fullPath.find ("//") != std::string::npos)
        return false;

    const auto lastSlash = fullPath.rfind ('/');
    dsn.projectId = fullPath.substr (lastSlash + 1);
    // For "/26" lastSlash is 0, giving project "26" and an empty prefix; a path of just "/" is not
    // trimmed, leaves the project id empty and fails.
    dsn.path = fullPath.substr (1, lastSlash);

    return ! dsn.projectId.empty();
}
} // namespace

extern "C"
{

sentry_dsn_t* sentry_dsn_new (const char* text)
{
    auto* dsn = new sentry_dsn_s();
    dsn->text = text != nullptr ? text : "";

    // Parsing into a scratch object keeps a failed parse from leaving half-filled parts in dsn.
    sentry_dsn_s parsed;

    if (parse (dsn->text, parsed))
    {
        parsed.text = dsn->text;
        parsed.valid = true;

        // Joins scheme, host, explicit or default port, path prefix, "api/" and project id: with
        // https, no port and path "/26", the base ends in ":443/api/26".
        const auto base = parsed.scheme + "://" + parsed.host + ":" + std::to_string (parsed.port)
                          + "/" + parsed.path + "api/" + parsed.projectId;
        parsed.minidumpUrl = base + "/minidump/?sentry_key=" + parsed.publicKey;
        parsed.storeUrl = base + "/store/";
        parsed.authHeader = "Sentry sentry_key=" + parsed.publicKey
                            + ", sentry_version=7, sentry_client=" SENTRY_SDK_USER_AGENT;
        *dsn = std::move (parsed);
    }

    return dsn;
}

void sentry_dsn_free (sentry_dsn_t* dsn)
{
    delete dsn;
}

int sentry_dsn_is_valid (const sentry_dsn_t* dsn)
{
    return dsn != nullptr && dsn->valid ? 1 : 0;
}

// Each getter returns empty text for a null DSN; the pointer stays valid until the DSN is freed or
// moved into.
#define SENTRY_DSN_TEXT_GETTER(function, member) \
    const char* function (const sentry_dsn_t* dsn) { return dsn != nullptr ? dsn->member.c_str() : ""; }

SENTRY_DSN_TEXT_GETTER (sentry_dsn_get_text, text)
SENTRY_DSN_TEXT_GETTER (sentry_dsn_get_scheme, scheme)
SENTRY_DSN_TEXT_GETTER (sentry_dsn_get_public_key, publicKey)
SENTRY_DSN_TEXT_GETTER (sentry_dsn_get_secret_key, secretKey)
SENTRY_DSN_TEXT_GETTER (sentry_dsn_get_host, host)
SENTRY_DSN_TEXT_GETTER (sentry_dsn_get_path, path)
SENTRY_DSN_TEXT_GETTER (sentry_dsn_get_project_id, projectId)
SENTRY_DSN_TEXT_GETTER (sentry_dsn_get_minidump_url, minidumpUrl)
SENTRY_DSN_TEXT_GETTER (sentry_dsn_get_store_url, storeUrl)
SENTRY_DSN_TEXT_GETTER (sentry_dsn_get_auth_header, authHeader)

#undef SENTRY_DSN_TEXT_GETTER

int sentry_dsn_get_port (const sentry_dsn_t* dsn)
{
    return dsn != nullptr ? dsn->port : 0;
}

} // extern "C"
