#include "WebView/WebViewProtocol.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// Fuzz target for the reader of the web view helper's messages: the helper is another process, and whatever it
// writes (a bug, a crash half-way through a frame, a process that is not ours) must be refused, never trusted.
// Whatever the bytes, the reader must not crash, must hand out only messages that encode back to exactly the bytes
// they were read from, must read the same messages whether the bytes arrive at once or in pieces, and must stay
// refused after the first malformed frame.
//
// The input's first byte picks the size of the pieces the rest arrives in (1 to 256 bytes); the rest is the
// stream. Built with libFuzzer when the build asks for it, otherwise with StandaloneFuzzDriver.cpp, which replays
// the corpus as a test.

extern "C" int LLVMFuzzerInitialize (int*, char***);
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

namespace
{
    #define FRAME_CHECK(condition) \
        do { if (! (condition)) { std::fprintf (stderr, "check failed: %s (line %d)\n", #condition, __LINE__); std::abort(); } } while (false)

    namespace webview = kestrix::webview;

    struct Reading
    {
        std::vector<std::vector<std::uint8_t>> messages;   // each one re-encoded
        bool malformed = false;
    };

    void drain (webview::FrameReader& reader, Reading& reading)
    {
        for (auto result = reader.next(); result.status != webview::FrameReader::Status::needMoreBytes; result = reader.next())
        {
            if (result.status == webview::FrameReader::Status::malformed)
            {
                FRAME_CHECK (! result.problem.empty());
                reading.malformed = true;
                return;
            }

            FRAME_CHECK (! reading.malformed);
            reading.messages.push_back (webview::encode (result.message));
        }
    }

    Reading read (const std::uint8_t* stream, std::size_t size, std::size_t pieceSize)
    {
        webview::FrameReader reader;
        Reading reading;

        for (std::size_t i = 0; i < size && ! reading.malformed; i += pieceSize)
        {
            reader.append (stream + i, std::min (pieceSize, size - i));
            drain (reader, reading);
        }

        if (reading.malformed)
        {
            // Refused for good: more bytes, even a good frame, change nothing.
            const auto good = webview::encode (webview::Quit {});
            reader.append (good.data(), good.size());
            FRAME_CHECK (reader.next().status == webview::FrameReader::Status::malformed);
        }

        return reading;
    }
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;

    const auto pieceSize = static_cast<std::size_t> (data[0]) + 1;
    const auto* stream = data + 1;
    const auto streamSize = size - 1;

    const auto whole = read (stream, streamSize, std::max<std::size_t> (streamSize, 1));
    const auto inPieces = read (stream, streamSize, pieceSize);

    FRAME_CHECK (whole.messages == inPieces.messages);
    FRAME_CHECK (whole.malformed == inPieces.malformed);

    // The messages read are exactly the stream's first frames, byte for byte: nothing was skipped or made up.
    std::size_t position = 0;
    for (const auto& frame : whole.messages)
    {
        FRAME_CHECK (! frame.empty());
        FRAME_CHECK (position + frame.size() <= streamSize);
        FRAME_CHECK (std::equal (frame.begin(), frame.end(), stream + position));
        position += frame.size();
    }

    // What was not read is either an unfinished frame or a malformed one.
    if (! whole.malformed && position < streamSize)
    {
        const auto left = streamSize - position;
        FRAME_CHECK (left < 4 || [&] {
            std::uint32_t length = 0;
            for (int i = 0; i < 4; ++i)
                length |= static_cast<std::uint32_t> (stream[position + static_cast<std::size_t> (i)]) << (8 * i);
            return length >= 1 && length <= webview::maxFrameBytes && left - 4 < length;
        }());
    }

    return 0;
}
