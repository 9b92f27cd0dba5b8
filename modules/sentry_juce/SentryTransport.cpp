#include "SentryTransport.h"

namespace
{
    /*  The connections of the uploads in progress, so that the facade's deletion can cancel them. One for the
        process, as the uploads of every facade run on that facade's one pool thread and only one facade exists. */
    CancellableConnections& uploadConnections()
    {
        static CancellableConnections connections;
        return connections;
    }

    bool sendRequestOfEnvelope (sentry_prepared_http_request_t* request, void*)
    {
        return sendPreparedRequest (request);
    }
}

//==============================================================================
void transportFunction (const sentry_envelope_t* envelope, void*)
{
    // The envelope lives only during this call, and the client's lock is held: copy, queue, return. The copy shares
    // the event, owns its items and keeps the server address, so the job needs nothing of the client's options.
    std::shared_ptr<sentry_envelope_t> copy (sentry_envelope_copy (envelope), sentry_envelope_free);

    Sentry::getInstance()->threadPool.addJob ([copy]
    {
        sentry_envelope_for_each_request (copy.get(), sendRequestOfEnvelope, nullptr);
    });
}

juce::String joinHeaderLines (const sentry_prepared_http_request_t& request, bool withContentLength)
{
    juce::String lines;

    for (size_t i = 0; i < request.header_count; ++i)
    {
        const auto line = juce::String::fromUTF8 (request.headers[i]);

        if (withContentLength || ! line.startsWithIgnoreCase ("content-length:"))
            lines << line << "\r\n";
    }

    return lines;
}

bool sendPreparedRequest (sentry_prepared_http_request_t* request)
{
    const std::unique_ptr<sentry_prepared_http_request_t, decltype (&sentry_prepared_http_request_free)>
        ownedRequest (request, sentry_prepared_http_request_free);

    // The name and the spelling below are what the assertion's report shows.
    using juce::String;
    const auto& prepared_request = *request;

    auto url = juce::URL::createWithoutParsing (String::fromUTF8 (prepared_request.url));

    reportingAssert (String(prepared_request.method) == "POST" || String(prepared_request.method) == "GET");

    const bool isPost = String (prepared_request.method) == "POST";

    // The body goes out byte for byte, so that a form's binary parts (a minidump) arrive unchanged. A GET carries
    // none: the framework would turn any request with a body into a POST.
    if (isPost)
        url = url.withPOSTData (juce::MemoryBlock (prepared_request.body, prepared_request.body_len));

    // The stream is made directly rather than through URL::createInputStream, which builds the same stream but keeps
    // it to itself until the connection stands: registered below, it can be cancelled by a facade being deleted.
    // For a POST the framework states the body's length itself, and a second Content-Length field makes strict
    // servers and proxies refuse the request.
    juce::WebInputStream stream (url, isPost);
    stream.withExtraHeaders (joinHeaderLines (prepared_request, ! isPost))
          .withConnectionTimeout (uploadTimeoutMs)
          .withNumRedirectsToFollow (5);

    const auto answer = uploadConnections().fetch (stream);

    // An answer cut off by the facade's deletion is not the server's answer.
    if (answer.has_value() && ! CancellableConnections::currentJobShouldStop())
        juce::Logger::writeToLog (*answer);

    return true;
}

void stopUploads (juce::ThreadPool& pool)
{
    // The running upload gets the time the pool's own destructor would give it, while the log file can still take
    // its answer; one still waiting on the network is then cut off.
    uploadConnections().stopJobs (pool, uploadFinishWaitMs, uploadStopWaitMs);
}
