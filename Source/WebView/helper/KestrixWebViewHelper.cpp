/*  kestrix-webview: the process that shows the plug-in's web page.

    GTK and WebKit live only here, never in the host: the plug-in starts this program with exec, embeds its GtkPlug
    with XEmbed and talks to it over two pipes (WebViewProtocol.h). Everything runs on GTK's main loop; nothing in
    here blocks on the plug-in. Commands are read as they arrive, events are queued and written as the pipe takes
    them, and every navigation decision is held by WebKit until the plug-in answers it.

    The helper ends with its plug-in: the parent-death signal, end-of-file on the command pipe, a broken event pipe,
    a malformed command or "quit".

    The page comes from the internet and runs in WebKit's web process, the least trusted process on the machine, so
    this program is the page's boundary: the web process never holds the pipes to the plug-in, nothing the page does
    is written under the user's home (no downloads, website data in memory only), the page opens no window of its
    own, and a page that floods the plug-in with navigations is refused rather than queued without end.
*/

#include "WebView/WebViewProtocol.h"

#include "EventPipe.h"
#include "HelperLog.h"

#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

// Xlib, through gtkx.h, defines Status as a macro, which would rewrite the protocol reader's Status.
#undef Status

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace webview = kestrix::webview;
using webview::helper::endBecause;
using webview::helper::forLog;

namespace
{
    /** Before anything else: WebKit starts its web and network processes from this one, and they inherit every
        descriptor that is not close-on-exec (the spawning code of the plug-in gave us these with dup2, which clears
        the flag). A web process holding them could forge events to the plug-in and read its commands. Non-blocking
        too: nothing here waits on the plug-in. */
    bool keepPipeToThisProcess (int fd)
    {
        const auto descriptorFlags = fcntl (fd, F_GETFD);
        const auto statusFlags = fcntl (fd, F_GETFL);
        return descriptorFlags >= 0 && statusFlags >= 0
               && fcntl (fd, F_SETFD, descriptorFlags | FD_CLOEXEC) == 0
               && fcntl (fd, F_SETFL, statusFlags | O_NONBLOCK) == 0;
    }

    //==============================================================================
    class Helper
    {
    public:
        explicit Helper (const std::optional<GdkRGBA>& backgroundToUse)
            : background (backgroundToUse)
        {
            plug = gtk_plug_new (0);

            // Cache, cookies and storage in memory only: nothing is kept between sessions, and nothing is written
            // under the user's home (the default context writes under ~/.cache and ~/.local/share).
            context = webkit_web_context_new_ephemeral();
            g_signal_connect (context, "download-started", G_CALLBACK (onDownloadStarted), this);

            settings = webkit_settings_new();

            // Drawn by the web process on the CPU, never through OpenGL: without a GPU (Xvfb, remote desktops,
            // virtual machines) composited drawing runs on Mesa's software OpenGL instead, and GL drivers are one
            // more thing that can fail inside a host's session. The pages are a 2D canvas and two small documents,
            // which CPU drawing keeps up with; the tests check that a page really paints under Xvfb.
            webkit_settings_set_hardware_acceleration_policy (settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

            // What a page could use that the game does not: it draws on a 2D canvas, and its sounds are played
            // by the plug-in's sampler (asked for through navigations), never by the page. Each of these is code
            // the internet could reach; the camera and microphone and full screen reach beyond the view as well.
            webkit_settings_set_enable_webgl (settings, FALSE);
            webkit_settings_set_enable_webaudio (settings, FALSE);
            webkit_settings_set_enable_media (settings, FALSE);
            webkit_settings_set_enable_media_stream (settings, FALSE);
            webkit_settings_set_enable_mediasource (settings, FALSE);
            webkit_settings_set_enable_fullscreen (settings, FALSE);

            // Until a page paints the window shows the pages' own background, not the theme's, so an opening editor
            // never flashes another colour.
            if (background)
                showBackground (*background);

            makeView();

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
        /** The view, in the plug: one for the helper's life, and a new one at each reset. */
        void makeView()
        {
            view = WEBKIT_WEB_VIEW (g_object_new (WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
            gtk_container_add (GTK_CONTAINER (plug), GTK_WIDGET (view));

            // Behind a page that paints no background of its own (about:blank), the pages' background too.
            if (background)
                webkit_web_view_set_background_color (view, &*background);

            g_signal_connect (view, "decide-policy", G_CALLBACK (onDecidePolicy), this);
            g_signal_connect (view, "create", G_CALLBACK (onCreate), this);
            g_signal_connect (view, "load-changed", G_CALLBACK (onLoadChanged), this);
            g_signal_connect (view, "load-failed", G_CALLBACK (onLoadFailed), this);
            g_signal_connect (view, "web-process-terminated", G_CALLBACK (onWebProcessTerminated), this);

            // Windows of their own that WebKit would open for the page by default, and what they would give it:
            // files the user picks, the printer, permissions (location, notifications, devices, pointer lock).
            // The game needs none of them.
            g_signal_connect (view, "run-file-chooser", G_CALLBACK (onFileChooser), this);
            g_signal_connect (view, "print", G_CALLBACK (onPrint), this);
            g_signal_connect (view, "permission-request", G_CALLBACK (onPermissionRequest), this);

            gtk_widget_show (GTK_WIDGET (view));
        }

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
                // Loads asked for after a reset have not started yet; the reset's own load is not the plug-in's.
                if (resetting)
                    return;

                webkit_web_view_stop_loading (view);
                // A load stopped before it started reports nothing at all, so nothing waits for it any more.
                loadSettled();
            }
            else if (const auto* answer = std::get_if<webview::Answer> (&message))
            {
                answerQuestion (*answer);
            }
            else if (const auto* visible = std::get_if<webview::SetVisible> (&message))
            {
                // An unmapped view is throttled by WebKit (no animation frames, timers slowed): a page nobody sees
                // costs next to nothing, and is kept as it was, not loaded again, for when it shows again.
                gtk_widget_set_visible (GTK_WIDGET (view), visible->visible);
            }
            else if (std::holds_alternative<webview::Reset> (message))
            {
                reset();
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
            failure, a stop, or its navigation being refused (WebKit reports nothing at all for that). */
        void runPendingSteps()
        {
            // WebKit may report on a load from inside the call that starts it; the loop below then goes on. What
            // comes after a reset waits for it to end.
            if (runningSteps || resetting)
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
                    pluginsLoadAddress = step.text;
                    webkit_web_view_load_uri (view, step.text.c_str());
                }
            }

            runningSteps = false;
        }

        void loadSettled()
        {
            loadInProgress = false;

            cancelTimer (loadWaitTimer);

            runPendingSteps();
        }

        static void cancelTimer (guint& timer)
        {
            if (timer != 0)
                g_source_remove (std::exchange (timer, 0u));
        }

        /** Only a backstop: a load that WebKit never reports on (an address it cannot even start, a server that
            never answers) must not hold the scripts behind it for ever. They then run in the document on view. */
        static constexpr guint loadWaitBoundSeconds = 10;

        static gboolean onLoadWaitOver (gpointer self)
        {
            auto& helper = *static_cast<Helper*> (self);
            helper.loadWaitTimer = 0;
            webview::helper::logLine ("a load did not commit within " + std::to_string (loadWaitBoundSeconds)
                                      + " s; the scripts after it run now");
            helper.loadSettled();
            return G_SOURCE_REMOVE;
        }

        //==============================================================================
        // Reset: the helper kept for the next view becomes as a new one, while its processes stay

        /** Drops the page and everything it could leave for the next one: the questions it asked (refused), the
            loads and scripts still waiting, the view with its document, history and web process (a new view takes
            its place, with about:blank loaded, which starts its web process now rather than when the next page is
            asked for) and the website data (cookies, storage, caches). The network process stays. Ends with
            resetDone, after which the commands that came meanwhile run. */
        void reset()
        {
            ++resetsOwed;

            if (resetting)
                return;

            resetting = true;
            resetCommitted = false;

            for (auto& [id, question] : questions)
            {
                webkit_policy_decision_ignore (question.decision);
                g_object_unref (question.decision);
            }

            questions.clear();
            pending.clear();
            pluginsLoadAddress.reset();
            loadInProgress = false;

            cancelTimer (loadWaitTimer);

            resetTimer = g_timeout_add_seconds (resetBoundSeconds, onResetTooLong, this);

            // Whatever the old view still has to say (its page being torn down) is not heard.
            g_signal_handlers_disconnect_by_data (view, this);
            gtk_widget_destroy (GTK_WIDGET (view));
            makeView();
            webkit_web_view_load_uri (view, "about:blank");
        }

        /** Only a backstop, as for loads: a reset whose blank page never commits still ends. */
        static constexpr guint resetBoundSeconds = 5;

        static gboolean onResetTooLong (gpointer self)
        {
            auto& helper = *static_cast<Helper*> (self);
            helper.resetTimer = 0;
            webview::helper::logLine ("the reset's blank page did not commit within " + std::to_string (resetBoundSeconds)
                                      + " s; the reset ends without it");
            helper.clearWebsiteData();
            return G_SOURCE_REMOVE;
        }

        /** The new view's blank page is on view (its web process runs): then the website data goes. */
        void clearWebsiteData()
        {
            cancelTimer (resetTimer);

            if (resetCommitted)
                return;

            resetCommitted = true;
            webkit_website_data_manager_clear (webkit_web_view_get_website_data_manager (view), WEBKIT_WEBSITE_DATA_ALL, 0,
                                               nullptr, onWebsiteDataCleared, this);
        }

        static void onWebsiteDataCleared (GObject* manager, GAsyncResult* result, gpointer self)
        {
            GError* error = nullptr;

            if (! webkit_website_data_manager_clear_finish (WEBKIT_WEBSITE_DATA_MANAGER (manager), result, &error))
            {
                webview::helper::logLine (std::string ("clearing the website data failed: ") + validText (error->message));
                g_error_free (error);
            }

            auto& helper = *static_cast<Helper*> (self);
            helper.resetting = false;

            for (; helper.resetsOwed > 0; --helper.resetsOwed)
                helper.send (webview::ResetDone {});

            helper.runPendingSteps();
        }

        /** While resetting, only the reset's own blank page may load, unasked; the old page's last navigations and
            windows are refused, and nothing is asked of the plug-in. */
        bool refusedWhileResetting (WebKitNavigationAction* action, WebKitPolicyDecision* decision, bool isNewWindow)
        {
            if (! resetting)
                return false;

            const char* uri = webkit_uri_request_get_uri (webkit_navigation_action_get_request (action));

            if (decision != nullptr)
            {
                if (! isNewWindow && ! resetCommitted && uri != nullptr && std::strcmp (uri, "about:blank") == 0)
                    webkit_policy_decision_use (decision);
                else
                    webkit_policy_decision_ignore (decision);
            }

            return true;
        }

        //==============================================================================
        // Navigation questions

        static gboolean onDecidePolicy (WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer self)
        {
            auto& helper = *static_cast<Helper*> (self);

            if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
            {
                helper.decideResponse (WEBKIT_RESPONSE_POLICY_DECISION (decision));
                return TRUE;
            }

            if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                return FALSE;

            auto* action = webkit_navigation_policy_decision_get_navigation_action (WEBKIT_NAVIGATION_POLICY_DECISION (decision));
            helper.ask (action, decision, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
            return TRUE;
        }

        /** window.open can reach here without a new-window decision first; it is asked about like one. The view
            never opens a window of its own, whatever the answer. */
        static GtkWidget* onCreate (WebKitWebView*, WebKitNavigationAction* action, gpointer self)
        {
            static_cast<Helper*> (self)->ask (action, nullptr, true);
            return nullptr;
        }

        /** Asks the plug-in about a navigation (holding the decision until it answers), or refuses it unasked.
            A new-window request is refused at once and only asked about: the plug-in loads its address into this
            view if it wants it. A decision may be missing (window.open without one); there is nothing to hold then. */
        void ask (WebKitNavigationAction* action, WebKitPolicyDecision* decision, bool isNewWindow)
        {
            if (refusedWhileResetting (action, decision, isNewWindow))
                return;

            const char* uri = webkit_uri_request_get_uri (webkit_navigation_action_get_request (action));
            const std::string address (uri != nullptr ? uri : "");
            const bool isUserGesture = webkit_navigation_action_is_user_gesture (action) != FALSE;

            // The navigation of a load the plug-in itself asked for is asked about even when the page has filled
            // the queue: the plug-in waits for that load's outcome. Only the first one of that address counts, so
            // a page cannot pass the bound by naming it again. (WebKit may have tidied the address, say with a
            // trailing slash; such a load then counts as the page's own.)
            const bool isPluginsLoad = ! isNewWindow && pluginsLoadAddress && *pluginsLoadAddress == address;
            if (isPluginsLoad)
                pluginsLoadAddress.reset();

            auto frame = address.size() <= webview::maxQuestionAddressBytes
                             ? webview::encode (webview::NavigationQuestion { nextQuestionId, isNewWindow, isUserGesture, address })
                             : std::vector<std::uint8_t>();

            const char* refusal = frame.empty() ? "its address is too long or not fit to ask about"
                                : ! isPluginsLoad && ! events.hasRoomForQuestion (frame.size()) ? "the plug-in is not reading its events"
                                : ! isPluginsLoad && questions.size() >= maxUnansweredQuestions ? "the plug-in has not answered the questions before it"
                                : nullptr;

            if (refusal != nullptr)
            {
                if (decision != nullptr)
                    webkit_policy_decision_ignore (decision);

                refusals.refused (std::string ("refused a ") + (isNewWindow ? "new window" : "navigation") + " unasked: "
                                  + refusal + ": " + forLog (address));

                // WebKit reports nothing for a refused navigation, so the scripts waiting for this load go on.
                if (isPluginsLoad && loadInProgress)
                    loadSettled();

                return;
            }

            const auto id = nextQuestionId++;

            if (isNewWindow && decision != nullptr)
                webkit_policy_decision_ignore (decision);
            else if (! isNewWindow)
                questions[id] = { WEBKIT_POLICY_DECISION (g_object_ref (decision)), loadInProgress ? loadGeneration : 0 };

            sendFrame (std::move (frame));
        }

        /** Questions the plug-in has read but not answered, each a navigation WebKit holds: a plug-in that reads
            but never answers must not let them pile up either. Above what the pipe and the queue can hold, so the
            queue's own bound is the one a stalled plug-in meets. */
        static constexpr std::size_t maxUnansweredQuestions = 4096;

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

        //==============================================================================
        // What the page may not do

        /** A response the view cannot show would become a download, and so would one the server sends as an
            attachment: neither is shown nor saved, and the page on view stays. */
        void decideResponse (WebKitResponsePolicyDecision* decision)
        {
            auto* response = webkit_response_policy_decision_get_response (decision);

            if (webkit_response_policy_decision_is_mime_type_supported (decision) && ! isAttachment (response))
            {
                webkit_policy_decision_use (WEBKIT_POLICY_DECISION (decision));
                return;
            }

            webkit_policy_decision_ignore (WEBKIT_POLICY_DECISION (decision));

            const char* uri = webkit_uri_response_get_uri (response);
            const char* mimeType = webkit_uri_response_get_mime_type (response);
            refusals.refused ("refused a response that would have been a download (" + forLog (mimeType != nullptr ? mimeType : "")
                              + "): " + forLog (uri != nullptr ? uri : ""));
        }

        static bool isAttachment (WebKitURIResponse* response)
        {
            auto* headers = webkit_uri_response_get_http_headers (response);
            char* disposition = nullptr;

            if (headers == nullptr || ! soup_message_headers_get_content_disposition (headers, &disposition, nullptr))
                return false;

            const bool attachment = g_ascii_strcasecmp (disposition, "attachment") == 0;
            g_free (disposition);
            return attachment;
        }

        /** Every way to a download ends here (a link with a download attribute, a script's blob, the context
            menu), before anything is written. */
        static void onDownloadStarted (WebKitWebContext*, WebKitDownload* download, gpointer self)
        {
            webkit_download_cancel (download);

            const char* uri = webkit_uri_request_get_uri (webkit_download_get_request (download));
            static_cast<Helper*> (self)->refusals.refused ("refused a download: " + forLog (uri != nullptr ? uri : ""));
        }

        static gboolean onFileChooser (WebKitWebView*, WebKitFileChooserRequest* request, gpointer self)
        {
            webkit_file_chooser_request_cancel (request);
            static_cast<Helper*> (self)->refusals.refused ("refused the page a file chooser");
            return TRUE;
        }

        static gboolean onPrint (WebKitWebView*, WebKitPrintOperation*, gpointer self)
        {
            static_cast<Helper*> (self)->refusals.refused ("refused the page printing");
            return TRUE;
        }

        static gboolean onPermissionRequest (WebKitWebView*, WebKitPermissionRequest* request, gpointer self)
        {
            webkit_permission_request_deny (request);
            static_cast<Helper*> (self)->refusals.refused (std::string ("refused the page a permission: ")
                                                           + G_OBJECT_TYPE_NAME (request));
            return TRUE;
        }

        //==============================================================================
        // What happened to the page

        static void onLoadChanged (WebKitWebView* view, WebKitLoadEvent event, gpointer self)
        {
            auto& helper = *static_cast<Helper*> (self);

            if (event == WEBKIT_LOAD_STARTED)
                helper.loadHasFailed = false;

            if (helper.resetting)
            {
                if (event == WEBKIT_LOAD_COMMITTED)
                    helper.clearWebsiteData();

                return;
            }

            if (event == WEBKIT_LOAD_COMMITTED)
            {
                // The view's address moves on with the page (a fragment it sets while it loads, the next load):
                // the load that finishes is the one that committed here.
                const char* uri = webkit_web_view_get_uri (view);
                helper.committedAddress = uri != nullptr ? uri : "";
                helper.loadSettled();
            }

            // WebKit ends a failed load with "finished" too; that one was reported as its failure, or as nothing.
            if (event == WEBKIT_LOAD_FINISHED && ! helper.loadHasFailed)
                helper.send (webview::PageFinished { helper.committedAddress });
        }

        static gboolean onLoadFailed (WebKitWebView*, WebKitLoadEvent event, gchar* failingUri, GError* error, gpointer self)
        {
            auto& helper = *static_cast<Helper*> (self);
            helper.loadHasFailed = true;

            // The old page's last load, stopped by the reset, or the reset's own (which then ends without it).
            if (helper.resetting)
            {
                if (event != WEBKIT_LOAD_COMMITTED && ! (error->domain == WEBKIT_NETWORK_ERROR
                                                         && error->code == WEBKIT_NETWORK_ERROR_CANCELLED))
                    helper.clearWebsiteData();

                return TRUE;
            }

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
            // What the old page does while it is being dropped is nobody's concern: the plug-in ignores it too.
            if (resetting && ! std::holds_alternative<webview::ResetDone> (message))
                return;

            auto frame = webview::encode (message);

            if (frame.empty())
            {
                webview::helper::logLine ("an event could not be encoded and was dropped");
                return;
            }

            sendFrame (std::move (frame));
        }

        void sendFrame (std::vector<std::uint8_t> frame)
        {
            if (! events.send (std::move (frame)))
                refusals.refused ("dropped an event: the plug-in has not read its events for too long");
        }

        //==============================================================================
        void showBackground (const GdkRGBA& colour)
        {
            auto* css = gtk_css_provider_new();
            auto* colourText = gdk_rgba_to_string (&colour);
            const auto rule = std::string ("window { background-color: ") + colourText + "; }";
            g_free (colourText);

            if (gtk_css_provider_load_from_data (css, rule.c_str(), -1, nullptr))
                gtk_style_context_add_provider (gtk_widget_get_style_context (plug), GTK_STYLE_PROVIDER (css),
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

            g_object_unref (css);
        }

        //==============================================================================
        GtkWidget* plug = nullptr;
        WebKitWebView* view = nullptr;
        WebKitWebContext* context = nullptr;
        WebKitSettings* settings = nullptr;
        std::optional<GdkRGBA> background;

        bool resetting = false, resetCommitted = false;
        int resetsOwed = 0;
        guint resetTimer = 0;

        webview::FrameReader commands;
        std::deque<Step> pending;
        bool loadInProgress = false, runningSteps = false;
        std::uint64_t loadGeneration = 0;
        guint loadWaitTimer = 0;
        bool loadHasFailed = false;
        std::string committedAddress;
        std::optional<std::string> pluginsLoadAddress;   // until its navigation is asked about

        struct Question
        {
            WebKitPolicyDecision* decision;
            std::uint64_t loadGeneration;   // the load on its way when asked, 0 if none
        };

        std::map<std::uint64_t, Question> questions;
        std::uint64_t nextQuestionId = 1;

        webview::helper::EventPipe events { webview::eventDescriptor };
        webview::helper::RefusalLog refusals;
    };

    //==============================================================================
    /** The pages' background, if the plug-in gave one ("--background" and six hexadecimal digits). */
    std::optional<GdkRGBA> backgroundFrom (int argc, char** argv)
    {
        for (int i = 1; i + 1 < argc; ++i)
        {
            if (std::strcmp (argv[i], "--background") != 0)
                continue;

            const std::string digits (argv[i + 1]);
            GdkRGBA colour {};

            if (digits.size() == 6 && digits.find_first_not_of ("0123456789abcdefABCDEF") == std::string::npos
                && gdk_rgba_parse (&colour, ("#" + digits).c_str()))
                return colour;

            endBecause ("usage: --background takes six hexadecimal digits");
        }

        return std::nullopt;
    }

    void tieToParent (int argc, char** argv)
    {
        // Asked for before anything else that takes time, so that the plug-in's process cannot die unnoticed.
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
    if (! keepPipeToThisProcess (webview::commandDescriptor) || ! keepPipeToThisProcess (webview::eventDescriptor))
        endBecause ("the pipes are not on descriptors 3 and 4");

    tieToParent (argc, argv);

    // A write to a closed event pipe must come back as EPIPE, which ends the helper in an orderly way.
    std::signal (SIGPIPE, SIG_IGN);

    // WebKit's web process asks GStreamer about any response type it does not know (is it a playable medium?),
    // and GStreamer then scans its plug-ins and writes its registry under ~/.cache. The page plays no media (see
    // the settings), so GStreamer needs no plug-ins here; without the registry it writes nothing. WebKit's own
    // processes inherit this.
    setenv ("GST_REGISTRY_DISABLE", "yes", 1);

    // Without a session's runtime folder, GLib's settings (read by GTK and WebKit's processes) fall back to a
    // database file under ~/.cache; a desktop session always has that folder, a bare one may not. The helper
    // changes no setting, so it reads the defaults from memory then and writes nothing under the user's home.
    if (getenv ("XDG_RUNTIME_DIR") == nullptr)
        setenv ("GSETTINGS_BACKEND", "memory", 1);

    // Without a session bus, GLib would start one of its own (dbus-launch's autolaunch), a daemon that outlives
    // the helper and the plug-in. The page needs no bus: accessibility is off and nothing else of ours asks.
    if (getenv ("DBUS_SESSION_BUS_ADDRESS") == nullptr)
        setenv ("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);

    // GtkPlug is X11 only, also in a Wayland session.
    setenv ("GDK_BACKEND", "x11", 1);
    gdk_set_allowed_backends ("x11");

    if (! gtk_init_check (&argc, &argv))
        endBecause ("no X display");

    Helper helper (backgroundFrom (argc, argv));
    gtk_main();
    return 0;
}
