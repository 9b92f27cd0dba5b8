/*
 * Checks the wire format between the plug-in and its helper from both ends. Expected frames are
 * built by hand with little-endian helpers, and each message is encoded with webview::encode. The
 * bytes are then fed to a FrameReader, whole or in pieces, through readAll. The tests cover round
 * trips, messages the encoder refuses to write, frames the reader refuses, a refusal that stays in
 * force once given, and a reader that waits on partial frames.
 */
#include "WebView/WebViewProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

// The messages between the plug-in and its web view helper, on fixed bytes: what each side writes, and what a
// reader refuses. The helper process itself is driven over real pipes in WebViewHelperTests.cpp.

namespace webview = kestrix::webview;

namespace
{
    using Bytes = std::vector<std::uint8_t>;

    // Takes the left side by value so it can append to it and return it, which lets frames be
    // written as chains like le32 (n) + Bytes { type } + fields.
    Bytes operator+ (Bytes a, const Bytes& b)
    {
        a.insert (a.end(), b.begin(), b.end());
        return a;
    }

    // Writes the low byte first, so le32 (7) gives { 7, 0, 0, 0 }.
    Bytes le32 (std::uint32_t v)  { return { std::uint8_t (v), std::uint8_t (v >> 8), std::uint8_t (v >> 16), std::uint8_t (v >> 24) }; }

    // Writes the same order over eight bytes; question ids, answer ids and every flag take this
    // width on the wire.
    Bytes le64 (std::uint64_t v)
    {
        Bytes b;
        for (int i = 0; i < 8; ++i)
            b.push_back (std::uint8_t (v >> (8 * i)));
        return b;
    }

    // A text field is its 32-bit byte count followed by the raw bytes, with no terminator, so text
    // ("ab") gives { 2, 0, 0, 0, 'a', 'b' }.
    Bytes text (const std::string& s)  { return le32 (std::uint32_t (s.size())) + Bytes (s.begin(), s.end()); }

    // The length counts the type byte and the fields but not itself, so frame (3, {}) is { 1, 0,
    // 0, 0, 3 }, the same bytes that Stop encodes to.
    Bytes frame (std::uint8_t type, const Bytes& fields)  { return le32 (std::uint32_t (fields.size() + 1)) + Bytes { type } + fields; }

    std::vector<webview::FrameReader::Result> readAll (const Bytes& stream, std::size_t pieceSize)
    {
        webview::FrameReader reader;
        std::vector<webview::FrameReader::Result> results;

        // The last piece may be shorter than pieceSize; min keeps the append inside the stream.
        for (std::size_t i = 0; i < stream.size(); i += pieceSize)
        {
            reader.append (stream.data() + i, std::min (pieceSize, stream.size() - i));

            // Drains every complete frame after each append. Returning at the first malformed
            // result is required, because the reader keeps answering malformed, and this loop
            // would then never reach needMoreBytes.
            for (auto r = reader.next(); r.status != webview::FrameReader::Status::needMoreBytes; r = reader.next())
            {
                results.push_back (r);
                if (r.status == webview::FrameReader::Status::malformed)
                    return results;
            }
        }

        return results;
    }

    // Equality of messages, for the round trips (the message structs themselves have no operator==).
    bool same (const webview::Message& a, const webview::Message& b)
    {
        // Equal encodings alone would also match two messages that both encode to empty bytes; the
        // index check also requires the same variant alternative.
        return webview::encode (a) == webview::encode (b) && a.index() == b.index();
    }

    const std::string longestAddress (webview::maxFrameBytes - 1 - 8 - 8 - 8 - 4, 'a');   // a question's body at the limit

    // Takes in edge values as well as ordinary ones: an empty text, multibyte UTF-8, the largest
    // id patterns, both flag values and an address exactly at the size limit.
    std::vector<webview::Message> everyMessage()
    {
        return {
            webview::Load { "http://127.0.0.1:8080/static/kestrix/index.html?4" },
            webview::Load { "" },
            webview::RunScript { "document.write('<p>caf\xc3\xa9 \xf0\x9f\x8e\xb2</p>')" },
            webview::Stop {},
            webview::Answer { 0, false },
            webview::Answer { 0xfedcba9876543210ull, true },
            webview::Quit {},
            webview::SetVisible { false },
            webview::SetVisible { true },
            webview::Reset {},
            webview::Hello { webview::protocolVersion, 0x1c00003 },
            webview::NavigationQuestion { 7, false, true, "http://127.0.0.1/#playSound=ball_kick&volume=0.5" },
            webview::NavigationQuestion { 8, true, false, longestAddress },
            webview::PageFinished { "about:blank" },
            webview::LoadFailed { "http://127.0.0.1:1/", "Could not connect: Connection refused" },
            webview::WebProcessGone { "crashed" },
            webview::ResetDone {},
        };
    }
}

//==============================================================================
TEST (WebViewProtocol, WritesTheDocumentedBytes)
{
    // A message without fields is a length of 1 followed by the type byte alone.
    EXPECT_EQ (webview::encode (webview::Stop {}), (Bytes { 1, 0, 0, 0, 3 }));
    EXPECT_EQ (webview::encode (webview::Quit {}), (Bytes { 1, 0, 0, 0, 5 }));
    EXPECT_EQ (webview::encode (webview::Reset {}), (Bytes { 1, 0, 0, 0, 7 }));
    EXPECT_EQ (webview::encode (webview::ResetDone {}), (Bytes { 1, 0, 0, 0, 69 }));

    EXPECT_EQ (webview::encode (webview::Load { "ab" }), (Bytes { 7, 0, 0, 0, 1, 2, 0, 0, 0, 'a', 'b' }));

    // The id 0x0102 appears as 0x02 and then 0x01, and true appears as a full eight-byte 1, not as
    // a single byte.
    EXPECT_EQ (webview::encode (webview::Answer { 0x0102, true }),
               (Bytes { 17, 0, 0, 0, 4,  0x02, 0x01, 0, 0, 0, 0, 0, 0,  1, 0, 0, 0, 0, 0, 0, 0 }));

    EXPECT_EQ (webview::encode (webview::NavigationQuestion { 3, true, false, "x" }),
               (Bytes { 30, 0, 0, 0, 65,  3, 0, 0, 0, 0, 0, 0, 0,  1, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,
                        1, 0, 0, 0, 'x' }));

    EXPECT_EQ (webview::encode (webview::SetVisible { true }), (Bytes { 9, 0, 0, 0, 6,  1, 0, 0, 0, 0, 0, 0, 0 }));

    EXPECT_EQ (webview::encode (webview::LoadFailed { "u", "e!" }),
               frame (67, text ("u") + text ("e!")));

    // Hello carries two 64-bit numbers, so it is written here with le64 rather than spelled out.
    EXPECT_EQ (webview::encode (webview::Hello { 1, 0x4a00001 }), frame (64, le64 (1) + le64 (0x4a00001)));
}

TEST (WebViewProtocol, EveryMessageComesBackAsItWasSent)
{
    for (const auto& message : everyMessage())
    {
        const auto bytes = webview::encode (message);
        ASSERT_FALSE (bytes.empty()) << "message index " << message.index();

        // With the whole frame as a single piece, exactly one result must come back and nothing
        // may be left pending.
        const auto results = readAll (bytes, bytes.size());
        ASSERT_EQ (results.size(), 1u);
        ASSERT_EQ (results[0].status, webview::FrameReader::Status::message) << results[0].problem;
        EXPECT_TRUE (same (results[0].message, message)) << "message index " << message.index();
    }

    // Fields, not just bytes: the round trip keeps each one where it belongs.
    const auto results = readAll (webview::encode (webview::NavigationQuestion { 42, true, true, "http://x/" }), 64);
    ASSERT_EQ (results.size(), 1u);
    // get_if fails unless the reader built the same alternative, and the asserts below catch any
    // two fields that were swapped.
    const auto* question = std::get_if<webview::NavigationQuestion> (&results[0].message);
    ASSERT_NE (question, nullptr);
    EXPECT_EQ (question->questionId, 42u);
    EXPECT_TRUE (question->isNewWindow);
    EXPECT_TRUE (question->isUserGesture);
    EXPECT_EQ (question->address, "http://x/");
}

TEST (WebViewProtocol, AStreamCutInPiecesOfAnySizeReadsTheSame)
{
    // Every message but the one at the size limit, which would make a run over every piece size long.
    auto messages = everyMessage();
    // Drops any encoding over 4096 bytes. The loop below rereads the whole stream once for every
    // piece size, so its cost grows with the square of the stream's length.
    messages.erase (std::remove_if (messages.begin(), messages.end(),
                                    [] (const auto& m) { return webview::encode (m).size() > 4096; }),
                    messages.end());

    Bytes stream;
    for (const auto& message : messages)
        stream = stream + webview::encode (message);

    // Piece sizes run from 1 to the whole stream, so some cut falls inside every length prefix,
    // every type byte and every field.
    for (std::size_t pieceSize = 1; pieceSize <= stream.size(); ++pieceSize)
    {
        const auto results = readAll (stream, pieceSize);
        ASSERT_EQ (results.size(), messages.size()) << "pieces of " << pieceSize;

        for (std::size_t i = 0; i < results.size(); ++i)
        {
            ASSERT_EQ (results[i].status, webview::FrameReader::Status::message) << "pieces of " << pieceSize;
            EXPECT_TRUE (same (results[i].message, messages[i])) << "pieces of " << pieceSize << ", message " << i;
        }
    }
}

TEST (WebViewProtocol, WritesNothingThatAReaderWouldRefuse)
{
    // One character more than longestAddress puts the body at maxFrameBytes + 1.
    const std::string overLimit (longestAddress.size() + 1, 'a');

    struct Case { const char* what; webview::Message message; };
    const Case cases[] {
        { "a body one byte over the limit", webview::NavigationQuestion { 1, false, false, overLimit } },
        { "a script far over the limit",    webview::RunScript { std::string (3 * webview::maxFrameBytes, 's') } },
        { "a text with a NUL",              webview::Load { std::string ("http://a/\0b", 11) } },
        { "a text that is not UTF-8",       webview::LoadFailed { "http://a/", "bad \xff byte" } },
    };

    // encode reports a refusal by returning no bytes at all rather than writing a frame.
    for (const auto& c : cases)
        EXPECT_TRUE (webview::encode (c.message).empty()) << c.what;
}

TEST (WebViewProtocol, RefusesMalformedFrames)
{
    // goodFramesFirst counts the valid frames that come before the bad one; each of them must
    // still read as a message.
    struct Case { const char* what; Bytes stream; int goodFramesFirst = 0; };
    // The first case is a bare length header with no body, so the refusal has to come from the
    // length alone.
    const Case cases[] {
        { "length over the limit",            le32 (webview::maxFrameBytes + 1) },
        { "length far over the limit",        le32 (0xffffffffu) + Bytes (16, 0) },
        { "empty frame",                      le32 (0) },
        { "unknown type",                     frame (0, {}) },
        { "unknown type after the requests",  frame (6, {}) },
        { "unknown type after the events",    frame (69, text ("x")) },
        { "bytes left over",                  frame (3, { 0 }) },
        { "text bytes left over",             frame (1, text ("ab") + Bytes { 'c' }) },
        { "text length cut short",            frame (1, { 2, 0, 0 }) },
        { "text cut short",                   frame (1, le32 (5) + Bytes { 'a', 'b' }) },
        { "text length over its frame",       frame (1, le32 (0xffffffffu)) },
        { "number cut short",                 frame (4, le64 (1) + Bytes { 1, 0, 0 }) },
        { "second text missing",              frame (67, text ("u")) },
        { "flag neither 0 nor 1",             frame (4, le64 (1) + le64 (2)) },
        { "flag with a high byte set",        frame (65, le64 (1) + le64 (1ull << 56) + text ("x")) },
        { "text with a NUL",                  frame (1, text (std::string ("a\0b", 3))) },
        { "text with a lone continuation",    frame (66, text ("\x80")) },
        { "text with an overlong slash",      frame (66, text ("\xc0\xaf")) },
        { "text with a surrogate",            frame (66, text ("\xed\xa0\x80")) },
        { "text above U+10FFFF",              frame (66, text ("\xf4\x90\x80\x80")) },
        { "text with a cut sequence",         frame (66, text ("ok\xe2\x82")) },
        { "good frame, then a bad one",       webview::encode (webview::Stop {}) + frame (9, {}), 1 },
    };

    for (const auto& c : cases)
    {
        webview::FrameReader reader;
        // The whole stream goes in with a single append, so any failure here comes from parsing,
        // not from waiting for bytes.
        reader.append (c.stream.data(), c.stream.size());

        for (int i = 0; i < c.goodFramesFirst; ++i)
            EXPECT_EQ (reader.next().status, webview::FrameReader::Status::message) << c.what;

        const auto result = reader.next();

        EXPECT_EQ (result.status, webview::FrameReader::Status::malformed) << c.what;
        EXPECT_FALSE (result.problem.empty()) << c.what;

        // Once out of step, the stream stays refused, whatever follows.
        const auto good = webview::encode (webview::Quit {});
        // Even a valid Quit frame appended later still reads as malformed, with the same problem
        // text as before.
        reader.append (good.data(), good.size());
        const auto after = reader.next();
        EXPECT_EQ (after.status, webview::FrameReader::Status::malformed) << c.what;
        EXPECT_EQ (after.problem, result.problem) << c.what;
    }
}

TEST (WebViewProtocol, RefusesAnOversizedLengthBeforeItsBodyArrives)
{
    // A reader that waited for a 4 GiB body would hold memory for it and never answer.
    webview::FrameReader reader;
    // Only the four length bytes are supplied; the reader must refuse without waiting for any
    // body.
    const auto header = le32 (webview::maxFrameBytes + 1);
    reader.append (header.data(), header.size());
    EXPECT_EQ (reader.next().status, webview::FrameReader::Status::malformed);
}

TEST (WebViewProtocol, WaitsForTheRestOfAFrame)
{
    const auto bytes = webview::encode (webview::LoadFailed { "http://a/", "refused" });
    webview::FrameReader reader;

    // Supplies every byte except the last, one at a time; each step, including the one that
    // completes the length prefix, must still need more bytes.
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
    {
        reader.append (&bytes[i], 1);
        ASSERT_EQ (reader.next().status, webview::FrameReader::Status::needMoreBytes) << "after " << i + 1 << " bytes";
    }

    reader.append (&bytes.back(), 1);
    EXPECT_EQ (reader.next().status, webview::FrameReader::Status::message);
    // Once the single frame has been consumed the buffer is empty, so the reader goes back to
    // needing more bytes.
    EXPECT_EQ (reader.next().status, webview::FrameReader::Status::needMoreBytes);
}
