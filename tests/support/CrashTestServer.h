#pragma once

#include <juce_core/juce_core.h>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#ifndef KESTRIX_SOURCE_DIR
 #error "KESTRIX_SOURCE_DIR must be the source tree's path as a string literal (a compile definition of the test build)"
#endif

namespace kestrix::test
{

//==============================================================================
/**
    The loopback crash-report server (crash_test_server/server.py) as a child process that
    lives as long as this object.

    The constructor starts it on a free port and waits for its "LISTENING <port>" line; check
    isRunning() before use. The control requests go over a plain socket rather than juce::URL,
    so they work whatever proxy setting the code under test is given and never depend on the
    network code that is being tested.

    The feedback address carries no port, so a client reaches this server for it only when it
    is told to use the server as its HTTP proxy: setenv ("http_proxy", baseUrl()) in the test
    process; the server accepts the absolute addresses a proxy receives.
*/
class CrashTestServer
{
public:
    struct Options
    {
        juce::String publicKey { "4f1c3b6e9a2d48c7b05e13f2a6d9c8e1" };
        juce::String projectId { "26" };
        juce::String organizationSlug { "marvane" };
        juce::String projectSlug { "kestrix" };
        juce::String pathPrefix;   // the DSN's path before the project id, e.g. "a/b"
    };

    CrashTestServer() : CrashTestServer (Options{}) {}

    explicit CrashTestServer (Options optionsToUse) : options (std::move (optionsToUse))
    {
        // A unique name: test binaries may run in parallel, and each deletes its own folder.
        recordDirectory = juce::File::getSpecialLocation (juce::File::tempDirectory)
                              .getChildFile ("kestrix-crash-server-" + juce::Uuid().toString());
        recordDirectory.createDirectory();

        // ChildProcess drops empty arguments, so every option goes as one "--name=value" word.
        juce::StringArray arguments { "python3",
                                      juce::File (KESTRIX_SOURCE_DIR).getChildFile ("crash_test_server/server.py")
                                                                    .getFullPathName(),
                                      "--port=0",
                                      "--public-key=" + options.publicKey,
                                      "--project-id=" + options.projectId,
                                      "--organization-slug=" + options.organizationSlug,
                                      "--project-slug=" + options.projectSlug,
                                      "--path-prefix=" + options.pathPrefix,
                                      "--record-dir=" + recordDirectory.getFullPathName() };

        if (! process.start (arguments, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
            return;

        outputReader = std::thread ([this] { readOutput(); });

        std::unique_lock<std::mutex> lock (mutex);

        if (! announced.wait_for (lock, std::chrono::seconds (30), [this] { return serverPort > 0 || outputEnded; }))
        {
            lock.unlock();
            stop();
        }
    }

    ~CrashTestServer()
    {
        stop();
        recordDirectory.deleteRecursively();
    }

    //==============================================================================
    bool isRunning() const      { return port() > 0; }

    int port() const
    {
        std::lock_guard<std::mutex> lock (mutex);
        return serverPort;
    }

    /** "http://127.0.0.1:<port>" */
    juce::String baseUrl() const     { return "http://127.0.0.1:" + juce::String (port()); }

    /** The DSN under which the server accepts uploads: http://<key>@127.0.0.1:<port>/[<prefix>/]<project id>. */
    juce::String dsn() const
    {
        return "http://" + options.publicKey + "@127.0.0.1:" + juce::String (port()) + "/" + pathPrefix()
             + options.projectId;
    }

    const Options& getOptions() const noexcept          { return options; }

    /** Where the server writes each request (one folder per request) and the uploaded files. */
    const juce::File& recordDir() const noexcept        { return recordDirectory; }

    //==============================================================================
    /** "normal", "slow" (answers after delayMs), "nonjson" (200 with an HTML body, or the one given to
        setAnswerBody) or
        "silent" (never answers). Returns false when the server refused or did not answer. */
    bool setMode (const juce::String& mode, int delayMs = 1000)
    {
        auto* control = new juce::DynamicObject();
        control->setProperty ("mode", mode);
        control->setProperty ("delay_ms", delayMs);
        return exchange ("POST", "/__control", juce::JSON::toString (juce::var (control), true)).status == 200;
    }

    /** "nonjson" mode with exactly these bytes as every answer's body (status 200). */
    bool setAnswerBody (const juce::MemoryBlock& body)
    {
        auto* control = new juce::DynamicObject();
        control->setProperty ("mode", "nonjson");
        control->setProperty ("body_base64", juce::Base64::toBase64 (body.getData(), body.getSize()));
        return exchange ("POST", "/__control", juce::JSON::toString (juce::var (control), true)).status == 200;
    }

    /** Stores an event through the store endpoint, as an upload would; the server then opens an issue for
        its "event_id", so that feedback on that event is answered with the short id. */
    bool storeEvent (const juce::var& event)
    {
        auto path = "/" + pathPrefix() + "api/" + options.projectId + "/store/?sentry_key=" + options.publicKey;
        return exchange ("POST", path, juce::JSON::toString (event, true)).status == 200;
    }

    /** The requests received since the start or the last reset, oldest first, as the server's
        JSON list (see crash_test_server/README.md); void when the server could not be asked. */
    juce::var received() const
    {
        auto reply = exchange ("GET", "/__received", {});
        return reply.status == 200 ? juce::JSON::parse (reply.body) : juce::var();
    }

    /** The requests received at one endpoint ("minidump", "store", "feedback" or "unknown"), oldest first. */
    juce::Array<juce::var> receivedAt (const juce::String& endpoint) const
    {
        juce::Array<juce::var> found;
        const auto all = received();

        if (auto* records = all.getArray())
            for (auto& record : *records)
                if (record["endpoint"] == endpoint)
                    found.add (record);

        return found;
    }

    /** Forgets every request, issue and feedback, deletes their records and returns to "normal". */
    bool reset()
    {
        return exchange ("POST", "/__reset", {}).status == 200;
    }

    /** Ends the server at once; later requests to its port are refused. The records stay until
        this object is destroyed. */
    void stop()
    {
        if (process.isRunning())
            process.kill();

        // The reader sees the end of the pipe once the child has gone.
        if (outputReader.joinable())
            outputReader.join();

        process.waitForProcessToFinish (5000);

        std::lock_guard<std::mutex> lock (mutex);
        serverPort = 0;
    }

private:
    struct Reply
    {
        int status = 0;
        juce::String body;
    };

    static constexpr int socketTimeoutMs = 10000;

    // The DSN's path before the project id, without a leading and with a trailing "/"; empty when there is none.
    juce::String pathPrefix() const
    {
        auto prefix = options.pathPrefix.trimCharactersAtStart ("/").trimCharactersAtEnd ("/");
        return prefix.isEmpty() ? juce::String() : prefix + "/";
    }

    //==============================================================================
    // Runs on outputReader: takes the port from the first line and passes everything else the
    // server prints (tracebacks) on to stderr, so that the pipe never fills and blocks it.
    void readOutput()
    {
        juce::MemoryOutputStream line;
        char c = 0;

        auto handleLine = [this, &line]
        {
            auto text = line.toString();
            line.reset();

            {
                std::lock_guard<std::mutex> lock (mutex);

                if (serverPort == 0 && text.startsWith ("LISTENING "))
                {
                    serverPort = text.fromFirstOccurrenceOf (" ", false, false).getIntValue();
                    announced.notify_all();
                    return;
                }
            }

            std::cerr << "[crash_test_server] " << text << std::endl;
        };

        while (process.readProcessOutput (&c, 1) == 1)
        {
            if (c == '\n')
                handleLine();
            else
                line.writeByte (c);
        }

        if (line.getDataSize() > 0)
            handleLine();

        std::lock_guard<std::mutex> lock (mutex);
        outputEnded = true;
        announced.notify_all();
    }

    // One HTTP/1.0 request on a fresh connection; the server closes it after the answer.
    Reply exchange (const juce::String& method, const juce::String& path, const juce::String& body) const
    {
        auto serverPortNow = port();
        juce::StreamingSocket socket;

        if (serverPortNow <= 0 || ! socket.connect ("127.0.0.1", serverPortNow, socketTimeoutMs))
            return {};

        juce::MemoryOutputStream request;
        request << method << " " << path << " HTTP/1.0\r\n"
                << "Host: 127.0.0.1:" << serverPortNow << "\r\n"
                << "Content-Type: application/json\r\n"
                << "Content-Length: " << (int) body.getNumBytesAsUTF8() << "\r\n\r\n"
                << body;

        if (! sendAll (socket, request.getData(), request.getDataSize()))
            return {};

        juce::MemoryOutputStream response;
        char buffer[4096];

        for (;;)
        {
            if (socket.waitUntilReady (true, socketTimeoutMs) != 1)
                return {};

            auto numRead = socket.read (buffer, (int) sizeof (buffer), false);

            if (numRead <= 0)
                break;

            response.write (buffer, (size_t) numRead);
        }

        auto text = response.toUTF8();
        auto statusLine = text.upToFirstOccurrenceOf ("\r\n", false, false);

        if (! statusLine.startsWith ("HTTP/") || ! text.contains ("\r\n\r\n"))
            return {};

        return { statusLine.fromFirstOccurrenceOf (" ", false, false).getIntValue(),
                 text.fromFirstOccurrenceOf ("\r\n\r\n", false, false) };
    }

    // StreamingSocket::write may send only part of the data and raises SIGPIPE when the peer
    // has gone; a test must not die of that.
    static bool sendAll (juce::StreamingSocket& socket, const void* data, size_t size)
    {
        auto* bytes = static_cast<const char*> (data);

        while (size > 0)
        {
           #ifdef MSG_NOSIGNAL
            auto numSent = ::send (socket.getRawSocketHandle(), bytes, size, MSG_NOSIGNAL);
           #else
            auto numSent = socket.write (bytes, (int) size);
           #endif

            if (numSent <= 0)
                return false;

            bytes += numSent;
            size -= (size_t) numSent;
        }

        return true;
    }

    //==============================================================================
    Options options;
    juce::File recordDirectory;
    juce::ChildProcess process;
    std::thread outputReader;

    mutable std::mutex mutex;
    std::condition_variable announced;
    int serverPort = 0;          // guarded by mutex
    bool outputEnded = false;    // guarded by mutex

    JUCE_DECLARE_NON_COPYABLE (CrashTestServer)
};

} // namespace kestrix::test
