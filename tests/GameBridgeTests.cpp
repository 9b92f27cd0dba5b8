/*
 * Tests the bridge that turns page navigations into notes, browser launches or refusals, and MIDI
 * notes into page scripts. The NavigationFilterTest fixture gives each test a GameNavigationFilter
 * on its own MidiKeyboardState, a listener that records every note-on and note-off with its
 * arrival time, a RecordingLogger that captures the filter's log lines, and a launch callback that
 * collects addresses instead of opening a browser. Sound requests are table-driven: each address
 * goes through pageAboutToLoad, the note, velocity and warning are checked, and the dispatch loop
 * then runs until the timed note-off arrives. The static helpers readLevel,
 * isLoadableNewWindowAddress and gameScriptForNote are checked directly against fixed tables.
 */
#include "DSP/KestrixPluginProcessor.h"
#include "UI/GameBridge.h"
#include "support/TestHelpers.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace kestrix::test;

namespace
{
    // Base address that every sound case appends its fragment to; it is not under websiteRootUrl,
    // so the filter lets it load and launches nothing.
    const juce::String pageAddress = "http://127.0.0.1:47613/static/kestrix/index.html?4";

    // One keyboard-state callback as seen by the recorder; time comes from the wrapping
    // millisecond counter, so the tests compare differences, not absolute values.
    struct RecordedNote
    {
        bool on;
        int channel, note;
        float velocity;
        juce::uint32 time;
    };

    // Keeps every note-on and note-off in arrival order; tests clear notes between cases and wait
    // on its size to know when note-offs have arrived.
    struct NoteRecorder final : juce::MidiKeyboardState::Listener
    {
        void handleNoteOn (juce::MidiKeyboardState*, int channel, int note, float velocity) override
        {
            notes.push_back ({ true, channel, note, velocity, juce::Time::getMillisecondCounter() });
        }

        void handleNoteOff (juce::MidiKeyboardState*, int channel, int note, float velocity) override
        {
            notes.push_back ({ false, channel, note, velocity, juce::Time::getMillisecondCounter() });
        }

        std::vector<RecordedNote> notes;
    };

    /** A navigation filter on a keyboard state of its own, recording notes, log lines and browser launches. */
    class NavigationFilterTest : public testing::Test
    {
    protected:
        // The listener is registered before any test body can trigger a note, so no note-on is
        // missed.
        NavigationFilterTest()  { keyboardState.addListener (&recorder); }
        ~NavigationFilterTest() override
        {
            // The filter goes first so the note-offs it sends while being destroyed still reach
            // the recorder before the listener is removed.
            filter.reset();
            keyboardState.removeListener (&recorder);
        }

        // Copies only the note-ons, in order, because a case's note-off may or may not have
        // arrived yet when it is checked.
        std::vector<RecordedNote> noteOns() const
        {
            std::vector<RecordedNote> result;
            for (const auto& n : recorder.notes)
                if (n.on)
                    result.push_back (n);
            return result;
        }

        // Declared before filter so it exists when the filter is built from it in the member
        // initialiser.
        juce::MidiKeyboardState keyboardState;
        NoteRecorder recorder;
        RecordingLogger logger;
        juce::StringArray launched;
        // The launch callback only records the address, so tests can see what would have opened in
        // the system browser.
        std::unique_ptr<GameNavigationFilter> filter = std::make_unique<GameNavigationFilter> (
            keyboardState, [this] (const juce::String& address) { launched.add (address); });
    };

    //==============================================================================
    struct SoundRequestCase
    {
        // Label shown by SCOPED_TRACE when a case fails.
        const char* what;
        juce::String address;
        int note;              // -1: no note
        float velocity;
        juce::String warning;  // the log line after the address's own, if any
    };

    // Names map to fixed notes: ball_kick 48, explosion 50, power_up_bonus 54, win_panel 57.
    // Traced: volume=3 clamps to 1.0, volume=-1 to 0.0, and "abc", an empty value, nan and inf all
    // read as 0. With playSound given twice, the later win_panel wins, giving 57. When the marker
    // is not the fragment's first key, the request is ignored without a warning. An unknown name
    // or a fragment with no name logs a warning line and plays nothing.
    std::vector<SoundRequestCase> soundRequestCases()
    {
        const auto page = pageAddress;

        return {
            { "a sound at full level by default",            page + "#playSound=ball_kick",                 48, 1.0f,  {} },
            { "the page's own form with a counter",           page + "#playSound=power_up_bonus&volume=0.8&n=3", 54, 0.8f, {} },
            { "a level",                                      page + "#playSound=explosion&volume=0.25",     50, 0.25f, {} },
            { "a level above 1 is clamped",                   page + "#playSound=explosion&volume=3",        50, 1.0f,  {} },
            { "a negative level is clamped",                  page + "#playSound=explosion&volume=-1",       50, 0.0f,  {} },
            { "a level that is not a number reads as 0",      page + "#playSound=explosion&volume=abc",      50, 0.0f,  {} },
            { "an empty level reads as 0",                    page + "#playSound=explosion&volume=",         50, 0.0f,  {} },
            { "nan is no number",                             page + "#playSound=explosion&volume=nan",      50, 0.0f,  {} },
            { "inf is no number",                             page + "#playSound=explosion&volume=inf",      50, 0.0f,  {} },
            { "a level after blanks",                         page + "#playSound=explosion&volume=%20.5",    50, 0.5f,  {} },
            { "keys ignore case",                             page + "#playSound=ball_kick&VOLUME=0.5",      48, 0.5f,  {} },
            { "the last value of a key counts",               page + "#playSound=ball_kick&playSound=win_panel", 57, 1.0f, {} },
            { "escapes are decoded",                          page + "#playSound=ball%5Fkick",               48, 1.0f,  {} },
            { "the marker is case-sensitive",                 page + "#PLAYSOUND=ball_kick",                 -1, 0.0f,  {} },
            { "the marker must follow a #",                   page + "#x=1&playSound=ball_kick",             -1, 0.0f,  {} },
            { "names are case-sensitive",                     page + "#playSound=Ball_Kick",                 -1, 0.0f,  "WARNING: no such sound 'Ball_Kick'." },
            { "a plus is a blank",                            page + "#playSound=ball+kick",                 -1, 0.0f,  "WARNING: no such sound 'ball kick'." },
            { "an empty name",                                page + "#playSound=",                          -1, 0.0f,  "WARNING: no such sound ''." },
            { "a later # stays in the value",                 page + "#playSound=ball_kick#x",               -1, 0.0f,  "WARNING: no such sound 'ball_kick#x'." },
            { "only the text after the first # is read",      page + "#a#playSound=ball_kick",               -1, 0.0f,  "WARNING: no sound named in 'a#playSound=ball_kick'." },
            { "a pair without = before the marker",           page + "#volume=1&x#playSound=ball_kick",      -1, 0.0f,  "WARNING: no sound named in 'volume=1&x#playSound=ball_kick'." },
            { "a plain page",                                 page,                                          -1, 0.0f,  {} },
        };
    }
}

//==============================================================================
TEST_F (NavigationFilterTest, SoundRequestsBecomeNotesOnChannelOne)
{
    // All cases share one filter, so the recorder and logger are cleared before each case.
    for (const auto& c : soundRequestCases())
    {
        SCOPED_TRACE (c.what);
        recorder.notes.clear();
        logger.lines.clear();

        // A sound request never blocks the page itself: pageAboutToLoad returns true and the note
        // is a side effect.
        EXPECT_TRUE (filter->pageAboutToLoad (c.address, false));

        // The filter always logs the address first, then at most one warning.
        juce::StringArray expectedLog { "pageAboutToLoad : " + c.address };
        if (c.warning.isNotEmpty())
            expectedLog.add (c.warning);
        EXPECT_EQ (logger.lines, expectedLog);

        const auto ons = noteOns();

        // No-note cases skip the wait, since no note-off will come.
        if (c.note < 0)
        {
            EXPECT_TRUE (ons.empty());
            continue;
        }

        // Asserted so that ons[0] is never read from an empty vector.
        ASSERT_EQ (ons.size(), 1u);
        EXPECT_EQ (ons[0].channel, 1);
        EXPECT_EQ (ons[0].note, c.note);
        EXPECT_FLOAT_EQ (ons[0].velocity, c.velocity);

        // Each sound ends on its own before the next case, so that no case sees another's note-off.
        ASSERT_TRUE (runDispatchLoopUntil ([this] { return recorder.notes.size() == 2; }));
    }

    // No page address here is under the website root, so nothing was launched.
    EXPECT_TRUE (launched.isEmpty());
}

// Web content may name any address: nothing under the maker's website is loaded in the view or plays a sound, and
// only a navigation that a user's click or key press started opens the system browser.
TEST_F (NavigationFilterTest, WebsiteAddressesGoToTheSystemBrowserOnlyForAUsersGesture)
{
    // The third address carries a sound marker, to show that a website address plays nothing even
    // when it names a sound.
    const juce::StringArray website { websiteRootUrl,
                                      websiteRootUrl + "kestrix-support-us/",
                                      websiteRootUrl + "x#playSound=ball_kick" };

    for (const auto& address : website)
    {
        // Without a user gesture the navigation is refused and only logged.
        EXPECT_FALSE (filter->pageAboutToLoad (address, false)) << address;
        EXPECT_TRUE (logger.lines.contains ("WARNING: not opened in the system browser, no click or key press asked for it: "
                                            + address)) << logger.lines.joinIntoString ("\n");
    }

    EXPECT_TRUE (launched.isEmpty());

    // With a gesture the address goes to the launch callback, but the view still does not
    // navigate, hence false.
    EXPECT_FALSE (filter->pageAboutToLoad (website[2], true));
    EXPECT_EQ (launched, juce::StringArray { website[2] });
    EXPECT_TRUE (recorder.notes.empty());

    // The rule compares with case, like the root it is given.
    launched.clear();
    // The upper-cased root does not start with websiteRootUrl, so it is treated as an ordinary
    // page: it loads and nothing is launched.
    EXPECT_TRUE (filter->pageAboutToLoad (websiteRootUrl.toUpperCase(), true));
    EXPECT_TRUE (launched.isEmpty());
}

// A page that gets the user to click again and again still opens at most one browser tab a second.
TEST_F (NavigationFilterTest, TheSystemBrowserOpensAtMostOnceASecond)
{
    // A separate filter whose callback stamps each launch with the high-resolution clock; it
    // shares the fixture's keyboard state and logger.
    std::vector<double> launchTimes;
    GameNavigationFilter clicked (keyboardState, [&] (const juce::String&)
                                  { launchTimes.push_back (juce::Time::getMillisecondCounterHiRes()); });
    int asked = 0;

    // The dispatch loop calls this predicate repeatedly, so each call is one simulated click with
    // its own query string; it stops after three launches or 10000 ms.
    ASSERT_TRUE (runDispatchLoopUntil ([&]
    {
        EXPECT_FALSE (clicked.pageAboutToLoad (websiteRootUrl + "?n=" + juce::String (++asked), true));
        return launchTimes.size() == 3;
    }, 10000));

    EXPECT_GE (launchTimes[1] - launchTimes[0], (double) GameNavigationFilter::minLaunchIntervalMs);
    EXPECT_GE (launchTimes[2] - launchTimes[1], (double) GameNavigationFilter::minLaunchIntervalMs);
    EXPECT_GT (asked, 10);   // the clicks in between were refused, each with its line

    // Each refused click logs exactly one line, and every call except the three launches must be a
    // refusal, hence asked - 3.
    int refusals = 0;
    for (const auto& line : logger.getLines())
        if (line.startsWith ("WARNING: not opened in the system browser, one was opened less than a second ago: "))
            ++refusals;

    EXPECT_EQ (refusals, asked - 3);
}

TEST_F (NavigationFilterTest, NoteOffFollowsAfterAHundredMilliseconds)
{
    // goal_pc maps to note 52 and game_over to 51; the two requests are issued back to back.
    filter->pageAboutToLoad (pageAddress + "#playSound=goal_pc&volume=0.5", false);
    filter->pageAboutToLoad (pageAddress + "#playSound=game_over&volume=0.75", false);

    // Waits until both note-offs have arrived.
    ASSERT_TRUE (runDispatchLoopUntil ([this] { return recorder.notes.size() == 4; }));

    const auto& n = recorder.notes;
    // The note-offs come in request order, each carries its request's velocity, and each comes at
    // least noteOffDelayMs after its own note-on.
    EXPECT_TRUE (n[0].on && n[1].on);
    EXPECT_FALSE (n[2].on || n[3].on);
    EXPECT_EQ (n[2].note, 52);
    EXPECT_EQ (n[3].note, 51);
    EXPECT_EQ (n[2].channel, 1);
    EXPECT_FLOAT_EQ (n[2].velocity, 0.5f);
    EXPECT_FLOAT_EQ (n[3].velocity, 0.75f);
    EXPECT_GE (n[2].time - n[0].time, (juce::uint32) GameNavigationFilter::noteOffDelayMs);
    EXPECT_GE (n[3].time - n[1].time, (juce::uint32) GameNavigationFilter::noteOffDelayMs);

    // Both halves of each note are queued for the processor's next block.
    juce::MidiBuffer block;
    // The notes were sent through the keyboard state, so asking it for a block with injected
    // events returns all four.
    keyboardState.processNextMidiBuffer (block, 0, 512, true);
    EXPECT_EQ (block.getNumEvents(), 4);
}

// A web view closed within 100 ms of a sound request must not leave the note on in the host.
TEST_F (NavigationFilterTest, DeletingTheFilterEndsTheNotesStillPlaying)
{
    // ball_wall (note 49) at full level and win_panel (57) at 0.3, with no dispatch loop run, so
    // neither note-off is sent yet.
    filter->pageAboutToLoad (pageAddress + "#playSound=ball_wall", false);
    filter->pageAboutToLoad (pageAddress + "#playSound=win_panel&volume=0.3", false);
    ASSERT_EQ (recorder.notes.size(), 2u);

    // Destroying the filter must send the pending note-offs at once rather than leave them to a
    // timer.
    filter.reset();

    ASSERT_EQ (recorder.notes.size(), 4u);
    EXPECT_FALSE (recorder.notes[2].on);
    EXPECT_EQ (recorder.notes[2].note, 49);
    EXPECT_EQ (recorder.notes[3].note, 57);
    // The mask 0xffff covers all 16 MIDI channels.
    EXPECT_FALSE (keyboardState.isNoteOnForChannels (0xffff, 49));
    EXPECT_FALSE (keyboardState.isNoteOnForChannels (0xffff, 57));

    // Nothing is left to come due.
    runDispatchLoopUntil ([] { return false; }, 2 * GameNavigationFilter::noteOffDelayMs);
    // After twice the delay with a predicate that is never true, no late note-off has been added.
    EXPECT_EQ (recorder.notes.size(), 4u);
}

TEST (GameNavigationFilter, LevelIsANumberFromZeroToOne)
{
    // A leading number is read and trailing text ignored ("0.3abc" gives 0.3), then clamped to
    // 0..1. Spelled-out NaN and infinity read as 0, but "1e999" overflows to a large value and
    // clamps to 1.
    const std::pair<const char*, float> cases[] {
        { "1", 1.0f }, { "0.25", 0.25f }, { ".5", 0.5f }, { "+0.5", 0.5f }, { "-0.5", 0.0f }, { "2", 1.0f },
        { "1e9", 1.0f }, { "1e999", 1.0f }, { "0.3abc", 0.3f }, { "abc", 0.0f }, { "", 0.0f }, { "-", 0.0f },
        { "NaN", 0.0f }, { "-inf", 0.0f }, { "Infinity", 0.0f },
    };

    // Streaming the text names the failing input in the gtest message.
    for (const auto& [text, level] : cases)
        EXPECT_FLOAT_EQ (GameNavigationFilter::readLevel (text), level) << text;
}

// What a page may ask to open in a new window, which the bridge would load into the game's own view: only a plain
// http or https address. An address parser drops blanks and control characters around an address and tabs and
// line breaks inside it, so those are refused rather than read differently from the view.
TEST (GameNavigationFilter, OnlyPlainWebAddressesMayOpenAsNewWindows)
{
    // Accepted: an http or https scheme in any case, then "//" and a non-empty host. Refused:
    // other schemes, a missing or malformed "//", backslashes, an empty host, and leading or
    // trailing blanks, form feeds or non-breaking spaces, or tabs and line breaks inside the
    // address.
    const std::pair<juce::String, bool> cases[] {
        { "http://127.0.0.1:47613/static/kestrix/index.html?4", true },
        { "https://example.org/", true },
        { "HTTPS://example.org", true },
        { "hTtP://example.org:8080/a?b#c", true },
        { "javascript:alert(1)", false },
        { "JavaScript:alert(1)", false },
        { " javascript:alert(1)", false },
        { "\tjavascript:alert(1)", false },
        { juce::String::charToString (0x0c) + "javascript:alert(1)", false },
        { "java\tscript:alert(1)", false },
        { "java\nscript:alert(1)", false },
        { juce::String::charToString (0xa0) + "javascript:alert(1)", false },
        { " http://example.org/", false },
        { "http://example.org/ ", false },
        { "http://exa\rmple.org/", false },
        { "file:///etc/hostname", false },
        { "FILE:///etc/hostname", false },
        { "data:text/html,<script>alert(1)</script>", false },
        { "about:blank", false },
        { "", false },
        { "blob:http://127.0.0.1/x", false },
        { "view-source:http://example.org/", false },
        { "ftp://example.org/", false },
        { "http:example.org", false },
        { "http:/example.org", false },
        { "http:///etc/hostname", false },
        { "http:\\\\example.org", false },
        { "http://", false },
        { "http://?x", false },
        { "http", false },
    };

    // toStdString gives gtest a printable form of the address.
    for (const auto& [address, loadable] : cases)
        EXPECT_EQ (GameNavigationFilter::isLoadableNewWindowAddress (address), loadable) << address.toStdString();
}

//==============================================================================
TEST (GameScripts, FourNotesPressKeysAndNoteSixtySevenClicks)
{
    const auto keyScript = [] (const char* function, int keyCode)
    {
        return "javascript:if(s_oGame) s_oGame." + juce::String (function)
             + "({preventDefault:function(){}, keyCode:" + juce::String (keyCode) + "})";
    };

    // gameKeyCodes must match this map exactly, so no note beyond these four sends a key.
    const std::map<int, int> keys { { 60, 65 }, { 62, 68 }, { 72, 37 }, { 74, 39 } };
    EXPECT_EQ (gameKeyCodes, keys);

    // Every MIDI note is checked. The four mapped notes send key down on note-on and key up on
    // note-off. Note 67 clicks only on note-on. Every other note, and note 67's note-off, gives an
    // empty script.
    for (int note = 0; note < 128; ++note)
    {
        SCOPED_TRACE (note);
        const auto key = keys.find (note);

        if (key != keys.end())
        {
            EXPECT_EQ (gameScriptForNote (true, note), keyScript ("keyDownKeyBoard", key->second));
            EXPECT_EQ (gameScriptForNote (false, note), keyScript ("keyUpKeyBoard", key->second));
        }
        else if (note == 67)
        {
            EXPECT_EQ (gameScriptForNote (true, note), "javascript:if(s_oGame) s_oGame.onMouseDown()");
            EXPECT_EQ (gameScriptForNote (false, note), juce::String());
        }
        else
        {
            EXPECT_EQ (gameScriptForNote (true, note), juce::String());
            EXPECT_EQ (gameScriptForNote (false, note), juce::String());
        }
    }
}
