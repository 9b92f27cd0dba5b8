#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace kestrix::test
{

//==============================================================================
/**
    A JACK client of the tests, on a named server: it plays notes into a MIDI output port and records what comes
    back on its MIDI input port and on two audio input ports, as a person's MIDI keyboard, MIDI monitor and
    recorder would. Other clients' ports are joined to its own by name.

    The process callback neither allocates nor locks: notes wait in a fixed ring the test fills, incoming events go
    into a fixed array, and the audio is only measured.
*/
class JackTestClient
{
public:
    struct MidiEvent
    {
        std::uint8_t bytes[3] {};
        int size = 0;
        std::uint32_t frame = 0;    // the server's frame time at which it arrived
    };

    /** Opens the client on the server (never starting one); answers an empty string or what went wrong. */
    std::string open (const std::string& serverName, const std::string& clientName);
    ~JackTestClient();

    bool isOpen() const noexcept    { return client != nullptr; }

    /** The full names of other clients' ports whose name matches the pattern (a regular expression) and that
        are of MIDI or audio type, inputs or outputs. */
    std::vector<std::string> findPorts (const std::string& pattern, bool midi, bool inputs) const;

    /** Joins one of our ports to another client's: "midi_out", "midi_in", "audio_in_1", "audio_in_2". */
    std::string connect (const std::string& ourPort, const std::string& theirPort);

    /** Queued for the next period; answers false when the queue is full. */
    bool sendNote (bool on, int channel, int note, int velocity);

    /** What has come in on the MIDI input so far. */
    std::vector<MidiEvent> receivedMidi() const;

    /** Counts note-ons (velocity above 0) of a note on a channel (1 to 16) among the received events. */
    int countNoteOns (int channel, int note) const;

    std::int64_t getNonSilentSamples() const noexcept   { return nonSilentSamples.load(); }
    float getPeak() const noexcept                      { return peak.load(); }
    std::int64_t getRecordedSamples() const noexcept    { return recordedSamples.load(); }

    /** Starts counting the audio anew. */
    void resetAudioMeasures();

private:
    static int processCallback (std::uint32_t numFrames, void* self);
    int process (std::uint32_t numFrames);

    jack_client_t* client = nullptr;
    jack_port_t* midiOut = nullptr;
    jack_port_t* midiIn = nullptr;
    jack_port_t* audioIn[2] {};

    // Notes to send: the test thread writes, the process thread reads.
    std::array<MidiEvent, 64> outgoing {};
    std::atomic<std::uint32_t> outgoingWritten { 0 }, outgoingRead { 0 };

    // Events received: the process thread writes, the test thread reads up to the count.
    std::array<MidiEvent, 4096> incoming {};
    std::atomic<std::uint32_t> incomingCount { 0 };

    std::atomic<std::int64_t> nonSilentSamples { 0 }, recordedSamples { 0 };
    std::atomic<float> peak { 0.0f };
};

}
