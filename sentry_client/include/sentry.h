/*
    Kestrix crash-reporting client.

    A small client for the sentry protocol with the C interface of sentry-native 0.1.4: options and
    the client's life (sentry_init / sentry_shutdown), reference-counted values with a JSON writer,
    the global scope, DSN parsing and envelopes that are turned into prepared HTTP requests.

    The client sends nothing by itself: every envelope it wants delivered goes to the transport
    function of its options, and the transport decides how (and on which thread) the requests that
    sentry_envelope_for_each_request prepares go out.

    Strings are UTF-8. Text handed to the value API (strings and object keys) is stored as valid
    UTF-8: each maximal ill-formed byte sequence is replaced by U+FFFD (EF BF BD), so that every
    serialised document is valid JSON. Other text arguments (DSN, release, names, paths) are
    copied as given.

    Threads: the scope setters, sentry_apply_scope_to_event, sentry_init, sentry_shutdown and
    sentry_capture_event may be called from any thread. Reference counts are atomic, but a single
    value (list or object) must not be changed on one thread while another reads it; a value handed
    to the scope or put into a container is shared, not copied, and should not be changed afterwards.
*/

#ifndef KESTRIX_SENTRY_H_INCLUDED
#define KESTRIX_SENTRY_H_INCLUDED

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SENTRY_SDK_NAME "sentry-native"
#define SENTRY_SDK_VERSION "0.1.4"
#define SENTRY_SDK_USER_AGENT SENTRY_SDK_NAME "/" SENTRY_SDK_VERSION

/* Frees memory that this library handed out with malloc (sentry_value_to_json). */
void sentry_free (void* ptr);

/*==============================================================================================*/
/* Values                                                                                        */

/* A value is a handle to a reference-counted node, or null. Constructors return one reference,
   which the caller owns. Functions that put a value into another one (set_by_key, append, the
   scope setters, sentry_capture_event, sentry_envelope_add_event) take over that reference, also
   when they fail. Getters return borrowed handles that stay valid while their container holds them. */
typedef struct sentry_value_s
{
    struct sentry_value_node_s* _node;
} sentry_value_t;

typedef enum
{
    SENTRY_VALUE_TYPE_NULL,
    SENTRY_VALUE_TYPE_BOOL,
    SENTRY_VALUE_TYPE_INT32,
    SENTRY_VALUE_TYPE_DOUBLE,
    SENTRY_VALUE_TYPE_STRING,
    SENTRY_VALUE_TYPE_LIST,
    SENTRY_VALUE_TYPE_OBJECT
} sentry_value_type_t;

sentry_value_t sentry_value_new_null (void);
sentry_value_t sentry_value_new_bool (int value);
sentry_value_t sentry_value_new_int32 (int32_t value);
sentry_value_t sentry_value_new_double (double value);
/* A null pointer gives the null value. */
sentry_value_t sentry_value_new_string (const char* value);
sentry_value_t sentry_value_new_list (void);
/* Objects keep their keys in insertion order; setting an existing key replaces its value in place. */
sentry_value_t sentry_value_new_object (void);

/* An object with "event_id" (a new random version-4 UUID, lower case with hyphens) and
   "timestamp" (the current UTC time as "%FT%TZ", e.g. 2020-02-03T04:05:06Z), in that order. */
sentry_value_t sentry_value_new_event (void);

void sentry_value_incref (sentry_value_t value);
void sentry_value_decref (sentry_value_t value);

sentry_value_type_t sentry_value_get_type (sentry_value_t value);
int sentry_value_is_null (sentry_value_t value);

/* Both return 0 on success. They fail (non-zero, and release the value) when the target is not an
   object / list, the key is null, or the value contains the target (values form trees, never cycles). */
int sentry_value_set_by_key (sentry_value_t object, const char* key, sentry_value_t value);
int sentry_value_append (sentry_value_t list, sentry_value_t value);

/* Borrowed; null when absent. get_by_index works on lists and, in insertion order, on objects. */
sentry_value_t sentry_value_get_by_key (sentry_value_t object, const char* key);
sentry_value_t sentry_value_get_by_index (sentry_value_t value, size_t index);
/* Elements of a list or object, bytes of a string, 0 otherwise. */
size_t sentry_value_get_length (sentry_value_t value);

/* The text of a string value; "" for every other type. Valid while the value lives. */
const char* sentry_value_as_string (sentry_value_t value);
/* The integer of an int32 value; 0 for every other type. */
int32_t sentry_value_as_int32 (sentry_value_t value);
/* The number of a double or int32 value; NaN for every other type. */
double sentry_value_as_double (sentry_value_t value);
/* False for null, false, 0, 0.0, NaN and empty strings, lists and objects; true otherwise. */
int sentry_value_is_true (sentry_value_t value);

/* Compact JSON: strings escaped (quote, backslash, control characters as \u00XX), int32 as
   integers, doubles in their shortest exact form with ".0" added to whole numbers (non-finite
   ones as null), object keys in insertion order. Free the result with sentry_free. */
char* sentry_value_to_json (sentry_value_t value);

/*==============================================================================================*/
/* DSN                                                                                           */

/* scheme "://" public key [":" secret] "@" host [":" port] "/" [path "/"] project id ["/"], with
   the scheme "http" or "https". A text that does not have this form gives an invalid DSN. */
typedef struct sentry_dsn_s sentry_dsn_t;

sentry_dsn_t* sentry_dsn_new (const char* text);
void sentry_dsn_free (sentry_dsn_t* dsn);

int sentry_dsn_is_valid (const sentry_dsn_t* dsn);
/* The getters below return "" (and the port 0) for an invalid DSN or a null pointer, never null. */
const char* sentry_dsn_get_text (const sentry_dsn_t* dsn); /* the text as given */
const char* sentry_dsn_get_scheme (const sentry_dsn_t* dsn);
const char* sentry_dsn_get_public_key (const sentry_dsn_t* dsn);
const char* sentry_dsn_get_secret_key (const sentry_dsn_t* dsn); /* "" when the DSN has none */
const char* sentry_dsn_get_host (const sentry_dsn_t* dsn);
/* The DSN's port, else 443 for https and 80 for http. */
int sentry_dsn_get_port (const sentry_dsn_t* dsn);
/* The path before the project id without its leading "/": "" or e.g. "a/b/". */
const char* sentry_dsn_get_path (const sentry_dsn_t* dsn);
const char* sentry_dsn_get_project_id (const sentry_dsn_t* dsn);

/* scheme://host:port/{path}api/{project id}/minidump/?sentry_key={public key} */
const char* sentry_dsn_get_minidump_url (const sentry_dsn_t* dsn);
/* scheme://host:port/{path}api/{project id}/store/ */
const char* sentry_dsn_get_store_url (const sentry_dsn_t* dsn);
/* The value of the "x-sentry-auth" header:
   "Sentry sentry_key={public key}, sentry_version=7, sentry_client=sentry-native/0.1.4" */
const char* sentry_dsn_get_auth_header (const sentry_dsn_t* dsn);

/*==============================================================================================*/
/* Envelopes and prepared requests                                                               */

typedef struct sentry_envelope_s sentry_envelope_t;

/* An envelope takes the DSN of the running client when it is made (none without a client) and
   keeps it, so that it can still be prepared after sentry_shutdown. */
sentry_envelope_t* sentry_envelope_new (void);
/* A copy that shares the event values (one more reference each) and copies the item list. */
sentry_envelope_t* sentry_envelope_copy (const sentry_envelope_t* envelope);
void sentry_envelope_free (sentry_envelope_t* envelope);

/* Adds an event item whose payload is the event's JSON at this moment; the first event added is
   the envelope's event. Takes over the reference. Returns 0 on success. */
int sentry_envelope_add_event (sentry_envelope_t* envelope, sentry_value_t event);
/* Adds an item typed "attachment" / "minidump" with the payload's bytes. A null name, file name
   or content type leaves that header out, so that the request's default applies. */
int sentry_envelope_add_attachment (sentry_envelope_t* envelope, const void* payload, size_t payload_len,
                                    const char* name, const char* filename, const char* content_type);
int sentry_envelope_add_minidump (sentry_envelope_t* envelope, const void* payload, size_t payload_len,
                                  const char* name, const char* filename, const char* content_type);
/* Adds an item with the given header object ("type", "content_type", "name", "filename", ...);
   takes over the reference. */
int sentry_envelope_add_item (sentry_envelope_t* envelope, sentry_value_t headers,
                              const void* payload, size_t payload_len);

/* The envelope's event (borrowed), or null. */
sentry_value_t sentry_envelope_get_event (const sentry_envelope_t* envelope);

typedef struct sentry_prepared_http_request_s
{
    const char* method;   /* "POST" */
    char* url;            /* zero-terminated */
    char** headers;       /* header_count lines "name:value", zero-terminated, no CR LF */
    size_t header_count;
    char* body;           /* body_len bytes, followed by a zero byte that is not part of the body */
    size_t body_len;
} sentry_prepared_http_request_t;

void sentry_prepared_http_request_free (sentry_prepared_http_request_t* request);

/* Receives one request and owns it (free it with sentry_prepared_http_request_free).
   Answer true to go on with the next request, false to stop. */
typedef bool (*sentry_request_function_t) (sentry_prepared_http_request_t* request, void* data);

/* Prepares the envelope's requests one at a time and hands each to the function:
   - each event item, in item order: POST to the store address with the headers
     "x-sentry-auth:{auth}" (left out when the DSN is invalid), "content-type:application/json",
     "content-length:{bytes}" and the event's JSON as body; false from the function stops here;
   - then, when the envelope has attachment or minidump items, one multipart/form-data request to
     the same address with the attachments in order and the last minidump item after them.
   The store address is "" when the envelope has no valid DSN. */
void sentry_envelope_for_each_request (const sentry_envelope_t* envelope,
                                       sentry_request_function_t function, void* data);

/*==============================================================================================*/
/* Options and the client                                                                        */

typedef struct sentry_options_s sentry_options_t;

/* Called with every envelope that the client wants delivered, on the thread that captured it. The
   envelope is valid only during the call: copy it to keep it. The client's lock is held during the
   call (so that sentry_shutdown, which waits for it, ends all transport calls), so a transport
   should copy, queue and return, and never wait for another thread that calls into the client. */
typedef void (*sentry_transport_function_t) (const sentry_envelope_t* envelope, void* data);

sentry_options_t* sentry_options_new (void);
/* Only for options that were never given to sentry_init. */
void sentry_options_free (sentry_options_t* options);

void sentry_options_set_transport (sentry_options_t* options, sentry_transport_function_t function, void* data);
/* Attachments are kept in the order in which they are added. */
void sentry_options_add_attachment (sentry_options_t* options, const char* name, const char* path);
void sentry_options_set_database_path (sentry_options_t* options, const char* path);
/* Parsed at once; an unparsable text gives an invalid DSN, and the client then has no server address. */
void sentry_options_set_dsn (sentry_options_t* options, const char* dsn);
void sentry_options_set_release (sentry_options_t* options, const char* release);
void sentry_options_set_environment (sentry_options_t* options, const char* environment);
void sentry_options_set_dist (sentry_options_t* options, const char* dist);
/* Non-zero: the client writes diagnostics to the standard error stream. */
void sentry_options_set_debug (sentry_options_t* options, int debug);

/* Read back. Texts that were never set are null; a null options pointer gives null / 0. */
const sentry_dsn_t* sentry_options_get_dsn (const sentry_options_t* options);
const char* sentry_options_get_database_path (const sentry_options_t* options);
const char* sentry_options_get_release (const sentry_options_t* options);
const char* sentry_options_get_environment (const sentry_options_t* options);
const char* sentry_options_get_dist (const sentry_options_t* options);
int sentry_options_get_debug (const sentry_options_t* options);
size_t sentry_options_get_attachment_count (const sentry_options_t* options);
const char* sentry_options_get_attachment_name (const sentry_options_t* options, size_t index);
const char* sentry_options_get_attachment_path (const sentry_options_t* options, size_t index);

/* Starts the client with these options, which it owns from now on (a client already running is
   shut down first, as by sentry_shutdown). Returns 0, or non-zero for null options. An invalid
   DSN does not stop the client; it then has no server address. */
int sentry_init (sentry_options_t* options);
/* Stops the client: no more envelopes reach its transport, its options are freed and the scope is
   emptied. Does nothing when no client runs. Returns 0. */
int sentry_shutdown (void);
/* The running client's options, or null. Valid until sentry_shutdown. */
const sentry_options_t* sentry_get_options (void);

/*==============================================================================================*/
/* Scope                                                                                         */

/* The global scope, guarded by its own mutex. Setting a key again replaces its value. The value
   setters take over the reference. */
void sentry_set_tag (const char* key, const char* value);
void sentry_set_extra (const char* key, sentry_value_t value);
void sentry_set_context (const char* key, sentry_value_t value);
void sentry_set_user (sentry_value_t user);
void sentry_set_transaction (const char* transaction);

/* Applies the scope and the running client's options to an event object, holding the scope's mutex,
   exactly as sentry_capture_event does. The event's own entries win; it gains:
   "platform" "native"; "release", "dist" and "environment" from the options when set; the scope's
   "user" and "transaction" when set; the scope's tags, extras and contexts merged into its "tags",
   "extra" and "contexts" objects; "sdk" (name, version and package list) and "debug_meta" with the
   images loaded in the process. */
void sentry_apply_scope_to_event (sentry_value_t event);

/* Applies the scope and hands an envelope holding the event to the running client's transport.
   Takes over the reference. Returns 0 when a transport received it, non-zero otherwise. */
int sentry_capture_event (sentry_value_t event);

/*==============================================================================================*/
/* Testing                                                                                       */

/* Replaces the random source of UUIDs (event ids, multipart boundaries) so that tests get fixed
   bytes; the version and variant bits are set afterwards as for any version-4 UUID. A null
   function restores the random source. */
typedef void (*sentry_uuid_source_t) (unsigned char bytes[16], void* data);
void sentry_testing_set_uuid_source (sentry_uuid_source_t source, void* data);

#ifdef __cplusplus
}
#endif

#endif
