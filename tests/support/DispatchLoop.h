#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace kestrix::test
{
    /** Runs the message loop until the condition holds or the time is up; answers whether it held. */
    inline bool runDispatchLoopUntil (const std::function<bool()>& condition, int timeoutMs = 10000)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (! condition())
        {
            if (juce::Time::getMillisecondCounter() > end)
                return false;

            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }

        return true;
    }
}
