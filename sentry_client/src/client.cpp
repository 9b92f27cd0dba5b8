/*
 * Keeps the process-wide client. Options built with the sentry_options_* setters are handed to
 * sentry_init, which takes them over in a shared pointer, and sentry_shutdown drops that pointer
 * and clears the scope. sentry_capture_event reads the running options under the client lock,
 * applies release, dist and environment to the event, wraps it in an envelope that shares the
 * options' DSN and passes it to the configured transport. Every read or swap of the running
 * options goes through the one recursive lock, and the getters accept a null options pointer and
 * answer null or zero.
 */
#include "sentry_internal.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

using sentry_client::optionalText;
using sentry_client::textOrNull;

// Settings gathered before sentry_init; once sentry_init accepts the object the client owns it and
// deletes it when its last shared reference goes, at shutdown or at the next sentry_init.
struct sentry_options_s
{
    // Called with each captured envelope and transportData; while it is null, sentry_capture_event
    // drops every event.
    sentry_transport_function_t transport = nullptr;
    void* transportData = nullptr;
    // Pairs of attachment name and file path, in the order added; duplicates are kept.
    std::vector<std::pair<std::string, std::string>> attachments;
    std::optional<std::string> databasePath, release, environment, dist;
    // Shared with every envelope made while this client runs, so a queued upload can still read
    // the server address after sentry_shutdown has freed the options.
    std::shared_ptr<const sentry_dsn_s> dsn;
    // Any nonzero value sends the debugLog messages to stderr.
    int debug = 0;
};

namespace
{
/* The running client. The lock is held while the transport is called, so that no envelope reaches
   a transport once sentry_shutdown has returned; it is recursive because a transport, or code that
   aborts inside one and reaches the crash handler, may call back into the client on the same thread. */
struct Client
{
    std::recursive_mutex lock;
    std::shared_ptr<sentry_options_s> options;
};

Client& client()
{
    // Never destroyed: a host may still call in while static objects are torn down.
    static auto* instance = new Client();
    return *instance;
}

void debugLog (const sentry_options_s& options, const char* message)
{
    if (options.debug != 0)
        std::fprintf (stderr, "[sentry] %s\n", message);
}

// A null options pointer makes all three getters return null, so the scope is applied with no
// release, dist or environment.
void applyScope (sentry_value_t event, const sentry_options_s* options)
{
    sentry_client::applyScopeWithOptions (event,
                                          sentry_options_get_release (options),
                                          sentry_options_get_dist (options),
                                          sentry_options_get_environment (options));
}
} // namespace

// Hands out a shared reference so the caller's DSN outlives a later sentry_shutdown; null while no
// client is running.
std::shared_ptr<const sentry_dsn_s> sentry_client::runningClientDsn()
{
    auto& running = client();
    const std::lock_guard<std::recursive_mutex> lock (running.lock);
    return running.options != nullptr ? running.options->dsn : nullptr;
}

extern "C"
{

// The DSN starts as the parse of empty text, which has no scheme and so is invalid, but dsn is
// never null on a fresh options object.
sentry_options_t* sentry_options_new (void)
{
    auto* options = new sentry_options_s();
    options->dsn.reset (sentry_dsn_new (""), &sentry_dsn_free);
    return options;
}

void sentry_options_free (sentry_options_t* options)
{
    delete options;
}

void sentry_options_set_transport (sentry_options_t* options, sentry_transport_function_t function, void* data)
{
    if (options == nullptr)
        return;

    options->transport = function;
    options->transportData = data;
}

// Null arguments are ignored without an error; name and path are copied into the vector.
void sentry_options_add_attachment (sentry_options_t* options, const char* name, const char* path)
{
    if (options != nullptr && name != nullptr && path != nullptr)
        options->attachments.emplace_back (name, path);
}

void sentry_options_set_database_path (sentry_options_t* options, const char* path)
{
    if (options != nullptr)
        options->databasePath = optionalText (path);
}

// The text is parsed at once; envelopes made earlier keep the DSN they were given through their
// own shared reference.
void sentry_options_set_dsn (sentry_options_t* options, const char* dsn)
{
    if (options != nullptr)
        options->dsn.reset (sentry_dsn_new (dsn), &sentry_dsn_free);
}

void sentry_options_set_release (sentry_options_t* options, const char* release)
{
    if (options != nullptr)
        options->release = optionalText (release);
}

void sentry_options_set_environment (sentry_options_t* options, const char* environment)
{
    if (options != nullptr)
        options->environment = optionalText (environment);
}

void sentry_options_set_dist (sentry_options_t* options, const char* dist)
{
    if (options != nullptr)
        options->dist = optionalText (dist);
}

void sentry_options_set_debug (sentry_options_t* options, int debug)
{
    if (options != nullptr)
        options->debug = debug;
}

const sentry_dsn_t* sentry_options_get_dsn (const sentry_options_t* options)
{
    return options != nullptr ? options->dsn.get() : nullptr;
}

const char* sentry_options_get_database_path (const sentry_options_t* options)
{
    return options != nullptr ? textOrNull (options->databasePath) : nullptr;
}

const char* sentry_options_get_release (const sentry_options_t* options)
{
    return options != nullptr ? textOrNull (options->release) : nullptr;
}

const char* sentry_options_get_environment (const sentry_options_t* options)
{
    return options != nullptr ? textOrNull (options->environment) : nullptr;
}

const char* sentry_options_get_dist (const sentry_options_t* options)
{
    return options != nullptr ? textOrNull (options->dist) : nullptr;
}

int sentry_options_get_debug (const sentry_options_t* options)
{
    return options != nullptr ? options->debug : 0;
}

size_t sentry_options_get_attachment_count (const sentry_options_t* options)
{
    return options != nullptr ? options->attachments.size() : 0;
}

// An index past the end gives null; the pointer stays valid until attachments change or the
// options are freed.
const char* sentry_options_get_attachment_name (const sentry_options_t* options, size_t index)
{
    return options != nullptr && index < options->attachments.size() ? options->attachments[index].first.c_str() : nullptr;
}

const char* sentry_options_get_attachment_path (const sentry_options_t* options, size_t index)
{
    return options != nullptr && index < options->attachments.size() ? options->attachments[index].second.c_str() : nullptr;
}

//==============================================================================
int sentry_init (sentry_options_t* options)
{
    // A null pointer is refused with 1 and no client is started.
    if (options == nullptr)
        return 1;

    // An invalid DSN is only logged: the client still starts, and the transport still receives
    // envelopes.
    if (sentry_dsn_is_valid (options->dsn.get()) == 0)
        debugLog (*options, "the DSN is not valid: events cannot be sent");

    std::shared_ptr<sentry_options_s> previous;

    {
        auto& running = client();
        const std::lock_guard<std::recursive_mutex> lock (running.lock);
        // The shared pointer takes ownership of options here; the replaced options are released
        // when previous goes out of scope, after the lock has been let go.
        previous = std::exchange (running.options, std::shared_ptr<sentry_options_s> (options));
    }

    // Only a restart clears the scope; a first sentry_init leaves it as it is.
    if (previous != nullptr)
        sentry_client::clearScope();

    debugLog (*options, "client started");
    return 0;
}

int sentry_shutdown (void)
{
    std::shared_ptr<sentry_options_s> stopped;

    {
        auto& running = client();
        const std::lock_guard<std::recursive_mutex> lock (running.lock);
        // Moving out leaves running.options null, so a second sentry_shutdown finds nothing and
        // just returns 0.
        stopped = std::move (running.options);
    }

    if (stopped != nullptr)
    {
        debugLog (*stopped, "client shut down");
        sentry_client::clearScope();
    }

    return 0;
}

// The pointer is read under the lock but used after it is released; it stays valid only while the
// client keeps those options.
const sentry_options_t* sentry_get_options (void)
{
    auto& running = client();
    const std::lock_guard<std::recursive_mutex> lock (running.lock);
    return running.options.get();
}

void sentry_apply_scope_to_event (sentry_value_t event)
{
    auto& running = client();
    const std::lock_guard<std::recursive_mutex> lock (running.lock);
    applyScope (event, running.options.get());
}

int sentry_capture_event (sentry_value_t event)
{
    // Taken into owned before the checks, so the event is under the same holder on each early
    // return and on the path that hands it to the envelope.
    sentry_client::ValueRef owned (event);
    auto& running = client();
    const std::lock_guard<std::recursive_mutex> lock (running.lock);

    // A local reference: a transport that shuts the client down must not free what is in use here.
    const auto options = running.options;

    if (options == nullptr)
        return 1;

    if (options->transport == nullptr)
    {
        debugLog (*options, "no transport: the event is dropped");
        return 1;
    }

    applyScope (owned.get(), options.get());

    auto* envelope = sentry_client::makeEnvelope (options->dsn);
    sentry_envelope_add_event (envelope, owned.release());
    // Called under the client lock, so a sentry_shutdown on another thread waits until the
    // transport returns.
    options->transport (envelope, options->transportData);
    // The envelope is freed as soon as the transport returns, so a transport that sends later must
    // keep its own sentry_envelope_copy.
    sentry_envelope_free (envelope);
    return 0;
}

} // extern "C"
