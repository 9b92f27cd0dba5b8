# Every value the product calls a build setting lives here, once, and reaches the code as a compile definition.

set(KESTRIX_PRODUCT_NAME "Kestrix")
set(KESTRIX_MANUFACTURER "Marvane")

# The maker's web site: its addresses open in the system browser, the support page among them.
set(KESTRIX_WEBSITE_ROOT_URL "https://www.marvane.com/" CACHE STRING "Root address of the maker's web site, ending in /")
set(KESTRIX_SUPPORT_PAGE_URL "${KESTRIX_WEBSITE_ROOT_URL}kestrix-support-us/" CACHE STRING "Support page opened by the support button")

if(NOT KESTRIX_WEBSITE_ROOT_URL MATCHES "^https://.*/$")
    message(FATAL_ERROR "KESTRIX_WEBSITE_ROOT_URL must be an https address ending in /")
endif()

# The game page is fetched from this origin each time the editor opens; development builds point it at loopback.
set(KESTRIX_GAME_ORIGIN "https://static.marvane.com" CACHE STRING "Origin (scheme, host, port) that serves the game page")

# Crash reports go to this sentry-protocol server; the DSN is assembled from its parts.
set(KESTRIX_CRASH_SERVER_HOST "crash.marvane.com" CACHE STRING "Host name of the crash-report server")
set(KESTRIX_CRASH_PUBLIC_KEY "5b0e2c7a91d34f6e8a1c0b9d7e6f4a32" CACHE STRING "Public key of the crash-report project (32 hex digits)")
set(KESTRIX_CRASH_PROJECT_ID "26" CACHE STRING "Project number on the crash-report server")
set(KESTRIX_CRASH_ORGANIZATION_SLUG "marvane" CACHE STRING "Organisation slug on the crash-report server")
set(KESTRIX_CRASH_PROJECT_SLUG "kestrix" CACHE STRING "Project slug on the crash-report server")

if(NOT KESTRIX_CRASH_PUBLIC_KEY MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "KESTRIX_CRASH_PUBLIC_KEY must be lower-case hexadecimal")
endif()
string(LENGTH "${KESTRIX_CRASH_PUBLIC_KEY}" _key_length)
if(NOT _key_length EQUAL 32)
    message(FATAL_ERROR "KESTRIX_CRASH_PUBLIC_KEY must have 32 hexadecimal digits")
endif()

set(KESTRIX_CRASH_REPORT_DSN
    "https://${KESTRIX_CRASH_PUBLIC_KEY}@${KESTRIX_CRASH_SERVER_HOST}/${KESTRIX_CRASH_PROJECT_ID}")

# The product's DSN has one form: https, the public key, "@", a host name, "/" and the project number; no secret, no
# port, no path before the project. The feedback address is built from the key and the host, and every part ends
# up in an address unescaped, so anything else is refused here rather than sent somewhere unexpected.
if(NOT KESTRIX_CRASH_REPORT_DSN MATCHES "^https://[0-9a-f]+@[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?/[0-9]+$")
    message(FATAL_ERROR
        "The crash-report DSN \"${KESTRIX_CRASH_REPORT_DSN}\" is not of the form "
        "https://<32 hexadecimal digits>@<host>/<project number>: KESTRIX_CRASH_SERVER_HOST must be a bare host "
        "name (no scheme, user, secret, port or path) and KESTRIX_CRASH_PROJECT_ID a number")
endif()

# One place for the definitions every target shares: the framework's switches and the product's settings.
add_library(kestrix_settings INTERFACE)
target_compile_definitions(kestrix_settings INTERFACE
    # On Linux the web view is our own (Source/WebView); the framework's would fork the host and run GTK in it.
    JUCE_WEB_BROWSER=$<IF:$<PLATFORM_ID:Linux>,0,1>
    JUCE_USE_CURL=1
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_STRICT_REFCOUNTEDPOINTER=1
    KESTRIX_VERSION_STRING="${PROJECT_VERSION}"
    KESTRIX_WEBSITE_ROOT_URL="${KESTRIX_WEBSITE_ROOT_URL}"
    KESTRIX_SUPPORT_PAGE_URL="${KESTRIX_SUPPORT_PAGE_URL}"
    KESTRIX_GAME_ORIGIN="${KESTRIX_GAME_ORIGIN}"
    KESTRIX_CRASH_REPORT_DSN="${KESTRIX_CRASH_REPORT_DSN}"
    KESTRIX_CRASH_ORGANIZATION_SLUG="${KESTRIX_CRASH_ORGANIZATION_SLUG}"
    KESTRIX_CRASH_PROJECT_SLUG="${KESTRIX_CRASH_PROJECT_SLUG}")
