#include "WebViewCommandQueue.h"

namespace
{
    const juce::String scriptScheme = "javascript:";
}

WebViewCommandQueue::WebViewCommandQueue (Sender sender, int loadTimeout)
    : sendToView (std::move (sender)), loadTimeoutMs (loadTimeout)
{
}

WebViewCommandQueue::~WebViewCommandQueue()
{
    stopTimer();
}

//==============================================================================
void WebViewCommandQueue::navigate (const juce::String& address)
{
    // Web views take the scheme in any case.
    if (address.startsWithIgnoreCase (scriptScheme))
    {
        const auto script = address.substring (scriptScheme.length());

        if (! commands.empty() && commands.back().isScript)
            commands.back().scripts.add (script);
        else
            commands.push_back ({ true, {}, juce::StringArray (script) });
    }
    else
    {
        commands.push_back ({ false, address, {} });
    }

    sendWhatMayGo();
}

bool WebViewCommandQueue::isScriptSignal (const juce::String& address)
{
    const auto marker = "#" + juce::String (signalKey) + "=";

    if (! address.contains (marker))
        return false;

    // A late signal of a script given up on by the timeout is cancelled all the same, but lets nothing go.
    if (waitingForScript
        && address.fromLastOccurrenceOf (marker, false, false) == juce::String (lastSerial))
    {
        stopTimer();
        waitingForScript = false;
        sendWhatMayGo();
    }

    return true;
}

void WebViewCommandQueue::pageLoadEnded()
{
    if (! waitingForPageLoad)
        return;

    stopTimer();
    waitingForPageLoad = false;
    sendWhatMayGo();
}

void WebViewCommandQueue::addressRefused (const juce::String& address)
{
    if (address == lastAddress)
        pageLoadEnded();
}

//==============================================================================
void WebViewCommandQueue::sendWhatMayGo()
{
    while (! waitingForScript && ! commands.empty())
    {
        if (waitingForPageLoad && commands.front().isScript)
            return;

        auto command = std::move (commands.front());
        commands.pop_front();

        if (command.isScript)
        {
            // Each script in a try block of its own: a page without the game throws on the game's scripts, and the
            // signal must still go. The address's value must be undefined, or the view would show it as the page.
            juce::String address (scriptScheme);

            for (const auto& script : command.scripts)
                address << "try{" << script << "}catch(e){};";

            address << "void(location.hash='" << signalKey << "=" << ++lastSerial << "')";

            waitingForScript = true;
            startTimer (signalTimeoutMs);
            sendToView (address);
        }
        else
        {
            waitingForPageLoad = true;
            lastAddress = command.address;
            startTimer (loadTimeoutMs);
            sendToView (command.address);
        }
    }
}

void WebViewCommandQueue::timerCallback()
{
    // Only one wait runs at a time: nothing is sent while a script is on its way, and a script never goes while
    // a page loads.
    stopTimer();
    waitingForScript = false;
    waitingForPageLoad = false;
    sendWhatMayGo();
}
