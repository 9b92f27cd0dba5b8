/*
 * Turns protocol messages into length-prefixed frames and back. encode visits the message variant
 * and has a BodyWriter lay down a placeholder length, the type byte and the fields in order, then
 * fill in the length. FrameReader buffers incoming bytes; next reads the length, waits for the
 * whole body and hands it to readBody, which pulls fields through a BodyReader whose first error
 * sticks. Both directions refuse texts that are not UTF-8 or hold a NUL, and bodies over
 * maxFrameBytes. Once next reports a malformed frame, the reader drops its buffer and answers
 * every later call with that same problem.
 */
#include "WebViewProtocol.h"

#include <type_traits>

namespace kestrix::webview
{
    namespace
    {
        // Width of every length prefix, both the frame's own and each text's: 32-bit
        // little-endian.
        constexpr std::size_t lengthBytes = 4;
        // Width of every number field; flags travel as numbers too, so each flag takes 8 bytes.
        constexpr std::size_t numberBytes = 8;

        // Merges several lambdas into one callable, so std::visit in encode picks one per message
        // alternative by overload resolution.
        template <typename... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
        // Deduction guide, so Overloaded { ... } can be written without naming the lambda types in
        // C++17.
        template <typename... Ts> Overloaded (Ts...) -> Overloaded<Ts...>;

        /** True for well-formed UTF-8 without NUL: the plug-in turns texts into strings that end at the first NUL,
            so a text holding one would be read as something shorter than what the other side sent. */
        bool isCleanUtf8 (const std::string& text)
        {
            // Read as unsigned bytes so the comparisons against 0x80 and above hold whether char
            // is signed or not.
            const auto* bytes = reinterpret_cast<const unsigned char*> (text.data());
            const auto size = text.size();

            // i advances by a whole sequence per pass, so it always stands on a lead byte.
            for (std::size_t i = 0; i < size;)
            {
                const auto lead = bytes[i];

                if (lead == 0)
                    return false;

                if (lead < 0x80)
                {
                    ++i;
                    continue;
                }

                std::size_t extra = 0;
                unsigned char low = 0x80, high = 0xbf;   // the allowed range of the first continuation byte

                // The final else refuses leads 0x80..0xc1 and 0xf5..0xff: continuation bytes
                // cannot start a sequence, and 0xc0 or 0xc1 only make overlong forms. For example
                // 0xe0 0x80 0x80 fails below because 0x80 is under the 0xa0 bound set for 0xe0.
                if (lead >= 0xc2 && lead <= 0xdf)       { extra = 1; }
                else if (lead == 0xe0)                  { extra = 2; low = 0xa0; }   // no overlong forms
                else if (lead == 0xed)                  { extra = 2; high = 0x9f; }  // no surrogates
                else if (lead >= 0xe1 && lead <= 0xef)  { extra = 2; }
                else if (lead == 0xf0)                  { extra = 3; low = 0x90; }   // no overlong forms
                else if (lead >= 0xf1 && lead <= 0xf3)  { extra = 3; }
                else if (lead == 0xf4)                  { extra = 3; high = 0x8f; }  // nothing above U+10FFFF
                else                                    { return false; }

                // Needs extra bytes after the lead: with size 3, i at 1 and a three-byte lead
                // (extra 2), only 2 bytes remain from i, 2 <= 2, so the cut-short sequence is
                // refused and bytes[i + extra] is never read past the end.
                if (size - i <= extra)
                    return false;

                // Only the first continuation byte has a narrowed range; the rest must lie in
                // 0x80..0xbf.
                if (bytes[i + 1] < low || bytes[i + 1] > high)
                    return false;

                for (std::size_t k = 2; k <= extra; ++k)
                    if (bytes[i + k] < 0x80 || bytes[i + k] > 0xbf)
                        return false;

                i += extra + 1;
            }

            return true;
        }

        //==============================================================================
        class BodyWriter
        {
        public:
            // Reserves the four length bytes at the front, overwritten by frame once the body size
            // is known, then writes the type byte as the body's first byte.
            explicit BodyWriter (Type type)
            {
                bytes.resize (lengthBytes);   // filled in once the body is complete
                bytes.push_back (static_cast<std::uint8_t> (type));
            }

            // Low byte first: 0x0102 becomes 02 01 00 00 00 00 00 00.
            void number (std::uint64_t value)
            {
                for (std::size_t i = 0; i < numberBytes; ++i)
                    bytes.push_back (static_cast<std::uint8_t> (value >> (8 * i)));
            }

            void flag (bool value)  { number (value ? 1 : 0); }

            void text (const std::string& value)
            {
                // A bad text is not written but marks the whole writer, so frame returns empty
                // rather than a frame with a field missing. The size check comes first so the
                // uint32_t cast below cannot cut the count.
                if (value.size() > maxFrameBytes || ! isCleanUtf8 (value))
                {
                    unencodable = true;
                    return;
                }

                // Appends the 4-byte count at the current end (putLength grows the vector), then
                // the bytes with no terminator: a Load of "hi" has the body 01, 02 00 00 00, 'h'
                // 'i', seven bytes.
                putLength (bytes.size(), static_cast<std::uint32_t> (value.size()));
                bytes.insert (bytes.end(), value.begin(), value.end());
            }

            // Callable only on an rvalue because it moves the bytes out; a temporary such as
            // BodyWriter (Type::stop) qualifies directly, a named writer needs std::move. A Stop
            // gives 01 00 00 00 03: a body of 1 byte, the type alone.
            std::vector<std::uint8_t> frame() &&
            {
                const auto bodySize = bytes.size() - lengthBytes;

                // The body size counts the type byte; texts that each fit can still sum past the
                // limit, which also yields an empty frame here.
                if (unencodable || bodySize > maxFrameBytes)
                    return {};

                putLength (0, static_cast<std::uint32_t> (bodySize));
                return std::move (bytes);
            }

        private:
            // Writes value little-endian at position, growing the vector first when position is at
            // or near its end.
            void putLength (std::size_t position, std::uint32_t value)
            {
                if (bytes.size() < position + lengthBytes)
                    bytes.resize (position + lengthBytes);

                for (std::size_t i = 0; i < lengthBytes; ++i)
                    bytes[position + i] = static_cast<std::uint8_t> (value >> (8 * i));
            }

            std::vector<std::uint8_t> bytes;
            bool unencodable = false;
        };

        //==============================================================================
        /** Reads one body's fields in order; the first problem sticks, so a caller checks once at the end. */
        class BodyReader
        {
        public:
            // Holds no copy: start must stay valid while fields are read, here the FrameReader's
            // buffer during one call of next.
            BodyReader (const std::uint8_t* start, std::size_t size) : data (start), remaining (size) {}

            // Returns 0 once a problem is recorded or too few bytes remain, so callers keep
            // reading fields and check finish once.
            std::uint64_t number (const char* field)
            {
                if (! have (numberBytes, field))
                    return 0;

                std::uint64_t value = 0;
                for (std::size_t i = 0; i < numberBytes; ++i)
                    value |= static_cast<std::uint64_t> (data[i]) << (8 * i);

                skip (numberBytes);
                return value;
            }

            bool flag (const char* field)
            {
                // A value of 2 or more records a problem but still yields false; that problem
                // makes the whole frame malformed.
                const auto value = number (field);

                if (value > 1)
                    fail (std::string (field) + " is neither 0 nor 1");

                return value == 1;
            }

            std::string text (const char* field)
            {
                if (! have (lengthBytes, field))
                    return {};

                // A count larger than what is left fails through have, without reading past the
                // body's end.
                std::uint32_t size = 0;
                for (std::size_t i = 0; i < lengthBytes; ++i)
                    size |= static_cast<std::uint32_t> (data[i]) << (8 * i);

                skip (lengthBytes);

                if (! have (size, field))
                    return {};

                std::string value (reinterpret_cast<const char*> (data), size);
                skip (size);

                // The bytes are consumed even when invalid, so the position stays in step; the
                // recorded problem is what refuses the frame.
                if (! isCleanUtf8 (value))
                    fail (std::string (field) + " is not UTF-8 without NUL");

                return value;
            }

            /** The problem, if any, after every field was read. */
            std::optional<std::string> finish()
            {
                // Leftover bytes count only when no earlier problem was found, so the problem
                // reported is the first in field order.
                if (! problem && remaining != 0)
                    fail (std::to_string (remaining) + " bytes left over after the last field");

                return problem;
            }

            void fail (std::string what)
            {
                if (! problem)
                    problem = std::move (what);
            }

        private:
            // Refuses once any problem is recorded, so no later field reads from a position that
            // may be out of step.
            bool have (std::size_t size, const char* field)
            {
                if (problem)
                    return false;

                if (remaining < size)
                {
                    fail (std::string (field) + " cut short");
                    return false;
                }

                return true;
            }

            // Called only after have succeeded for the same size, which keeps remaining from
            // wrapping below zero.
            void skip (std::size_t size)
            {
                data += size;
                remaining -= size;
            }

            const std::uint8_t* data;
            std::size_t remaining;
            std::optional<std::string> problem;
        };

        // Maps the type byte to a message and reads its fields, naming each field in problem
        // texts. Returns nullopt only for a byte that names no Type; field errors stay in the
        // reader. Types without fields read nothing, so a stop with extra bytes fails in finish.
        std::optional<Message> readBody (Type type, BodyReader& in)
        {
            switch (type)
            {
                case Type::load:               return Load { in.text ("address") };
                case Type::runScript:          return RunScript { in.text ("script") };
                case Type::stop:               return Stop {};
                case Type::quit:               return Quit {};
                case Type::reset:              return Reset {};
                case Type::resetDone:          return ResetDone {};
                case Type::setVisible:         return SetVisible { in.flag ("visible") };
                case Type::webProcessGone:     return WebProcessGone { in.text ("reason") };
                case Type::pageFinished:       return PageFinished { in.text ("address") };

                // Braced lists read their fields left to right, in the order they stand in the frame.
                case Type::answer:             return Answer { in.number ("question id"), in.flag ("allow") };

                case Type::hello:              return Hello { in.number ("protocol version"), in.number ("window id") };

                case Type::navigationQuestion: return NavigationQuestion { in.number ("question id"), in.flag ("new window"),
                                                                           in.flag ("user gesture"), in.text ("address") };

                case Type::loadFailed:         return LoadFailed { in.text ("address"), in.text ("error text") };
            }

            // Reached for a byte outside every enumerator, such as 0 or 8..63, since the switch
            // covers each named Type.
            return std::nullopt;
        }
    }

    //==============================================================================
    std::vector<std::uint8_t> encode (const Message& message)
    {
        // Each lambda writes fields in exactly the order readBody reads them; the two must change
        // together. Answer { 5, true } gives a body of 17 bytes (type byte plus two 8-byte
        // numbers), a 21-byte frame.
        return std::visit (Overloaded {
            [] (const Load& m)               { BodyWriter w (Type::load);      w.text (m.address); return std::move (w).frame(); },
            [] (const RunScript& m)          { BodyWriter w (Type::runScript); w.text (m.script);  return std::move (w).frame(); },
            [] (const Stop&)                 { return BodyWriter (Type::stop).frame(); },
            [] (const Answer& m)             { BodyWriter w (Type::answer);    w.number (m.questionId); w.flag (m.allow); return std::move (w).frame(); },
            [] (const Quit&)                 { return BodyWriter (Type::quit).frame(); },
            [] (const SetVisible& m)         { BodyWriter w (Type::setVisible); w.flag (m.visible); return std::move (w).frame(); },
            [] (const Reset&)                { return BodyWriter (Type::reset).frame(); },
            [] (const Hello& m)              { BodyWriter w (Type::hello);     w.number (m.version); w.number (m.windowId); return std::move (w).frame(); },
            [] (const NavigationQuestion& m)
            {
                BodyWriter w (Type::navigationQuestion);
                w.number (m.questionId);
                w.flag (m.isNewWindow);
                w.flag (m.isUserGesture);
                w.text (m.address);
                return std::move (w).frame();
            },
            [] (const PageFinished& m)       { BodyWriter w (Type::pageFinished); w.text (m.address); return std::move (w).frame(); },
            [] (const LoadFailed& m)         { BodyWriter w (Type::loadFailed);   w.text (m.address); w.text (m.errorText); return std::move (w).frame(); },
            [] (const WebProcessGone& m)     { BodyWriter w (Type::webProcessGone); w.text (m.reason); return std::move (w).frame(); },
            [] (const ResetDone&)            { return BodyWriter (Type::resetDone).frame(); }
        }, message);
    }

    //==============================================================================
    void FrameReader::append (const std::uint8_t* data, std::size_t size)
    {
        // Nothing after a malformed frame is read any more, so nothing of it is kept either.
        if (failure || size == 0)
            return;

        // Consumed bytes are dropped before new ones arrive, so the buffer holds only what is still unread.
        if (readPosition > 0)
        {
            // readPosition only grows in next; the unread rest is moved to the front here, once
            // per append rather than after every message.
            buffer.erase (buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t> (readPosition));
            readPosition = 0;
        }

        buffer.insert (buffer.end(), data, data + size);
    }

    // Parses at most one frame per call, so a caller loops until needMoreBytes. A frame not yet
    // whole stays in the buffer and is looked at again on the next call.
    FrameReader::Result FrameReader::next()
    {
        // Stores the first problem and frees the buffer; later calls reach it with an empty text
        // and get the stored problem back.
        const auto malformed = [this] (std::string problem)
        {
            if (! failure)
            {
                failure = std::move (problem);
                buffer = {};
                readPosition = 0;
            }

            return Result { Status::malformed, Message {}, *failure };
        };

        if (failure)
            return malformed ({});

        const auto available = buffer.size() - readPosition;

        // A default Result is needMoreBytes with an empty message.
        if (available < lengthBytes)
            return {};

        const auto* frame = buffer.data() + readPosition;
        // Bytes 05 00 00 00 give a body size of 5.
        std::uint32_t bodySize = 0;
        for (std::size_t i = 0; i < lengthBytes; ++i)
            bodySize |= static_cast<std::uint32_t> (frame[i]) << (8 * i);

        // Checked before the body has arrived: a length over the limit is refused at once rather than waited for.
        if (bodySize > maxFrameBytes)
            return malformed ("frame of " + std::to_string (bodySize) + " bytes is over the limit of "
                              + std::to_string (maxFrameBytes));

        // A body needs at least its type byte; a zero length would also make bodySize - 1 below
        // wrap.
        if (bodySize == 0)
            return malformed ("empty frame without a type");

        // Waits for the rest: with a body size of 5, nine available bytes are needed.
        if (available - lengthBytes < bodySize)
            return {};

        const auto typeByte = frame[lengthBytes];
        // The reader sees the body after the type byte, bodySize - 1 bytes.
        BodyReader in (frame + lengthBytes + 1, bodySize - 1);
        // Any byte converts to Type because its underlying type is uint8_t; readBody refuses those
        // without an enumerator.
        auto message = readBody (static_cast<Type> (typeByte), in);

        if (! message)
            return malformed ("unknown message type " + std::to_string (typeByte));

        if (auto problem = in.finish())
            return malformed ("message type " + std::to_string (typeByte) + ": " + *problem);

        // Moves past the frame only on success; after a failure the buffer is dropped anyway.
        readPosition += lengthBytes + bodySize;
        return { Status::message, std::move (*message), {} };
    }
}
