#include "WebViewComponent.h"

#include "WebView/WebViewHelperProcess.h"
#include "WebView/WebViewProtocol.h"
#include "WebView/XErrorTrap.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

using namespace kestrix::webview;

// The framework has a Message class of its own.
using HelperMessage = kestrix::webview::Message;

namespace
{
    /** Decodes the percent-escapes of a "javascript:" address as an address bar does before running it: only a
        "%" followed by two hexadecimal digits is an escape; any other "%" stays as it is. Bytes, not characters:
        the escapes may spell UTF-8. */
    std::string decodeScript (const std::string& text)
    {
        const auto hexValue = [] (char c) -> int
        {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };

        std::string decoded;
        decoded.reserve (text.size());

        for (std::size_t i = 0; i < text.size(); ++i)
        {
            if (text[i] == '%' && i + 2 < text.size()
                && hexValue (text[i + 1]) >= 0 && hexValue (text[i + 2]) >= 0)
            {
                decoded += (char) (hexValue (text[i + 1]) * 16 + hexValue (text[i + 2]));
                i += 2;
            }
            else
            {
                decoded += text[i];
            }
        }

        return decoded;
    }

    constexpr const char* scriptScheme = "javascript:";

    /** A command for the helper from an address given to the view. */
    HelperMessage commandForAddress (const juce::String& address)
    {
        // The scheme is matched without case, as the view itself would.
        if (address.startsWithIgnoreCase (scriptScheme))
            return RunScript { decodeScript (address.substring ((int) std::strlen (scriptScheme)).toStdString()) };

        return Load { address.toStdString() };
    }

    juce::String fromUtf8 (const std::string& text)
    {
        return juce::String::fromUTF8 (text.data(), (int) text.size());
    }

    /** What the view keeps of its commands is bounded: the oldest make way. */
    template <typename Item>
    void keepLatest (std::deque<Item>& items, Item item)
    {
        items.push_back (std::move (item));

        while ((int) items.size() > WebViewComponent::maxCommandsWaitingForHelper)
            items.pop_front();
    }

    /** Embedded windows taken out of their views, each deleted from the message loop once what it posted itself
        has run (the framework's XEmbedComponent posts work for the loop when its window is resized, holding a
        plain pointer to itself). Those still here when the framework shuts down, whose deletion message will
        never run, are deleted with it, while the X connection is still open. */
    class RemovedEmbeddedWindows final : public juce::DeletedAtShutdown
    {
    public:
        RemovedEmbeddedWindows() = default;

        ~RemovedEmbeddedWindows() override
        {
            callIgnoringXErrors ([this] { windows.clear(); });
            clearSingletonInstance();
        }

        static void deleteLater (std::unique_ptr<juce::XEmbedComponent> window)
        {
            auto* raw = window.get();
            getInstance()->windows.add (window.release());

            juce::MessageManager::callAsync ([raw]
            {
                if (auto* removed = getInstanceWithoutCreating())
                    callIgnoringXErrors ([&] { removed->windows.removeObject (raw); });
            });
        }

        JUCE_DECLARE_SINGLETON_SINGLETHREADED_MINIMAL (RemovedEmbeddedWindows)

    private:
        juce::OwnedArray<juce::XEmbedComponent> windows;

        JUCE_DECLARE_NON_COPYABLE (RemovedEmbeddedWindows)
    };

    JUCE_IMPLEMENT_SINGLETON (RemovedEmbeddedWindows)

    //==============================================================================
    /** What a view leaves when it is deleted: its helper, reset to a blank page with no history or website data,
        with its window unmapped, kept for the next view for a while, so that an editor opened again shows its page
        without waiting for GTK, WebKit and their processes to start. One at most; it goes at the grace period's
        end, at the framework's shutdown, or when it ends by itself. Message thread only. */
    class KeptHelper final : public juce::DeletedAtShutdown, private juce::Timer
    {
    public:
        struct Kept
        {
            std::shared_ptr<HelperProcess> helper;
            unsigned long windowId = 0;
            std::string executable;
            std::optional<juce::Colour> background;
        };

        KeptHelper() = default;

        ~KeptHelper() override
        {
            stopTimer();
            HelperProcess::retire (std::move (kept.helper));
            clearSingletonInstance();
        }

        /** Resets the helper and keeps it; a helper that can no longer be reset is let go instead. */
        static void keep (Kept toKeep)
        {
            auto& self = *getInstance();
            self.letGo();

            const auto number = ++self.keptNumber;

            // Until a view takes it, its events are dropped; its end lets it go (from the message loop: these run on
            // its pipe thread).
            const auto rebound = toKeep.helper->rebind ([] (HelperMessage, std::shared_ptr<HelperProcess::EventShare>) {},
                                                     [number] (const std::string&)
                                                     {
                                                         juce::MessageManager::callAsync ([number]
                                                         {
                                                             if (auto* keeper = getInstanceWithoutCreating())
                                                                 if (keeper->keptNumber == number)
                                                                     keeper->letGo();
                                                         });
                                                     });

            if (! rebound || gracePeriodMs <= 0 || toKeep.helper->reset() != HelperProcess::SendResult::queued)
            {
                HelperProcess::retire (std::move (toKeep.helper));
                return;
            }

            self.kept = std::move (toKeep);
            self.startTimer (gracePeriodMs);
        }

        /** The kept helper with the given handlers, if there is one for this program and background. */
        static std::optional<Kept> take (const std::string& executable, const std::optional<juce::Colour>& background,
                                         HelperProcess::EventHandler onEvent, HelperProcess::FailureHandler onFailure)
        {
            auto* self = getInstanceWithoutCreating();

            if (self == nullptr || self->kept.helper == nullptr)
                return std::nullopt;

            self->stopTimer();
            auto taken = std::exchange (self->kept, {});

            if (taken.executable != executable || taken.background != background
                || ! taken.helper->rebind (std::move (onEvent), std::move (onFailure)))
            {
                HelperProcess::retire (std::move (taken.helper));
                return std::nullopt;
            }

            return taken;
        }

        static int getProcessId()
        {
            auto* self = getInstanceWithoutCreating();
            return self != nullptr && self->kept.helper != nullptr ? (int) self->kept.helper->getProcessId() : 0;
        }

        static inline int gracePeriodMs = WebViewComponent::keptHelperGracePeriodMs;

        JUCE_DECLARE_SINGLETON_SINGLETHREADED_MINIMAL (KeptHelper)

    private:
        void letGo()
        {
            stopTimer();
            HelperProcess::retire (std::exchange (kept.helper, nullptr));
            kept = {};
        }

        void timerCallback() override
        {
            letGo();
        }

        Kept kept;
        std::uint64_t keptNumber = 0;

        JUCE_DECLARE_NON_COPYABLE (KeptHelper)
    };

    JUCE_IMPLEMENT_SINGLETON (KeptHelper)

    /** Some function of our code, for dladdr to find the object that holds it. */
    void markerOfOurCode() {}
}

//==============================================================================
class WebViewComponent::Pimpl : private juce::Timer
{
public:
    Pimpl (WebViewComponent& ownerToUse, const juce::File& helperExecutable)
        : owner (ownerToUse), executable (helperExecutable)
    {
    }

    ~Pimpl()
    {
        // Returns at once. A helper whose window was embedded is reset and kept for the next view; any other goes:
        // the reaper sends the quit, closes the pipes and kills the helper if it stays.
        stopTimer();
        const auto embeddedWindow = embedded != nullptr ? windowId : 0;
        removeEmbeddedWindow();

        if (helper != nullptr && embeddedWindow != 0)
            KeptHelper::keep ({ std::move (helper), embeddedWindow, executable.getFullPathName().toStdString(), background });
        else
            HelperProcess::retire (std::move (helper));
    }

    //==============================================================================
    void goToURL (const juce::String& address)
    {
        auto command = commandForAddress (address);

        if (const auto* load = std::get_if<Load> (&command))
        {
            lastPageAddress = load->address;
            repeatLastPageWhenShown = true;
        }

        send (std::move (command));
        startIfWanted();
    }

    void stop()
    {
        if (helper != nullptr)
            send (Stop {});
    }

    void visibilityChanged()
    {
        if (owner.isVisible())
        {
            showEmbeddedWindow();
            startIfWanted();
        }
        else
        {
            hideEmbeddedWindow();
        }

        updateShowing();
    }

    void parentHierarchyChanged()
    {
        updateShowing();
    }

    bool isNavigationUserStarted() const noexcept      { return askingAboutUserGesture; }

    void resized()
    {
        if (embedded != nullptr)
            embedded->setBounds (owner.getLocalBounds());
    }

    int getHelperProcessId() const noexcept             { return helper != nullptr ? (int) helper->getProcessId() : 0; }

    void setPageBackground (juce::Colour colour)
    {
        background = colour;
        owner.setOpaque (colour.isOpaque());
        owner.repaint();
    }

    void paint (juce::Graphics& g)
    {
        // Until the helper's window covers it.
        if (background)
            g.fillAll (*background);
    }
    unsigned long getHelperWindowId() const noexcept    { return embedded != nullptr ? windowId : 0; }

private:
    //==============================================================================
    /** A failed helper is not started again by itself: only when the owner gives an address while the view is
        visible, or shows the view again, after it has been told of the failure. */
    void startIfWanted()
    {
        if (helper != nullptr || failureOnItsWay || reportingFailure || ! owner.isVisible())
            return;

        JUCE_ASSERT_MESSAGE_THREAD

        const auto path = executable.getFullPathName();

        if (! executable.existsAsFile() || ::access (path.toRawUTF8(), X_OK) != 0)
        {
            juce::Logger::writeToLog ("WARNING: the web view helper " + path + " is missing or not executable.");
            reportFailure ("The web view helper " + path + " is missing or not executable.");
            return;
        }

        // Events of an earlier helper that are still on their way are dropped by their generation.
        const auto thisGeneration = ++generation;
        const juce::Component::SafePointer<WebViewComponent> safeOwner (&owner);

        // Both handlers run on the helper's pipe thread: they only post, and never wait for the message thread.
        // An event's share of the bound on events in flight goes with the posted call, and is given back when the
        // call has run or is dropped unrun.
        auto onEvent = [safeOwner, thisGeneration] (HelperMessage message, std::shared_ptr<HelperProcess::EventShare> share)
        {
            juce::MessageManager::callAsync ([safeOwner, thisGeneration, message = std::move (message), share = std::move (share)]
            {
                if (auto* view = safeOwner.getComponent())
                    view->pimpl->handleEvent (thisGeneration, message);
            });
        };

        auto onFailure = [safeOwner, thisGeneration] (const std::string& what)
        {
            juce::MessageManager::callAsync ([safeOwner, thisGeneration, what]
            {
                if (auto* view = safeOwner.getComponent())
                    if (view->pimpl->generation == thisGeneration)
                        view->pimpl->helperFailed (fromUtf8 (what));
            });
        };

        // The helper a deleted view left is taken first: its window is there already, and its processes run.
        // Not after it failed: the next one starts afresh.
        auto kept = mayTakeKeptHelper ? KeptHelper::take (path.toStdString(), background, onEvent, onFailure)
                                      : std::nullopt;
        mayTakeKeptHelper = true;

        if (kept)
        {
            helper = std::move (kept->helper);
            takenHelperUnproven = true;

            // Hidden or not when it was kept, it shows its page to this view until told otherwise.
            helper->send (SetVisible { true });
        }
        else
        {
            std::string error;
            helper = HelperProcess::start (path.toStdString(), background ? background->toDisplayString (false).toStdString() : std::string(),
                                           std::move (onEvent), std::move (onFailure), error);

            if (helper == nullptr)
            {
                juce::Logger::writeToLog ("WARNING: " + fromUtf8 (error));
                reportFailure (fromUtf8 (error));
                return;
            }
        }

        // A new helper after a failure starts blank: it shows the last page asked for again, as a view that was
        // hidden repeats its last address when it is shown, unless the commands waiting for it load a page.
        const auto waitingLoadsAPage = std::any_of (waiting.begin(), waiting.end(), [] (const HelperMessage& m)
                                                    { return std::holds_alternative<Load> (m); });

        if (! waitingLoadsAPage && ! lastPageAddress.empty())
            waiting.push_front (Load { lastPageAddress });

        // That already shows the last page again; and a new helper shows its page until it is told otherwise.
        repeatLastPageWhenShown = false;
        helperToldVisible = true;
        startTimer (viewabilityCheckIntervalMs);

        auto commands = std::move (waiting);
        waiting.clear();

        for (auto& command : commands)
            send (std::move (command));

        // From the message loop, as a new helper's window is: the view may be in the middle of being made, not
        // yet in its window, and hosts that embed the editor's window size theirs as it comes.
        if (kept)
            juce::MessageManager::callAsync ([safeOwner, thisGeneration, window = kept->windowId]
            {
                if (auto* view = safeOwner.getComponent())
                    if (view->pimpl->generation == thisGeneration && view->pimpl->helper != nullptr)
                        view->pimpl->embed (window);
            });
    }

    void send (HelperMessage command)
    {
        if (helper == nullptr)
        {
            keepLatest (waiting, std::move (command));
            return;
        }

        // Kept for a helper taken from a deleted view that turns out to have ended meanwhile: the next one gets
        // them all.
        if (takenHelperUnproven)
            keepLatest (sentToUnproven, command);

        if (const auto* load = std::get_if<Load> (&command))
            keepLatest (loadsNotYetAsked, load->address);

        switch (helper->send (command))
        {
            case HelperProcess::SendResult::queued:
                break;

            case HelperProcess::SendResult::tooLong:
                juce::Logger::writeToLog ("WARNING: a command for the web view cannot be sent (too long, or not UTF-8) and was dropped.");
                break;

            case HelperProcess::SendResult::queueFull:
                helperFailed ("The web view helper no longer reads its commands.");
                break;
        }
    }

    //==============================================================================
    void handleEvent (std::uint64_t eventGeneration, const HelperMessage& message)
    {
        if (eventGeneration != generation || helper == nullptr)
            return;

        // A taken helper that speaks is alive after its reset.
        takenHelperUnproven = false;
        sentToUnproven.clear();

        if (const auto* hello = std::get_if<Hello> (&message))
        {
            if (hello->version != protocolVersion)
                helperFailed ("The web view helper speaks protocol version " + juce::String (hello->version)
                              + ", not " + juce::String (protocolVersion) + ".");
            else
                embed ((unsigned long) hello->windowId);
        }
        else if (const auto* question = std::get_if<NavigationQuestion> (&message))
        {
            const juce::Component::SafePointer<WebViewComponent> safeOwner (&owner);
            auto allow = false;

            // The helper refuses these itself; one that asks all the same is not trusted with the owner's time.
            if (question->address.size() > maxQuestionAddressBytes)
            {
                juce::Logger::writeToLog ("WARNING: the web view refused a navigation whose address is "
                                          + juce::String ((juce::int64) question->address.size()) + " bytes long.");
            }
            else
            {
                const auto address = fromUtf8 (question->address);
                askingAboutUserGesture = question->isUserGesture;

                // A new window is never opened: the owner may load its address here, which asks again.
                if (question->isNewWindow)
                    owner.newWindowAttemptingToLoad (address);
                else
                    allow = owner.pageAboutToLoad (address);

                if (safeOwner == nullptr)
                    return;

                askingAboutUserGesture = false;
            }

            if (eventGeneration != generation || helper == nullptr)
                return;

            send (Answer { question->questionId, allow });

            // A load of ours that is refused never starts, and the helper would hold every script after it for
            // that load's page: stopping it lets them run in the page on view. Only when no later load of ours
            // is on its way, which the stop would end instead.
            const auto ours = std::find (loadsNotYetAsked.begin(), loadsNotYetAsked.end(), question->address);

            if (! question->isNewWindow && ours != loadsNotYetAsked.end())
            {
                loadsNotYetAsked.erase (loadsNotYetAsked.begin(), ours + 1);

                if (! allow && loadsNotYetAsked.empty())
                    send (Stop {});
            }
        }
        else if (const auto* finished = std::get_if<PageFinished> (&message))
        {
            owner.pageFinishedLoading (fromUtf8 (finished->address));
        }
        else if (const auto* failed = std::get_if<LoadFailed> (&message))
        {
            owner.pageLoadHadNetworkError (fromUtf8 (failed->errorText));
        }
        else if (const auto* gone = std::get_if<WebProcessGone> (&message))
        {
            helperFailed ("The web view's web process has ended (" + fromUtf8 (gone->reason) + ").");
        }
        else
        {
            helperFailed ("The web view helper sent a message that only the plug-in sends.");
        }
    }

    /** Lets the failed helper go and tells the owner once, later, from the message loop: the owner's answer (the
        editor writes its offline page) must not start a helper again from inside this call. */
    void helperFailed (const juce::String& what)
    {
        stopTimer();
        removeEmbeddedWindow();
        HelperProcess::retire (std::move (helper));
        helper = nullptr;
        loadsNotYetAsked.clear();
        ++generation;

        // The helper a deleted view left may have ended while it waited, unnoticed until now: not this view's
        // failure. A new one starts with everything that was sent to it.
        if (std::exchange (takenHelperUnproven, false))
        {
            juce::Logger::writeToLog ("The kept web view helper had ended (" + what + "); a new one starts.");

            for (auto it = sentToUnproven.rbegin(); it != sentToUnproven.rend(); ++it)
                waiting.push_front (std::move (*it));

            sentToUnproven.clear();
            mayTakeKeptHelper = false;
            startIfWanted();
            return;
        }

        reportFailure (what);
    }

    void reportFailure (const juce::String& what)
    {
        if (failureOnItsWay)
            return;

        failureOnItsWay = true;

        juce::MessageManager::callAsync ([safeOwner = juce::Component::SafePointer<WebViewComponent> (&owner), what]
        {
            auto* view = safeOwner.getComponent();

            if (view == nullptr)
                return;

            auto& self = *view->pimpl;
            self.failureOnItsWay = false;
            self.reportingFailure = true;
            view->pageLoadHadNetworkError (what);

            if (safeOwner != nullptr)
                self.reportingFailure = false;
        });
    }

    //==============================================================================
    void embed (unsigned long helperWindow)
    {
        removeEmbeddedWindow();
        windowId = helperWindow;

        // Neither focus nor size goes to the helper's window: the host keeps its keyboard, and the view decides.
        callIgnoringXErrors ([&] { embedded = std::make_unique<juce::XEmbedComponent> (helperWindow, false, false); });

        if (owner.isVisible())
            showEmbeddedWindow();

        updateShowing();
    }

    //==============================================================================
    /** Whether the user can see the view: the component tree says so, and X says that our window and every window
        around it (the host's too) are mapped. */
    bool canBeSeen() const
    {
        if (! owner.isShowing())
            return false;

        auto* peer = owner.getPeer();
        return peer != nullptr && isWindowViewable ((unsigned long) peer->getNativeHandle());
    }

    /** A page can be throttled only once it has been shown: before that it has never been mapped anyway, and the
        first showing is no showing "again". */
    void updateShowing()
    {
        if (canBeSeen())
        {
            const auto again = shown == Shown::hidden;
            shown = Shown::shown;
            tellHelperVisible (true);

            if (again && repeatLastPageWhenShown && ! lastPageAddress.empty())
            {
                repeatLastPageWhenShown = false;
                send (Load { lastPageAddress });
            }
        }
        else if (shown != Shown::notYet)
        {
            shown = Shown::hidden;
            tellHelperVisible (false);
        }
    }

    void tellHelperVisible (bool visible)
    {
        if (helper != nullptr && helperToldVisible != visible)
        {
            helperToldVisible = visible;
            send (SetVisible { visible });
        }
    }

    void timerCallback() override
    {
        updateShowing();
    }

    /** The framework's XEmbedComponent keeps its window mapped while the component is hidden, and would show the
        page over whatever takes the view's place: taken out of the component tree, it is unmapped; put back, it is
        mapped again with its page. */
    void showEmbeddedWindow()
    {
        if (embedded == nullptr || embedded->getParentComponent() == &owner)
            return;

        callIgnoringXErrors ([&]
        {
            owner.addAndMakeVisible (*embedded);
            embedded->setBounds (owner.getLocalBounds());
        });
    }

    void hideEmbeddedWindow()
    {
        if (embedded != nullptr && embedded->getParentComponent() == &owner)
            callIgnoringXErrors ([&] { owner.removeChildComponent (embedded.get()); });
    }

    void removeEmbeddedWindow()
    {
        if (embedded == nullptr)
            return;

        // The helper's window may be gone already, with the helper.
        callIgnoringXErrors ([&]
        {
            embedded->removeClient();

            if (embedded->getParentComponent() == &owner)
                owner.removeChildComponent (embedded.get());
        });

        windowId = 0;

        // Without a client it posts nothing more; deleted from the message loop, it goes only after what it has
        // already posted.
        RemovedEmbeddedWindows::deleteLater (std::move (embedded));
    }

    //==============================================================================
    WebViewComponent& owner;
    const juce::File executable;

    std::shared_ptr<HelperProcess> helper;
    std::uint64_t generation = 0;
    std::unique_ptr<juce::XEmbedComponent> embedded;
    unsigned long windowId = 0;

    std::deque<HelperMessage> waiting;               // commands for a helper that does not run yet
    std::optional<juce::Colour> background;
    bool mayTakeKeptHelper = true, takenHelperUnproven = false;
    std::deque<HelperMessage> sentToUnproven;
    std::string lastPageAddress;
    std::deque<std::string> loadsNotYetAsked;  // loads sent to the helper that it has not asked about yet
    bool failureOnItsWay = false, reportingFailure = false;

    enum class Shown { notYet, shown, hidden };
    Shown shown = Shown::notYet;
    bool helperToldVisible = true, repeatLastPageWhenShown = false, askingAboutUserGesture = false;
};

//==============================================================================
WebViewComponent::WebViewComponent() : WebViewComponent (getHelperExecutable()) {}

WebViewComponent::WebViewComponent (const juce::File& helperExecutable)
    : pimpl (std::make_unique<Pimpl> (*this, helperExecutable))
{
}

WebViewComponent::~WebViewComponent()
{
    pimpl = nullptr;
}

void WebViewComponent::goToURL (const juce::String& url)      { pimpl->goToURL (url); }
void WebViewComponent::stop()                                 { pimpl->stop(); }

bool WebViewComponent::pageAboutToLoad (const juce::String&)               { return true; }
void WebViewComponent::pageFinishedLoading (const juce::String&)           {}
bool WebViewComponent::pageLoadHadNetworkError (const juce::String&)       { return false; }
void WebViewComponent::newWindowAttemptingToLoad (const juce::String&)     {}

int WebViewComponent::getHelperProcessId() const noexcept             { return pimpl->getHelperProcessId(); }
unsigned long WebViewComponent::getHelperWindowId() const noexcept    { return pimpl->getHelperWindowId(); }
int WebViewComponent::getNumHelpersBeingReaped()                      { return HelperProcess::getNumRetired(); }
int WebViewComponent::getKeptHelperProcessId()                        { return KeptHelper::getProcessId(); }
void WebViewComponent::setKeptHelperGracePeriod (int milliseconds)    { KeptHelper::gracePeriodMs = milliseconds; }

void WebViewComponent::setPageBackground (juce::Colour colour)        { pimpl->setPageBackground (colour); }
void WebViewComponent::paint (juce::Graphics& g)                      { pimpl->paint (g); }

void WebViewComponent::resized()             { pimpl->resized(); }
void WebViewComponent::visibilityChanged()   { pimpl->visibilityChanged(); }
void WebViewComponent::parentHierarchyChanged()   { pimpl->parentHierarchyChanged(); }

bool WebViewComponent::isNavigationUserStarted() const noexcept   { return pimpl->isNavigationUserStarted(); }

juce::File WebViewComponent::getHelperExecutable()
{
    // Never PATH: the helper that belongs to this build is the one in our own bundle (or beside the Standalone).
    Dl_info info {};
    link_map* object = nullptr;

    if (dladdr1 (reinterpret_cast<void*> (&markerOfOurCode), &info, reinterpret_cast<void**> (&object), RTLD_DL_LINKMAP) == 0)
        return {};

    // In an executable (the Standalone, a test) dladdr names the program as it was started, which may be a bare
    // name; the kernel knows its real path.
    const auto isMainProgram = object != nullptr && (object->l_name == nullptr || object->l_name[0] == 0);
    const auto ourObject = isMainProgram ? juce::File ("/proc/self/exe").getLinkedTarget()
                                         : juce::File::getCurrentWorkingDirectory()
                                               .getChildFile (juce::String::fromUTF8 (info.dli_fname));

    return ourObject.getSiblingFile (helperFileName);
}
