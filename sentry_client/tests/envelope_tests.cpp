/*
 * Tests how an envelope of items becomes prepared HTTP requests, and how a copy of an envelope
 * behaves. Each test starts a client through RunningClient, fills an envelope, then walks it with
 * Sender. Sender captures the method, URL, header lines and body of every request and frees each
 * prepared request. Each event becomes its own JSON POST, and a single multipart form carrying the
 * attachments and minidump follows the events; a sender that answers false ends the walk.
 * FixedUuids makes the multipart boundary predictable, so whole bodies can be compared byte for
 * byte.
 */
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace sentry_test;

namespace
{
// A copy of one prepared request, kept after the prepared request itself has been freed.
struct Request
{
    std::string method, url;
    // Header lines in the order the prepared request lists them, each written as "name:value" with
    // no space after the colon.
    std::vector<std::string> headers;
    // Built from body and body_len rather than as a C string, so embedded zero bytes, as in the
    // minidump test, survive.
    std::string body;
};

/** Records every prepared request; answers false once `stopAfter` requests were seen. */
struct Sender
{
    std::vector<Request> requests;
    // SIZE_MAX means the sender never stops; a test sets 1 to make the first send answer false.
    size_t stopAfter = SIZE_MAX;

    // Callback for sentry_envelope_for_each_request, with data being the Sender that prepare
    // passes. The return compares the count after pushing: with stopAfter 1, the first request
    // makes size 1, 1 < 1 is false, and the walk stops after one request.
    static bool send (sentry_prepared_http_request_t* prepared, void* data)
    {
        auto& self = *static_cast<Sender*> (data);
        Request request { prepared->method, prepared->url, {}, std::string (prepared->body, prepared->body_len) };

        for (size_t i = 0; i < prepared->header_count; ++i)
            request.headers.emplace_back (prepared->headers[i]);

        // The callback is handed the prepared request and frees it here, after every field has
        // been copied into request.
        sentry_prepared_http_request_free (prepared);
        self.requests.push_back (std::move (request));
        return self.requests.size() < self.stopAfter;
    }

    // The walk runs inside this call, so requests is complete when it returns.
    void prepare (const sentry_envelope_t* envelope)
    {
        sentry_envelope_for_each_request (envelope, &send, this);
    }
};

using EnvelopePtr = std::unique_ptr<sentry_envelope_t, decltype (&sentry_envelope_free)>;

// The envelope is freed with sentry_envelope_free when the pointer goes out of scope.
EnvelopePtr newEnvelope()
{
    return EnvelopePtr (sentry_envelope_new(), &sentry_envelope_free);
}

// The event_id is always "a", so expected JSON bodies can be fixed strings; keys appear in
// insertion order.
sentry_value_t eventWithMessage (const char* message)
{
    auto event = sentry_value_new_object();
    sentry_value_set_by_key (event, "event_id", sentry_value_new_string ("a"));
    sentry_value_set_by_key (event, "message", sentry_value_new_string (message));
    return event;
}

// The store address the test DSN gives: port 443 added for https, and project 26 taken from the
// DSN path.
const std::string storeUrl = "https://sentry.invalid:443/api/26/store/";
// Expected auth header, carrying the key from the DSN, the protocol version and the client name.
const std::string authLine = "x-sentry-auth:Sentry sentry_key=0123456789abcdef0123456789abcdef, sentry_version=7, "
                             "sentry_client=sentry-native/0.1.4";
// Boundary text produced while FixedUuids lives: the fixed UUID followed by "-boundary-".
const std::string boundary = std::string (fixedUuid) + "-boundary-";
} // namespace

//==============================================================================
TEST (EnvelopeRequests, AnEventItemGivesOneJsonPostToTheStoreAddress)
{
    RunningClient client;
    auto envelope = newEnvelope();
    // The message holds a non-ASCII UTF-8 byte pair and double quotes; the expected body shows the
    // bytes passed through unescaped and the quotes escaped with backslashes.
    sentry_envelope_add_event (envelope.get(), eventWithMessage ("h\xc3\xa9llo \"quoted\""));

    Sender sender;
    sender.prepare (envelope.get());

    // Built from raw string pieces with the two raw bytes between them, matching the serialiser's
    // output exactly.
    const std::string json = R"({"event_id":"a","message":"h)" "\xc3\xa9" R"(llo \"quoted\""})";
    ASSERT_EQ (sender.requests.size(), 1u);
    EXPECT_EQ (sender.requests[0].method, "POST");
    EXPECT_EQ (sender.requests[0].url, storeUrl);
    // content-length is derived from the expected body's size, so it counts bytes, not characters.
    EXPECT_EQ (sender.requests[0].headers, (std::vector<std::string> { authLine, "content-type:application/json",
                                                                       "content-length:" + std::to_string (json.size()) }));
    EXPECT_EQ (sender.requests[0].body, json);
}

TEST (EnvelopeRequests, AttachmentsAndMinidumpGoInOneMultipartRequestAfterTheEvents)
{
    RunningClient client;
    // Must exist before preparation, since the boundary is taken from a UUID.
    FixedUuids fixedBoundary;
    auto envelope = newEnvelope();

    // Holds a zero byte, CR LF and 0xff, which checks that binary data is copied by length.
    const char binary[] = { 'M', 'D', 'M', 'P', 0, '\r', '\n', '\xff' };
    // Added first, yet the minidump ends up as the last part of the form; null name, filename and
    // type take defaults.
    sentry_envelope_add_minidump (envelope.get(), binary, sizeof (binary), nullptr, nullptr, nullptr);
    sentry_envelope_add_event (envelope.get(), eventWithMessage ("first"));
    sentry_envelope_add_attachment (envelope.get(), "line\r\n", 6, "log", "Kestrix.log", "text/plain");
    sentry_envelope_add_event (envelope.get(), eventWithMessage ("second"));
    // An empty attachment with no name, filename or type still gets a part, with name "", filename
    // "attachment.bin" and type application/octet-stream.
    sentry_envelope_add_attachment (envelope.get(), "", 0, nullptr, nullptr, nullptr);

    Sender sender;
    sender.prepare (envelope.get());
    // Two events give two JSON requests, and all three binary items share the third.
    ASSERT_EQ (sender.requests.size(), 3u);

    EXPECT_EQ (sender.requests[0].body, R"({"event_id":"a","message":"first"})");
    EXPECT_EQ (sender.requests[1].body, R"({"event_id":"a","message":"second"})");

    const auto& form = sender.requests[2];
    // Attachments come in the order added, then the minidump; each part is a boundary line,
    // headers, a blank line, data and CR LF, and the body ends with the closing boundary plus "--"
    // and no final CR LF.
    const std::string expectedBody =
        "--" + boundary + "\r\n"
        "content-type:text/plain\r\n"
        "content-disposition:form-data;name=\"log\";filename=\"Kestrix.log\"\r\n\r\n"
        "line\r\n"
        "\r\n"
        "--" + boundary + "\r\n"
        "content-type:application/octet-stream\r\n"
        "content-disposition:form-data;name=\"\";filename=\"attachment.bin\"\r\n\r\n"
        "\r\n"
        "--" + boundary + "\r\n"
        "content-type:application/x-minidump\r\n"
        "content-disposition:form-data;name=\"uploaded_file_minidump\";filename=\"minidump.dmp\"\r\n\r\n"
        + std::string (binary, sizeof (binary)) + "\r\n"
        "--" + boundary + "--";

    EXPECT_EQ (form.method, "POST");
    EXPECT_EQ (form.url, storeUrl);
    EXPECT_EQ (form.headers, (std::vector<std::string> { authLine, "content-type:multipart/form-data;boundary=\"" + boundary + "\"",
                                                         "content-length:" + std::to_string (expectedBody.size()) }));
    EXPECT_EQ (form.body, expectedBody);
}

TEST (EnvelopeRequests, PartHeadersFollowTheItemHeaders)
{
    RunningClient client;
    FixedUuids fixedBoundary;
    auto envelope = newEnvelope();

    // The last minidump counts; a content type that is not text gives an empty type.
    sentry_envelope_add_minidump (envelope.get(), "old", 3, "upload_file_minidump", "old.dmp", nullptr);
    // Item headers built by hand for a minidump whose content_type is a number, not text; the
    // expected body shows it as an empty "content-type:" line.
    auto headers = sentry_value_new_object();
    sentry_value_set_by_key (headers, "type", sentry_value_new_string ("minidump"));
    sentry_value_set_by_key (headers, "content_type", sentry_value_new_int32 (42));
    sentry_value_set_by_key (headers, "name", sentry_value_new_string ("upload_file_minidump"));
    sentry_value_set_by_key (headers, "filename", sentry_value_new_string ("new.dmp"));
    // Replaces the "old" minidump, so only "new" appears in the body.
    sentry_envelope_add_item (envelope.get(), headers, "new", 3);

    // Quotes and line breaks cannot end the quoted names or the part's header lines early.
    sentry_envelope_add_attachment (envelope.get(), "x", 1, "a\"b", "c\r\nd.txt", "text/plain\r\nx-injected:1");

    Sender sender;
    sender.prepare (envelope.get());
    ASSERT_EQ (sender.requests.size(), 1u);

    // The attachment still precedes the minidump. In its type the CR LF is dropped, while in name
    // and filename the quote and CR LF are percent-encoded.
    EXPECT_EQ (sender.requests[0].body,
               "--" + boundary + "\r\n"
               "content-type:text/plainx-injected:1\r\n"
               "content-disposition:form-data;name=\"a%22b\";filename=\"c%0D%0Ad.txt\"\r\n\r\n"
               "x\r\n"
               "--" + boundary + "\r\n"
               "content-type:\r\n"
               "content-disposition:form-data;name=\"upload_file_minidump\";filename=\"new.dmp\"\r\n\r\n"
               "new\r\n"
               "--" + boundary + "--");
}

TEST (EnvelopeRequests, ASenderThatAnswersFalseStopsThePreparation)
{
    RunningClient client;
    auto envelope = newEnvelope();
    sentry_envelope_add_event (envelope.get(), eventWithMessage ("first"));
    sentry_envelope_add_event (envelope.get(), eventWithMessage ("second"));
    sentry_envelope_add_attachment (envelope.get(), "x", 1, nullptr, nullptr, nullptr);

    Sender sender;
    // Stops after the first event, so the second event and the attachment form are never prepared.
    sender.stopAfter = 1;
    sender.prepare (envelope.get());

    ASSERT_EQ (sender.requests.size(), 1u);
    EXPECT_EQ (sender.requests[0].body, R"({"event_id":"a","message":"first"})");
}

TEST (EnvelopeRequests, NoEventAttachmentOrMinidumpGivesNoRequest)
{
    RunningClient client;
    Sender sender;

    auto empty = newEnvelope();
    sender.prepare (empty.get());

    auto other = newEnvelope();
    auto headers = sentry_value_new_object();
    sentry_value_set_by_key (headers, "type", sentry_value_new_string ("session"));
    // A session item is accepted with 0 yet produces no request; a non-object header and a null
    // event are refused with a nonzero result.
    EXPECT_EQ (sentry_envelope_add_item (other.get(), headers, "{}", 2), 0);
    EXPECT_NE (sentry_envelope_add_item (other.get(), sentry_value_new_string ("not headers"), "{}", 2), 0);
    EXPECT_NE (sentry_envelope_add_event (other.get(), sentry_value_new_null()), 0);
    sender.prepare (other.get());

    // A null envelope or a null callback does nothing; neither call adds to sender.
    sentry_envelope_for_each_request (nullptr, &Sender::send, &sender);
    sentry_envelope_for_each_request (other.get(), nullptr, nullptr);

    EXPECT_TRUE (sender.requests.empty());
}

TEST (EnvelopeRequests, WithoutAValidDsnTheAddressIsEmptyAndTheAuthLineLeftOut)
{
    // Runs once with a client whose DSN has no key and once with no client at all; both must give
    // the same request.
    for (const bool withClient : { true, false })
    {
        SCOPED_TRACE (withClient ? "invalid DSN" : "no client");
        std::unique_ptr<RunningClient> client;
        if (withClient)
            client = std::make_unique<RunningClient> ("https://sentry.invalid/no-key");

        auto envelope = newEnvelope();
        sentry_envelope_add_event (envelope.get(), sentry_value_new_object());

        Sender sender;
        sender.prepare (envelope.get());
        ASSERT_EQ (sender.requests.size(), 1u);
        EXPECT_EQ (sender.requests[0].url, "");
        // Only two headers remain because the auth line is left out; an empty event serialises as
        // "{}", giving length 2.
        EXPECT_EQ (sender.requests[0].headers, (std::vector<std::string> { "content-type:application/json", "content-length:2" }));
    }
}

TEST (EnvelopeCopy, SharesTheEventAndOutlivesTheOriginal)
{
    RunningClient client;
    auto original = newEnvelope();
    sentry_envelope_add_event (original.get(), eventWithMessage ("kept"));
    sentry_envelope_add_attachment (original.get(), "x", 1, nullptr, nullptr, nullptr);

    EnvelopePtr copy (sentry_envelope_copy (original.get()), &sentry_envelope_free);
    // Equal _node values show that the copy refers to the same event value.
    EXPECT_EQ (sentry_envelope_get_event (copy.get())._node, sentry_envelope_get_event (original.get())._node);

    // Frees the original; the copy must still prepare both requests and return its event.
    original.reset();
    Sender sender;
    sender.prepare (copy.get());

    // One event request plus one form for the attachment.
    ASSERT_EQ (sender.requests.size(), 2u);
    EXPECT_EQ (sender.requests[0].body, R"({"event_id":"a","message":"kept"})");
    EXPECT_STREQ (sentry_value_as_string (sentry_value_get_by_key (sentry_envelope_get_event (copy.get()), "message")), "kept");
}
