#include "DSP/KestrixPluginProcessor.h"

#include <benchmark/benchmark.h>

#include <algorithm>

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

    /** The worst ordinary case: all sixteen voices sounding, with the host's MIDI passing through. */
    void blockWithSixteenVoices (benchmark::State& state)
    {
        const juce::ScopedJuceInitialiser_GUI framework;
        KestrixAudioProcessor processor;
        processor.prepareToPlay (sampleRate, blockSize);

        // The four longest sounds on four channels each. Every 256 blocks (2.7 s, shorter than any of them) the
        // notes are struck again, so the voices never run out; the new notes take over the sounding voices.
        auto sixteenNotes = hostMidi();
        for (int channel = 1; channel <= 4; ++channel)
            for (const auto* name : { "game_over", "goal_pc", "goal_player", "win_panel" })
                sixteenNotes.addEvent (juce::MidiMessage::noteOn (channel, soundNotes.at (name), (juce::uint8) 100), 0);

        juce::AudioBuffer<float> audio (2, blockSize);
        const auto midiTemplate = hostMidi();
        juce::MidiBuffer midi;
        midi.ensureSize (4096);

        auto fewestVoices = processor.synth.getNumVoices();
        juce::int64 block = 0;

        for (auto _ : state)
        {
            midi.clear();
            midi.addEvents ((block++ % 256 == 0) ? sixteenNotes : midiTemplate, 0, -1, 0);
            processor.processBlock (audio, midi);
            benchmark::DoNotOptimize (audio.getReadPointer (0));

            auto voices = 0;
            for (int i = 0; i < processor.synth.getNumVoices(); ++i)
                voices += processor.synth.getVoice (i)->isVoiceActive() ? 1 : 0;
            fewestVoices = std::min (fewestVoices, voices);
        }

        state.counters["x_realtime"] = benchmark::Counter ((double) state.iterations() * blockSize / sampleRate,
                                                           benchmark::Counter::kIsRate);
        // Shows that the figure is the one for sixteen voices throughout.
        state.counters["fewest_voices"] = fewestVoices;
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
BENCHMARK (blockWithSixteenVoices)->Unit (benchmark::kMicrosecond);
BENCHMARK (construction)->Unit (benchmark::kMillisecond);

BENCHMARK_MAIN();
