#pragma once

#include <sentry.h>

//==============================================================================
/**
    Describes the host, the system and the user into the crash-reporting client's global scope, which the client
    copies into every event it sends, and sets the facade's default user details for the feedback dialog.

    The last step of Sentry::initialize, on the thread that initialises: the values are read once, here, and never
    refreshed. Every report thus carries personal data (full and logon name, computer name, device identifiers,
    language and region, the host's path).
*/
void describeScope();

/** The "os" context for an operating-system name as the framework reports it ("Linux", "Mac OSX 10.15.7", ...).
    The caller owns the returned reference. */
sentry_value_t makeOsContext (const juce::String& osName);
