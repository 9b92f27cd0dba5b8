/*
 * Serves fixed pages over HTTP on a loopback port and counts the requests for each path. An
 * acceptor thread waits for connections and hands each one to a pool job. The job reads the
 * request head, looks up the path under the lock and writes one whole answer. The test's add() and
 * requestsFor() share the maps with those jobs through the same mutex.
 */
#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <mutex>
#include <string>

namespace kestrix::test
{

//==============================================================================
/**
    A loopback HTTP server of the test's own, on a port the system picks: each path answers with the page the test
    gave it (its own headers too), any other path with 404. It counts the requests for each path. Each answer
    closes its connection; connections are served side by side, since a web view opens some that it never uses.
*/
class PageServer
{
public:
    struct Page
    {
        Page() = default;
        Page (std::string bodyToUse, juce::String type = "text/html; charset=utf-8", juce::String headers = {})
            : body (std::move (bodyToUse)), contentType (std::move (type)), extraHeaders (std::move (headers)) {}

        std::string body;
        juce::String contentType = "text/html; charset=utf-8";
        juce::String extraHeaders;   // whole lines, each ending in CR LF
    };

    PageServer()
    {
        // Port 0 lets the system choose a free port; address() reads it back.
        listening = listener.createListener (0, "127.0.0.1");
        // Started only in the body, after every member, the pool among them, exists.
        acceptor.startThread();
    }

    ~PageServer()
    {
        // The order matters: the accept loop stops first, so no new jobs are added; the listener
        // closes next; the pool then waits up to twice the read bound for jobs still answering.
        acceptor.signalThreadShouldExit();
        acceptor.stopThread (acceptBoundMs * 4);
        listener.close();
        pool.removeAllJobs (true, readBoundMs * 2);
    }

    bool isListening() const noexcept     { return listening; }

    void add (const juce::String& path, Page page)
    {
        const std::lock_guard<std::mutex> l (lock);
        pages[path] = std::move (page);
    }

    juce::String address (const juce::String& path) const
    {
        return "http://127.0.0.1:" + juce::String (listener.getBoundPort()) + path;
    }

    int requestsFor (const juce::String& path) const
    {
        const std::lock_guard<std::mutex> l (lock);
        const auto found = requests.find (path);
        return found != requests.end() ? found->second : 0;
    }

private:
    static constexpr int acceptBoundMs = 100, readBoundMs = 2000;

    void accept()
    {
        while (! acceptor.threadShouldExit())
        {
            // A timeout of at most 100 ms means the loop checks for the exit request at least that
            // often.
            if (listener.waitUntilReady (true, acceptBoundMs) != 1)
                continue;

            if (auto* connection = listener.waitForNextConnection())
                pool.addJob ([this, connection] { answer (std::unique_ptr<juce::StreamingSocket> (connection)); });
        }
    }

    void answer (std::unique_ptr<juce::StreamingSocket> connection)
    {
        std::string request;
        char buffer[4096];

        // Reads until the blank line that ends the headers, or until 64 KiB arrive. The request
        // body, if any, is ignored.
        while (request.find ("\r\n\r\n") == std::string::npos && request.size() < 65536)
        {
            if (connection->waitUntilReady (true, readBoundMs) != 1)
                return;

            const auto got = connection->read (buffer, (int) sizeof (buffer), false);

            if (got <= 0)
                return;

            request.append (buffer, (size_t) got);
        }

        // "GET /path?query HTTP/1.1": the path without its query.
        const auto line = juce::String (request.substr (0, request.find ("\r\n")));
        // For example, "GET /page?x=1 HTTP/1.1" yields "/page".
        const auto path = line.fromFirstOccurrenceOf (" ", false, false).upToFirstOccurrenceOf (" ", false, false)
                              .upToFirstOccurrenceOf ("?", false, false);

        Page page;
        auto found = false;

        {
            const std::lock_guard<std::mutex> l (lock);
            // Unknown paths are counted too, so a test can see requests that were answered with
            // 404.
            ++requests[path];
            const auto p = pages.find (path);

            if (p != pages.end())
            {
                // Copied, so the answer is written outside the lock.
                page = p->second;
                found = true;
            }
        }

        if (! found)
            page = { "not found\n", "text/plain; charset=utf-8", {} };

        const auto head = juce::String (found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n")
                        + "Content-Type: " + page.contentType + "\r\n"
                        + "Content-Length: " + juce::String ((juce::int64) page.body.size()) + "\r\n"
                        + "Cache-Control: no-store\r\n"
                        + page.extraHeaders
                        + "Connection: close\r\n\r\n";
        const auto bytes = head.toStdString() + page.body;
        connection->write (bytes.data(), (int) bytes.size());
    }

    struct Acceptor final : juce::Thread
    {
        explicit Acceptor (PageServer& s) : juce::Thread ("page server"), server (s) {}
        void run() override     { server.accept(); }
        PageServer& server;
    };

    juce::StreamingSocket listener;
    bool listening = false;
    Acceptor acceptor { *this };
    // Up to 8 connections are answered at once; further jobs wait in the pool's queue.
    juce::ThreadPool pool { 8 };

    mutable std::mutex lock;
    std::map<juce::String, Page> pages;
    std::map<juce::String, int> requests;

    JUCE_DECLARE_NON_COPYABLE (PageServer)
};

}
