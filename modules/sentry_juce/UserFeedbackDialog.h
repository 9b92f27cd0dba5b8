#pragma once

namespace juce
{

//==============================================================================
/**
    The window that asks the user what happened after a crash report has been uploaded.

    The crash callback creates it on the message thread, puts it on the desktop, runs its modal loop and deletes it
    once the loop has returned; only the window's close button ends that loop. Each press of "Send report" posts the
    form as user feedback on the uploaded event from the dialog's own pool and shows the server's answer in the
    form, so the user may correct the fields and send again.

    Threads: everything here runs on the message thread except the feedback jobs, which work on copies taken at the
    press and reach the dialog only through a SafePointer, in the answer function they post back.
*/
class UserFeedbackDialog  : public Component,
                            public Label::Listener,
                            public Button::Listener
{
public:
    UserFeedbackDialog (const String& dsn, const String& organizationSlug, const String& projectSlug,
                        const String& eventId, const String& defaultName, const String& defaultEmail);

    /** Gives a running feedback request feedbackCloseWaitMs to finish, then has it cancelled from another thread
        and waits up to feedbackStopWaitMs for its job to end. A job that is still in a name look-up then is left
        to the cancelling thread, which deletes the pool once the job has returned (SentryNetworkLimits.h): the
        message thread never waits for the resolver, and no pool thread is killed. */
    ~UserFeedbackDialog() override;

    //==============================================================================
    /** Ends the modal loop with 0; a running request is left to finish and its answer is dropped. */
    void userTriedToCloseWindow() override;
    void paint (Graphics&) override;
    void resized() override;

    void labelTextChanged (Label*) override;
    void buttonClicked (Button*) override;

    //==============================================================================
    /** The feedback request's address with its four form fields, as the feedback job posts it: the parsed DSN's
        scheme, its public key, "@" and host (without a secret or a port) and the slugs, then "event_id" without
        hyphens, "name", "email" and "comments". An empty address for a DSN that cannot be parsed. */
    static URL createFeedbackUrl (const String& dsn, const String& organizationSlug, const String& projectSlug,
                                  const String& eventId, const String& name, const String& email,
                                  const String& comments);

    //==============================================================================
    /** Least time from a job's start to the hand-over of its answer, so the overlay never merely flickers. */
    static constexpr int minimumFeedbackRequestMs = 500;
    /** Every fade of the overlay and of the error labels. */
    static constexpr int fadeDurationMs = 250;
    /** Logged instead of the answer by a request that the dialog's closing cut off. */
    static constexpr const char* feedbackCutOffLogLine = "Feedback may not have been sent: the window was closed "
                                                         "before the server answered";
    /** Answers nested deeper than this are not parsed: the framework's JSON parser recurses once per level, and a
        hostile or broken answer must not exhaust the message thread's stack. Real answers nest a few levels. */
    static constexpr int maximumAnswerNesting = 64;
    /** Texts from the server are shown up to this many characters (the log keeps the whole answer). A label lays
        out its whole text on every paint: a megabyte takes half a second, which a huge error page would cost the
        message thread on each repaint. Two lines of the subtitle hold a small part of this. */
    static constexpr int maximumShownServerTextLength = 1000;

    static constexpr uint32 errorColour = 0xffe85656;
    static constexpr uint32 dimColour = 0x40ffffff;

    //==============================================================================
    /** The veil with a spinning ring that covers the form while a request runs. It takes every click on the
        dialog while it is visible. */
    class LoadingOverlay  : public Component
    {
    public:
        LoadingOverlay();
        ~LoadingOverlay() override;

        void paint (Graphics&) override;
        void resized() override;

        //==============================================================================
        /** A ring segment whose angles come from the clock, so its speed does not depend on how regularly the
            timer fires. */
        class Throbber  : public Component,
                          private Timer
        {
        public:
            Throbber();
            ~Throbber() override;

            void paint (Graphics&) override;

            static constexpr int throbberIntervalMs = 30;

        private:
            void timerCallback() override;

            JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Throbber)
        };

    private:
        Throbber throbber;
        Label label;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoadingOverlay)
    };

private:
    //==============================================================================
    /** What the send button copies on the message thread for one job. */
    struct FeedbackRequest
    {
        String dsn, organizationSlug, projectSlug, eventId, name, email, comments;
    };

    /** The feedback requests' pool and their connections, shared with the thread that cancels a request still
        running when the dialog goes. The connections outlive the pool, whose jobs register them there. */
    struct FeedbackRequests
    {
        ::CancellableConnections connections;
        ThreadPool threadPool;
    };

    /** Runs on a pool thread; touches no component. */
    static void runFeedbackJob (SafePointer<UserFeedbackDialog> dialog, CancellableConnections& connections,
                                const FeedbackRequest& request);

    /** Runs on the message thread with the server's answer, raw. */
    void handleFeedbackAnswer (const String& answer);
    void showFieldErrors (Component& input, Label& errorLabel, const var& errors);

    //==============================================================================
    String dsn, organizationSlug, projectSlug, eventId;
    std::shared_ptr<FeedbackRequests> requests = std::make_shared<FeedbackRequests>();

    std::unique_ptr<Label> title, subtitle, nameLabel, emailLabel, commentsLabel, name, email;
    std::unique_ptr<TextButton> send;
    std::unique_ptr<TextEditor> comments;
    std::unique_ptr<Label> nameErrors, emailErrors, commentsErrors;
    std::unique_ptr<LoadingOverlay> loadingOverlay;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UserFeedbackDialog)
};

} // namespace juce
