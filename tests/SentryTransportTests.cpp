/*
 * Runs the transport against a loopback CrashTestServer and reads back the requests it recorded
 * and the text the facade logged. Each fixture test creates a fresh Sentry facade and starts the
 * client with transportFunction bound to that facade. It then makes the facade's file logger
 * current and notes the log file's length, so that only text written afterwards is compared.
 * Envelopes handed to the transport become jobs in the facade's threadPool, and the tests pump the
 * dispatch loop until that pool is empty before they inspect server.received(). The last tests
 * call sendPreparedRequest and joinHeaderLines directly, including a death test for an unsupported
 * method.
 */
#include "support/CrashTestServer.h"
#include "support/TestHelpers.h"

#include <sentry_juce/sentry_juce.h>
#include <sentry_juce/SentryTransport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// The transport end to end: envelopes handed to it go as real HTTP requests to the loopback crash-report server,
// and what it writes lands in the facade's log file.

using kestrix::test::CrashTestServer;
using kestrix::test::readBytes;
using kestrix::test::runDispatchLoopUntil;

namespace
{
    // Deleter that frees the envelope when the owning Envelope goes out of scope, so each test
    // releases it without a manual call.
    struct EnvelopeFree { void operator() (sentry_envelope_t* e) const { sentry_envelope_free (e); } };
    using Envelope = std::unique_ptr<sentry_envelope_t, EnvelopeFree>;

    // An event carrying only a message string, so each request can be told apart by that text on
    // the server.
    sentry_value_t eventWithMessage (const char* message)
    {
        auto event = sentry_value_new_event();
        sentry_value_set_by_key (event, "message", sentry_value_new_string (message));
        return event;
    }

    // Serialises a value to JSON and releases the client's buffer after copying it into a
    // std::string.
    std::string jsonOf (sentry_value_t value)
    {
        auto* text = sentry_value_to_json (value);
        std::string json (text);
        sentry_free (text);
        return json;
    }

    // A heap copy including the terminating zero, so the text outlives the std::string it came
    // from.
    char* copyOf (const std::string& text)
    {
        auto* copy = static_cast<char*> (std::malloc (text.size() + 1));
        std::memcpy (copy, text.c_str(), text.size() + 1);
        return copy;
    }

    /** A request as the client prepares them, to be taken over by the sender. */
    sentry_prepared_http_request_t* makeRequest (const char* method, const juce::String& url,
                                                 const std::vector<std::string>& headers, const std::string& body)
    {
        // calloc zeroes every field not set below; the method points at the caller's string and is
        // not copied.
        auto* request = static_cast<sentry_prepared_http_request_t*> (std::calloc (1, sizeof (sentry_prepared_http_request_t)));
        request->method = method;
        request->url = copyOf (url.toStdString());
        // One slot per header, each filled with its own heap copy; header_count matches the array
        // length.
        request->headers = static_cast<char**> (std::calloc (headers.size(), sizeof (char*)));
        request->header_count = headers.size();

        for (size_t i = 0; i < headers.size(); ++i)
            request->headers[i] = copyOf (headers[i]);

        request->body = copyOf (body);
        request->body_len = body.size();
        return request;
    }

    //==============================================================================
    /** A port that accepts connections and closes them at once without answering; counts the connections. */
    class ClosingListener
    {
    public:
        // Port 0 lets the system choose a free loopback port; the accept thread starts only if the
        // listener was created, and the test checks port() > 0 before using it.
        ClosingListener()
        {
            if (socket.createListener (0, "127.0.0.1"))
                thread = std::thread ([this] { run(); });
        }

        // Raising the flag ends run() within one 20 ms wait, so the join cannot block for long.
        ~ClosingListener()
        {
            stopping = true;

            if (thread.joinable())
                thread.join();
        }

        int port() const            { return socket.getBoundPort(); }
        int connections() const     { return accepted.load(); }

    private:
        void run()
        {
            while (! stopping)
            {
                // Waits at most 20 ms for an incoming connection so the loop returns to check
                // stopping.
                if (socket.waitUntilReady (true, 20) != 1)
                    continue;

                // Each accepted connection is counted and closed at once, without reading or
                // answering; the unique_ptr deletes it at the end of the block.
                if (std::unique_ptr<juce::StreamingSocket> connection { socket.waitForNextConnection() })
                {
                    ++accepted;
                    connection->close();
                }
            }
        }

        juce::StreamingSocket socket;
        std::thread thread;
        // Both counters are atomic because the listener thread writes them while the test thread
        // reads them.
        std::atomic<bool> stopping { false };
        std::atomic<int> accepted { 0 };
    };

    //==============================================================================
    class TransportTest : public testing::Test
    {
    protected:
        // Deleting any earlier instance makes getInstance() in startFacade build a new facade with
        // its own pool and log file.
        void SetUp() override
        {
            Sentry::deleteInstance();
            ASSERT_TRUE (server.isRunning());
            startFacade (server.dsn());
        }

        // The facade goes first, then the client is shut down, so no new envelope reaches a
        // deleted facade.
        void TearDown() override
        {
            Sentry::deleteInstance();
            sentry_shutdown();
        }

        /** A facade whose log file is current and a client that hands its envelopes to our transport, as the set-up
            leaves them. Only the text logged from here on counts. */
        void startFacade (const juce::String& dsn)
        {
            sentry = Sentry::getInstance();

            auto* options = sentry_options_new();
            // The facade is the transport's state pointer, so each envelope reaches its pool and
            // its logger.
            sentry_options_set_transport (options, transportFunction, sentry);
            sentry_options_set_dsn (options, dsn.toRawUTF8());
            sentry_init (options);

            // The log length is taken after the logger becomes current, so loggedSinceStart()
            // returns only text written from here on.
            juce::Logger::setCurrentLogger (sentry->fileLogger.get());
            logFile = sentry->fileLogger->getLogFile();
            logLength = readBytes (logFile).length();
        }

        juce::String loggedSinceStart() const
        {
            return readBytes (logFile).substring (logLength);
        }

        bool waitForUploads (int timeoutMs = 30000) const
        {
            // Returns false if jobs remain after the timeout, 30 seconds by default.
            return runDispatchLoopUntil ([this] { return sentry->threadPool.getNumJobs() == 0; }, timeoutMs);
        }

        /** Hands the envelope to the transport and frees it at once: the job must live on its own copy. */
        void transport (Envelope envelope)
        {
            // The Envelope argument still owns the envelope, so it is freed once this call ends
            // while the queued job may still be running.
            transportFunction (envelope.get(), sentry);
        }

        CrashTestServer server;
        Sentry* sentry = nullptr;
        juce::File logFile;
        int logLength = 0;
    };
}

//==============================================================================
TEST_F (TransportTest, OneEventItemIsOnePostToTheStoreAddressAndItsAnswerIsLogged)
{
    // Non-ASCII, quotes and backslashes: the length header counts bytes, and the body must go out unchanged.
    auto event = eventWithMessage ("Gr\xc3\xbc\xc3\x9f" "e \"quoted\" C:\\path");
    // The exact JSON the POST body must carry, taken from the same event that goes into the
    // envelope.
    const auto expectedBody = jsonOf (event);

    Envelope envelope (sentry_envelope_new());
    ASSERT_EQ (sentry_envelope_add_event (envelope.get(), event), 0);
    transport (std::move (envelope));

    ASSERT_TRUE (waitForUploads());

    const auto received = server.received();
    ASSERT_EQ (received.size(), 1);

    const auto& request = received[0];
    EXPECT_EQ (request["method"].toString(), "POST");
    EXPECT_EQ (request["endpoint"].toString(), "store");
    EXPECT_EQ (request["path"].toString(), "/api/26/store/");
    EXPECT_EQ (request["headers"]["content-type"].toString(), "application/json");
    // The message's two-byte ü and ß make the byte count larger than the character count.
    EXPECT_EQ (request["headers"]["content-length"].toString(), juce::String ((int) expectedBody.size()));
    EXPECT_EQ (request["headers"]["x-sentry-auth"].toString(),
               "Sentry sentry_key=" + server.getOptions().publicKey + ", sentry_version=7, sentry_client=sentry-native/0.1.4");
    EXPECT_EQ (request["body"].toString().toStdString(), expectedBody);
    EXPECT_EQ ((int) request["status"], 200);

    // Exactly the answer, as one line of its own.
    EXPECT_EQ (loggedSinceStart(), request["response"].toString() + "\r\n");
}

TEST_F (TransportTest, TwoEventItemsAreTwoRequestsInTheOrderOfTheItems)
{
    Envelope envelope (sentry_envelope_new());
    sentry_envelope_add_event (envelope.get(), eventWithMessage ("first"));
    sentry_envelope_add_event (envelope.get(), eventWithMessage ("second"));
    transport (std::move (envelope));

    ASSERT_TRUE (waitForUploads());

    const auto received = server.received();
    ASSERT_EQ (received.size(), 2);
    EXPECT_EQ (received[0]["event"]["message"].toString(), "first");
    EXPECT_EQ (received[1]["event"]["message"].toString(), "second");

    EXPECT_EQ (loggedSinceStart(), received[0]["response"].toString() + "\r\n" + received[1]["response"].toString() + "\r\n");
}

// Attachments and a minidump travel together as one multipart form, in envelope order.
TEST_F (TransportTest, AttachmentsGoOutByteForByteInOneMultipartRequest)
{
    // Zero bytes and bytes that are not UTF-8: a body passed as text would be cut or changed.
    const std::string minidump ("MDMP\0\xff\xfe\r\n--\x7f", 12);
    // Built with an explicit length of 12 (4 + 1 + 2 + 2 + 2 + 1) so the embedded zero byte is
    // kept.
    const std::string logText ("Starting Log for Kestrix\r\n");

    Envelope envelope (sentry_envelope_new());
    sentry_envelope_add_attachment (envelope.get(), logText.data(), logText.size(), "log", "Kestrix.log", "text/plain");
    sentry_envelope_add_minidump (envelope.get(), minidump.data(), minidump.size(), nullptr, nullptr, nullptr);
    transport (std::move (envelope));

    ASSERT_TRUE (waitForUploads());

    const auto received = server.received();
    ASSERT_EQ (received.size(), 1);
    EXPECT_TRUE (received[0]["headers"]["content-type"].toString().startsWith ("multipart/form-data;boundary="));

    const auto& parts = received[0]["parts"];
    ASSERT_EQ (parts.size(), 2);

    struct Expected { const char* name; const char* filename; const std::string* bytes; };
    // The minidump part takes the fixed name uploaded_file_minidump and filename minidump.dmp,
    // whatever was passed when it was added.
    const Expected expected[] { { "log", "Kestrix.log", &logText }, { "uploaded_file_minidump", "minidump.dmp", &minidump } };

    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE (expected[i].name);
        EXPECT_EQ (parts[i]["name"].toString(), expected[i].name);
        EXPECT_EQ (parts[i]["filename"].toString(), expected[i].filename);

        juce::MemoryBlock saved;
        // The server saves each part to a file and reports its path; the saved bytes are compared
        // with the originals.
        ASSERT_TRUE (juce::File (parts[i]["path"].toString()).loadFileAsData (saved));
        EXPECT_EQ (std::string (static_cast<const char*> (saved.getData()), saved.getSize()), *expected[i].bytes);
    }

    // The store answers a form with an error; it is logged like any answer.
    EXPECT_EQ (loggedSinceStart(), received[0]["response"].toString() + "\r\n");
}

TEST_F (TransportTest, UnreachableServerLogsNothingAndEachRequestIsTriedOnce)
{
    ClosingListener closingListener;
    ASSERT_GT (closingListener.port(), 0);

    // The server is stopped after its DSN is taken, so that address refuses connections.
    CrashTestServer stoppedServer;
    const auto refusedDsn = stoppedServer.dsn();
    stoppedServer.stop();

    struct Case { const char* what; juce::String dsn; const ClosingListener* listener; };

    const std::vector<Case> cases {
        { "connection refused", refusedDsn, nullptr },
        { "connection closed without an answer",
          "http://" + server.getOptions().publicKey + "@127.0.0.1:" + juce::String (closingListener.port()) + "/26",
          &closingListener },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A new facade per case, so that it uses this DSN and startFacade resets the log offset.
        Sentry::deleteInstance();
        startFacade (c.dsn);

        Envelope envelope (sentry_envelope_new());
        sentry_envelope_add_event (envelope.get(), eventWithMessage ("first"));
        sentry_envelope_add_event (envelope.get(), eventWithMessage ("second"));
        transport (std::move (envelope));

        ASSERT_TRUE (waitForUploads());
        EXPECT_EQ (loggedSinceStart(), juce::String());

        if (c.listener != nullptr)
        {
            // Two events and exactly two connections: one attempt per request, with no retry.
            EXPECT_EQ (c.listener->connections(), 2);
        }
    }
}

TEST_F (TransportTest, TransportReturnsBeforeAnyRequestWhileThePoolIsBusy)
{
    juce::WaitableEvent started, release;
    // A job that blocks the pool until released; waiting for started ensures it is already
    // running.
    sentry->threadPool.addJob ([&] { started.signal(); release.wait (60000); });
    ASSERT_TRUE (started.wait (10000));

    Envelope envelope (sentry_envelope_new());
    sentry_envelope_add_event (envelope.get(), eventWithMessage ("queued"));
    transport (std::move (envelope));

    // The blocker plus the queued upload, so transport() only queued the work and returned without
    // sending.
    EXPECT_EQ (sentry->threadPool.getNumJobs(), 2);
    EXPECT_EQ (server.received().size(), 0);

    release.signal();
    ASSERT_TRUE (waitForUploads());
    ASSERT_EQ (server.received().size(), 1);
    EXPECT_EQ (server.received()[0]["event"]["message"].toString(), "queued");
}

TEST_F (TransportTest, EnvelopeWithoutEventAttachmentOrMinidumpSendsNothing)
{
    Envelope empty (sentry_envelope_new());

    Envelope otherItemsOnly (sentry_envelope_new());
    auto headers = sentry_value_new_object();
    sentry_value_set_by_key (headers, "type", sentry_value_new_string ("session"));
    // An item of type session with the two-byte body {}, which is neither an event nor an
    // attachment nor a minidump.
    ASSERT_EQ (sentry_envelope_add_item (otherItemsOnly.get(), headers, "{}", 2), 0);

    transport (std::move (empty));
    transport (std::move (otherItemsOnly));

    ASSERT_TRUE (waitForUploads());
    EXPECT_EQ (server.received().size(), 0);
    EXPECT_EQ (loggedSinceStart(), juce::String());
}

TEST_F (TransportTest, ServerThatNeverAnswersEndsTheJobAfterTheTimeout)
{
    // In silent mode the server records requests but never answers them.
    ASSERT_TRUE (server.setMode ("silent"));

    Envelope envelope (sentry_envelope_new());
    sentry_envelope_add_event (envelope.get(), eventWithMessage ("unanswered"));
    transport (std::move (envelope));

    // Without a bounded time-out the job would wait for ever, and the facade's deletion with it.
    ASSERT_TRUE (waitForUploads (uploadTimeoutMs + 30000));
    EXPECT_EQ (server.received().size(), 1);
    EXPECT_EQ (loggedSinceStart(), juce::String());
}

TEST_F (TransportTest, DeletingTheFacadeCutsOffAnUploadThatWaitsOnTheServer)
{
    ASSERT_TRUE (server.setMode ("silent"));

    // The client's own path: capture hands the envelope to the transport.
    ASSERT_EQ (sentry_capture_event (eventWithMessage ("in flight")), 0);
    // Waits until the server has recorded the request, so the upload is blocked waiting for an
    // answer.
    ASSERT_TRUE (runDispatchLoopUntil ([this] { return server.received().size() == 1; }, 30000));

    // The job is now inside the network code, waiting. The deletion must end it without killing its thread and
    // without it writing anywhere once the log file is gone.
    const auto oldLog = logFile;
    const auto oldLogText = readBytes (oldLog);
    Sentry::deleteInstance();
    // The old log file is unchanged, so the cut-off upload wrote nothing after the deletion.
    EXPECT_EQ (readBytes (oldLog), oldLogText);

    // The network code is left in order: the next facade uploads and logs as usual.
    ASSERT_TRUE (server.setMode ("normal"));
    startFacade (server.dsn());
    ASSERT_EQ (sentry_capture_event (eventWithMessage ("after")), 0);
    ASSERT_TRUE (waitForUploads());

    const auto received = server.received();
    ASSERT_EQ (received.size(), 2);
    EXPECT_EQ (received[1]["event"]["message"].toString(), "after");
    // Only the second request's answer is logged; the first was never answered.
    EXPECT_EQ (loggedSinceStart(), received[1]["response"].toString() + "\r\n");
}

TEST_F (TransportTest, GetFetchesWithoutBodyAndAnErrorAnswerIsLoggedLikeAnyOther)
{
    const auto storeUrl = server.baseUrl() + "/api/26/store/";
    // The GET goes out without the given body, and the server's 405 answer is still reported as
    // success and logged.
    EXPECT_TRUE (sendPreparedRequest (makeRequest ("GET", storeUrl, { "x-custom:1" }, "{\"ignored\":true}")));

    const auto received = server.received();
    ASSERT_EQ (received.size(), 1);
    EXPECT_EQ (received[0]["method"].toString(), "GET");
    EXPECT_EQ ((int) received[0]["bodySize"], 0);
    EXPECT_EQ ((int) received[0]["status"], 405);
    EXPECT_EQ (loggedSinceStart(), received[0]["response"].toString() + "\r\n");
}

//==============================================================================
TEST (TransportRequest, HeaderLinesEachEndInCrLf)
{
    auto* request = makeRequest ("POST", "http://example.invalid/api/26/store/",
                                 { "x-sentry-auth:Sentry sentry_key=k", "content-type:application/json", "content-length:2" }, "{}");

    // With true every header line ends in CR LF, content-length included.
    EXPECT_EQ (joinHeaderLines (*request, true), "x-sentry-auth:Sentry sentry_key=k\r\ncontent-type:application/json\r\ncontent-length:2\r\n");

    // The framework states a POST body's length itself.
    EXPECT_EQ (joinHeaderLines (*request, false), "x-sentry-auth:Sentry sentry_key=k\r\ncontent-type:application/json\r\n");
    sentry_prepared_http_request_free (request);
}

TEST (TransportRequestDeathTest, MethodOtherThanPostOrGetEndsTheProcessWithItsReport)
{
    // The threadsafe style runs the death test in a fresh process, so the pool and socket threads
    // of other tests do not get in the way.
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    // No logger is current here, so the report goes to the standard error stream.
    EXPECT_DEATH (sendPreparedRequest (makeRequest ("PUT", "http://127.0.0.1:9/", {}, {})),
                  R"(Failed Assertion 'String\(prepared_request\.method\) == "POST" \|\| String\(prepared_request\.method\) == "GET"' in SentryTransport\.cpp:[0-9]+)");
}
