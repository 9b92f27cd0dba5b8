#include "DSP/KestrixPluginProcessor.h"

#include <benchmark/benchmark.h>

// Figures only: the block callback's cost and the processor's construction time. Nothing here asserts.

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 512;

    /** Host MIDI of a busy track: a few control notes and controllers in every block. */
    juce::MidiBuffer hostMidi()
    {
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
        midi.addEvent (juce::MidiMessage::controllerEvent (1, 1, 64), 128);
        midi.addEvent (juce::MidiMessage::noteOff (1, 60), 256);
        midi.addEvent (juce::MidiMessage::pitchWheel (1, 9000), 384);
        return midi;
    }

    void blockWithHostMidi (benchmark::State& state)
    {
        const juce::ScopedJuceInitialiser_GUI framework;
        KestrixAudioProcessor processor;
        processor.prepareToPlay (sampleRate, blockSize);

        juce::AudioBuffer<float> audio (2, blockSize);
        const auto midiTemplate = hostMidi();
        juce::MidiBuffer midi;
        midi.ensureSize (4096);

        for (auto _ : state)
        {
            midi = midiTemplate;
            processor.processBlock (audio, midi);
            benchmark::DoNotOptimize (audio.getReadPointer (0));
        }

        // Seconds of audio rendered per second of processing time.
        state.counters["x_realtime"] = benchmark::Counter ((double) state.iterations() * blockSize / sampleRate,
                                                           benchmark::Counter::kIsRate);
    }

    void construction (benchmark::State& state)
    {
        const juce::ScopedJuceInitialiser_GUI framework;

        for (auto _ : state)
        {
            KestrixAudioProcessor processor;
            benchmark::DoNotOptimize (&processor);
        }
    }
}

BENCHMARK (blockWithHostMidi)->Unit (benchmark::kMicrosecond);
BENCHMARK (construction)->Unit (benchmark::kMillisecond);

BENCHMARK_MAIN();
