#ifdef SENTRY_JUCE_H_INCLUDED
 /* When you add this cpp file to your project, you mustn't include it in a file where you've
    already included any other headers - just put it inside a file on its own, possibly with your config
    flags preceding it, but don't include anything else. That also includes avoiding any automatic prefix
    header files that the compiler may be using.
 */
 #error "Incorrect use of JUCE cpp file"
#endif

#include "sentry_juce.h"

#include <sentry.h>

#include <client/linux/handler/exception_handler.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <thread>
#include <typeinfo>

#include "SentryCrashHandler.cpp"
#include "Sentry.cpp"
#include "UserFeedbackDialog.cpp"
#include "SentryScope.cpp"
#include "SentryConnections.cpp"
#include "SentryTransport.cpp"
