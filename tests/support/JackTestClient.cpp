/*
 * Runs a JACK client that sends queued note messages, records incoming MIDI events and measures
 * the audio on two inputs. The test thread calls open() first, then connect() and sendNote(), and
 * reads results through receivedMidi(), countNoteOns() and the audio getters. process() runs on
 * JACK's process thread. It shares the lock-free atomics and fixed arrays with the test thread:
 * the outgoing ring, the incoming array and the audio counters.
 */
#include "JackTestClient.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace kestrix::test
{

namespace
{
    // The library prints each failed attempt to reach a server that is still starting; the test says itself what
    // went wrong in the end.
    void quiet (const char*) {}
}

std::string JackTestClient::open (const std::string& serverName, const std::string& clientName)
{
    // Set before opening, so that failed attempts while the server starts print nothing.
    jack_set_error_function (quiet);
    jack_set_info_function (quiet);

    jack_status_t status {};
    // JackNoStartServer makes open fail when the named server is absent; JackUseExactName fails
    // instead of renaming on a name clash.
    client = jack_client_open (clientName.c_str(),
                               (jack_options_t) (JackNoStartServer | JackServerName | JackUseExactName),
                               &status, serverName.c_str());

    if (client == nullptr)
        return "the JACK server \"" + serverName + "\" took no client (status " + std::to_string ((int) status) + ")";

    midiOut = jack_port_register (client, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    midiIn = jack_port_register (client, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    audioIn[0] = jack_port_register (client, "audio_in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    audioIn[1] = jack_port_register (client, "audio_in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);

    if (midiOut == nullptr || midiIn == nullptr || audioIn[0] == nullptr || audioIn[1] == nullptr)
        return "could not register the test client's ports";

    // The callback must be set before jack_activate, since JACK does not accept a process callback
    // on an active client.
    jack_set_process_callback (client, processCallback, this);

    if (jack_activate (client) != 0)
        return "could not activate the test client";

    return {};
}

JackTestClient::~JackTestClient()
{
    if (client != nullptr)
    {
        // Deactivating first stops the process callback before the client, and with it the ports
        // and buffers it uses, is closed.
        jack_deactivate (client);
        jack_client_close (client);
    }
}

std::vector<std::string> JackTestClient::findPorts (const std::string& pattern, bool midi, bool inputs) const
{
    std::vector<std::string> names;

    if (client == nullptr)
        return names;

    if (auto** ports = jack_get_ports (client, pattern.c_str(), midi ? JACK_DEFAULT_MIDI_TYPE : JACK_DEFAULT_AUDIO_TYPE,
                                       inputs ? JackPortIsInput : JackPortIsOutput))
    {
        for (auto** p = ports; *p != nullptr; ++p)
            names.emplace_back (*p);

        jack_free (ports);
    }

    return names;
}

std::string JackTestClient::connect (const std::string& ourPort, const std::string& theirPort)
{
    jack_port_t* ours = ourPort == "midi_out"   ? midiOut
                      : ourPort == "midi_in"    ? midiIn
                      : ourPort == "audio_in_1" ? audioIn[0]
                      : ourPort == "audio_in_2" ? audioIn[1]
                                                : nullptr;

    if (client == nullptr || ours == nullptr)
        return "no port " + ourPort;

    const std::string ourName = jack_port_name (ours);
    // Only midi_out sends, so it is the source of the connection; every other port of ours
    // receives and is the destination.
    const auto outgoingPort = ours == midiOut;
    const auto result = outgoingPort ? jack_connect (client, ourName.c_str(), theirPort.c_str())
                                     : jack_connect (client, theirPort.c_str(), ourName.c_str());

    // A connection that already exists counts as success, so calling connect twice is harmless.
    if (result != 0 && result != EEXIST)
        return "could not connect " + ourName + " and " + theirPort;

    return {};
}

bool JackTestClient::sendNote (bool on, int channel, int note, int velocity)
{
    const auto written = outgoingWritten.load();

    // Unsigned subtraction stays right when the counters wrap. For example, written 70 and read 6
    // gives 64, which fills the 64-slot ring.
    if (written - outgoingRead.load() >= outgoing.size())
        return false;

    auto& e = outgoing[written % outgoing.size()];
    // Channel 1 gives status 0x90 for note-on and 0x80 for note-off; channel 10 gives 0x99.
    // Out-of-range channels wrap into 0 to 15 through the mask.
    e.bytes[0] = (std::uint8_t) ((on ? 0x90 : 0x80) | ((channel - 1) & 0x0f));
    e.bytes[1] = (std::uint8_t) (note & 0x7f);
    e.bytes[2] = (std::uint8_t) (velocity & 0x7f);
    e.size = 3;
    // Published only after the slot is filled, so the process thread never reads a half-written
    // event.
    outgoingWritten.store (written + 1);
    return true;
}

std::vector<JackTestClient::MidiEvent> JackTestClient::receivedMidi() const
{
    // The count never exceeds the array's size, because process() stops at a full array; the min
    // keeps the copy in bounds regardless.
    const auto count = std::min<std::uint32_t> (incomingCount.load(), (std::uint32_t) incoming.size());
    return std::vector<MidiEvent> (incoming.begin(), incoming.begin() + count);
}

int JackTestClient::countNoteOns (int channel, int note) const
{
    int count = 0;

    // A note-on with velocity 0 acts as a note-off, so it is not counted.
    for (const auto& e : receivedMidi())
        if (e.size == 3 && e.bytes[0] == 0x90 + (channel - 1) && e.bytes[1] == note && e.bytes[2] > 0)
            ++count;

    return count;
}

void JackTestClient::resetAudioMeasures()
{
    nonSilentSamples.store (0);
    recordedSamples.store (0);
    peak.store (0.0f);
}

int JackTestClient::processCallback (std::uint32_t numFrames, void* self)
{
    return static_cast<JackTestClient*> (self)->process (numFrames);
}

int JackTestClient::process (std::uint32_t numFrames)
{
    // Notes waiting are sent at the start of this period.
    auto* outBuffer = jack_port_get_buffer (midiOut, numFrames);
    jack_midi_clear_buffer (outBuffer);

    // Stops at the first event the buffer refuses, leaving it and the events after it for the next
    // period.
    for (auto read = outgoingRead.load(); read != outgoingWritten.load(); ++read)
    {
        const auto& e = outgoing[read % outgoing.size()];

        if (jack_midi_event_write (outBuffer, 0, e.bytes, (size_t) e.size) != 0)
            break;

        outgoingRead.store (read + 1);
    }

    auto* inBuffer = jack_port_get_buffer (midiIn, numFrames);
    // Event times are offsets within the period, so adding the period's start gives the server's
    // absolute frame time.
    const auto periodStart = jack_last_frame_time (client);

    for (std::uint32_t i = 0, n = jack_midi_get_event_count (inBuffer); i < n; ++i)
    {
        jack_midi_event_t event {};

        if (jack_midi_event_get (&event, inBuffer, i) != 0)
            continue;

        const auto index = incomingCount.load();

        // Once all 4096 slots are used, every later event is dropped.
        if (index >= incoming.size())
            break;

        auto& e = incoming[index];
        // Longer messages, such as system exclusive, keep only their first three bytes.
        e.size = (int) std::min<size_t> (event.size, 3);
        for (int b = 0; b < e.size; ++b)
            e.bytes[b] = event.buffer[b];
        e.frame = periodStart + event.time;
        incomingCount.store (index + 1);
    }

    std::int64_t loud = 0;
    float periodPeak = 0.0f;

    for (auto* port : audioIn)
    {
        const auto* samples = static_cast<const float*> (jack_port_get_buffer (port, numFrames));

        for (std::uint32_t i = 0; i < numFrames; ++i)
        {
            const auto level = std::abs (samples[i]);
            periodPeak = std::max (periodPeak, level);

            // Well above the dither or denormal noise a silent output might carry.
            if (level > 1.0e-3f)
                ++loud;
        }
    }

    nonSilentSamples.fetch_add (loud);
    recordedSamples.fetch_add (numFrames);

    // Only this thread raises the peak, and resetAudioMeasures() is the only other writer.
    if (periodPeak > peak.load())
        peak.store (periodPeak);

    return 0;
}

}
