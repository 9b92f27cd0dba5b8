#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <memory>

// Properties of rendered audio, measured on the audio itself, and the reference it is measured against.
namespace kestrix::test
{
    /** A sample decoded at its own rate by the framework's formats, independently of any sampler. */
    struct DecodedSample
    {
        juce::AudioBuffer<float> audio;
        double sampleRate = 0.0;

        double seconds() const { return audio.getNumSamples() / sampleRate; }
    };

    inline DecodedSample decodeSample (std::unique_ptr<juce::InputStream> stream)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();

        DecodedSample sample;
        if (std::unique_ptr<juce::AudioFormatReader> reader { formats.createReaderFor (std::move (stream)) })
        {
            sample.sampleRate = reader->sampleRate;
            sample.audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
            reader->read (&sample.audio, 0, (int) reader->lengthInSamples, 0, true, true);
        }

        return sample;
    }

    /** The level below which a frame counts as silent: -80 dBFS, far under any sample's fade-out. */
    constexpr float audibleThreshold = 1.0e-4f;

    inline float frameMagnitude (const juce::AudioBuffer<float>& audio, int frame)
    {
        auto magnitude = 0.0f;
        for (int channel = 0; channel < audio.getNumChannels(); ++channel)
            magnitude = std::max (magnitude, std::abs (audio.getSample (channel, frame)));
        return magnitude;
    }

    /** Index of the first frame above the threshold on any channel, or -1 when there is none. */
    inline int firstAudibleFrame (const juce::AudioBuffer<float>& audio, float threshold = audibleThreshold)
    {
        for (int frame = 0; frame < audio.getNumSamples(); ++frame)
            if (frameMagnitude (audio, frame) > threshold)
                return frame;
        return -1;
    }

    /** Index of the last frame above the threshold on any channel, or -1 when there is none. */
    inline int lastAudibleFrame (const juce::AudioBuffer<float>& audio, float threshold = audibleThreshold)
    {
        for (int frame = audio.getNumSamples(); --frame >= 0;)
            if (frameMagnitude (audio, frame) > threshold)
                return frame;
        return -1;
    }

    /** How long the sound lasts, from the start of the buffer to the end of its last audible frame. */
    inline double audibleSeconds (const juce::AudioBuffer<float>& audio, double sampleRate)
    {
        return (lastAudibleFrame (audio) + 1) / sampleRate;
    }

    /** Root mean square over all channels of a span of frames. */
    inline double rms (const juce::AudioBuffer<float>& audio, int start, int numFrames)
    {
        auto sum = 0.0;
        for (int channel = 0; channel < audio.getNumChannels(); ++channel)
            for (int frame = start; frame < start + numFrames; ++frame)
                sum += juce::square ((double) audio.getSample (channel, frame));

        return std::sqrt (sum / (numFrames * audio.getNumChannels()));
    }

    /** Sign changes of the left channel per second over the audible span: a measure of pitch that needs no
        knowledge of the sound, and that resampling keeps while a wrong playback rate scales it. */
    inline double zeroCrossingsPerSecond (const juce::AudioBuffer<float>& audio, double sampleRate)
    {
        const auto first = firstAudibleFrame (audio), last = lastAudibleFrame (audio);
        if (first < 0 || last <= first)
            return 0.0;

        const auto* samples = audio.getReadPointer (0);
        auto crossings = 0;
        for (int frame = first + 1; frame <= last; ++frame)
            if ((samples[frame - 1] >= 0.0f) != (samples[frame] >= 0.0f))
                ++crossings;

        return crossings * sampleRate / (last - first);
    }

    /** True when every sample of every channel is exactly zero. */
    inline bool isDigitalSilence (const juce::AudioBuffer<float>& audio)
    {
        for (int channel = 0; channel < audio.getNumChannels(); ++channel)
            if (audio.findMinMax (channel, 0, audio.getNumSamples()) != juce::Range<float>())
                return false;
        return true;
    }
}
