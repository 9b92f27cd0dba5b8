/*
 * Kestrix - stand-in game page: a two-paddle ball game drawn on one 500 x 900 canvas.
 *
 * The Kestrix plug-in shows this page in its web view, drives it through the global s_oGame and plays the
 * sounds the page asks for. The plug-in's tests rely on what follows; game_page/README.md says the same.
 *
 * Calls from the host (the plug-in sends them as "javascript:if(s_oGame) s_oGame...." addresses):
 *   s_oGame.keyDownKeyBoard(e) / s_oGame.keyUpKeyBoard(e)
 *       e: an object with a numeric keyCode; its preventDefault is called when it is a function.
 *       65 (A) / 68 (D) move player 1, the red paddle at the bottom, left / right;
 *       37 / 39 (left / right arrow) move player 2, the white paddle at the top. Other codes are ignored.
 *       Player 2 is played by the computer ("CPU") until an arrow key is pressed in the current match.
 *   s_oGame.onMouseDown(e)
 *       e may be missing (the host calls it with no argument); a mouse event of a button other than the
 *       main one is ignored.
 *   All three return undefined: a "javascript:" address whose value is a string replaces the document.
 *
 * Sound requests to the host: the window navigates to its own address (query kept) with the fragment
 *   "#playSound=NAME&volume=V&n=K"
 * NAME is one of the ten sound names, V a level between 0 and 1 (fixed per sound, see SOUND_LEVELS), and K a
 * counter that only makes each address differ from the one before: a navigation to the identical address,
 * fragment included, would reload the page. Requests leave one at a time, at least SOUND_GAP_MS apart, and
 * always from a timer, never inside the host's script.
 *
 * Which call requests which sound, by game state:
 *   title (after load), game-over panel, win panel
 *       key-down 65, 68, 37 or 39 -> "press_button", and a new match starts with player 1 serving
 *       onMouseDown               -> "press_button", and a new match starts with player 1 serving
 *       (the two panels take input only PANEL_LOCK_S after they appear, so that a held key cannot skip them;
 *       the title takes it at once)
 *   serve (the ball rests on the serving paddle)
 *       onMouseDown               -> "press_button", and the ball is launched
 *       key-down                  -> nothing; the paddle moves and carries the ball
 *   play, and the pause after a goal
 *       key-down, onMouseDown     -> nothing; paddles move, the click is ignored
 *   key-up                        -> never a sound
 * So on a freshly loaded page: key-down 65 -> "press_button" (start), then onMouseDown -> "press_button"
 * (launch). Likewise onMouseDown, onMouseDown -> "press_button", "press_button".
 *
 * Sounds of the game itself: "ball_kick" a paddle hits the ball (also the computer's serve), "ball_wall" a
 * side-wall bounce, "goal_player" player 1 scores, "goal_pc" player 2 or the computer scores,
 * "power_up_bonus" / "power_up_malus" the ball takes a "+" / "-" item, "explosion" the ball takes a bomb,
 * "game_over" / "win_panel" when the match ends (the first to WIN_GOALS goals) and its panel appears.
 * The attract mode behind the title screen is silent.
 */
(function () {
    'use strict';

    //==================================================================================================================
    var VIEW_W = 500, VIEW_H = 900;
    var HUD_H = 64;
    var FIELD_TOP = HUD_H, FIELD_BOTTOM = VIEW_H;
    var WALL_L = 12, WALL_R = VIEW_W - 12;
    var MID_Y = (FIELD_TOP + FIELD_BOTTOM) / 2;

    var PADDLE_H = 14;
    var PADDLE_W = 96, PADDLE_W_BIG = 148, PADDLE_W_SMALL = 56;
    var PADDLE_SPEED = 600, PADDLE_ACCEL = 5200;
    var P1_Y = FIELD_BOTTOM - 46, P2_Y = FIELD_TOP + 46;

    var BALL_R = 8;
    var SERVE_SPEED = 440, MAX_SPEED = 900, SPEED_UP = 1.045;
    var MAX_BOUNCE = 62 * Math.PI / 180, SPIN = 10 * Math.PI / 180;
    var MIN_VERTICAL = 0.42;

    var CPU_SPEED = 380, CPU_SPEED_PER_GOAL = 24, CPU_SERVE_S = 1.0;
    var WIN_GOALS = 5;
    var GOAL_PAUSE_S = 1.5, PANEL_LOCK_S = 1.0;
    var EFFECT_S = 10, ITEM_LIFE_S = 12, MAX_ITEMS = 2;

    var STEP = 1 / 120;

    var KEY_A = 65, KEY_D = 68, KEY_LEFT = 37, KEY_RIGHT = 39;

    var RED = '#EF0032', WHITE = '#F6F3EE', BG = '#181918', GREY = '#5A5C5A';

    var SOUND_LEVELS = {
        ball_kick: 0.8,
        ball_wall: 0.5,
        explosion: 1,
        game_over: 1,
        goal_pc: 0.9,
        goal_player: 0.9,
        power_up_bonus: 0.8,
        power_up_malus: 0.8,
        press_button: 0.7,
        win_panel: 1
    };
    var SOUND_GAP_MS = 30, MAX_QUEUED_SOUNDS = 8;

    var TITLE = 'title', SERVE = 'serve', PLAY = 'play', GOAL = 'goal', OVER = 'over', WIN = 'win';

    function now() { return (window.performance && performance.now) ? performance.now() : Date.now(); }
    function clamp(v, lo, hi) { return v < lo ? lo : (v > hi ? hi : v); }

    //==================================================================================================================
    // Sound requests. The host watches the window's navigations; each request must be a navigation to an
    // address that differs from the current one, hence the counter (started past any counter already in the
    // address, in case the page was reloaded with a request on it). Requests go out from a timer, one per
    // SOUND_GAP_MS, so that a host script is never navigating the page while it is still running, and a burst
    // of sounds in one frame becomes a short row of separate navigations.
    var soundQueue = [];
    var soundTimer = 0;
    var lastSoundAt = -1e9;
    var soundSerial = (function () {
        var m = /[#&]n=(\d+)/.exec(window.location.hash || '');
        return m ? parseInt(m[1], 10) + 1 : 1;
    })();

    function requestSound(name) {
        if (!SOUND_LEVELS.hasOwnProperty(name) || soundQueue.length >= MAX_QUEUED_SOUNDS)
            return;
        soundQueue.push(name);
        scheduleSoundRequest();
    }

    function scheduleSoundRequest() {
        if (soundTimer || soundQueue.length === 0)
            return;
        var wait = Math.max(0, lastSoundAt + SOUND_GAP_MS - now());
        soundTimer = window.setTimeout(sendNextSoundRequest, wait);
    }

    function sendNextSoundRequest() {
        soundTimer = 0;
        var name = soundQueue.shift();
        if (name) {
            var base = window.location.href.split('#')[0];
            var address;
            do {
                address = base + '#playSound=' + name + '&volume=' + SOUND_LEVELS[name] + '&n=' + (soundSerial++);
            } while (address === window.location.href);
            lastSoundAt = now();
            window.location.href = address;
        }
        scheduleSoundRequest();
    }

    //==================================================================================================================
    // A fixed seed keeps every match the same for the same inputs.
    var rngState = 0;
    function seed(s) { rngState = s >>> 0; }
    function rand() {
        rngState = (rngState + 0x6D2B79F5) >>> 0;
        var t = rngState;
        t = Math.imul(t ^ (t >>> 15), t | 1);
        t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    }
    function randRange(lo, hi) { return lo + (hi - lo) * rand(); }

    //==================================================================================================================
    // 5 x 7 pixel font: the page carries its own letters, so it looks the same whatever fonts the system has.
    var GLYPHS = {
        'A': '01110 10001 10001 11111 10001 10001 10001', 'B': '11110 10001 10001 11110 10001 10001 11110',
        'C': '01110 10001 10000 10000 10000 10001 01110', 'D': '11110 10001 10001 10001 10001 10001 11110',
        'E': '11111 10000 10000 11110 10000 10000 11111', 'F': '11111 10000 10000 11110 10000 10000 10000',
        'G': '01110 10001 10000 10111 10001 10001 01111', 'H': '10001 10001 10001 11111 10001 10001 10001',
        'I': '01110 00100 00100 00100 00100 00100 01110', 'J': '00111 00010 00010 00010 00010 10010 01100',
        'K': '10001 10010 10100 11000 10100 10010 10001', 'L': '10000 10000 10000 10000 10000 10000 11111',
        'M': '10001 11011 10101 10101 10001 10001 10001', 'N': '10001 10001 11001 10101 10011 10001 10001',
        'O': '01110 10001 10001 10001 10001 10001 01110', 'P': '11110 10001 10001 11110 10000 10000 10000',
        'Q': '01110 10001 10001 10001 10101 10010 01101', 'R': '11110 10001 10001 11110 10100 10010 10001',
        'S': '01111 10000 10000 01110 00001 00001 11110', 'T': '11111 00100 00100 00100 00100 00100 00100',
        'U': '10001 10001 10001 10001 10001 10001 01110', 'V': '10001 10001 10001 10001 10001 01010 00100',
        'W': '10001 10001 10001 10101 10101 10101 01010', 'X': '10001 10001 01010 00100 01010 10001 10001',
        'Y': '10001 10001 10001 01010 00100 00100 00100', 'Z': '11111 00001 00010 00100 01000 10000 11111',
        '0': '01110 10001 10001 10001 10001 10001 01110', '1': '00100 01100 00100 00100 00100 00100 01110',
        '2': '01110 10001 00001 00010 00100 01000 11111', '3': '11111 00010 00100 00010 00001 10001 01110',
        '4': '00010 00110 01010 10010 11111 00010 00010', '5': '11111 10000 11110 00001 00001 10001 01110',
        '6': '00110 01000 10000 11110 10001 10001 01110', '7': '11111 00001 00010 00100 01000 01000 01000',
        '8': '01110 10001 10001 01110 10001 10001 01110', '9': '01110 10001 10001 01111 00001 00010 01100',
        '!': '00100 00100 00100 00100 00100 00000 00100', ':': '00000 01100 01100 00000 01100 01100 00000',
        '-': '00000 00000 00000 11111 00000 00000 00000', '+': '00000 00100 00100 11111 00100 00100 00000',
        '/': '00001 00001 00010 00100 01000 10000 10000', '.': '00000 00000 00000 00000 00000 01100 01100',
        ',': '00000 00000 00000 00000 01100 00100 01000', '?': '01110 10001 00001 00010 00100 00000 00100',
        '&': '01100 10010 10100 01000 10101 10010 01101', '*': '00000 10101 01110 11111 01110 10101 00000',
        '<': '00000 00100 01000 11111 01000 00100 00000', '>': '00000 00100 00010 11111 00010 00100 00000',
        "'": '00100 00100 01000 00000 00000 00000 00000', ' ': '00000 00000 00000 00000 00000 00000 00000'
    };
    var glyphRows = {};
    Object.keys(GLYPHS).forEach(function (ch) {
        glyphRows[ch] = GLYPHS[ch].split(' ').map(function (row) { return parseInt(row, 2); });
    });

    function textWidth(str, scale) { return str.length ? str.length * 6 * scale - scale : 0; }

    //==================================================================================================================
    // Game state.
    var state = TITLE;
    var stateTime = 0;
    var clock = 0;
    var players = { 1: makePlayer(1), 2: makePlayer(2) };
    var ball = { x: VIEW_W / 2, y: MID_Y, vx: 0, vy: 0, speed: SERVE_SPEED, trail: [] };
    var server = 1, lastHitter = 1, lastScorer = 0;
    var p2Human = false;
    var items = [], particles = [], floaters = [], rings = [];
    var spawnIn = 5;
    var shake = 0, flash = 0;
    var held = {};   // key code -> 'host' or 'keyboard'

    function makePlayer(id) {
        return {
            id: id, x: VIEW_W / 2, vx: 0, w: PADDLE_W, effect: null, effectLeft: 0,
            goals: 0, score: 0, aiError: 0, glow: 0
        };
    }

    function setState(s) {
        state = s;
        stateTime = 0;
    }

    function resetPlayers() {
        [1, 2].forEach(function (id) {
            var p = players[id];
            p.x = VIEW_W / 2; p.vx = 0; p.w = PADDLE_W; p.effect = null; p.effectLeft = 0;
            p.goals = 0; p.score = 0; p.aiError = 0; p.glow = 0;
        });
    }

    function startAttract() {
        seed(0x4B455354);
        resetPlayers();
        items = []; particles = []; floaters = []; rings = [];
        centreServe(rand() < 0.5 ? 1 : -1);
        setState(TITLE);
    }

    function startMatch(byArrowKey) {
        seed(0x4B455354);
        resetPlayers();
        items = []; particles = []; floaters = []; rings = [];
        p2Human = !!byArrowKey;
        server = 1;
        lastHitter = 1;
        lastScorer = 0;
        spawnIn = 5;
        ball.trail = [];
        requestSound('press_button');
        setState(SERVE);
        restBallOnServer();
    }

    function paddleFace(id) { return id === 1 ? P1_Y - PADDLE_H / 2 : P2_Y + PADDLE_H / 2; }

    function restBallOnServer() {
        var p = players[server];
        ball.x = p.x;
        ball.y = server === 1 ? paddleFace(1) - BALL_R - 1 : paddleFace(2) + BALL_R + 1;
        ball.vx = 0; ball.vy = 0;
    }

    function launch(byHuman) {
        var p = players[server];
        var angle = clamp(p.vx / PADDLE_SPEED, -1, 1) * 22 * Math.PI / 180 + randRange(-8, 8) * Math.PI / 180;
        ball.speed = SERVE_SPEED;
        ball.vx = Math.sin(angle) * ball.speed;
        ball.vy = (server === 1 ? -1 : 1) * Math.cos(angle) * ball.speed;
        lastHitter = server;
        pickAiError(server === 1 ? 2 : 1);
        requestSound(byHuman ? 'press_button' : 'ball_kick');
        burst(ball.x, ball.y, 8, WHITE, 120);
        setState(PLAY);
    }

    function centreServe(direction) {
        ball.x = VIEW_W / 2; ball.y = MID_Y; ball.speed = SERVE_SPEED;
        var angle = randRange(-25, 25) * Math.PI / 180;
        ball.vx = Math.sin(angle) * ball.speed;
        ball.vy = direction * Math.cos(angle) * ball.speed;
        ball.trail = [];
        pickAiError(direction > 0 ? 1 : 2);
    }

    function isHuman(id) {
        if (state === TITLE) return false;
        return id === 1 || p2Human;
    }

    function inMatch() { return state !== TITLE; }

    //==================================================================================================================
    // Input. Host scripts and the real keyboard both land here; keys held by the real keyboard are let go when
    // the window loses focus, keys held by the host only by its key-up.
    function keyCodeOf(e) {
        if (e === null || e === undefined) return 0;
        if (typeof e === 'number') return e;
        var code = Number(e.keyCode || e.which || 0);
        if (!code && typeof e.key === 'string') {
            code = { a: KEY_A, A: KEY_A, d: KEY_D, D: KEY_D, ArrowLeft: KEY_LEFT, ArrowRight: KEY_RIGHT }[e.key] || 0;
        }
        return code;
    }

    function isGameKey(code) {
        return code === KEY_A || code === KEY_D || code === KEY_LEFT || code === KEY_RIGHT;
    }

    function isRealEvent(e) {
        return typeof window.Event === 'function' && e instanceof window.Event;
    }

    function keyDown(e) {
        var code = keyCodeOf(e);
        if (!isGameKey(code)) return;
        if (e && typeof e.preventDefault === 'function') e.preventDefault();
        var repeat = !!(e && e.repeat) || held.hasOwnProperty(code);
        held[code] = isRealEvent(e) ? 'keyboard' : 'host';
        if (repeat) return;

        var arrow = code === KEY_LEFT || code === KEY_RIGHT;
        if (arrow && inMatch() && !p2Human) {
            p2Human = true;
            addFloater('2UP JOINS', VIEW_W / 2, P2_Y + 46, WHITE);
        }
        if (state === TITLE || (isPanel() && stateTime >= PANEL_LOCK_S))
            startMatch(arrow);
    }

    function keyUp(e) {
        var code = keyCodeOf(e);
        if (!isGameKey(code)) return;
        if (e && typeof e.preventDefault === 'function') e.preventDefault();
        delete held[code];
    }

    function mouseDown(e) {
        if (e && typeof e.button === 'number' && e.button !== 0) return;
        if (state === TITLE || (isPanel() && stateTime >= PANEL_LOCK_S))
            startMatch(false);
        else if (state === SERVE)
            launch(true);
    }

    function releaseKeyboardKeys() {
        Object.keys(held).forEach(function (code) {
            if (held[code] === 'keyboard') delete held[code];
        });
    }

    function isPanel() { return state === OVER || state === WIN; }

    function heldDirection(leftCode, rightCode) {
        return (held.hasOwnProperty(rightCode) ? 1 : 0) - (held.hasOwnProperty(leftCode) ? 1 : 0);
    }

    //==================================================================================================================
    // Simulation, in fixed steps.
    function update(dt) {
        clock += dt;
        stateTime += dt;

        updatePaddle(players[1], dt);
        updatePaddle(players[2], dt);

        switch (state) {
            case TITLE:
                updateBall(dt, false);
                break;
            case SERVE:
                restBallOnServer();
                if (!isHuman(server) && stateTime >= CPU_SERVE_S) launch(false);
                break;
            case PLAY:
                updateBall(dt, true);
                updateItems(dt);
                break;
            case GOAL:
                if (stateTime >= GOAL_PAUSE_S) afterGoal();
                break;
            case WIN:
                if (rand() < dt * 30) confetti();
                break;
        }

        if (state === PLAY || state === SERVE) updateEffects(dt);
        updateFx(dt);
    }

    function updatePaddle(p, dt) {
        var target;
        if (isHuman(p.id)) {
            target = (p.id === 1 ? heldDirection(KEY_A, KEY_D) : heldDirection(KEY_LEFT, KEY_RIGHT)) * PADDLE_SPEED;
        } else {
            var maxSpeed = state === TITLE ? CPU_SPEED : CPU_SPEED + CPU_SPEED_PER_GOAL * players[1].goals;
            target = clamp((aiTargetX(p) - p.x) * 9, -maxSpeed, maxSpeed);
        }
        var dv = target - p.vx, maxDv = PADDLE_ACCEL * dt;
        p.vx += clamp(dv, -maxDv, maxDv);
        p.x += p.vx * dt;

        var wanted = p.effect === 'big' ? PADDLE_W_BIG : (p.effect === 'small' ? PADDLE_W_SMALL : PADDLE_W);
        p.w += (wanted - p.w) * Math.min(1, dt * 10);

        var lo = WALL_L + p.w / 2, hi = WALL_R - p.w / 2;
        if (p.x < lo) { p.x = lo; p.vx = 0; }
        if (p.x > hi) { p.x = hi; p.vx = 0; }
        p.glow = Math.max(0, p.glow - dt * 4);
    }

    // Where the computer wants its paddle: under the ball's predicted crossing, off by an error picked for each
    // rally, once the ball has crossed into its half; back to the middle otherwise.
    function aiTargetX(p) {
        if (state === SERVE || state === GOAL || isPanel()) return state === SERVE && server === p.id ? p.x : VIEW_W / 2;
        var coming = p.id === 1 ? ball.vy > 0 : ball.vy < 0;
        var inHalf = p.id === 1 ? ball.y > MID_Y - 60 : ball.y < MID_Y + 60;
        if (!coming || !inHalf) return VIEW_W / 2 + (ball.x - VIEW_W / 2) * 0.3;
        var lineY = p.id === 1 ? paddleFace(1) - BALL_R : paddleFace(2) + BALL_R;
        return predictX(lineY) + p.aiError;
    }

    function pickAiError(id) {
        var p = players[id];
        var reach = p.w * 0.32 + ball.speed * 0.065;
        p.aiError = randRange(-reach, reach);
    }

    function predictX(lineY) {
        if (ball.vy === 0) return ball.x;
        var t = (lineY - ball.y) / ball.vy;
        if (t <= 0) return ball.x;
        var lo = WALL_L + BALL_R, hi = WALL_R - BALL_R, span = hi - lo;
        var p = (ball.x + ball.vx * t - lo) % (2 * span);
        if (p < 0) p += 2 * span;
        return lo + (p > span ? 2 * span - p : p);
    }

    function updateBall(dt, audible) {
        var prevY = ball.y;
        ball.x += ball.vx * dt;
        ball.y += ball.vy * dt;

        if (ball.x - BALL_R < WALL_L) {
            ball.x = WALL_L + BALL_R; ball.vx = Math.abs(ball.vx);
            wallHit(audible);
        } else if (ball.x + BALL_R > WALL_R) {
            ball.x = WALL_R - BALL_R; ball.vx = -Math.abs(ball.vx);
            wallHit(audible);
        }

        checkPaddle(1, prevY, audible);
        checkPaddle(2, prevY, audible);

        if (audible) checkItems();

        if ((clock * 60 | 0) !== ((clock - dt) * 60 | 0)) {
            ball.trail.push({ x: ball.x, y: ball.y });
            if (ball.trail.length > 10) ball.trail.shift();
        }

        if (ball.y - BALL_R <= FIELD_TOP) goal(1, audible);
        else if (ball.y + BALL_R >= FIELD_BOTTOM) goal(2, audible);
    }

    function wallHit(audible) {
        if (audible) requestSound('ball_wall');
        burst(ball.x, ball.y, 5, RED, 90);
    }

    function checkPaddle(id, prevY, audible) {
        var p = players[id];
        var face = paddleFace(id);
        var coming = id === 1 ? ball.vy > 0 : ball.vy < 0;
        if (!coming) return;
        var prevGap = id === 1 ? face - (prevY + BALL_R) : (prevY - BALL_R) - face;
        var gap = id === 1 ? face - (ball.y + BALL_R) : (ball.y - BALL_R) - face;
        if (prevGap < -2 || gap > 0) return;
        if (Math.abs(ball.x - p.x) > p.w / 2 + BALL_R * 0.8) return;

        var offset = clamp((ball.x - p.x) / (p.w / 2), -1, 1);
        var angle = clamp(offset * 56 * Math.PI / 180 + clamp(p.vx / PADDLE_SPEED, -1, 1) * SPIN, -MAX_BOUNCE, MAX_BOUNCE);
        ball.speed = Math.min(ball.speed * SPEED_UP, MAX_SPEED);
        ball.vx = Math.sin(angle) * ball.speed;
        ball.vy = (id === 1 ? -1 : 1) * Math.cos(angle) * ball.speed;
        ball.y = id === 1 ? face - BALL_R : face + BALL_R;
        lastHitter = id;
        p.glow = 1;
        pickAiError(id === 1 ? 2 : 1);
        burst(ball.x, face, 10, id === 1 ? RED : WHITE, 160);
        if (audible) {
            p.score += 10;
            requestSound('ball_kick');
        }
    }

    function goal(scorer, audible) {
        if (!audible) {
            // Attract mode: the ball simply comes back from the middle.
            burst(ball.x, clamp(ball.y, FIELD_TOP, FIELD_BOTTOM), 16, scorer === 1 ? RED : WHITE, 220);
            centreServe(scorer === 1 ? 1 : -1);
            return;
        }
        var p = players[scorer];
        p.goals += 1;
        p.score += 100;
        lastScorer = scorer;
        server = scorer === 1 ? 2 : 1;
        requestSound(scorer === 1 ? 'goal_player' : 'goal_pc');
        var y = scorer === 1 ? FIELD_TOP + 2 : FIELD_BOTTOM - 2;
        burst(ball.x, y, 40, scorer === 1 ? RED : WHITE, 320);
        burst(ball.x, y, 20, WHITE, 200);
        rings.push({ x: ball.x, y: y, r: 10, life: 0.6, max: 0.6, color: scorer === 1 ? RED : WHITE });
        shake = 10;
        flash = 0.5;
        items = [];
        spawnIn = 5;
        ball.trail = [];
        setState(GOAL);
    }

    function afterGoal() {
        if (players[1].goals >= WIN_GOALS) {
            requestSound('win_panel');
            setState(WIN);
        } else if (players[2].goals >= WIN_GOALS) {
            requestSound('game_over');
            setState(OVER);
        } else {
            setState(SERVE);
            restBallOnServer();
        }
    }

    //==================================================================================================================
    // Items: "+" widens, "-" narrows the paddle that last hit the ball; a bomb speeds the ball up.
    function updateItems(dt) {
        items.forEach(function (it) { it.age += dt; });
        items = items.filter(function (it) { return it.age < ITEM_LIFE_S; });
        spawnIn -= dt;
        if (spawnIn > 0) return;
        spawnIn = randRange(6, 10);
        if (items.length >= MAX_ITEMS) return;
        var roll = rand();
        var kind = roll < 0.45 ? 'bonus' : (roll < 0.8 ? 'malus' : 'bomb');
        for (var attempt = 0; attempt < 8; ++attempt) {
            var x = randRange(WALL_L + 50, WALL_R - 50), y = randRange(FIELD_TOP + 250, FIELD_BOTTOM - 250);
            var clear = Math.hypot(x - ball.x, y - ball.y) > 110 && items.every(function (it) {
                return Math.hypot(x - it.x, y - it.y) > 80;
            });
            if (clear) {
                items.push({ kind: kind, x: x, y: y, r: 16, age: 0 });
                return;
            }
        }
    }

    function checkItems() {
        for (var i = 0; i < items.length; ++i) {
            var it = items[i];
            if (Math.hypot(ball.x - it.x, ball.y - it.y) < it.r + BALL_R) {
                items.splice(i, 1);
                takeItem(it);
                return;
            }
        }
    }

    function takeItem(it) {
        var p = players[lastHitter];
        var colour = lastHitter === 1 ? RED : WHITE;
        if (it.kind === 'bonus') {
            p.effect = 'big'; p.effectLeft = EFFECT_S; p.score += 50;
            requestSound('power_up_bonus');
            addFloater('BIG PADDLE', it.x, it.y - 24, colour);
            burst(it.x, it.y, 24, WHITE, 200);
        } else if (it.kind === 'malus') {
            p.effect = 'small'; p.effectLeft = EFFECT_S;
            requestSound('power_up_malus');
            addFloater('SHRINK!', it.x, it.y - 24, colour);
            burst(it.x, it.y, 24, RED, 200);
        } else {
            p.score += 25;
            requestSound('explosion');
            addFloater('BOOM!', it.x, it.y - 24, WHITE);
            burst(it.x, it.y, 50, RED, 380);
            burst(it.x, it.y, 30, WHITE, 260);
            burst(it.x, it.y, 20, '#FF9A3C', 300);
            rings.push({ x: it.x, y: it.y, r: 10, life: 0.5, max: 0.5, color: WHITE });
            shake = 14;
            flash = 0.35;
            ball.speed = Math.min(ball.speed * 1.2, MAX_SPEED);
            var angle = Math.atan2(ball.vx, Math.abs(ball.vy)) + randRange(-0.4, 0.4);
            angle = clamp(angle, -MAX_BOUNCE, MAX_BOUNCE);
            var down = ball.vy > 0 ? 1 : -1;
            ball.vx = Math.sin(angle) * ball.speed;
            ball.vy = down * Math.max(Math.cos(angle), MIN_VERTICAL) * ball.speed;
            pickAiError(down > 0 ? 1 : 2);
        }
    }

    function updateEffects(dt) {
        [1, 2].forEach(function (id) {
            var p = players[id];
            if (!p.effect) return;
            p.effectLeft -= dt;
            if (p.effectLeft <= 0) { p.effect = null; p.effectLeft = 0; }
        });
    }

    //==================================================================================================================
    // Particles, rings and floating texts.
    function burst(x, y, count, colour, speed) {
        for (var i = 0; i < count; ++i) {
            var a = Math.random() * Math.PI * 2, s = speed * (0.3 + Math.random() * 0.7);
            var life = 0.35 + Math.random() * 0.5;
            particles.push({ x: x, y: y, vx: Math.cos(a) * s, vy: Math.sin(a) * s, life: life, max: life,
                             size: 2 + Math.random() * 3, color: colour, gravity: 0 });
        }
        if (particles.length > 600) particles.splice(0, particles.length - 600);
    }

    function confetti() {
        var life = 2.5 + Math.random();
        particles.push({ x: Math.random() * VIEW_W, y: FIELD_TOP + Math.random() * 40, vx: (Math.random() - 0.5) * 60,
                         vy: 60 + Math.random() * 80, life: life, max: life, size: 3 + Math.random() * 3,
                         color: Math.random() < 0.5 ? RED : WHITE, gravity: 40 });
    }

    function addFloater(text, x, y, colour) {
        floaters.push({ text: text, x: clamp(x, 90, VIEW_W - 90), y: y, life: 1.2, max: 1.2, color: colour });
    }

    function updateFx(dt) {
        particles.forEach(function (q) {
            q.x += q.vx * dt; q.y += q.vy * dt;
            q.vx *= 1 - 2.5 * dt; q.vy = q.vy * (1 - 2.5 * dt) + q.gravity * dt;
            q.life -= dt;
        });
        particles = particles.filter(function (q) { return q.life > 0; });
        rings.forEach(function (r) { r.r += 260 * dt; r.life -= dt; });
        rings = rings.filter(function (r) { return r.life > 0; });
        floaters.forEach(function (f) { f.y -= 40 * dt; f.life -= dt; });
        floaters = floaters.filter(function (f) { return f.life > 0; });
        shake = Math.max(0, shake - dt * 40);
        flash = Math.max(0, flash - dt * 2);
    }

    //==================================================================================================================
    // Drawing. All coordinates are in the 500 x 900 view; the canvas transform scales them to the window.
    var canvas = null, ctx = null, backdrop = null, pixelScale = 1;

    function drawText(str, x, y, scale, colour, align, glow) {
        str = String(str).toUpperCase();
        var w = textWidth(str, scale);
        var left = align === 'center' ? x - w / 2 : (align === 'right' ? x - w : x);
        left = Math.round(left);
        y = Math.round(y);
        ctx.beginPath();
        for (var i = 0; i < str.length; ++i) {
            var rows = glyphRows[str[i]] || glyphRows['?'];
            var gx = left + i * 6 * scale;
            for (var r = 0; r < 7; ++r) {
                var bits = rows[r];
                for (var c = 0; c < 5; ++c) {
                    if (bits & (16 >> c)) ctx.rect(gx + c * scale, y + r * scale, scale, scale);
                }
            }
        }
        ctx.fillStyle = colour;
        if (glow) {
            ctx.shadowColor = colour;
            ctx.shadowBlur = glow;
        }
        ctx.fill();
        ctx.shadowBlur = 0;
    }

    function blinkOn(period) { return (clock % period) < period * 0.62; }

    function makeBackdrop() {
        var c = document.createElement('canvas');
        c.width = Math.max(1, Math.round(VIEW_W * pixelScale));
        c.height = Math.max(1, Math.round(VIEW_H * pixelScale));
        var g = c.getContext('2d');
        g.setTransform(pixelScale, 0, 0, pixelScale, 0, 0);

        g.fillStyle = BG;
        g.fillRect(0, 0, VIEW_W, VIEW_H);

        g.strokeStyle = 'rgba(255,255,255,0.035)';
        g.lineWidth = 1;
        g.beginPath();
        for (var x = WALL_L; x <= WALL_R; x += 34) { g.moveTo(x + 0.5, FIELD_TOP); g.lineTo(x + 0.5, FIELD_BOTTOM); }
        for (var y = MID_Y; y < FIELD_BOTTOM; y += 34) { g.moveTo(WALL_L, y + 0.5); g.lineTo(WALL_R, y + 0.5); }
        for (y = MID_Y - 34; y > FIELD_TOP; y -= 34) { g.moveTo(WALL_L, y + 0.5); g.lineTo(WALL_R, y + 0.5); }
        g.stroke();

        var v = g.createRadialGradient(VIEW_W / 2, MID_Y, 120, VIEW_W / 2, MID_Y, 560);
        v.addColorStop(0, 'rgba(0,0,0,0)');
        v.addColorStop(1, 'rgba(0,0,0,0.55)');
        g.fillStyle = v;
        g.fillRect(0, 0, VIEW_W, VIEW_H);

        // Midfield line and circle.
        g.strokeStyle = 'rgba(246,243,238,0.22)';
        g.lineWidth = 2;
        g.setLineDash([10, 10]);
        g.beginPath(); g.moveTo(WALL_L, MID_Y); g.lineTo(WALL_R, MID_Y); g.stroke();
        g.setLineDash([]);
        g.beginPath(); g.arc(VIEW_W / 2, MID_Y, 70, 0, Math.PI * 2); g.stroke();

        // Side walls.
        g.shadowColor = RED;
        g.shadowBlur = 12;
        g.fillStyle = RED;
        g.fillRect(WALL_L - 4, FIELD_TOP, 4, FIELD_BOTTOM - FIELD_TOP);
        g.fillRect(WALL_R, FIELD_TOP, 4, FIELD_BOTTOM - FIELD_TOP);
        g.shadowBlur = 0;

        // Goal lines.
        g.fillStyle = 'rgba(239,0,50,0.55)';
        for (x = WALL_L; x < WALL_R; x += 16) {
            g.fillRect(x, FIELD_TOP, 8, 2);
            g.fillRect(x, FIELD_BOTTOM - 2, 8, 2);
        }

        // Scanlines.
        g.fillStyle = 'rgba(0,0,0,0.18)';
        for (y = 0; y < VIEW_H; y += 3) g.fillRect(0, y, VIEW_W, 1);
        return c;
    }

    function render() {
        if (!ctx) return;
        ctx.setTransform(1, 0, 0, 1, 0, 0);
        if (backdrop) ctx.drawImage(backdrop, 0, 0);
        ctx.setTransform(pixelScale, 0, 0, pixelScale, 0, 0);

        ctx.save();
        if (shake > 0) ctx.translate((Math.random() - 0.5) * shake, (Math.random() - 0.5) * shake);

        drawGoalCounts();
        items.forEach(drawItem);
        rings.forEach(drawRing);
        drawPaddle(players[2], WHITE);
        drawPaddle(players[1], RED);
        if (state !== GOAL && !isPanel()) drawBall();
        drawParticles();
        floaters.forEach(function (f) {
            ctx.globalAlpha = clamp(f.life / f.max * 1.5, 0, 1);
            drawText(f.text, f.x, f.y, 2, f.color, 'center', 8);
            ctx.globalAlpha = 1;
        });
        ctx.restore();

        if (flash > 0) {
            ctx.fillStyle = 'rgba(239,0,50,' + (flash * 0.25) + ')';
            ctx.fillRect(0, FIELD_TOP, VIEW_W, FIELD_BOTTOM - FIELD_TOP);
        }

        drawHud();

        if (state === TITLE) drawTitle();
        else if (state === SERVE) drawServeHint();
        else if (state === GOAL) drawGoalBanner();
        else if (isPanel()) drawPanel();
    }

    function drawGoalCounts() {
        if (state === TITLE || state === GOAL) return;
        ctx.globalAlpha = 0.09;
        drawText(String(players[2].goals), VIEW_W / 2, MID_Y - 150, 14, WHITE, 'center');
        drawText(String(players[1].goals), VIEW_W / 2, MID_Y + 52, 14, RED, 'center');
        ctx.globalAlpha = 1;
    }

    function roundRect(x, y, w, h, r) {
        ctx.beginPath();
        ctx.moveTo(x + r, y);
        ctx.arcTo(x + w, y, x + w, y + h, r);
        ctx.arcTo(x + w, y + h, x, y + h, r);
        ctx.arcTo(x, y + h, x, y, r);
        ctx.arcTo(x, y, x + w, y, r);
        ctx.closePath();
    }

    function drawPaddle(p, colour) {
        var y = p.id === 1 ? P1_Y : P2_Y;
        ctx.shadowColor = colour;
        ctx.shadowBlur = 14 + p.glow * 18;
        ctx.fillStyle = colour;
        roundRect(p.x - p.w / 2, y - PADDLE_H / 2, p.w, PADDLE_H, 5);
        ctx.fill();
        ctx.shadowBlur = 0;
        // Inner stripe, and a white core flash when the paddle has just hit the ball.
        ctx.fillStyle = p.id === 1 ? 'rgba(255,255,255,0.35)' : 'rgba(239,0,50,0.55)';
        ctx.fillRect(p.x - p.w / 2 + 8, y - 1, p.w - 16, 2);
        if (p.glow > 0) {
            ctx.globalAlpha = p.glow * 0.7;
            ctx.fillStyle = WHITE;
            roundRect(p.x - p.w / 2, y - PADDLE_H / 2, p.w, PADDLE_H, 5);
            ctx.fill();
            ctx.globalAlpha = 1;
        }
        if (p.effect) {
            // Time left on the effect, as a bar beside the paddle.
            var barY = p.id === 1 ? y + PADDLE_H / 2 + 6 : y - PADDLE_H / 2 - 9;
            var full = p.w - 10;
            ctx.fillStyle = 'rgba(255,255,255,0.15)';
            ctx.fillRect(p.x - full / 2, barY, full, 3);
            ctx.fillStyle = p.effect === 'big' ? WHITE : RED;
            ctx.fillRect(p.x - full / 2, barY, full * clamp(p.effectLeft / EFFECT_S, 0, 1), 3);
        }
    }

    function drawBall() {
        for (var i = 0; i < ball.trail.length; ++i) {
            var t = ball.trail[i], k = (i + 1) / (ball.trail.length + 1);
            ctx.globalAlpha = k * 0.45;
            ctx.fillStyle = RED;
            ctx.beginPath();
            ctx.arc(t.x, t.y, BALL_R * (0.4 + 0.6 * k), 0, Math.PI * 2);
            ctx.fill();
        }
        ctx.globalAlpha = 1;
        ctx.shadowColor = RED;
        ctx.shadowBlur = 18;
        ctx.fillStyle = WHITE;
        ctx.beginPath();
        ctx.arc(ball.x, ball.y, BALL_R, 0, Math.PI * 2);
        ctx.fill();
        ctx.shadowBlur = 0;
    }

    function drawItem(it) {
        var pulse = 1 + Math.sin(clock * 6 + it.x) * 0.08;
        var fade = it.age > ITEM_LIFE_S - 2 ? (blinkOn(0.2) ? 1 : 0.25) : clamp(it.age * 3, 0, 1);
        var r = it.r * pulse;
        ctx.globalAlpha = fade;
        if (it.kind === 'bonus') {
            ctx.shadowColor = WHITE; ctx.shadowBlur = 16;
            ctx.fillStyle = WHITE;
            ctx.beginPath(); ctx.arc(it.x, it.y, r, 0, Math.PI * 2); ctx.fill();
            ctx.shadowBlur = 0;
            drawText('+', it.x, it.y - 7, 2, RED, 'center');
        } else if (it.kind === 'malus') {
            ctx.shadowColor = RED; ctx.shadowBlur = 16;
            ctx.fillStyle = RED;
            ctx.beginPath(); ctx.arc(it.x, it.y, r, 0, Math.PI * 2); ctx.fill();
            ctx.shadowBlur = 0;
            drawText('-', it.x, it.y - 7, 2, WHITE, 'center');
        } else {
            ctx.shadowColor = RED; ctx.shadowBlur = 20;
            ctx.fillStyle = '#0B0B0B';
            ctx.strokeStyle = RED;
            ctx.lineWidth = 3;
            ctx.beginPath(); ctx.arc(it.x, it.y + 2, r, 0, Math.PI * 2); ctx.fill(); ctx.stroke();
            ctx.shadowBlur = 0;
            // Fuse with a flickering spark.
            ctx.strokeStyle = WHITE; ctx.lineWidth = 2;
            ctx.beginPath(); ctx.moveTo(it.x + 6, it.y - r + 4); ctx.quadraticCurveTo(it.x + 10, it.y - r - 6, it.x + 16, it.y - r - 6); ctx.stroke();
            ctx.fillStyle = blinkOn(0.12) ? '#FFD23C' : RED;
            ctx.beginPath(); ctx.arc(it.x + 17, it.y - r - 7, 3.5, 0, Math.PI * 2); ctx.fill();
            drawText('*', it.x, it.y - 5, 2, RED, 'center');
        }
        ctx.globalAlpha = 1;
    }

    function drawRing(r) {
        ctx.globalAlpha = clamp(r.life / r.max, 0, 1);
        ctx.strokeStyle = r.color;
        ctx.lineWidth = 3;
        ctx.beginPath(); ctx.arc(r.x, r.y, r.r, 0, Math.PI * 2); ctx.stroke();
        ctx.globalAlpha = 1;
    }

    function drawParticles() {
        particles.forEach(function (q) {
            ctx.globalAlpha = clamp(q.life / q.max, 0, 1);
            ctx.fillStyle = q.color;
            ctx.fillRect(q.x - q.size / 2, q.y - q.size / 2, q.size, q.size);
        });
        ctx.globalAlpha = 1;
    }

    function pad(n, width) {
        var s = String(Math.max(0, Math.floor(n)));
        while (s.length < width) s = '0' + s;
        return s;
    }

    function drawHud() {
        ctx.fillStyle = '#0E0F0E';
        ctx.fillRect(0, 0, VIEW_W, HUD_H);
        ctx.fillStyle = RED;
        ctx.fillRect(0, HUD_H - 3, VIEW_W, 3);

        var p2Label = state === TITLE ? 'CPU' : (p2Human ? '2UP' : 'CPU');
        drawText('1UP', 16, 10, 2, RED, 'left', state !== TITLE && blinkOn(0.8) ? 8 : 0);
        drawText(pad(players[1].score, 6), 16, 32, 3, WHITE, 'left');
        drawText(p2Label, VIEW_W - 16, 10, 2, WHITE, 'right');
        drawText(pad(players[2].score, 6), VIEW_W - 16, 32, 3, WHITE, 'right');

        drawText('GOALS', VIEW_W / 2, 10, 2, GREY, 'center');
        var g1 = String(players[1].goals), g2 = String(players[2].goals);
        drawText(g1, VIEW_W / 2 - 14, 32, 3, RED, 'right', 8);
        drawText(':', VIEW_W / 2, 32, 3, GREY, 'center');
        drawText(g2, VIEW_W / 2 + 14, 32, 3, WHITE, 'left', 8);
    }

    function dimField(alpha) {
        ctx.fillStyle = 'rgba(12,12,12,' + alpha + ')';
        ctx.fillRect(0, FIELD_TOP, VIEW_W, FIELD_BOTTOM - FIELD_TOP);
    }

    function drawTitle() {
        dimField(0.62);
        drawText('KESTRIX', VIEW_W / 2 + 4, 170 + 4, 10, '#5A0014', 'center');
        drawText('KESTRIX', VIEW_W / 2, 170, 10, RED, 'center', 22);
        drawText('BALL & PADDLE ARCADE', VIEW_W / 2, 262, 2, WHITE, 'center');

        var rowX = 108, y = 352;
        drawText('1UP', rowX, y, 3, RED, 'left', 8);
        drawText('A / D', rowX + 120, y, 3, WHITE, 'left');
        drawText('2UP', rowX, y + 44, 3, WHITE, 'left', 8);
        drawText('< / >', rowX + 120, y + 44, 3, WHITE, 'left');
        drawText('OR THE CPU PLAYS', rowX + 120, y + 78, 2, GREY, 'left');
        drawText('CLICK', rowX, y + 118, 3, RED, 'left', 8);
        drawText('LAUNCH', rowX + 120, y + 118, 3, WHITE, 'left');

        var legendY = 560;
        drawLegendItem('bonus', 'BIG PADDLE', legendY);
        drawLegendItem('malus', 'SMALL PADDLE', legendY + 44);
        drawLegendItem('bomb', 'BOOM! FASTER BALL', legendY + 88);

        drawText('FIRST TO ' + WIN_GOALS + ' GOALS WINS', VIEW_W / 2, 720, 2, GREY, 'center');
        if (blinkOn(1.0)) drawText('PRESS A KEY OR CLICK', VIEW_W / 2, 790, 3, WHITE, 'center', 10);
    }

    function drawLegendItem(kind, label, y) {
        var it = { kind: kind, x: 130, y: y + 6, r: 13, age: 1 };
        drawItem(it);
        drawText(label, 170, y, 2, WHITE, 'left');
    }

    function drawServeHint() {
        if (isHuman(server)) {
            if (!blinkOn(0.9)) return;
            var text = 'CLICK TO LAUNCH';
            var y = server === 1 ? P1_Y - 100 : P2_Y + 56;
            drawText(text, VIEW_W / 2, y, 3, server === 1 ? RED : WHITE, 'center', 10);
            drawText(server === 1 ? 'MOVE  A / D' : 'MOVE  < / >', VIEW_W / 2, y + 30, 2, GREY, 'center');
        } else {
            drawText('CPU SERVES', VIEW_W / 2, P2_Y + 56, 3, WHITE, 'center', 10);
        }
    }

    function drawGoalBanner() {
        var k = Math.min(1, stateTime * 5);
        var scale = Math.round(6 + 4 * k);
        var colour = lastScorer === 1 ? RED : WHITE;
        drawText('GOAL!', VIEW_W / 2, MID_Y - 50 - scale * 3.5 + 30, scale, colour, 'center', 24);
        var who = lastScorer === 1 ? '1UP SCORES' : (p2Human ? '2UP SCORES' : 'CPU SCORES');
        drawText(who, VIEW_W / 2, MID_Y + 40, 3, WHITE, 'center');
        drawText(players[1].goals + ' : ' + players[2].goals, VIEW_W / 2, MID_Y + 84, 4, GREY, 'center');
    }

    function drawPanel() {
        dimField(0.55);
        var won = state === WIN;
        var w = 420, h = 330, x = (VIEW_W - w) / 2, y = MID_Y - h / 2 - 10;
        var appear = Math.min(1, stateTime * 4);
        ctx.save();
        ctx.translate(VIEW_W / 2, MID_Y);
        ctx.scale(0.8 + 0.2 * appear, 0.8 + 0.2 * appear);
        ctx.translate(-VIEW_W / 2, -MID_Y);
        ctx.globalAlpha = appear;

        ctx.shadowColor = RED;
        ctx.shadowBlur = 30;
        ctx.fillStyle = '#0E0F0E';
        roundRect(x, y, w, h, 12);
        ctx.fill();
        ctx.shadowBlur = 0;
        ctx.strokeStyle = RED;
        ctx.lineWidth = 4;
        roundRect(x, y, w, h, 12);
        ctx.stroke();
        ctx.strokeStyle = 'rgba(246,243,238,0.25)';
        ctx.lineWidth = 1;
        roundRect(x + 8, y + 8, w - 16, h - 16, 8);
        ctx.stroke();

        var title = won ? 'YOU WIN!' : 'GAME OVER';
        drawText(title, VIEW_W / 2, y + 38, 6, won ? WHITE : RED, 'center', 20);
        var winner = won ? '1UP WINS' : (p2Human ? '2UP WINS' : 'CPU WINS');
        drawText(winner, VIEW_W / 2, y + 108, 3, won ? RED : WHITE, 'center');

        drawText(players[1].goals + ' : ' + players[2].goals, VIEW_W / 2, y + 152, 5, WHITE, 'center', 8);
        drawText('1UP SCORE', x + 40, y + 218, 2, GREY, 'left');
        drawText(pad(players[1].score, 6), x + w - 40, y + 214, 3, RED, 'right');

        if (stateTime >= PANEL_LOCK_S && blinkOn(0.9))
            drawText('PRESS A KEY OR CLICK', VIEW_W / 2, y + 272, 2, WHITE, 'center', 8);
        ctx.restore();
    }

    //==================================================================================================================
    // Window, canvas and the frame loop.
    function fitCanvas() {
        var ww = window.innerWidth, wh = window.innerHeight;
        var s = (ww > 0 && wh > 0) ? Math.min(ww / VIEW_W, wh / VIEW_H) : 1;
        var cssW = Math.max(1, Math.floor(VIEW_W * s)), cssH = Math.max(1, Math.floor(VIEW_H * s));
        var dpr = window.devicePixelRatio || 1;
        canvas.style.width = cssW + 'px';
        canvas.style.height = cssH + 'px';
        canvas.width = Math.max(1, Math.round(cssW * dpr));
        canvas.height = Math.max(1, Math.round(cssH * dpr));
        pixelScale = canvas.width / VIEW_W;
        backdrop = makeBackdrop();
    }

    var lastFrame = 0, accumulator = 0;
    function frame(t) {
        var dt = lastFrame ? (t - lastFrame) / 1000 : 0;
        lastFrame = t;
        accumulator += Math.min(dt, 0.1);
        while (accumulator >= STEP) {
            update(STEP);
            accumulator -= STEP;
        }
        render();
        window.requestAnimationFrame(frame);
    }

    function start() {
        canvas = document.getElementById('game');
        if (!canvas || !canvas.getContext) return;
        ctx = canvas.getContext('2d');
        fitCanvas();
        window.addEventListener('resize', fitCanvas);
        window.addEventListener('keydown', function (e) { keyDown(e); });
        window.addEventListener('keyup', function (e) { keyUp(e); });
        window.addEventListener('blur', releaseKeyboardKeys);
        canvas.addEventListener('mousedown', function (e) { mouseDown(e); });
        window.requestAnimationFrame(frame);
    }

    startAttract();

    //==================================================================================================================
    // The object the host scripts call. Each function returns undefined (see the top of this file).
    window.s_oGame = {
        keyDownKeyBoard: function (e) { keyDown(e); },
        keyUpKeyBoard: function (e) { keyUp(e); },
        onMouseDown: function (e) { mouseDown(e); }
    };

    if (document.readyState === 'loading')
        document.addEventListener('DOMContentLoaded', start);
    else
        start();
})();
