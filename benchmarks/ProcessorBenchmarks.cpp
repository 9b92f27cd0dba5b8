#include "DSP/KestrixPluginProcessor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

// Figures only: the block callback's cost, alone and as a ratio to the framework's bare sampler, and the
// processor's construction time. Nothing here asserts.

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

    /** The four longest sounds on four channels each, with the host's MIDI. Struck every 256 blocks (2.7 s, shorter
        than any of them), so the voices never run out; the new notes take over the sounding voices. */
    juce::MidiBuffer sixteenNotes()
    {
        auto midi = hostMidi();
        for (int channel = 1; channel <= 4; ++channel)
            for (const auto* name : { "game_over", "goal_pc", "goal_player", "win_panel" })
                midi.addEvent (juce::MidiMessage::noteOn (channel, soundNotes.at (name), (juce::uint8) 100), 0);
        return midi;
    }

    constexpr juce::int64 blocksBetweenStrikes = 256;

    int activeVoices (const juce::Synthesiser& synth)
    {
        auto voices = 0;
        for (int i = 0; i < synth.getNumVoices(); ++i)
            voices += synth.getVoice (i)->isVoiceActive() ? 1 : 0;
        return voices;
    }

    /** The worst ordinary case: all sixteen voices sounding, with the host's MIDI passing through. */
    void blockWithSixteenVoices (benchmark::State& state)
    {
        const juce::ScopedJuceInitialiser_GUI framework;
        KestrixAudioProcessor processor;
        processor.prepareToPlay (sampleRate, blockSize);

        const auto strike = sixteenNotes();

        juce::AudioBuffer<float> audio (2, blockSize);
        const auto midiTemplate = hostMidi();
        juce::MidiBuffer midi;
        midi.ensureSize (4096);

        auto fewestVoices = processor.synth.getNumVoices();
        juce::int64 block = 0;

        for (auto _ : state)
        {
            midi.clear();
            midi.addEvents ((block++ % blocksBetweenStrikes == 0) ? strike : midiTemplate, 0, -1, 0);
            processor.processBlock (audio, midi);
            benchmark::DoNotOptimize (audio.getReadPointer (0));

            fewestVoices = std::min (fewestVoices, activeVoices (processor.synth));
        }

        state.counters["x_realtime"] = benchmark::Counter ((double) state.iterations() * blockSize / sampleRate,
                                                           benchmark::Counter::kIsRate);
        // Shows that the figure is the one for sixteen voices throughout.
        state.counters["fewest_voices"] = fewestVoices;
    }

    /** The block callback beside the framework's sampler alone, in one run: a bare juce::Synthesiser with sixteen
        new voices and the processor's own ten sounds, fed the same MIDI. Each iteration times one block of each,
        so both see the same machine state; "ratio" is the callback's cost over the bare sampler's. The bare block
        clears its buffer too, as any host-facing sampler must, since the voices add into it. */
    void blockBesideBareSynthesiser (benchmark::State& state)
    {
        const juce::ScopedJuceInitialiser_GUI framework;
        KestrixAudioProcessor processor;
        processor.prepareToPlay (sampleRate, blockSize);

        juce::Synthesiser bare;
        for (int i = 0; i < processor.synth.getNumVoices(); ++i)
            bare.addVoice (new juce::SamplerVoice());
        for (int i = 0; i < processor.synth.getNumSounds(); ++i)
            bare.addSound (processor.synth.getSound (i));
        bare.setCurrentPlaybackSampleRate (sampleRate);

        const auto strike = sixteenNotes();
        const auto midiTemplate = hostMidi();
        juce::AudioBuffer<float> processorAudio (2, blockSize), bareAudio (2, blockSize);
        juce::MidiBuffer processorMidi, bareMidi;
        processorMidi.ensureSize (4096);
        bareMidi.ensureSize (4096);

        using Clock = std::chrono::steady_clock;
        Clock::duration processorTime {}, bareTime {};
        auto fewestVoices = bare.getNumVoices();
        juce::int64 block = 0;

        for (auto _ : state)
        {
            const auto& events = (block++ % blocksBetweenStrikes == 0) ? strike : midiTemplate;
            processorMidi.clear();
            processorMidi.addEvents (events, 0, -1, 0);
            bareMidi.clear();
            bareMidi.addEvents (events, 0, -1, 0);

            const auto processorStart = Clock::now();
            processor.processBlock (processorAudio, processorMidi);
            const auto bareStart = Clock::now();
            bareAudio.clear();
            bare.renderNextBlock (bareAudio, bareMidi, 0, blockSize);
            const auto bareEnd = Clock::now();

            benchmark::DoNotOptimize (processorAudio.getReadPointer (0));
            benchmark::DoNotOptimize (bareAudio.getReadPointer (0));
            processorTime += bareStart - processorStart;
            bareTime += bareEnd - bareStart;

            fewestVoices = std::min ({ fewestVoices, activeVoices (processor.synth), activeVoices (bare) });
        }

        const auto microseconds = [] (Clock::duration d) { return std::chrono::duration<double, std::micro> (d).count(); };

        state.counters["processor_us"] = benchmark::Counter (microseconds (processorTime), benchmark::Counter::kAvgIterations);
        state.counters["bare_synth_us"] = benchmark::Counter (microseconds (bareTime), benchmark::Counter::kAvgIterations);
        state.counters["ratio"] = bareTime.count() > 0 ? (double) processorTime.count() / (double) bareTime.count() : 0.0;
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
BENCHMARK (blockBesideBareSynthesiser)->Unit (benchmark::kMicrosecond);
BENCHMARK (construction)->Unit (benchmark::kMillisecond);

BENCHMARK_MAIN();
