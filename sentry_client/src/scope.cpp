#include "sentry_internal.h"

#include <mutex>

using sentry_client::ValueRef;

namespace
{
/* The global scope. Setters build their values before they take the lock and hold it only to
   swap entries in; applying copies the top-level containers, so an event never shares an object
   that a later setter changes. */
struct Scope
{
    std::mutex lock;
    ValueRef tags, extra, contexts, user;
    std::optional<std::string> transaction;
};

Scope& scope()
{
    // Never destroyed: the crash handler may apply the scope while static objects are torn down.
    static auto* instance = new Scope();
    return *instance;
}

void setScopeEntry (ValueRef Scope::*container, const char* key, sentry_value_t value)
{
    ValueRef owned (value);

    if (key == nullptr)
        return;

    auto& global = scope();
    const std::lock_guard<std::mutex> lock (global.lock);
    auto& object = global.*container;

    if (object.get()._node == nullptr)
        object = ValueRef (sentry_value_new_object());

    sentry_value_set_by_key (object.get(), key, owned.release());
}

bool hasKey (sentry_value_t event, const char* key)
{
    return sentry_value_is_null (sentry_value_get_by_key (event, key)) == 0;
}

void setIfMissing (sentry_value_t event, const char* key, sentry_value_t value)
{
    if (hasKey (event, key))
        sentry_value_decref (value);
    else
        sentry_value_set_by_key (event, key, value);
}

void setTextIfMissing (sentry_value_t event, const char* key, const char* text)
{
    if (text != nullptr)
        setIfMissing (event, key, sentry_value_new_string (text));
}

/* Entries of the scope's object go into the event's object of the same key, where the event has
   no entry of that name. An event whose entry is not an object keeps it unchanged. */
void mergeObject (sentry_value_t event, const char* key, const ValueRef& scopeObject)
{
    if (sentry_value_get_length (scopeObject.get()) == 0)
        return;

    auto target = sentry_value_get_by_key (event, key);

    if (sentry_value_is_null (target) != 0)
    {
        target = sentry_value_new_object();
        sentry_value_set_by_key (event, key, target);
    }
    else if (sentry_value_get_type (target) != SENTRY_VALUE_TYPE_OBJECT)
    {
        return;
    }

    sentry_client::forEachObjectEntry (scopeObject.get(), [target] (const std::string& name, sentry_value_t value)
    {
        if (! hasKey (target, name.c_str()))
        {
            sentry_value_incref (value);
            sentry_value_set_by_key (target, name.c_str(), value);
        }
    });
}

sentry_value_t makeSdkInfo()
{
    auto package = sentry_value_new_object();
    sentry_value_set_by_key (package, "name", sentry_value_new_string ("github:getsentry/" SENTRY_SDK_NAME));
    sentry_value_set_by_key (package, "version", sentry_value_new_string (SENTRY_SDK_VERSION));

    auto packages = sentry_value_new_list();
    sentry_value_append (packages, package);

    auto sdk = sentry_value_new_object();
    sentry_value_set_by_key (sdk, "name", sentry_value_new_string (SENTRY_SDK_NAME));
    sentry_value_set_by_key (sdk, "version", sentry_value_new_string (SENTRY_SDK_VERSION));
    sentry_value_set_by_key (sdk, "packages", packages);
    return sdk;
}
} // namespace

namespace sentry_client
{
void applyScopeWithOptions (sentry_value_t event, const char* release, const char* dist, const char* environment)
{
    if (sentry_value_get_type (event) != SENTRY_VALUE_TYPE_OBJECT)
        return;

    setIfMissing (event, "platform", sentry_value_new_string ("native"));
    setTextIfMissing (event, "release", release);
    setTextIfMissing (event, "dist", dist);
    setTextIfMissing (event, "environment", environment);

    {
        auto& global = scope();
        const std::lock_guard<std::mutex> lock (global.lock);

        if (sentry_value_is_null (global.user.get()) == 0)
            setIfMissing (event, "user", global.user.share());

        setTextIfMissing (event, "transaction", sentry_client::textOrNull (global.transaction));

        mergeObject (event, "tags", global.tags);
        mergeObject (event, "extra", global.extra);
        mergeObject (event, "contexts", global.contexts);
    }

    if (! hasKey (event, "sdk"))
        sentry_value_set_by_key (event, "sdk", makeSdkInfo());

    // Walking the loaded images takes the loader's lock, so it is done outside the scope's.
    if (! hasKey (event, "debug_meta"))
    {
        auto debugMeta = sentry_value_new_object();
        sentry_value_set_by_key (debugMeta, "images", makeDebugImageList());
        sentry_value_set_by_key (event, "debug_meta", debugMeta);
    }
}

void clearScope()
{
    Scope removed;

    {
        auto& global = scope();
        const std::lock_guard<std::mutex> lock (global.lock);
        std::swap (removed.tags, global.tags);
        std::swap (removed.extra, global.extra);
        std::swap (removed.contexts, global.contexts);
        std::swap (removed.user, global.user);
        std::swap (removed.transaction, global.transaction);
    }
}
} // namespace sentry_client

extern "C"
{

void sentry_set_tag (const char* key, const char* value)
{
    if (value != nullptr)
        setScopeEntry (&Scope::tags, key, sentry_value_new_string (value));
}

void sentry_set_extra (const char* key, sentry_value_t value)
{
    setScopeEntry (&Scope::extra, key, value);
}

void sentry_set_context (const char* key, sentry_value_t value)
{
    setScopeEntry (&Scope::contexts, key, value);
}

void sentry_set_user (sentry_value_t user)
{
    ValueRef owned (user);
    auto& global = scope();
    const std::lock_guard<std::mutex> lock (global.lock);
    std::swap (global.user, owned);
}

void sentry_set_transaction (const char* transaction)
{
    auto text = sentry_client::optionalText (transaction);
    auto& global = scope();
    const std::lock_guard<std::mutex> lock (global.lock);
    std::swap (global.transaction, text);
}

} // extern "C"
