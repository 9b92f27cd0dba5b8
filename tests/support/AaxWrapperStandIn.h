#pragma once

#include <JuceHeader.h>

namespace kestrix::test
{
    /**
        Does with the plug-in factory what the framework's AAX wrapper does, for tests on a machine without the AAX
        SDK: every description pass and every instance holds the framework initialised, and the framework shuts down
        (deleting its DeletedAtShutdown objects, the crash-reporting facade among them) when the last hold goes.
    */
    struct AaxWrapperStandIn
    {
        /** The wrapper's own factory call: marks the wrapper type around the product's factory. */
        static std::unique_ptr<juce::AudioProcessor> createProcessor()
        {
            juce::PluginHostType::jucePlugInClientCurrentWrapperType = juce::AudioProcessor::wrapperType_AAX;
            juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_AAX);
            std::unique_ptr<juce::AudioProcessor> processor (createPluginFilter());
            juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
            return processor;
        }

        /** What the host learns from a description pass. */
        struct Description
        {
            juce::String name;
            juce::AudioProcessor::WrapperType wrapperType = juce::AudioProcessor::wrapperType_Undefined;
            bool acceptsMidi = false, producesMidi = false;
            juce::StringArray outputLayouts;
            int processorsCreated = 0, processorsAlive = 0;
        };

        static Description describe()
        {
            const juce::ScopedJuceInitialiser_GUI hold;

            Description description;
            auto processor = createProcessor();
            ++description.processorsCreated;

            description.name = processor->getName();
            description.wrapperType = processor->wrapperType;
            description.acceptsMidi = processor->acceptsMidi();
            description.producesMidi = processor->producesMidi();

            // The wrapper offers one configuration per output stem that the bus rule accepts.
            using Set = juce::AudioChannelSet;
            for (const auto& set : { Set::mono(), Set::stereo(), Set::createLCR(), Set::quadraphonic(), Set::create5point1() })
            {
                juce::AudioProcessor::BusesLayout layout;
                layout.outputBuses.add (set);

                if (processor->checkBusesLayoutSupported (layout))
                    description.outputLayouts.add (set.getDescription());
            }

            processor.reset();
            return description;
        }

        /** One plug-in instance: a hold on the framework for its lifetime and the processor it was given. */
        struct Instance
        {
            Instance() : processor (createProcessor()) {}

            juce::ScopedJuceInitialiser_GUI hold;
            std::unique_ptr<juce::AudioProcessor> processor;
        };
    };
}
