#pragma once

#include <JuceHeader.h>

#include "DispatchLoop.h"

#include <dlfcn.h>

#include <functional>

namespace kestrix::test
{
    /** The folder the facade's log files go to, under the test's own HOME. */
    inline juce::File logFolder()
    {
        return juce::FileLogger::getSystemLogFileFolder().getChildFile ("Logs");
    }

    /** The log files in the order they were made: by name, and within one second the numbered ones after. */
    inline juce::Array<juce::File> logFiles()
    {
        auto files = logFolder().findChildFiles (juce::File::findFiles, false, "Kestrix*.log");

        std::sort (files.begin(), files.end(), [] (const juce::File& a, const juce::File& b)
        {
            const auto stampA = a.getFileName().substring (0, 26), stampB = b.getFileName().substring (0, 26);
            if (stampA != stampB)
                return stampA < stampB;

            return a.getFileName().length() != b.getFileName().length() ? a.getFileName().length() < b.getFileName().length()
                                                                          : a.getFileName() < b.getFileName();
        });

        return files;
    }

    /** The first direct child of parent with this name and type, or null. */
    template <typename ComponentType = juce::Component>
    ComponentType* findChild (juce::Component& parent, const juce::String& name)
    {
        for (auto* component : parent.getChildren())
            if (component->getName() == name)
                if (auto* typed = dynamic_cast<ComponentType*> (component))
                    return typed;

        return nullptr;
    }

    /** Collects what is logged while it is the current logger, and puts the previous one back. Code that logs from
        other threads while the test reads is read through getLines(). */
    class RecordingLogger final : public juce::Logger
    {
    public:
        RecordingLogger() : previous (juce::Logger::getCurrentLogger()) { juce::Logger::setCurrentLogger (this); }
        ~RecordingLogger() override { juce::Logger::setCurrentLogger (previous); }

        juce::StringArray getLines() const
        {
            const juce::ScopedLock sl (lock);
            return lines;
        }

        juce::StringArray lines;

    private:
        void logMessage (const juce::String& message) override
        {
            const juce::ScopedLock sl (lock);
            lines.add (message);
        }

        juce::CriticalSection lock;
        juce::Logger* previous;
    };

    /** Reads a whole file as bytes, so that line ends are seen as they are. */
    inline juce::String readBytes (const juce::File& file)
    {
        juce::MemoryBlock block;
        file.loadFileAsData (block);
        return juce::String::fromUTF8 (static_cast<const char*> (block.getData()), (int) block.getSize());
    }

    /** A loopback port on which nothing listens. */
    inline int closedLoopbackPort()
    {
        juce::StreamingSocket socket;
        socket.createListener (0, "127.0.0.1");
        const auto port = socket.getBoundPort();
        socket.close();
        return port;
    }

    /** A host keeps an X error handler of its own (the framework installs one only in a standalone application);
        without any, Xlib's default ends the process on the first error. On a bare X server with no window
        manager the framework's window set-up causes such errors, for window-manager atoms that nobody has made. */
    inline void installHostXErrorHandler()
    {
        // Xlib's header cannot sit beside the framework's names; its display and event pointers are opaque here.
        using ErrorHandler = int (*) (void* display, void* event);
        using SetErrorHandler = ErrorHandler (*) (ErrorHandler);

        if (auto* xlib = dlopen ("libX11.so.6", RTLD_LAZY))
            if (auto setHandler = reinterpret_cast<SetErrorHandler> (dlsym (xlib, "XSetErrorHandler")))
                setHandler ([] (void*, void*) { return 0; });
    }
}
