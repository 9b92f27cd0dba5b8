#pragma once

/*  The messages between the plug-in and its web view helper process (kestrix-webview), on two pipes.

    Plain C++17 with no framework: the helper, which links GTK and WebKit, and the plug-in, which must never load
    them, both compile this header.

    Every message is a frame: a 32-bit little-endian length, then that many bytes of body. The body is one type byte
    followed by the type's fields in order; a number is 8 bytes little-endian, a text is a 32-bit little-endian byte
    count followed by that many bytes of UTF-8 (no terminator, no NUL). A body must be read completely by its fields:
    a frame with bytes left over, a field cut short, a flag other than 0 or 1, a text that is not UTF-8 or holds a
    NUL, an unknown type, an empty frame or a length over maxFrameBytes is malformed. A
    reader refuses a malformed frame and everything after it (the stream can no longer be trusted to be in step),
    and the plug-in treats that as the helper having failed.

    Conversation:
      helper  -> plug-in   hello (the protocol version and the X window id of its GtkPlug), always first
      plug-in -> helper    load, runScript, stop, answer, quit, setVisible, reset, in any order after the helper
                           has started
      helper  -> plug-in   navigationQuestion for every navigation and new-window request; the helper holds the
                           request until the answer with the same id arrives, so it never blocks. It says whether a
                           user's click or key press started the navigation: the page alone may not open anything
                           outside the view
      helper  -> plug-in   pageFinished, loadFailed (never for a cancelled load), webProcessGone
      helper  -> plug-in   resetDone once for each reset, after every event of the page before it: from there on
                           the helper is as a new one after its hello (about:blank, no history, no website data),
                           and runs the commands that came after the reset
*/

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrix::webview
{
    /** Raised with every change of a message's meaning or layout; the plug-in refuses a helper of another one. */
    constexpr std::uint64_t protocolVersion = 3;

    /** No body may be longer: far more than a status page's script or any address the game uses. An address of a
        navigation longer than this is refused by the helper itself, without asking. */
    constexpr std::uint32_t maxFrameBytes = 1u << 20;

    /** The longest address a navigation question may carry; the game's own addresses are far shorter. Anything
        longer is refused by the helper without asking, and by the plug-in if it is asked all the same. */
    constexpr std::size_t maxQuestionAddressBytes = 64u << 10;

    /** The descriptors the helper finds its pipes on: commands to read, events to write. */
    constexpr int commandDescriptor = 3;
    constexpr int eventDescriptor = 4;

    //==============================================================================
    enum class Type : std::uint8_t
    {
        // plug-in -> helper
        load = 1,             // { text address }
        runScript = 2,        // { text script }: runs once every load asked for before it has committed
        stop = 3,             // {}
        answer = 4,           // { number questionId, number allow (0 or 1) }
        quit = 5,             // {}
        setVisible = 6,       // { number visible (0 or 1) }: a hidden page is kept, but WebKit throttles it
        reset = 7,            // {}: drops the page, its history and its website data; unanswered questions are
                              //   refused, waiting loads and scripts dropped

        // helper -> plug-in
        hello = 64,           // { number protocolVersion, number windowId }
        navigationQuestion,   // { number questionId, number isNewWindow (0 or 1), number isUserGesture (0 or 1),
                              //   text address }
        pageFinished,         // { text address }
        loadFailed,           // { text address, text errorText }
        webProcessGone,       // { text reason }
        resetDone             // {}
    };

    struct Load               { std::string address; };
    struct RunScript          { std::string script; };
    struct Stop               {};
    struct Answer             { std::uint64_t questionId = 0; bool allow = false; };
    struct Quit               {};
    struct SetVisible         { bool visible = true; };
    struct Reset              {};
    struct Hello              { std::uint64_t version = 0; std::uint64_t windowId = 0; };
    struct NavigationQuestion { std::uint64_t questionId = 0; bool isNewWindow = false; bool isUserGesture = false;
                                std::string address; };
    struct PageFinished       { std::string address; };
    struct LoadFailed         { std::string address; std::string errorText; };
    struct WebProcessGone     { std::string reason; };
    struct ResetDone          {};

    using Message = std::variant<Load, RunScript, Stop, Answer, Quit, SetVisible, Reset,
                                 Hello, NavigationQuestion, PageFinished, LoadFailed, WebProcessGone, ResetDone>;

    //==============================================================================
    /** The whole frame for a message, length included. Empty when it cannot be sent: its body would exceed
        maxFrameBytes, or a text is not UTF-8 or holds a NUL. */
    std::vector<std::uint8_t> encode (const Message& message);

    /** Reads frames out of a byte stream that arrives in pieces of any size. */
    class FrameReader
    {
    public:
        enum class Status { needMoreBytes, message, malformed };

        struct Result
        {
            Status status = Status::needMoreBytes;
            Message message {};
            std::string problem;   // what was wrong, for the log, when malformed
        };

        /** Takes the next bytes of the stream. */
        void append (const std::uint8_t* data, std::size_t size);

        /** The next whole message, if one has arrived. Once malformed, always malformed. */
        Result next();

    private:
        std::vector<std::uint8_t> buffer;
        std::size_t readPosition = 0;
        std::optional<std::string> failure;
    };
}
