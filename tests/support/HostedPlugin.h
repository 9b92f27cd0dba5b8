#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <ostream>

#ifndef KESTRIX_VST3_BUNDLE
 #error "the host-side tests and benchmarks are built with the paths of the built bundles (see cmake/Tests.cmake)"
#endif

// The built plug-in bundles as a host finds and loads them, through the framework's own plug-in hosting.
namespace kestrix::test
{
    struct PluginFormat
    {
        const char* name;
        const char* bundle;

        // An LV2 plug-in's ports are fixed by its bundle, so a host can only run the default stereo layout; VST3
        // hosts may choose any layout the bus rule accepts.
        bool hostCanChooseMono;

        /** Where the plug-in's web view helper lies inside the bundle: beside the plug-in's binary. */
        juce::File helperExecutable() const
        {
            const juce::File folder (bundle);
            return juce::String (name) == "VST3" ? folder.getChildFile ("Contents/x86_64-linux/kestrix-webview")
                                                 : folder.getChildFile ("kestrix-webview");
        }
    };

    inline void PrintTo (const PluginFormat& format, std::ostream* os) { *os << format.name; }

    inline const PluginFormat pluginFormats[] {
        { "VST3", KESTRIX_VST3_BUNDLE, true },
        { "LV2",  KESTRIX_LV2_BUNDLE,  false },
    };

    /** A host's plug-in formats with a way to find and load the built bundle of one of them. */
    class PluginHost
    {
    public:
        static constexpr double sampleRate = 48000.0;
        static constexpr int blockSize = 512;

        PluginHost()   { formatManager.addDefaultFormats(); }

        juce::AudioPluginFormat* format (const PluginFormat& wanted) const
        {
            for (auto* f : formatManager.getFormats())
                if (f->getName() == wanted.name)
                    return f;

            return nullptr;
        }

        /** The plug-in as a host's scan describes it, or null when it is not found. */
        std::unique_ptr<juce::PluginDescription> describe (const PluginFormat& wanted) const
        {
            auto* f = format (wanted);

            if (f == nullptr)
                return nullptr;

            juce::OwnedArray<juce::PluginDescription> found;
            juce::String identifier = wanted.bundle;

            // An LV2 host names a plug-in by its URI, which it learns by scanning the folder that holds the bundle.
            if (juce::String (wanted.name) == "LV2")
            {
                const auto folder = juce::File (wanted.bundle).getParentDirectory();
                f->searchPathsForPlugins (juce::FileSearchPath (folder.getFullPathName()), false, false);
                identifier = KESTRIX_LV2_URI;
            }

            f->findAllTypesForFile (found, identifier);

            if (found.isEmpty())
                return nullptr;

            return std::make_unique<juce::PluginDescription> (*found[0]);
        }

        std::unique_ptr<juce::AudioPluginInstance> load (const juce::PluginDescription& description, juce::String& error) const
        {
            return formatManager.createPluginInstance (description, sampleRate, blockSize, error);
        }

        juce::AudioPluginFormatManager formatManager;
    };
}
