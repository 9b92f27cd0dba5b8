#include "support/CrashTestServer.h"
#include "support/TestHelpers.h"

#include <sentry_juce/sentry_juce.h>

#include <gtest/gtest.h>

#include <iostream>

#include <cstdlib>
#include <optional>
#include <stdexcept>

using juce::UserFeedbackDialog;
using kestrix::test::CrashTestServer;
using kestrix::test::RecordingLogger;
using kestrix::test::runDispatchLoopUntil;

namespace
{
    constexpr juce::uint32 errorColour = 0xffe85656;
    constexpr juce::uint32 dimColour = 0x40ffffff;

    // The minidump endpoint answers an upload with the event id in this form.
    const juce::String uploadedEventId = "9f0b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d";

    const juce::String defaultSubtitle = "Please help us solve the problem by telling us what happened.";
    const juce::String unexpectedResponse = "Server Error. Unexpected Response: ";

    template <typename ComponentType = juce::Component>
    ComponentType& child (juce::Component& parent, const juce::String& name)
    {
        if (auto* found = kestrix::test::findChild<ComponentType> (parent, name))
            return *found;

        throw std::logic_error (("no child named " + name).toStdString());
    }

    //==============================================================================
    /**
        The feedback address carries no port (the real server listens on the scheme's own), so a test reaches the
        loopback server on its random port by making it the process's HTTP proxy: the framework's curl backend
        honours http_proxy, and the server accepts the absolute-form targets that a proxy receives. no_proxy is
        cleared for the test so that a machine's own exclusions (often 127.0.0.1) cannot route around it.
        Set before any request starts and restored after the dialog (and with it its pool) has gone.
    */
    class ScopedHttpProxy
    {
    public:
        explicit ScopedHttpProxy (const juce::String& proxyUrl)
        {
            for (auto* name : { "http_proxy", "no_proxy", "NO_PROXY" })
                if (auto* value = std::getenv (name))
                    saved.set (name, value);

            setenv ("http_proxy", proxyUrl.toRawUTF8(), 1);
            unsetenv ("no_proxy");
            unsetenv ("NO_PROXY");
        }

        ~ScopedHttpProxy()
        {
            for (auto* name : { "http_proxy", "no_proxy", "NO_PROXY" })
            {
                if (saved.containsKey (name))
                    setenv (name, saved[name].toRawUTF8(), 1);
                else
                    unsetenv (name);
            }
        }

    private:
        juce::StringPairArray saved;
    };

    //==============================================================================
    /** What the answer handler may change, to compare one moment with another. */
    struct FormState
    {
        juce::String subtitleText;
        juce::Colour subtitleColour;
        std::optional<juce::String> errors[3];   // the shown error text of name, e-mail, comments; none when hidden
        juce::Colour outlines[3];
        bool overlayVisible = false;

        bool operator== (const FormState& other) const
        {
            return subtitleText == other.subtitleText && subtitleColour == other.subtitleColour
                && errors[0] == other.errors[0] && errors[1] == other.errors[1] && errors[2] == other.errors[2]
                && outlines[0] == other.outlines[0] && outlines[1] == other.outlines[1]
                && outlines[2] == other.outlines[2] && overlayVisible == other.overlayVisible;
        }
    };

    FormState formStateOf (UserFeedbackDialog& dialog)
    {
        FormState state;
        auto& subtitle = child<juce::Label> (dialog, "subtitle");
        state.subtitleText = subtitle.getText();
        state.subtitleColour = subtitle.findColour (juce::Label::textColourId);

        const char* inputs[] = { "name", "email", "comments" };
        const char* errorLabels[] = { "nameErrors", "emailErrors", "commentsErrors" };

        for (int i = 0; i < 3; ++i)
        {
            auto& label = child<juce::Label> (dialog, errorLabels[i]);

            if (label.isVisible())
                state.errors[i] = label.getText();

            state.outlines[i] = child (dialog, inputs[i]).findColour (juce::Label::outlineColourId);
        }

        state.overlayVisible = child (dialog, "loadingOverlay").isVisible();
        return state;
    }

    //==============================================================================
    /** Drives a modal loop from inside, as the user's clicks would. */
    struct LoopDriver final : juce::Timer
    {
        explicit LoopDriver (std::function<bool()> stepToRun) : step (std::move (stepToRun))   { startTimer (10); }
        ~LoopDriver() override   { stopTimer(); }

        void timerCallback() override
        {
            if (step())
                stopTimer();
        }

        std::function<bool()> step;
    };

    //==============================================================================
    class FeedbackDialogTest : public testing::Test
    {
    protected:
        static void SetUpTestSuite()    { server = std::make_unique<CrashTestServer>(); }
        static void TearDownTestSuite() { server.reset(); }

        void SetUp() override
        {
            ASSERT_TRUE (server->isRunning()) << "the crash-report test server did not start";
            ASSERT_TRUE (server->reset());
        }

        void TearDown() override
        {
            // The dialog's destruction waits for a running job, which may still log.
            dialog.reset();
        }

        UserFeedbackDialog& makeDialog (const juce::String& eventId = uploadedEventId,
                                        const juce::String& defaultName = "Ann Example",
                                        const juce::String& defaultEmail = "ann@example.com",
                                        juce::String dsn = {})
        {
            dialog = std::make_unique<UserFeedbackDialog> (dsn.isEmpty() ? server->dsn() : dsn, "marvane", "kestrix",
                                                           eventId, defaultName, defaultEmail);
            dialog->setSize (500, 620);
            return *dialog;
        }

        juce::TextEditor& comments()    { return child<juce::TextEditor> (*dialog, "comments"); }
        juce::Component& overlay()      { return child (*dialog, "loadingOverlay"); }

        /** Presses send as a click would and waits until the answer has been handled: the overlay has come up
            with the press and gone again with the answer. */
        bool sendAndWaitForAnswer (int timeoutMs = 15000)
        {
            child<juce::TextButton> (*dialog, "send").triggerClick();

            return runDispatchLoopUntil ([this] { return overlay().isVisible(); }, timeoutMs)
                && runDispatchLoopUntil ([this] { return ! overlay().isVisible(); }, timeoutMs);
        }

        /** The feedback requests the server has received, oldest first. */
        static juce::Array<juce::var> feedbackRecords()
        {
            return server->receivedAt ("feedback");
        }

        static inline std::unique_ptr<CrashTestServer> server;

        ScopedHttpProxy proxy { server->baseUrl() };
        RecordingLogger logger;
        std::unique_ptr<UserFeedbackDialog> dialog;
    };
}

//==============================================================================
// The request, on fixed bytes: the address from the DSN and the form body the framework sends.

TEST (FeedbackRequest, AddressComesFromTheDsnsSchemeKeyAndHostWithoutSecretOrPort)
{
    struct Case { const char* dsn; const char* address; };

    const Case cases[] = {
        { "https://5b0e2c7a91d34f6e8a1c0b9d7e6f4a32@crash.marvane.com/26",
          "https://5b0e2c7a91d34f6e8a1c0b9d7e6f4a32@crash.marvane.com/api/0/projects/marvane/kestrix/user-feedback/" },
        { "http://5b0e2c7a91d34f6e8a1c0b9d7e6f4a32@crash.example.invalid:9000/26",
          "http://5b0e2c7a91d34f6e8a1c0b9d7e6f4a32@crash.example.invalid/api/0/projects/marvane/kestrix/user-feedback/" },
        { "https://5b0e2c7a91d34f6e8a1c0b9d7e6f4a32@crash.example.invalid:9000/a/b/26",
          "https://5b0e2c7a91d34f6e8a1c0b9d7e6f4a32@crash.example.invalid/api/0/projects/marvane/kestrix/user-feedback/" },
        { "https://5b0e2c7a91d34f6e8a1c0b9d7e6f4a32@crash.marvane.com/26/",
          "https://5b0e2c7a91d34f6e8a1c0b9d7e6f4a32@crash.marvane.com/api/0/projects/marvane/kestrix/user-feedback/" },
        // A secret is no part of the address: the host is what follows the "@", not what precedes the ":".
        { "https://5b0e2c7a91d34f6e8a1c0b9d7e6f4a32:0123secret@crash.marvane.com:8443/26",
          "https://5b0e2c7a91d34f6e8a1c0b9d7e6f4a32@crash.marvane.com/api/0/projects/marvane/kestrix/user-feedback/" },
        // Nothing to send to.
        { "not a dsn", "" },
        { "https://crash.marvane.com/26", "" },
    };

    for (const auto& c : cases)
    {
        const auto url = UserFeedbackDialog::createFeedbackUrl (c.dsn, "marvane", "kestrix", uploadedEventId,
                                                                "Ann", "ann@example.com", "It broke.");
        EXPECT_EQ (url.toString (false), c.address) << c.dsn;
    }
}

TEST (FeedbackRequest, FormFieldsGoInOrderWithTheEventIdWithoutHyphensAndEscaped)
{
    const auto url = UserFeedbackDialog::createFeedbackUrl ("https://5b0e2c7a91d34f6e8a1c0b9d7e6f4a32@crash.marvane.com/26",
                                                            "marvane", "kestrix", uploadedEventId,
                                                            juce::CharPointer_UTF8 ("Zo\xc3\xab \"Q\" & Co"),
                                                            "a+b@example.com", "one\ntwo = 100%");

    EXPECT_EQ (url.getParameterNames(), juce::StringArray ({ "event_id", "name", "email", "comments" }));
    EXPECT_EQ (url.getParameterValues()[0], "9f0b1c2d3e4f4a5b8c6d7e8f9a0b1c2d");

    // The query form is the body the framework posts (application/x-www-form-urlencoded).
    EXPECT_EQ (url.getQueryString(),
               "?event_id=9f0b1c2d3e4f4a5b8c6d7e8f9a0b1c2d&name=Zo%C3%AB%20%22Q%22%20%26%20Co"
               "&email=a%2Bb%40example.com&comments=one%0Atwo%20%3D%20100%25");
}

//==============================================================================
// The window itself, without a server.

TEST (FeedbackDialog, ConstructionGivesTheFormItsChildrenTextsAndLooks)
{
    UserFeedbackDialog dialog ("https://5b0e2c7a91d34f6e8a1c0b9d7e6f4a32@crash.marvane.com/26", "marvane", "kestrix",
                               uploadedEventId, "Ann Example", "ann@example.com");

    EXPECT_EQ (dialog.getBounds(), juce::Rectangle<int> (0, 0, 700, 590));
    EXPECT_TRUE (dialog.isOpaque());
    EXPECT_TRUE (dialog.isAlwaysOnTop());
    EXPECT_TRUE (dialog.getName().isEmpty());

    juce::StringArray names;
    for (auto* component : dialog.getChildren())
        names.add (component->getName());

    // Children stack in this order; the overlay is the topmost and stays on top.
    EXPECT_EQ (names, juce::StringArray ({ "title", "subtitle", "nameLabel", "emailLabel", "commentsLabel", "name",
                                           "email", "send", "comments", "nameErrors", "emailErrors",
                                           "commentsErrors", "loadingOverlay" }));
    EXPECT_TRUE (dialog.getChildren().getLast()->isAlwaysOnTop());

    struct TextLabel { const char* name; const char* text; float fontHeight; juce::Justification justification;
                       juce::uint32 colour; bool visible; };

    const TextLabel textLabels[] = {
        { "title", "Send crash report", 29.4f, juce::Justification::centred, 0xddffffff, true },
        { "subtitle", "Please help us solve the problem by telling us what happened.", 18.0f,
          juce::Justification::centred, 0x88ffffff, true },
        { "nameLabel", "NAME", 15.0f, juce::Justification::centredLeft, 0xddffffff, true },
        { "emailLabel", "E-MAIL", 15.0f, juce::Justification::centredLeft, 0xddffffff, true },
        { "commentsLabel", "WHAT HAPPENED?", 15.0f, juce::Justification::centredLeft, 0xddffffff, true },
        { "nameErrors", "This field is required.", 15.0f, juce::Justification::centredLeft, errorColour, false },
        { "emailErrors", "This field is required.", 15.0f, juce::Justification::centredLeft, errorColour, false },
        { "commentsErrors", "This field is required.", 15.0f, juce::Justification::centredLeft, errorColour, false },
    };

    for (const auto& expected : textLabels)
    {
        SCOPED_TRACE (expected.name);
        auto& label = child<juce::Label> (dialog, expected.name);
        EXPECT_EQ (label.getText(), expected.text);
        EXPECT_FLOAT_EQ (label.getFont().getHeight(), expected.fontHeight);
        EXPECT_EQ (label.getFont().getTypefaceStyle(), "Regular");
        EXPECT_EQ (label.getJustificationType(), expected.justification);
        EXPECT_EQ (label.findColour (juce::Label::textColourId), juce::Colour (expected.colour));
        EXPECT_FALSE (label.isEditableOnSingleClick() || label.isEditableOnDoubleClick());
        EXPECT_EQ (label.isVisible(), expected.visible);
    }

    for (auto* inputName : { "name", "email" })
    {
        SCOPED_TRACE (inputName);
        auto& input = child<juce::Label> (dialog, inputName);
        EXPECT_FLOAT_EQ (input.getFont().getHeight(), 30.0f);
        EXPECT_EQ (input.getJustificationType(), juce::Justification::centredLeft);
        EXPECT_TRUE (input.isEditableOnSingleClick() && input.isEditableOnDoubleClick());
        EXPECT_FALSE (input.doesLossOfFocusDiscardChanges());
        EXPECT_EQ (input.findColour (juce::Label::backgroundColourId), juce::Colour (0x20ffffff));
        EXPECT_EQ (input.findColour (juce::Label::outlineColourId), juce::Colour (dimColour));
        EXPECT_EQ (input.getMouseCursor(), juce::MouseCursor::IBeamCursor);
    }

    EXPECT_EQ (child<juce::Label> (dialog, "name").getText(), "Ann Example");
    EXPECT_EQ (child<juce::Label> (dialog, "email").getText(), "ann@example.com");

    // Every label opens its editor in black on clear.
    for (auto* component : dialog.getChildren())
    {
        if (auto* label = dynamic_cast<juce::Label*> (component))
        {
            EXPECT_EQ (label->findColour (juce::TextEditor::textColourId), juce::Colours::black) << label->getName();
            EXPECT_EQ (label->findColour (juce::TextEditor::backgroundColourId), juce::Colour (0x00000000)) << label->getName();
        }
    }

    auto& send = child<juce::TextButton> (dialog, "send");
    EXPECT_EQ (send.getButtonText(), "Send report");
    EXPECT_EQ (send.findColour (juce::TextButton::buttonColourId), juce::Colour (0xff25a6f7));
    EXPECT_EQ (send.findColour (juce::ComboBox::outlineColourId), juce::Colours::transparentBlack);
    EXPECT_EQ (send.getMouseCursor(), juce::MouseCursor::PointingHandCursor);

    auto& comments = child<juce::TextEditor> (dialog, "comments");
    EXPECT_TRUE (comments.isMultiLine() && comments.getReturnKeyStartsNewLine());
    EXPECT_FALSE (comments.isReadOnly());
    EXPECT_TRUE (comments.areScrollbarsShown() && comments.isCaretVisible() && comments.isPopupMenuEnabled());
    EXPECT_EQ (comments.getPasswordCharacter(), 0u);
    EXPECT_TRUE (comments.isEmpty());
    EXPECT_EQ (comments.findColour (juce::TextEditor::backgroundColourId), juce::Colour (0x20ffffff));
    EXPECT_EQ (comments.findColour (juce::TextEditor::outlineColourId), juce::Colour (0x00ffffff));
    EXPECT_EQ (comments.findColour (juce::TextEditor::shadowColourId), juce::Colour (0x00000000));
    EXPECT_EQ (comments.findColour (juce::CaretComponent::caretColourId), juce::Colours::white);
    EXPECT_EQ (comments.findColour (juce::Label::outlineColourId), juce::Colour (dimColour));

    auto& overlay = child (dialog, "loadingOverlay");
    EXPECT_FALSE (overlay.isVisible());
    EXPECT_EQ (overlay.getMouseCursor(), juce::MouseCursor::WaitCursor);

    bool interceptsClicks = false, childrenInterceptClicks = true;
    overlay.getInterceptsMouseClicks (interceptsClicks, childrenInterceptClicks);
    EXPECT_TRUE (interceptsClicks);
    EXPECT_FALSE (childrenInterceptClicks);

    auto* overlayLabel = dynamic_cast<juce::Label*> (overlay.getChildren().getLast());
    ASSERT_NE (overlayLabel, nullptr);
    EXPECT_EQ (overlayLabel->getText(), "Contacting Server ...");
    EXPECT_EQ (overlayLabel->getJustificationType(), juce::Justification::centred);
    EXPECT_EQ (overlayLabel->findColour (juce::Label::textColourId), juce::Colour (0xff242424));
}

TEST (FeedbackDialog, LayoutFollowsTheSizeAndNeverGoesBelowTheMinimum)
{
    using Rect = juce::Rectangle<int>;

    struct Case
    {
        int width, height;          // asked for
        Rect dialog;                // what the dialog then has
        std::vector<std::pair<const char*, Rect>> children;
    };

    const Case cases[] = {
        { 500, 620, { 30, 20, 500, 620 },
          { { "title", { 40, 40, 420, 30 } }, { "subtitle", { 40, 80, 420, 50 } },
            { "nameLabel", { 40, 168, 420, 30 } }, { "emailLabel", { 40, 260, 420, 30 } },
            { "commentsLabel", { 40, 350, 420, 30 } }, { "name", { 40, 200, 420, 40 } },
            { "email", { 40, 290, 420, 40 } }, { "send", { 40, 540, 200, 40 } },
            { "comments", { 40, 380, 420, 130 } }, { "nameErrors", { 40, 240, 420, 20 } },
            { "emailErrors", { 40, 330, 420, 20 } }, { "commentsErrors", { 40, 510, 420, 20 } },
            { "loadingOverlay", { 0, 0, 500, 620 } } } },
        { 400, 590, { 30, 20, 400, 590 },
          { { "comments", { 40, 380, 320, 100 } }, { "commentsErrors", { 40, 480, 320, 20 } },
            { "send", { 40, 510, 200, 40 } } } },
        { 350, 700, { 30, 20, 400, 700 },
          { { "title", { 40, 40, 320, 30 } }, { "comments", { 40, 380, 320, 210 } },
            { "send", { 40, 620, 200, 40 } }, { "loadingOverlay", { 0, 0, 400, 700 } } } },
        { 600, 500, { 30, 20, 600, 590 },
          { { "title", { 40, 40, 520, 30 } }, { "comments", { 40, 380, 520, 100 } },
            { "send", { 40, 510, 200, 40 } }, { "loadingOverlay", { 0, 0, 600, 590 } } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.width) + " by " + juce::String (c.height));

        UserFeedbackDialog dialog ("https://5b0e2c7a91d34f6e8a1c0b9d7e6f4a32@crash.marvane.com/26", "marvane",
                                   "kestrix", uploadedEventId, {}, {});
        dialog.setTopLeftPosition (30, 20);
        dialog.setSize (c.width, c.height);

        EXPECT_EQ (dialog.getBounds(), c.dialog);

        for (const auto& [name, bounds] : c.children)
            EXPECT_EQ (child (dialog, name).getBounds(), bounds) << name;
    }

    // Inside the overlay, at 500 by 620: the ring in the middle and its caption below it.
    UserFeedbackDialog dialog ("https://5b0e2c7a91d34f6e8a1c0b9d7e6f4a32@crash.marvane.com/26", "marvane", "kestrix",
                               uploadedEventId, {}, {});
    dialog.setSize (500, 620);
    auto& overlay = child (dialog, "loadingOverlay");
    ASSERT_EQ (overlay.getNumChildComponents(), 2);
    EXPECT_EQ (overlay.getChildComponent (0)->getBounds(), Rect (200, 260, 100, 100));
    EXPECT_EQ (overlay.getChildComponent (1)->getBounds(), Rect (200, 380, 100, 20));
}

TEST (FeedbackDialog, ThrobberDrawsARingSegmentThatMovesWithTheClock)
{
    UserFeedbackDialog::LoadingOverlay::Throbber throbber;
    throbber.setSize (100, 100);

    // Pixels of the ring segment in the dialog's ground colour, all between 0.8 and 1.0 of the radius.
    auto inkedPixels = [&throbber]
    {
        const auto image = throbber.createComponentSnapshot (throbber.getLocalBounds());
        juce::Array<juce::Point<int>> inked;

        for (int y = 0; y < image.getHeight(); ++y)
        {
            for (int x = 0; x < image.getWidth(); ++x)
            {
                const auto pixel = image.getPixelAt (x, y);

                if (pixel.getAlpha() == 0)
                    continue;

                const auto distance = juce::Point<float> ((float) x + 0.5f, (float) y + 0.5f).getDistanceFrom ({ 50.0f, 50.0f });
                EXPECT_TRUE (distance > 39.0f && distance < 51.0f) << x << "," << y;

                if (pixel.getAlpha() == 0xff)
                {
                    EXPECT_EQ (pixel, juce::Colour (0xff242424));
                    inked.add ({ x, y });
                }
            }
        }

        return inked;
    };

    // The arc shrinks to nothing every 2.34 s; wait for a moment when it is plainly there.
    juce::Array<juce::Point<int>> first;
    ASSERT_TRUE (runDispatchLoopUntil ([&] { first = inkedPixels(); return first.size() > 200; }, 10000));

    // No timer tick is needed for the next picture to differ: the angles come from the clock.
    ASSERT_TRUE (runDispatchLoopUntil ([&] { return inkedPixels() != first; }, 10000));
}

//==============================================================================
// Against the loopback crash-report server.

TEST_F (FeedbackDialogTest, SendsTheFormToTheFeedbackEndpointWithTheDsnAndTheEventIdWithoutHyphens)
{
    makeDialog();
    comments().setText ("It crashed when I pressed play.");

    ASSERT_TRUE (sendAndWaitForAnswer());

    const auto records = feedbackRecords();
    ASSERT_EQ (records.size(), 1);
    const auto& record = records.getReference (0);

    EXPECT_EQ (record["method"].toString(), "POST");
    EXPECT_EQ (record["path"].toString(), "/api/0/projects/marvane/kestrix/user-feedback/");
    EXPECT_EQ (record["query"].getDynamicObject()->getProperties().size(), 0);
    EXPECT_EQ (record["headers"]["authorization"].toString(), "DSN " + server->dsn());
    EXPECT_EQ (record["contentType"].toString(), "application/x-www-form-urlencoded");

    // The DSN names the server's port; the feedback address does not.
    EXPECT_EQ (record["headers"]["host"].toString(), "127.0.0.1");
    EXPECT_FALSE (record["target"].toString().contains (":" + juce::String (server->port())));

    juce::StringArray fieldNames, fieldValues;
    for (auto& part : *record["parts"].getArray())
    {
        fieldNames.add (part["name"].toString());
        fieldValues.add (part["value"].toString());
    }

    EXPECT_EQ (fieldNames, juce::StringArray ({ "event_id", "name", "email", "comments" }));
    EXPECT_EQ (fieldValues, juce::StringArray ({ "9f0b1c2d3e4f4a5b8c6d7e8f9a0b1c2d", "Ann Example", "ann@example.com",
                                                 "It crashed when I pressed play." }));
    EXPECT_EQ ((int) record["status"], 200);

    // The answer is logged whole, as a line of its own.
    EXPECT_TRUE (logger.getLines().contains (record["response"].toString()));
}

TEST_F (FeedbackDialogTest, TextsWithAnyCharactersReachTheServerIntact)
{
    const juce::String name (juce::CharPointer_UTF8 ("Zo\xc3\xab \"Q\" O'Brien & <Co> +1 100% a=b;c"));
    const juce::String email (juce::CharPointer_UTF8 ("a+b&c=d@example.com \xe2\x9c\x93"));
    const juce::String commentText (juce::CharPointer_UTF8 ("First line\nSecond line\twith a tab & \"quotes\" "
                                                            "'single' ?x=1#frag\n\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e "
                                                            "\xf0\x9f\x8e\xb9 \\ / %41 +"));
    makeDialog (uploadedEventId, name, email);
    comments().setText (commentText);

    ASSERT_TRUE (sendAndWaitForAnswer());

    const auto records = feedbackRecords();
    ASSERT_EQ (records.size(), 1);
    const auto& form = records.getReference (0)["form"];
    EXPECT_EQ (form["name"].toString(), name);
    EXPECT_EQ (form["email"].toString(), email);
    EXPECT_EQ (form["comments"].toString(), commentText);
}

TEST_F (FeedbackDialogTest, EmptyFieldsAreSentEmptyAndEachErrorShowsUnderItsField)
{
    makeDialog (uploadedEventId, {}, {});

    ASSERT_TRUE (sendAndWaitForAnswer());

    const auto records = feedbackRecords();
    ASSERT_EQ (records.size(), 1);
    const auto& form = records.getReference (0)["form"];

    for (auto* field : { "name", "email", "comments" })
    {
        EXPECT_TRUE (form.hasProperty (field)) << field;
        EXPECT_EQ (form[field].toString(), "") << field;
    }

    const auto state = formStateOf (*dialog);
    EXPECT_EQ (state.subtitleText, "Please correct the errors below.");
    EXPECT_EQ (state.subtitleColour, juce::Colour (errorColour));

    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ (state.errors[i], juce::String ("This field may not be blank.")) << i;
        EXPECT_EQ (state.outlines[i], juce::Colour (errorColour)) << i;
    }
}

TEST_F (FeedbackDialogTest, RejectedNameIsMarkedAndTheOtherFieldsAreNot)
{
    makeDialog (uploadedEventId, "   ");
    comments().setText ("It crashed.");

    ASSERT_TRUE (sendAndWaitForAnswer());

    const auto state = formStateOf (*dialog);
    EXPECT_EQ (state.subtitleText, "Please correct the errors below.");
    EXPECT_EQ (state.subtitleColour, juce::Colour (errorColour));
    EXPECT_EQ (state.errors[0], juce::String ("This field may not be blank."));
    EXPECT_EQ (state.outlines[0], juce::Colour (errorColour));
    EXPECT_EQ (state.errors[1], std::nullopt);
    EXPECT_EQ (state.errors[2], std::nullopt);
    EXPECT_EQ (state.outlines[1], juce::Colour (dimColour));
    EXPECT_EQ (state.outlines[2], juce::Colour (dimColour));

    // The error fades in and ends fully opaque.
    auto& nameErrors = child (*dialog, "nameErrors");
    EXPECT_TRUE (runDispatchLoopUntil ([&] { return nameErrors.getAlpha() == 1.0f; }));
}

TEST_F (FeedbackDialogTest, FeedbackOnAnUploadedEventThanksWithTheIssuesShortId)
{
    auto* event = new juce::DynamicObject();
    event->setProperty ("event_id", uploadedEventId.removeCharacters ("-"));
    event->setProperty ("level", "fatal");
    event->setProperty ("transaction", "CRASH!");
    ASSERT_TRUE (server->storeEvent (juce::var (event)));

    makeDialog();
    comments().setText ("It crashed when I pressed play.");

    ASSERT_TRUE (sendAndWaitForAnswer());

    const auto state = formStateOf (*dialog);
    EXPECT_EQ (state.subtitleText, "Thanks! Your issue has the ID KESTRIX-1. We'll take care of it ASAP. "
                                   "You can update your feedback or close this window.");
    EXPECT_EQ (state.subtitleColour, juce::Colour (dimColour));
    EXPECT_EQ (state.errors[0], std::nullopt);
    EXPECT_EQ (state.errors[1], std::nullopt);
    EXPECT_EQ (state.errors[2], std::nullopt);

    // Sending again updates the same report and stays thankful; the dialog never closes itself.
    ASSERT_TRUE (sendAndWaitForAnswer());
    EXPECT_EQ (formStateOf (*dialog).subtitleText, state.subtitleText);
    EXPECT_EQ (feedbackRecords().size(), 2);
}

TEST_F (FeedbackDialogTest, DetailOfARejectedDsnIsShownAsAnError)
{
    makeDialog (uploadedEventId, "Ann Example", "ann@example.com",
                "http://00000000000000000000000000000000@127.0.0.1:" + juce::String (server->port()) + "/26");
    comments().setText ("It crashed.");

    ASSERT_TRUE (sendAndWaitForAnswer());

    const auto state = formStateOf (*dialog);
    EXPECT_EQ (state.subtitleText, "Error: Invalid dsn");
    EXPECT_EQ (state.subtitleColour, juce::Colour (errorColour));
    EXPECT_EQ (state.errors[0], std::nullopt);
    EXPECT_EQ (state.errors[1], std::nullopt);
    EXPECT_EQ (state.errors[2], std::nullopt);
}

TEST_F (FeedbackDialogTest, EveryAnswerEndsInOneOfTheHandlersCases)
{
    struct Case
    {
        const char* description;
        std::string body;
        juce::String subtitle;                   // empty: the unexpected-response text with the whole body
        juce::uint32 subtitleColour;
        std::optional<juce::String> errors[3];   // name, e-mail, comments
    };

    // Before each case the form shows an error under every field, so that what the case clears shows.
    const std::string allFieldErrors = R"({"name": ["n"], "email": ["e"], "comments": ["c"]})";
    const std::optional<juce::String> untouched[3] = { juce::String ("n"), juce::String ("e"), juce::String ("c") };
    const auto thanks = juce::String ("Thanks! Your issue has the ID KESTRIX-7. We'll take care of it ASAP. "
                                      "You can update your feedback or close this window.");

    std::string binary;
    for (int i = 0; i < 1024; ++i)
        binary.push_back ((char) (i * 37 % 256));

    const auto nestedObjects = [] (int depth)
    {
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += "{\"a\":";
        text += "1";
        return text + std::string ((size_t) depth, '}');
    };

    const Case cases[] = {
        { "first text of a field's array", R"({"name": ["first", "second"]})",
          "Please correct the errors below.", errorColour, { juce::String ("first"), {}, {} } },
        { "empty array", R"({"comments": []})", "Please correct the errors below.", errorColour,
          { {}, {}, juce::String() } },
        { "string detail", R"({"detail": "Rate limit exceeded"})", "Error: Rate limit exceeded", errorColour,
          { {}, {}, {} } },
        { "detail and a field array", R"({"detail": "Bad", "email": ["Enter a valid email address."]})", "Error: Bad",
          errorColour, { {}, juce::String ("Enter a valid email address."), {} } },
        { "issue with a short id", R"({"issue": {"shortId": "KESTRIX-7"}, "name": "Ann"})", thanks, dimColour,
          { {}, {}, {} } },
        { "empty object", "{}", defaultSubtitle, dimColour, { {}, {}, {} } },
        { "null issue", R"({"id": "1", "issue": null})", defaultSubtitle, dimColour, { {}, {}, {} } },
        { "values of other types count as absent",
          R"({"name": "x", "email": {"a": ["b"]}, "comments": 3, "detail": 42, "issue": {"shortId": 7}})",
          defaultSubtitle, dimColour, { {}, {}, {} } },
        { "moderate nesting still parses", nestedObjects (40).replace (1, 3, R"("detail": "deep", "a")"),
          "Error: deep", errorColour, { {}, {}, {} } },
        { "HTML page", "<html><body><h1>502 Bad Gateway</h1></body></html>", {}, errorColour,
          { untouched[0], untouched[1], untouched[2] } },
        { "empty body", "", {}, errorColour, { untouched[0], untouched[1], untouched[2] } },
        { "JSON array", R"([{"name": ["x"]}])", {}, errorColour, { untouched[0], untouched[1], untouched[2] } },
        { "JSON number", "42", {}, errorColour, { untouched[0], untouched[1], untouched[2] } },
        { "JSON string", R"("detail")", {}, errorColour, { untouched[0], untouched[1], untouched[2] } },
        { "cut-off JSON", R"({"name": ["fir)", {}, errorColour, { untouched[0], untouched[1], untouched[2] } },
        { "binary", binary, {}, errorColour, { untouched[0], untouched[1], untouched[2] } },
        { "deeply nested arrays", std::string (200000, '['), {}, errorColour,
          { untouched[0], untouched[1], untouched[2] } },
        { "deeply nested objects", nestedObjects (100000), {}, errorColour,
          { untouched[0], untouched[1], untouched[2] } },
        { "huge", std::string (8 * 1024 * 1024, 'x'), {}, errorColour, { untouched[0], untouched[1], untouched[2] } },
        { "huge detail", R"({"detail": ")" + std::string (2 * 1024 * 1024, 'y') + R"("})",
          "Error: " + juce::String::repeatedString ("y", 1000), errorColour, { {}, {}, {} } },
        { "huge field error", R"({"email": [")" + std::string (2 * 1024 * 1024, 'z') + R"("]})",
          "Please correct the errors below.", errorColour, { {}, juce::String::repeatedString ("z", 1000), {} } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);

        makeDialog();
        ASSERT_TRUE (server->setAnswerBody (juce::MemoryBlock (allFieldErrors.data(), allFieldErrors.size())));
        ASSERT_TRUE (sendAndWaitForAnswer());

        const juce::MemoryBlock body (c.body.data(), c.body.size());
        ASSERT_TRUE (server->setAnswerBody (body));
        ASSERT_TRUE (sendAndWaitForAnswer (30000));

        const auto state = formStateOf (*dialog);
        // Texts from the server are shown up to 1000 characters; the log keeps the whole answer.
        const auto expectedSubtitle = c.subtitle.isNotEmpty()
                                        ? c.subtitle
                                        : unexpectedResponse + juce::String::createStringFromData (body.getData(), (int) body.getSize())
                                                                   .substring (0, 1000);

        // Compared as a truth value: a failure must not print megabytes.
        EXPECT_TRUE (state.subtitleText == expectedSubtitle) << state.subtitleText.substring (0, 200);
        EXPECT_EQ (state.subtitleColour, juce::Colour (c.subtitleColour));

        for (int i = 0; i < 3; ++i)
        {
            EXPECT_EQ (state.errors[i], c.errors[i]) << i;
            EXPECT_EQ (state.outlines[i], juce::Colour (c.errors[i].has_value() ? errorColour : dimColour)) << i;
        }

        EXPECT_FALSE (state.overlayVisible);
        EXPECT_TRUE (logger.getLines().contains (juce::String::createStringFromData (body.getData(), (int) body.getSize())));
    }
}

TEST_F (FeedbackDialogTest, UnreachableServerGivesTheUnexpectedResponseText)
{
    const ScopedHttpProxy nobodyListening ("http://127.0.0.1:" + juce::String (kestrix::test::closedLoopbackPort()));
    makeDialog();

    ASSERT_TRUE (sendAndWaitForAnswer());

    const auto state = formStateOf (*dialog);
    EXPECT_EQ (state.subtitleText, unexpectedResponse);
    EXPECT_EQ (state.subtitleColour, juce::Colour (errorColour));
    EXPECT_TRUE (logger.getLines().contains (""));
    dialog.reset();
}

TEST_F (FeedbackDialogTest, SilentServerEndsTheRequestAfterItsTimeout)
{
    ASSERT_TRUE (server->setMode ("silent"));
    makeDialog();
    comments().setText ("It crashed when I pressed play.");

    const auto start = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE (sendAndWaitForAnswer (feedbackRequestTimeoutMs + 20000));
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - start;

    EXPECT_EQ (formStateOf (*dialog).subtitleText, unexpectedResponse);
    EXPECT_EQ (feedbackRecords().size(), 1);

    // Curl ends a transfer that has stayed too slow for the whole limit; it averages the speed over the last
    // few seconds, so the end comes a little later than that, and later still for a larger form.
    EXPECT_GE (elapsed, (double) feedbackRequestTimeoutMs);
    EXPECT_LT (elapsed, (double) feedbackRequestTimeoutMs + 9000.0);

    // What the user typed is still in the form, to be sent again.
    EXPECT_EQ (comments().getText(), "It crashed when I pressed play.");
}

TEST_F (FeedbackDialogTest, AnAnswerThatTakesFourSecondsIsStillShownAsSent)
{
    // A slow but working server: it keeps the feedback, and the dialog must not call its answer an error.
    auto* event = new juce::DynamicObject();
    event->setProperty ("event_id", uploadedEventId.removeCharacters ("-"));
    ASSERT_TRUE (server->storeEvent (juce::var (event)));
    ASSERT_TRUE (server->setMode ("slow", 4000));

    makeDialog();
    comments().setText ("It crashed.");

    ASSERT_TRUE (sendAndWaitForAnswer (30000));

    const auto state = formStateOf (*dialog);
    EXPECT_TRUE (state.subtitleText.startsWith ("Thanks! Your issue has the ID KESTRIX-1.")) << state.subtitleText;
    EXPECT_EQ (state.subtitleColour, juce::Colour (dimColour));
    EXPECT_EQ (feedbackRecords().size(), 1);
}

TEST_F (FeedbackDialogTest, ClosingWhileASilentServerHoldsTheRequestCutsItOffWithoutKillingAThread)
{
    ASSERT_TRUE (server->setMode ("silent"));
    makeDialog();
    comments().setText ("It crashed.");

    child<juce::TextButton> (*dialog, "send").triggerClick();
    ASSERT_TRUE (runDispatchLoopUntil ([] { return feedbackRecords().size() == 1; }));

    // The server holds the request; the window goes, as after its close button.
    const auto start = juce::Time::getMillisecondCounterHiRes();
    dialog.reset();
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - start;

    // The request had its whole wait, then the dialog had it cancelled and its job returned: the framework pool's
    // destructor never had a thread to kill.
    std::cout << "[ closing with a held request ] " << juce::roundToInt (elapsed) << " ms" << std::endl;
    EXPECT_GE (elapsed, (double) feedbackCloseWaitMs);
    EXPECT_LT (elapsed, (double) (feedbackCloseWaitMs + feedbackStopWaitMs + frameworkPoolStopWaitMs));

    const auto lines = logger.getLines();
    EXPECT_TRUE (lines.contains (UserFeedbackDialog::feedbackCutOffLogLine)) << "the job did not return by itself";
    EXPECT_FALSE (lines.contains ("!! killing thread by force !!"));

    // The cut-off request's answer, had one been posted, finds no dialog.
    bool flushed = false;
    juce::MessageManager::callAsync ([&flushed] { flushed = true; });
    EXPECT_TRUE (runDispatchLoopUntil ([&] { return flushed; }));
}

TEST_F (FeedbackDialogTest, FastAnswerIsHeldBackToTheMinimumAndASlowOneHandedOverAtOnce)
{
    // Measured from before the press, so at least the job's own time; the upper bounds leave room for a busy
    // machine but not for the 500 ms that a wrongly added wait would cost.
    struct Case { int serverDelayMs; double earliestMs, latestMs; };

    for (const auto& c : { Case { 100, 500.0, 900.0 }, Case { 2000, 2000.0, 2400.0 } })
    {
        SCOPED_TRACE (c.serverDelayMs);
        ASSERT_TRUE (server->setMode ("slow", c.serverDelayMs));
        makeDialog();

        const auto start = juce::Time::getMillisecondCounterHiRes();
        ASSERT_TRUE (sendAndWaitForAnswer());
        const auto elapsed = juce::Time::getMillisecondCounterHiRes() - start;

        EXPECT_GE (elapsed, c.earliestMs);
        EXPECT_LT (elapsed, c.latestMs);
    }
}

TEST_F (FeedbackDialogTest, ClosingWhileARequestRunsEndsTheLoopWithZeroAndChangesNothing)
{
    // An answer that takes most of the time a running request is given once the window has closed.
    ASSERT_TRUE (server->setMode ("slow", feedbackCloseWaitMs - 1000));
    auto& dialogRef = makeDialog();

    // As the crash callback shows it: on the desktop with its window flags, centred, in a modal loop.
    kestrix::test::installHostXErrorHandler();
    dialogRef.addToDesktop (0xb9);
    dialogRef.centreWithSize (500, 620);

    FormState whenClosed;
    bool closed = false;
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 20000.0;
    int stage = 0;

    LoopDriver driver ([&]
    {
        if (juce::Time::getMillisecondCounterHiRes() > deadline)
        {
            dialogRef.exitModalState (-1);
            return true;
        }

        if (stage == 0)
        {
            child<juce::TextButton> (dialogRef, "send").triggerClick();
            stage = 1;
        }
        else if (feedbackRecords().size() == 1)
        {
            // The server holds the request now: close the window as its close button would.
            whenClosed = formStateOf (dialogRef);
            dialogRef.userTriedToCloseWindow();
            closed = true;
            return true;
        }

        return false;
    });

    EXPECT_EQ (dialogRef.runModalLoop(), 0);
    ASSERT_TRUE (closed);
    EXPECT_TRUE (whenClosed.overlayVisible);
    EXPECT_TRUE (formStateOf (dialogRef) == whenClosed);

    // Destruction waits for the running job; its answer, posted on the way out, finds no dialog.
    dialog.reset();

    bool flushed = false;
    juce::MessageManager::callAsync ([&flushed] { flushed = true; });
    EXPECT_TRUE (runDispatchLoopUntil ([&] { return flushed; }));

    const auto lines = logger.getLines();
    EXPECT_TRUE (lines.contains (feedbackRecords()[0]["response"].toString())) << "the request did not finish";
    EXPECT_FALSE (lines.contains ("!! killing thread by force !!"));
}

TEST_F (FeedbackDialogTest, EachStateRendersAsDesigned)
{
    const auto outputFolder = juce::File (KESTRIX_TEST_OUTPUT_DIR);
    outputFolder.createDirectory();

    const juce::Colour ground (0xff242424);
    auto blend = [] (juce::Colour under, std::initializer_list<juce::uint32> overs)
    {
        for (auto over : overs)
            under = under.overlaidWith (juce::Colour (over));
        return under;
    };

    auto expectPixel = [] (const juce::Image& image, int x, int y, juce::Colour expected)
    {
        const auto pixel = image.getPixelAt (x, y);
        EXPECT_NEAR (pixel.getRed(), expected.getRed(), 2) << x << "," << y;
        EXPECT_NEAR (pixel.getGreen(), expected.getGreen(), 2) << x << "," << y;
        EXPECT_NEAR (pixel.getBlue(), expected.getBlue(), 2) << x << "," << y;
    };

    auto render = [&] (const juce::String& stateName)
    {
        // Fades and the send button's press flash finish first, so that the picture shows the state and not a
        // moment of its animation.
        EXPECT_TRUE (runDispatchLoopUntil ([&]
        {
            for (auto* component : dialog->getChildren())
                if (component->isVisible() && component->getAlpha() < 1.0f)
                    return false;

            return ! juce::Desktop::getInstance().getAnimator().isAnimating()
                && child<juce::Button> (*dialog, "send").getState() == juce::Button::buttonNormal;
        }));

        auto image = dialog->createComponentSnapshot (dialog->getLocalBounds(), true, 1.0f);
        juce::FileOutputStream out (outputFolder.getChildFile ("feedback-dialog-" + stateName + ".png"));
        out.setPosition (0);
        out.truncate();
        EXPECT_TRUE (juce::PNGImageFormat().writeImageToStream (image, out));
        return image;
    };

    auto* event = new juce::DynamicObject();
    event->setProperty ("event_id", uploadedEventId.removeCharacters ("-"));
    ASSERT_TRUE (server->storeEvent (juce::var (event)));

    // In a window, as the user sees it.
    kestrix::test::installHostXErrorHandler();
    makeDialog (uploadedEventId, "Ann Example", "ann@example");
    dialog->addToDesktop (0xb9);
    dialog->centreWithSize (500, 620);
    dialog->setVisible (true);

    const auto form = render ("form");
    expectPixel (form, 5, 5, ground);
    expectPixel (form, 250, 150, blend (ground, { dimColour }));
    expectPixel (form, 250, 149, ground);
    // The comments frame lies under the editor's translucent ground.
    expectPixel (form, 40, 450, blend (ground, { dimColour, 0x20ffffff }));
    expectPixel (form, 459, 450, blend (ground, { dimColour, 0x20ffffff }));

    // The server holds the answer while the overlay is photographed.
    ASSERT_TRUE (server->setMode ("slow", 1500));
    child<juce::TextButton> (*dialog, "send").triggerClick();
    ASSERT_TRUE (runDispatchLoopUntil ([this] { return overlay().isVisible(); }));
    const auto contacting = render ("contacting-server");
    expectPixel (contacting, 5, 5, blend (ground, { 0x7fffffff }));
    ASSERT_TRUE (runDispatchLoopUntil ([this] { return ! overlay().isVisible(); }, 15000));

    // The answer: the e-mail address is invalid and the comments are blank.
    const auto errors = render ("field-errors");
    expectPixel (errors, 40, 450, blend (ground, { errorColour, 0x20ffffff }));
    EXPECT_EQ (formStateOf (*dialog).errors[1], juce::String ("Enter a valid email address."));
    EXPECT_EQ (formStateOf (*dialog).errors[2], juce::String ("This field may not be blank."));

    ASSERT_TRUE (server->setMode ("normal"));

    child<juce::Label> (*dialog, "email").setText ("ann@example.com", juce::sendNotification);
    comments().setText ("It crashed when I pressed play.");
    ASSERT_TRUE (sendAndWaitForAnswer());
    const auto thanks = render ("thanks");
    expectPixel (thanks, 40, 450, blend (ground, { dimColour, 0x20ffffff }));
    EXPECT_TRUE (formStateOf (*dialog).subtitleText.startsWith ("Thanks! Your issue has the ID KESTRIX-1."));
}
