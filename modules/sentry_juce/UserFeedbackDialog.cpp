namespace juce
{

namespace
{
    const Colour dialogGroundColour (0xff242424);
    const Colour strongTextColour (0xddffffff);
    const Colour subtitleColour (0x88ffffff);
    const Colour fieldGroundColour (0x20ffffff);

    Font dialogFont (float height)
    {
        return Font (height, Font::plain).withTypefaceStyle ("Regular");
    }

    void setUpLabel (Label& label, float fontHeight, Justification justification, bool editable)
    {
        label.setFont (dialogFont (fontHeight));
        label.setJustificationType (justification);
        label.setEditable (editable, editable, false);
    }

    // Labels carry the colours of the editor they open while being edited.
    void setEditorColours (Label& label)
    {
        label.setColour (TextEditor::textColourId, Colours::black);
        label.setColour (TextEditor::backgroundColourId, Colour (0x00000000));
    }

    std::unique_ptr<Label> makeTextLabel (Component& parent, const String& name, const String& text,
                                          float fontHeight, Justification justification, Colour textColour)
    {
        auto label = std::make_unique<Label> (name, TRANS (text));
        parent.addAndMakeVisible (label.get());
        setUpLabel (*label, fontHeight, justification, false);
        label->setColour (Label::textColourId, textColour);
        setEditorColours (*label);
        return label;
    }

    std::unique_ptr<Label> makeInputLabel (UserFeedbackDialog& parent, const String& name)
    {
        auto label = std::make_unique<Label> (name, String());
        parent.addAndMakeVisible (label.get());
        setUpLabel (*label, 30.0f, Justification::centredLeft, true);
        label->setColour (Label::backgroundColourId, fieldGroundColour);
        label->setColour (Label::outlineColourId, Colour (UserFeedbackDialog::dimColour));
        setEditorColours (*label);
        label->addListener (&parent);
        return label;
    }

    /** Whether the text opens more than maxDepth objects or arrays at once, counted the way the framework's JSON
        parser reads it (strings in double or single quotes, backslash escapes). Where the two could disagree the
        parser has already failed, so this never counts fewer levels than the parser would recurse into. */
    bool isNestedDeeperThan (const String& text, int maxDepth)
    {
        int depth = 0;
        juce_wchar quote = 0;

        for (auto p = text.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();

            if (quote != 0)
            {
                if (c == '\\')
                {
                    if (p.isEmpty())
                        break;

                    ++p;
                }
                else if (c == quote)
                {
                    quote = 0;
                }
            }
            else if (c == '"' || c == '\'')
            {
                quote = c;
            }
            else if (c == '{' || c == '[')
            {
                if (++depth > maxDepth)
                    return true;
            }
            else if (c == '}' || c == ']')
            {
                depth = jmax (0, depth - 1);
            }
        }

        return false;
    }

    String shownServerText (const String& text)
    {
        return text.substring (0, UserFeedbackDialog::maximumShownServerTextLength);
    }
}

//==============================================================================
UserFeedbackDialog::UserFeedbackDialog (const String& dsnToUse, const String& organizationSlugToUse,
                                        const String& projectSlugToUse, const String& eventIdToUse,
                                        const String& defaultName, const String& defaultEmail)
    : dsn (dsnToUse),
      organizationSlug (organizationSlugToUse),
      projectSlug (projectSlugToUse),
      eventId (eventIdToUse)
{
    title = makeTextLabel (*this, "title", "Send crash report", 29.4f, Justification::centred, strongTextColour);
    subtitle = makeTextLabel (*this, "subtitle", "Please help us solve the problem by telling us what happened.",
                              18.0f, Justification::centred, subtitleColour);
    nameLabel = makeTextLabel (*this, "nameLabel", "NAME", 15.0f, Justification::centredLeft, strongTextColour);
    emailLabel = makeTextLabel (*this, "emailLabel", "E-MAIL", 15.0f, Justification::centredLeft, strongTextColour);
    commentsLabel = makeTextLabel (*this, "commentsLabel", "WHAT HAPPENED?", 15.0f, Justification::centredLeft,
                                   strongTextColour);
    name = makeInputLabel (*this, "name");
    email = makeInputLabel (*this, "email");

    send = std::make_unique<TextButton> ("send");
    addAndMakeVisible (send.get());
    send->setButtonText (TRANS ("Send report"));
    send->addListener (this);
    send->setColour (TextButton::buttonColourId, Colour (0xff25a6f7));

    comments = std::make_unique<TextEditor> ("comments");
    addAndMakeVisible (comments.get());
    comments->setMultiLine (true, true);
    comments->setReturnKeyStartsNewLine (true);
    comments->setReadOnly (false);
    comments->setScrollbarsShown (true);
    comments->setCaretVisible (true);
    comments->setPopupMenuEnabled (true);
    comments->setColour (TextEditor::backgroundColourId, fieldGroundColour);
    comments->setColour (TextEditor::outlineColourId, Colour (0x00ffffff));
    comments->setColour (TextEditor::shadowColourId, Colour (0x00000000));
    comments->setColour (CaretComponent::caretColourId, Colours::white);
    comments->setText (String());

    const Colour errorTextColour (errorColour);
    nameErrors = makeTextLabel (*this, "nameErrors", "This field is required.", 15.0f, Justification::centredLeft,
                                errorTextColour);
    emailErrors = makeTextLabel (*this, "emailErrors", "This field is required.", 15.0f, Justification::centredLeft,
                                 errorTextColour);
    commentsErrors = makeTextLabel (*this, "commentsErrors", "This field is required.", 15.0f,
                                    Justification::centredLeft, errorTextColour);

    loadingOverlay = std::make_unique<LoadingOverlay>();
    addAndMakeVisible (loadingOverlay.get());
    loadingOverlay->setName ("loadingOverlay");

    // The default look-and-feel outlines a text button in this colour.
    send->setMouseCursor (MouseCursor::PointingHandCursor);
    send->setColour (ComboBox::outlineColourId, Colours::transparentBlack);

    nameErrors->setVisible (false);
    emailErrors->setVisible (false);
    commentsErrors->setVisible (false);

    name->setMouseCursor (MouseCursor::IBeamCursor);
    email->setMouseCursor (MouseCursor::IBeamCursor);

    name->setText (defaultName, dontSendNotification);
    email->setText (defaultEmail, dontSendNotification);

    setAlwaysOnTop (true);

    // paint() frames the editor in this colour; the answer turns it red for a rejected comment.
    comments->setColour (Label::outlineColourId, Colour (dimColour));

    loadingOverlay->setVisible (false);

    setOpaque (true);
    setSize (700, 590);
}

UserFeedbackDialog::~UserFeedbackDialog()
{
    // Children go first, in the order they were made. The pool's jobs are stopped after them: a running job holds
    // only its own copies and a SafePointer, so it never reaches the deleted children.
    title.reset();
    subtitle.reset();
    nameLabel.reset();
    emailLabel.reset();
    commentsLabel.reset();
    name.reset();
    email.reset();
    send.reset();
    comments.reset();
    nameErrors.reset();
    emailErrors.reset();
    commentsErrors.reset();
    loadingOverlay.reset();

    // A request still waiting for its answer gets a while to finish, then its connection is cut. The pool goes
    // with the last owner: this dialog, or the thread that cancels a request stuck in a name look-up.
    auto* stopping = requests.get();
    stopping->connections.stopJobs (stopping->threadPool, feedbackCloseWaitMs, feedbackStopWaitMs, std::move (requests));
}

//==============================================================================
void UserFeedbackDialog::userTriedToCloseWindow()
{
    exitModalState (0);
}

void UserFeedbackDialog::paint (Graphics& g)
{
    g.fillAll (dialogGroundColour);

    g.setColour (Colour (dimColour));
    g.fillRect (40, 150, getWidth() - 80, 1);

    g.setColour (comments->findColour (Label::outlineColourId));
    g.drawRect (Rectangle<float> (40.0f, 380.0f, (float) getWidth() - 80.0f, (float) getHeight() - 490.0f), 1.0f);
}

void UserFeedbackDialog::resized()
{
    const auto w = getWidth(), h = getHeight();

    // Below the minimum the dialog only grows back; the resize this causes calls us again to lay the form out.
    if (w < 400 || h < 590)
    {
        setBounds (getX(), getY(), jmax (w, 400), jmax (h, 590));
        return;
    }

    title->setBounds (40, 40, w - 80, 30);
    subtitle->setBounds (40, 80, w - 80, 50);
    nameLabel->setBounds (40, 168, w - 80, 30);
    emailLabel->setBounds (40, 260, w - 80, 30);
    commentsLabel->setBounds (40, 350, w - 80, 30);
    name->setBounds (40, 200, w - 80, 40);
    email->setBounds (40, 290, w - 80, 40);
    send->setBounds (40, h - 80, 200, 40);
    comments->setBounds (40, 380, w - 80, h - 490);
    nameErrors->setBounds (40, 240, w - 80, 20);
    emailErrors->setBounds (40, 330, w - 80, 20);
    commentsErrors->setBounds (40, h - 110, w - 80, 20);
    loadingOverlay->setBounds (0, 0, w, h);
}

void UserFeedbackDialog::labelTextChanged (Label*)
{
}

void UserFeedbackDialog::buttonClicked (Button* button)
{
    if (button != send.get())
        return;

    // From here on the overlay takes every click on the dialog.
    Desktop::getInstance().getAnimator().fadeIn (loadingOverlay.get(), fadeDurationMs);

    // Nothing guards against a request in progress: each press queues its own job with the texts as they are now.
    requests->threadPool.addJob ([dialog = SafePointer<UserFeedbackDialog> (this), &connections = requests->connections,
                                  request = FeedbackRequest { dsn, organizationSlug, projectSlug, eventId,
                                                              name->getText(), email->getText(), comments->getText() }]
                                 {
                                     runFeedbackJob (dialog, connections, request);
                                 });
}

//==============================================================================
URL UserFeedbackDialog::createFeedbackUrl (const String& dsn, const String& organizationSlug,
                                           const String& projectSlug, const String& eventId, const String& name,
                                           const String& email, const String& comments)
{
    // Built from the DSN's parts rather than read as an address: the framework's domain ends at the first ":",
    // which for a DSN with a secret ("key:secret@host") would be the key alone. The public key goes as the
    // address's user information; a secret or a port in the DSN is dropped.
    const std::unique_ptr<sentry_dsn_t, decltype (&sentry_dsn_free)> parsed (sentry_dsn_new (dsn.toRawUTF8()),
                                                                             sentry_dsn_free);

    if (! sentry_dsn_is_valid (parsed.get()))
        return {};

    const auto address = String ("{scheme}://{domain}/api/0/projects/{organization_slug}/{project_slug}/user-feedback/")
                             .replace ("{scheme}", String::fromUTF8 (sentry_dsn_get_scheme (parsed.get())))
                             .replace ("{domain}", String::fromUTF8 (sentry_dsn_get_public_key (parsed.get())) + "@"
                                                   + String::fromUTF8 (sentry_dsn_get_host (parsed.get())))
                             .replace ("{organization_slug}", organizationSlug)
                             .replace ("{project_slug}", projectSlug);

    return URL (address).withParameter ("event_id", eventId.removeCharacters ("-"))
                        .withParameter ("name", name)
                        .withParameter ("email", email)
                        .withParameter ("comments", comments);
}

void UserFeedbackDialog::runFeedbackJob (SafePointer<UserFeedbackDialog> dialog, CancellableConnections& connections,
                                         const FeedbackRequest& request)
{
    if (dialog == nullptr)
        return;

    const auto startMs = Time::getMillisecondCounterHiRes();

    const auto url = createFeedbackUrl (request.dsn, request.organizationSlug, request.projectSlug, request.eventId,
                                        request.name, request.email, request.comments);

    // The fields go as the form-encoded body; the server knows the project by the DSN in this header. The stream is
    // the one URL::createInputStream would make, made here so that closing the dialog can cancel it.
    WebInputStream stream (url, true);
    stream.withExtraHeaders ("Authorization: DSN " + request.dsn)
          .withConnectionTimeout (feedbackRequestTimeoutMs)
          .withNumRedirectsToFollow (5);

    const auto answer = connections.fetch (stream).value_or (String());

    // Cut off because the window was closed: there is no form left to tell, so the log says it.
    if (CancellableConnections::currentJobShouldStop())
    {
        Logger::writeToLog (feedbackCutOffLogLine);
        return;
    }

    Logger::writeToLog (answer);

    // Rounded up, so that a fast answer is never handed over before the minimum has passed.
    const auto remainingMs = (double) minimumFeedbackRequestMs - (Time::getMillisecondCounterHiRes() - startMs);

    if (remainingMs > 0.0)
        Thread::sleep ((int) std::ceil (remainingMs));

    // The dialog may be gone by the time this runs on the message thread: then the answer is dropped.
    MessageManager::callAsync ([dialog, answer]
                               {
                                   if (dialog != nullptr)
                                       dialog->handleFeedbackAnswer (answer);
                               });
}

void UserFeedbackDialog::handleFeedbackAnswer (const String& answer)
{
    const auto result = isNestedDeeperThan (answer, maximumAnswerNesting) ? var() : JSON::parse (answer);

    // The framework counts arrays as objects too; only a JSON object is an answer of the server's form.
    if (result.getDynamicObject() == nullptr)
    {
        subtitle->setText (TRANS ("Server Error. Unexpected Response: ") + shownServerText (answer),
                           dontSendNotification);
        subtitle->setColour (Label::textColourId, Colour (errorColour));
    }
    else
    {
        const auto& nameResult = result["name"];
        const auto& emailResult = result["email"];
        const auto& commentsResult = result["comments"];
        const auto& detail = result["detail"];
        const auto& shortId = result["issue"]["shortId"];

        showFieldErrors (*name, *nameErrors, nameResult);
        showFieldErrors (*email, *emailErrors, emailResult);
        showFieldErrors (*comments, *commentsErrors, commentsResult);

        if (! nameResult.isArray() && ! emailResult.isArray() && ! commentsResult.isArray() && ! detail.isString())
        {
            subtitle->setText (shortId.isString()
                                   ? TRANS ("Thanks! Your issue has the ID {shortId}. We'll take care of it ASAP. "
                                            "You can update your feedback or close this window.")
                                         .replace ("{shortId}", shownServerText (shortId.toString()))
                                   : TRANS ("Please help us solve the problem by telling us what happened."),
                               dontSendNotification);
            subtitle->setColour (Label::textColourId, Colour (dimColour));
        }
        else
        {
            subtitle->setText (detail.isString() ? "Error: " + shownServerText (detail.toString())
                                                 : TRANS ("Please correct the errors below."),
                               dontSendNotification);
            subtitle->setColour (Label::textColourId, Colour (errorColour));
        }
    }

    Desktop::getInstance().getAnimator().fadeOut (loadingOverlay.get(), fadeDurationMs);
}

void UserFeedbackDialog::showFieldErrors (Component& input, Label& errorLabel, const var& errors)
{
    auto& animator = Desktop::getInstance().getAnimator();

    if (errors.isArray())
    {
        input.setColour (Label::outlineColourId, Colour (errorColour));
        errorLabel.setText (errors.size() > 0 ? shownServerText (errors[0].toString()) : String(),
                            dontSendNotification);
        animator.fadeIn (&errorLabel, fadeDurationMs);
    }
    else
    {
        input.setColour (Label::outlineColourId, Colour (dimColour));
        animator.fadeOut (&errorLabel, fadeDurationMs);
    }
}

//==============================================================================
UserFeedbackDialog::LoadingOverlay::LoadingOverlay()
{
    setInterceptsMouseClicks (true, false);
    setAlwaysOnTop (true);
    addAndMakeVisible (throbber);
    label.setText (TRANS ("Contacting Server ..."), dontSendNotification);
    label.setJustificationType (Justification::centred);
    label.setColour (Label::textColourId, dialogGroundColour);
    addAndMakeVisible (label);
    setMouseCursor (MouseCursor::WaitCursor);
}

UserFeedbackDialog::LoadingOverlay::~LoadingOverlay() = default;

void UserFeedbackDialog::LoadingOverlay::paint (Graphics& g)
{
    g.fillAll (Colours::white.withAlpha ((uint8) 0x7f));
}

void UserFeedbackDialog::LoadingOverlay::resized()
{
    throbber.setBounds (getWidth() / 2 - 50, getHeight() / 2 - 50, 100, 100);

    auto labelArea = throbber.getBounds().translated (0, 40);
    label.setBounds (labelArea.removeFromBottom (jmin (20, labelArea.getHeight())));
}

//==============================================================================
UserFeedbackDialog::LoadingOverlay::Throbber::Throbber()
{
    // Runs until the throbber goes, also while the overlay is hidden; hidden repaints draw nothing.
    startTimer (throbberIntervalMs);
}

UserFeedbackDialog::LoadingOverlay::Throbber::~Throbber() = default;

void UserFeedbackDialog::LoadingOverlay::Throbber::paint (Graphics& g)
{
    const auto seconds = Time::getMillisecondCounterHiRes() / 1000.0;
    const auto twoPi = MathConstants<float>::twoPi;

    // A full turn every pi seconds; the arc's length swings between -2 pi and +2 pi every 2 pi / 1.34 seconds.
    const auto startAngle = std::fmod ((float) (2.0 * seconds), twoPi);
    const auto endAngle = (float) ((double) startAngle + std::sin (1.34 * seconds) * (double) twoPi);

    Path ring;
    ring.addPieSegment (0.0f, 0.0f, (float) getWidth(), (float) getHeight(), startAngle, endAngle, 0.8f);

    g.setColour (dialogGroundColour);
    g.fillPath (ring);
}

void UserFeedbackDialog::LoadingOverlay::Throbber::timerCallback()
{
    repaint();
}

} // namespace juce
