/*  kestrix-webview: the process that shows the plug-in's web page.

    GTK and WebKit live only here, never in the host: the plug-in starts this program with exec, embeds its GtkPlug
    with XEmbed and talks to it over two pipes (WebViewProtocol.h). Everything runs on GTK's main loop; nothing in
    here blocks on the plug-in. Commands are read as they arrive, events are queued and written as the pipe takes
    them, and every navigation decision is held by WebKit until the plug-in answers it.

    The helper ends with its plug-in: the parent-death signal, end-of-file on the command pipe, a broken event pipe,
    a malformed command or "quit".
*/

#include "WebView/WebViewProtocol.h"

#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

// Xlib, through gtkx.h, defines Status as a macro, which would rewrite the protocol reader's Status.
#undef Status

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace webview = kestrix::webview;

namespace
{
    /** The plug-in reads the exit status only for its log: 0 when it ended the conversation, 1 otherwise. */
    [[noreturn]] void endBecause (const std::string& why, int status = 1)
    {
        std::fprintf (stderr, "kestrix-webview: %s\n", why.c_str());
        std::fflush (stderr);
        // The web process notices its parent's end through its own connection; nothing here needs tidying.
        std::_Exit (status);
    }

    bool setNonBlocking (int fd)
    {
        const auto flags = fcntl (fd, F_GETFL);
        return flags >= 0 && fcntl (fd, F_SETFL, flags | O_NONBLOCK) == 0;
    }

    //==============================================================================
    class Helper
    {
    public:
        Helper()
        {
            plug = gtk_plug_new (0);

            auto* settings = webkit_settings_new();

            // Drawn by the web process on the CPU, never through OpenGL: without a GPU (Xvfb, remote desktops,
            // virtual machines) composited drawing runs on Mesa's software OpenGL instead, and GL drivers are one
            // more thing that can fail inside a host's session. The pages are a 2D canvas and two small documents,
            // which CPU drawing keeps up with; the tests check that a page really paints under Xvfb.
            webkit_settings_set_hardware_acceleration_policy (settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

            view = WEBKIT_WEB_VIEW (webkit_web_view_new_with_settings (settings));
            g_object_unref (settings);

            gtk_container_add (GTK_CONTAINER (plug), GTK_WIDGET (view));

            g_signal_connect (view, "decide-policy", G_CALLBACK (onDecidePolicy), this);
            g_signal_connect (view, "create", G_CALLBACK (onCreate), this);
            g_signal_connect (view, "load-changed", G_CALLBACK (onLoadChanged), this);
            g_signal_connect (view, "load-failed", G_CALLBACK (onLoadFailed), this);
            g_signal_connect (view, "web-process-terminated", G_CALLBACK (onWebProcessTerminated), this);

            // When the embedder lets go of the window (its own window is being made anew, or goes away), GTK would
            // destroy the plug; it is kept, unmapped, so that the plug-in can embed the same window again.
            g_signal_connect (plug, "delete-event", G_CALLBACK (+[] (GtkWidget*, GdkEvent*, gpointer) -> gboolean { return TRUE; }), nullptr);
            // A helper without its window has nothing left to show.
            g_signal_connect (plug, "destroy", G_CALLBACK (+[] (GtkWidget*, gpointer) { endBecause ("the window was destroyed"); }), nullptr);

            gtk_widget_show_all (plug);

            send (webview::Hello { webview::protocolVersion,
                                   static_cast<std::uint64_t> (gtk_plug_get_id (GTK_PLUG (plug))) });

            g_unix_fd_add (webview::commandDescriptor, static_cast<GIOCondition> (G_IO_IN | G_IO_HUP | G_IO_ERR),
                           onCommandsReadable, this);
        }

    private:
        //==============================================================================
        // Commands

        static gboolean onCommandsReadable (gint fd, GIOCondition, gpointer self)
        {
            auto& helper = *static_cast<Helper*> (self);
            std::uint8_t chunk[65536];

            // Reads what is there now; the main loop calls again when more arrives, so this never waits.
            for (;;)
            {
                const auto got = read (fd, chunk, sizeof (chunk));

                if (got > 0)
                {
                    helper.commands.append (chunk, static_cast<std::size_t> (got));
                    helper.handleCommands();
                    continue;
                }

                if (got == 0)
                    endBecause ("the command pipe was closed", 0);

                if (errno == EINTR)
                    continue;

                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return G_SOURCE_CONTINUE;

                endBecause (std::string ("reading commands failed: ") + std::strerror (errno));
            }
        }

        void handleCommands()
        {
            for (auto result = commands.next(); result.status != webview::FrameReader::Status::needMoreBytes;
                 result = commands.next())
            {
                if (result.status == webview::FrameReader::Status::malformed)
                    endBecause ("malformed command: " + result.problem);

                handle (result.message);
            }
        }

        void handle (const webview::Message& message)
        {
            if (const auto* load = std::get_if<webview::Load> (&message))
            {
                pending.push_back ({ Step::Kind::load, load->address });
                runPendingSteps();
            }
            else if (const auto* script = std::get_if<webview::RunScript> (&message))
            {
                pending.push_back ({ Step::Kind::script, script->script });
                runPendingSteps();
            }
            else if (std::holds_alternative<webview::Stop> (message))
            {
                webkit_web_view_stop_loading (view);
                // A load stopped before it started reports nothing at all, so nothing waits for it any more.
                loadSettled();
            }
            else if (const auto* answer = std::get_if<webview::Answer> (&message))
            {
                answerQuestion (*answer);
            }
            else if (std::holds_alternative<webview::Quit> (message))
            {
                endBecause ("asked to quit", 0);
            }
            else
            {
                endBecause ("the plug-in sent a message that only the helper sends");
            }
        }

        //==============================================================================
        // Loads and scripts, in the order they were asked for

        struct Step
        {
            enum class Kind { load, script };
            Kind kind;
            std::string text;
        };

        /** A script runs in the document that the loads asked for before it lead to, so it waits until the last of
            them has committed or ended. A load waits only behind a waiting script, so that the order holds. A
            script's own run is not waited for: WebKit keeps the order of scripts itself.

            A later load replaces an earlier one, so only the last load matters: it is settled by its commit, its
            failure, a stop, or the plug-in refusing it (WebKit reports nothing at all for a refused navigation). */
        void runPendingSteps()
        {
            // WebKit may report on a load from inside the call that starts it; the loop below then goes on.
            if (runningSteps)
                return;

            runningSteps = true;

            while (! pending.empty())
            {
                if (pending.front().kind == Step::Kind::script && loadInProgress)
                {
                    if (loadWaitTimer == 0)
                        loadWaitTimer = g_timeout_add_seconds (loadWaitBoundSeconds, onLoadWaitOver, this);

                    break;
                }

                const auto step = std::move (pending.front());
                pending.pop_front();

                if (step.kind == Step::Kind::script)
                {
                    webkit_web_view_evaluate_javascript (view, step.text.data(), static_cast<gssize> (step.text.size()),
                                                         nullptr, nullptr, nullptr, nullptr, nullptr);
                }
                else
                {
                    loadInProgress = true;
                    ++loadGeneration;
                    webkit_web_view_load_uri (view, step.text.c_str());
                }
            }

            runningSteps = false;
        }

        void loadSettled()
        {
            loadInProgress = false;

            if (loadWaitTimer != 0)
            {
                g_source_remove (loadWaitTimer);
                loadWaitTimer = 0;
            }

            runPendingSteps();
        }

        /** Only a backstop: a load that WebKit never reports on (an address it cannot even start, a server that
            never answers) must not hold the scripts behind it for ever. They then run in the document on view. */
        static constexpr guint loadWaitBoundSeconds = 10;

        static gboolean onLoadWaitOver (gpointer self)
        {
            auto& helper = *static_cast<Helper*> (self);
            helper.loadWaitTimer = 0;
            std::fprintf (stderr, "kestrix-webview: a load did not commit within %u s; the scripts after it run now\n",
                          loadWaitBoundSeconds);
            helper.loadSettled();
            return G_SOURCE_REMOVE;
        }

        //==============================================================================
        // Navigation questions

        static gboolean onDecidePolicy (WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer self)
        {
            if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                return FALSE;   // responses keep WebKit's own choice

            auto& helper = *static_cast<Helper*> (self);
            const bool isNewWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;

            auto* action = webkit_navigation_policy_decision_get_navigation_action (WEBKIT_NAVIGATION_POLICY_DECISION (decision));
            const char* uri = webkit_uri_request_get_uri (webkit_navigation_action_get_request (action));
            const std::string address (uri != nullptr ? uri : "");

            const auto id = helper.nextQuestionId++;
            const bool isUserGesture = webkit_navigation_action_is_user_gesture (action) != FALSE;
            auto frame = webview::encode (webview::NavigationQuestion { id, isNewWindow, isUserGesture, address });

            // The view never opens a window of its own: the plug-in loads a new-window address into this view if it
            // wants it. An address that cannot be asked about (too long for a message) is refused unasked.
            if (isNewWindow || frame.empty())
                webkit_policy_decision_ignore (decision);

            if (frame.empty())
            {
                std::fprintf (stderr, "kestrix-webview: refused a navigation unasked: its address (%zu bytes) cannot be sent\n",
                              address.size());
                return TRUE;
            }

            if (! isNewWindow)
                helper.questions[id] = { WEBKIT_POLICY_DECISION (g_object_ref (decision)),
                                         helper.loadInProgress ? helper.loadGeneration : 0 };

            helper.sendFrame (std::move (frame));
            return TRUE;
        }

        void answerQuestion (const webview::Answer& answer)
        {
            const auto found = questions.find (answer.questionId);

            // New-window questions were answered by the helper when asked; an id it never gave is the plug-in's
            // mistake and harmless.
            if (found == questions.end())
                return;

            const auto question = found->second;
            questions.erase (found);

            if (answer.allow)
                webkit_policy_decision_use (question.decision);
            else
                webkit_policy_decision_ignore (question.decision);

            g_object_unref (question.decision);

            // Asked while the last load was on its way, so most likely that load itself; refused, it ends here.
            if (! answer.allow && loadInProgress && question.loadGeneration == loadGeneration)
                loadSettled();
        }

        /** window.open can reach here without a new-window decision first; it is asked about like one. */
        static GtkWidget* onCreate (WebKitWebView*, WebKitNavigationAction* action, gpointer self)
        {
            auto& helper = *static_cast<Helper*> (self);
            const char* uri = webkit_uri_request_get_uri (webkit_navigation_action_get_request (action));
            auto frame = webview::encode (webview::NavigationQuestion { helper.nextQuestionId++, true,
                                                                        webkit_navigation_action_is_user_gesture (action) != FALSE,
                                                                        uri != nullptr ? uri : "" });

            if (! frame.empty())
                helper.sendFrame (std::move (frame));

            return nullptr;
        }

        //==============================================================================
        // What happened to the page

        static void onLoadChanged (WebKitWebView* view, WebKitLoadEvent event, gpointer self)
        {
            auto& helper = *static_cast<Helper*> (self);

            if (event == WEBKIT_LOAD_STARTED)
                helper.loadHasFailed = false;

            if (event == WEBKIT_LOAD_COMMITTED)
                helper.loadSettled();

            // WebKit ends a failed load with "finished" too; that one was reported as its failure, or as nothing.
            if (event == WEBKIT_LOAD_FINISHED && ! helper.loadHasFailed)
            {
                const char* uri = webkit_web_view_get_uri (view);
                helper.send (webview::PageFinished { uri != nullptr ? uri : "" });
            }
        }

        static gboolean onLoadFailed (WebKitWebView*, WebKitLoadEvent event, gchar* failingUri, GError* error, gpointer self)
        {
            auto& helper = *static_cast<Helper*> (self);
            helper.loadHasFailed = true;

            // A stopped or replaced load is not a failure, nor is a navigation the plug-in refused.
            const bool cancelled = error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED;
            const bool refused = error->domain == WEBKIT_POLICY_ERROR
                                 && error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE;

            // A cancelled load was stopped (settled then) or replaced by a later load, which settles by itself.
            if (! cancelled && event != WEBKIT_LOAD_COMMITTED)
                helper.loadSettled();

            if (! cancelled && ! refused)
                helper.send (webview::LoadFailed { failingUri != nullptr ? failingUri : "", validText (error->message) });

            // Handled: WebKit shows no error page of its own; the plug-in shows its own.
            return TRUE;
        }

        static void onWebProcessTerminated (WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self)
        {
            const char* text = reason == WEBKIT_WEB_PROCESS_CRASHED ? "the web process crashed"
                             : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "the web process exceeded its memory limit"
                             : "the web process was ended";
            static_cast<Helper*> (self)->send (webview::WebProcessGone { text });
        }

        static std::string validText (const char* text)
        {
            if (text == nullptr)
                return {};

            auto* valid = g_utf8_make_valid (text, -1);
            std::string result (valid);
            g_free (valid);
            return result;
        }

        //==============================================================================
        // Events

        void send (const webview::Message& message)
        {
            auto frame = webview::encode (message);

            if (frame.empty())
            {
                std::fprintf (stderr, "kestrix-webview: an event could not be encoded and was dropped\n");
                return;
            }

            sendFrame (std::move (frame));
        }

        /** Queued and written as the pipe takes it, so a plug-in that reads slowly never stalls the page. */
        void sendFrame (std::vector<std::uint8_t> frame)
        {
            outgoing.insert (outgoing.end(), frame.begin(), frame.end());
            writeOutgoing();
        }

        void writeOutgoing()
        {
            while (! outgoing.empty())
            {
                const auto written = write (webview::eventDescriptor, outgoing.data(), outgoing.size());

                if (written > 0)
                {
                    outgoing.erase (outgoing.begin(), outgoing.begin() + written);
                    continue;
                }

                if (written < 0 && errno == EINTR)
                    continue;

                if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                {
                    if (writeWatch == 0)
                        writeWatch = g_unix_fd_add (webview::eventDescriptor, G_IO_OUT, onEventsWritable, this);

                    return;
                }

                endBecause (errno == EPIPE ? "the event pipe was closed"
                                           : std::string ("writing events failed: ") + std::strerror (errno));
            }

            if (writeWatch != 0)
            {
                g_source_remove (writeWatch);
                writeWatch = 0;
            }
        }

        static gboolean onEventsWritable (gint, GIOCondition, gpointer self)
        {
            auto& helper = *static_cast<Helper*> (self);
            helper.writeWatch = 0;   // writeOutgoing adds a new watch if it must wait again
            helper.writeOutgoing();
            return G_SOURCE_REMOVE;
        }

        //==============================================================================
        GtkWidget* plug = nullptr;
        WebKitWebView* view = nullptr;

        webview::FrameReader commands;
        std::deque<Step> pending;
        bool loadInProgress = false, runningSteps = false;
        std::uint64_t loadGeneration = 0;
        guint loadWaitTimer = 0;
        bool loadHasFailed = false;

        struct Question
        {
            WebKitPolicyDecision* decision;
            std::uint64_t loadGeneration;   // the load on its way when asked, 0 if none
        };

        std::map<std::uint64_t, Question> questions;
        std::uint64_t nextQuestionId = 1;

        std::vector<std::uint8_t> outgoing;
        guint writeWatch = 0;
    };

    //==============================================================================
    void tieToParent (int argc, char** argv)
    {
        // Asked for first, so that no moment exists in which the plug-in's process could die unnoticed.
        prctl (PR_SET_PDEATHSIG, SIGKILL);

        long parent = 0;
        for (int i = 1; i + 1 < argc; ++i)
            if (std::strcmp (argv[i], "--parent") == 0)
                parent = std::strtol (argv[i + 1], nullptr, 10);

        if (parent <= 0)
            endBecause ("usage: kestrix-webview --parent <pid>, with its pipes on descriptors 3 and 4");

        // The parent may have died before the death signal was asked for.
        if (getppid() != static_cast<pid_t> (parent))
            endBecause ("the plug-in's process is gone");
    }
}

int main (int argc, char** argv)
{
    tieToParent (argc, argv);

    // A write to a closed event pipe must come back as EPIPE, which ends the helper in an orderly way.
    std::signal (SIGPIPE, SIG_IGN);

    if (! setNonBlocking (webview::commandDescriptor) || ! setNonBlocking (webview::eventDescriptor))
        endBecause ("the pipes are not on descriptors 3 and 4");

    // GtkPlug is X11 only, also in a Wayland session.
    setenv ("GDK_BACKEND", "x11", 1);
    gdk_set_allowed_backends ("x11");

    if (! gtk_init_check (&argc, &argv))
        endBecause ("no X display");

    Helper helper;
    gtk_main();
    return 0;
}
