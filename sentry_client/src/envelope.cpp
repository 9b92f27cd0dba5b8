/*
 * Holds envelopes of event, attachment, minidump and other items and turns them into prepared HTTP
 * requests. Each item pairs a header object with a byte payload; events are serialised to JSON
 * when they are added, and the first event is also kept for sentry_envelope_get_event.
 * sentry_envelope_for_each_request sends each event item as its own JSON request, then packs the
 * attachments and one minidump into a single multipart/form-data request, all posted to the DSN's
 * store address. Requests are built with malloc and calloc, handed to the caller's function, and
 * released with sentry_prepared_http_request_free.
 */
#include "sentry_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

using sentry_client::ValueRef;

namespace
{
// headers is an object whose "type" text decides how sentry_envelope_for_each_request sends the
// payload; payload holds raw bytes and may contain zero bytes.
struct EnvelopeItem
{
    ValueRef headers;
    std::string payload;
};
} // namespace

/* Items are immutable once added, so a copy shares the event value and copies the payloads: the
   copy can be handed to another thread while the original is changed or freed. */
struct sentry_envelope_s
{
    // Null when the envelope was made while no client ran; its requests then carry no auth header
    // and an empty address.
    std::shared_ptr<const sentry_dsn_s> dsn;
    // The first event added, or a null value while there is none.
    ValueRef event;
    std::vector<EnvelopeItem> items;
};

namespace
{
std::string headerText (const EnvelopeItem& item, const char* key)
{
    return sentry_value_as_string (sentry_value_get_by_key (item.headers.get(), key));
}

/* A header's text, or the fallback when the item has no such header; a header that is no string
   reads as empty text. */
std::string headerOr (const EnvelopeItem& item, const char* key, const char* fallback)
{
    const auto value = sentry_value_get_by_key (item.headers.get(), key);
    return sentry_value_is_null (value) != 0 ? fallback : sentry_value_as_string (value);
}

/* A quoted form parameter cannot hold a quote or a line break; they are percent-encoded, as
   browsers do for multipart/form-data file names. */
std::string quotedParameter (const std::string& text)
{
    std::string quoted = "\"";

    for (const char c : text)
    {
        // A name such as a"b is written as "a%22b", quotes included.
        if (c == '"')       quoted += "%22";
        else if (c == '\r') quoted += "%0D";
        else if (c == '\n') quoted += "%0A";
        else                quoted += c;
    }

    return quoted + "\"";
}

// content-type is written unquoted, so line breaks are dropped rather than encoded.
std::string withoutLineBreaks (std::string text)
{
    text.erase (std::remove_if (text.begin(), text.end(), [] (char c) { return c == '\r' || c == '\n'; }), text.end());
    return text;
}

char* copyText (const std::string& text)
{
    auto* copy = static_cast<char*> (std::malloc (text.size() + 1));
    std::memcpy (copy, text.data(), text.size());
    copy[text.size()] = 0;
    return copy;
}

sentry_prepared_http_request_t* makeRequest (const sentry_dsn_s* dsn, const std::string& contentType, const std::string& body)
{
    std::vector<std::string> headers;
    // An empty auth header, from a null DSN or one that failed to parse, leaves out x-sentry-auth.
    const std::string auth = sentry_dsn_get_auth_header (dsn);

    if (! auth.empty())
        headers.push_back ("x-sentry-auth:" + auth);

    headers.push_back ("content-type:" + contentType);
    headers.push_back ("content-length:" + std::to_string (body.size()));

    auto* request = static_cast<sentry_prepared_http_request_t*> (std::calloc (1, sizeof (sentry_prepared_http_request_t)));
    // method points at a literal and is not freed by sentry_prepared_http_request_free; the url,
    // header strings, header array, body and request itself are.
    request->method = "POST";
    request->url = copyText (sentry_dsn_get_store_url (dsn));
    request->headers = static_cast<char**> (std::calloc (headers.size(), sizeof (char*)));
    request->header_count = headers.size();

    for (std::size_t i = 0; i < headers.size(); ++i)
        request->headers[i] = copyText (headers[i]);

    request->body = copyText (body);
    // body_len carries the size, since a minidump or attachment payload can hold zero bytes that
    // would end the text early.
    request->body_len = body.size();
    return request;
}

void appendFormPart (std::string& body, const std::string& boundary, const EnvelopeItem& item, bool isMinidump)
{
    // Fallbacks apply only when a header is absent; a minidump item defaults to the form field
    // uploaded_file_minidump and the file name minidump.dmp.
    const auto type = headerOr (item, "content_type", isMinidump ? "application/x-minidump" : "application/octet-stream");
    const auto name = headerOr (item, "name", isMinidump ? "uploaded_file_minidump" : "");
    const auto filename = headerOr (item, "filename", isMinidump ? "minidump.dmp" : "attachment.bin");

    body += "--" + boundary + "\r\n";
    body += "content-type:" + withoutLineBreaks (type) + "\r\n";
    body += "content-disposition:form-data;name=" + quotedParameter (name) + ";filename=" + quotedParameter (filename) + "\r\n\r\n";
    body += item.payload;
    body += "\r\n";
}

int addItem (sentry_envelope_t* envelope, sentry_value_t headers, const void* payload, size_t payloadLength)
{
    ValueRef ownedHeaders (headers);

    // A null payload is accepted only with length 0, which gives an empty payload; headers must be
    // an object.
    if (envelope == nullptr || (payload == nullptr && payloadLength > 0)
        || sentry_value_get_type (headers) != SENTRY_VALUE_TYPE_OBJECT)
        return 1;

    EnvelopeItem item;
    item.headers = std::move (ownedHeaders);

    if (payloadLength > 0)
        item.payload.assign (static_cast<const char*> (payload), payloadLength);

    envelope->items.push_back (std::move (item));
    return 0;
}

int addFileItem (sentry_envelope_t* envelope, const char* type, const void* payload, size_t payloadLength,
                 const char* name, const char* filename, const char* contentType)
{
    auto headers = sentry_value_new_object();
    sentry_value_set_by_key (headers, "type", sentry_value_new_string (type));

    if (contentType != nullptr)
        sentry_value_set_by_key (headers, "content_type", sentry_value_new_string (contentType));

    if (name != nullptr)
        sentry_value_set_by_key (headers, "name", sentry_value_new_string (name));

    if (filename != nullptr)
        sentry_value_set_by_key (headers, "filename", sentry_value_new_string (filename));

    return addItem (envelope, headers, payload, payloadLength);
}
} // namespace

sentry_envelope_t* sentry_client::makeEnvelope (std::shared_ptr<const sentry_dsn_s> dsn)
{
    auto* envelope = new sentry_envelope_s();
    envelope->dsn = std::move (dsn);
    return envelope;
}

extern "C"
{

sentry_envelope_t* sentry_envelope_new (void)
{
    return sentry_client::makeEnvelope (sentry_client::runningClientDsn());
}

sentry_envelope_t* sentry_envelope_copy (const sentry_envelope_t* envelope)
{
    // Copying the item vector duplicates each payload string and shares the DSN reference.
    return envelope != nullptr ? new sentry_envelope_s (*envelope) : nullptr;
}

void sentry_envelope_free (sentry_envelope_t* envelope)
{
    delete envelope;
}

int sentry_envelope_add_event (sentry_envelope_t* envelope, sentry_value_t event)
{
    ValueRef owned (event);

    if (envelope == nullptr || sentry_value_is_null (event) != 0)
        return 1;

    // The payload is fixed now: a copy of the envelope must not serialise an event that another
    // thread may still be changing.
    const auto payload = sentry_client::toJson (event);

    if (addFileItem (envelope, "event", payload.data(), payload.size(), nullptr, nullptr, nullptr) != 0)
        return 1;

    // Only the first event becomes the envelope's event; later ones are added as items only.
    if (sentry_value_is_null (envelope->event.get()) != 0)
        envelope->event = std::move (owned);

    return 0;
}

int sentry_envelope_add_attachment (sentry_envelope_t* envelope, const void* payload, size_t payload_len,
                                    const char* name, const char* filename, const char* content_type)
{
    return addFileItem (envelope, "attachment", payload, payload_len, name, filename, content_type);
}

int sentry_envelope_add_minidump (sentry_envelope_t* envelope, const void* payload, size_t payload_len,
                                  const char* name, const char* filename, const char* content_type)
{
    return addFileItem (envelope, "minidump", payload, payload_len, name, filename, content_type);
}

int sentry_envelope_add_item (sentry_envelope_t* envelope, sentry_value_t headers, const void* payload, size_t payload_len)
{
    return addItem (envelope, headers, payload, payload_len);
}

sentry_value_t sentry_envelope_get_event (const sentry_envelope_t* envelope)
{
    return envelope != nullptr ? envelope->event.get() : sentry_value_new_null();
}

void sentry_prepared_http_request_free (sentry_prepared_http_request_t* request)
{
    if (request == nullptr)
        return;

    for (std::size_t i = 0; i < request->header_count; ++i)
        std::free (request->headers[i]);

    std::free (request->headers);
    std::free (request->url);
    std::free (request->body);
    std::free (request);
}

void sentry_envelope_for_each_request (const sentry_envelope_t* envelope, sentry_request_function_t function, void* data)
{
    if (envelope == nullptr || function == nullptr)
        return;

    const auto* dsn = envelope->dsn.get();
    std::vector<const EnvelopeItem*> attachments;
    const EnvelopeItem* minidump = nullptr;

    for (const auto& item : envelope->items)
    {
        // Items with any other type are skipped when requests are made.
        const auto type = headerText (item, "type");

        if (type == "event")
        {
            // Event requests are made in item order; the request is not freed here, and a false
            // answer from function stops the walk before any further request, the multipart one
            // included.
            if (! function (makeRequest (dsn, "application/json", item.payload), data))
                return;
        }
        else if (type == "attachment")
        {
            attachments.push_back (&item);
        }
        else if (type == "minidump")
        {
            // A later minidump item replaces an earlier one, so at most one goes into the form.
            minidump = &item;
        }
    }

    if (attachments.empty() && minidump == nullptr)
        return;

    // A fresh UUID in each boundary keeps it from matching text the payloads are likely to
    // contain.
    const auto boundary = sentry_client::newUuidString() + "-boundary-";
    std::string body;

    // Attachments come first, in item order, and the minidump last.
    for (const auto* attachment : attachments)
        appendFormPart (body, boundary, *attachment, false);

    if (minidump != nullptr)
        appendFormPart (body, boundary, *minidump, true);

    body += "--" + boundary + "--";

    // The multipart request goes to the same store address as the event requests.
    function (makeRequest (dsn, "multipart/form-data;boundary=\"" + boundary + "\"", body), data);
}

} // extern "C"
