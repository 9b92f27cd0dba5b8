#!/usr/bin/env python3
"""Synthesises one of Kestrix's sound effects as raw stereo PCM (signed, little-endian, interleaved).

Usage: make-samples.py NAME RATE BITS FRAMES OUT.raw

make-samples.sh owns the list of sounds and their formats, encodes the PCM to FLAC and checks the result; this
helper only makes the audio. The output depends on nothing but the arguments: noise comes from a fixed-seed
generator, so running it twice gives identical bytes.

Style: chiptune voices (band-limited pulse, triangle, sine and few-partial "soft" and "brass" waves, stepped noise)
mixed in floating point, normalised to a fixed peak and faded out over the last few milliseconds, so the sampler
never ends a voice on a click.
"""

import math
import sys

PEAK_DBFS = -2.0
END_FADE_SECONDS = 0.025


def midi_hz(note):
    return 440.0 * 2.0 ** ((note - 69) / 12.0)


class NoiseSource:
    """xorshift32: tiny, fast and the same on every machine and Python version."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF or 1

    def next(self):
        x = self.state
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        self.state = x
        return x / 2147483648.0 - 1.0


def poly_blep(t, dt):
    # Removes most of the aliasing of a hard edge in a naive oscillator.
    if t < dt:
        t /= dt
        return t + t - t * t - 1.0
    if t > 1.0 - dt:
        t = (t - 1.0) / dt
        return t * t + t + t + 1.0
    return 0.0


def oscillator(shape, phase, dt, duty):
    if shape == "pulse":
        v = 1.0 if phase < duty else -1.0
        v += poly_blep(phase, dt)
        v -= poly_blep((phase - duty) % 1.0, dt)
        return v
    if shape == "triangle":
        return 4.0 * abs(phase - 0.5) - 1.0
    if shape == "sine":
        return math.sin(2.0 * math.pi * phase)
    if shape == "soft":
        # A square wave cut to its first three partials: hollow like a chip pulse but without the hard edges,
        # which FLAC's predictor cannot follow and which cost the most bytes.
        w = 2.0 * math.pi * phase
        return 1.2 * sum(math.sin(k * w) / k for k in (1, 3, 5) if k * dt < 0.5)
    if shape == "brass":
        # The first six partials of a saw: bright enough for a fanfare, still smooth.
        w = 2.0 * math.pi * phase
        return 0.6 * sum(math.sin(k * w) / k for k in range(1, 7) if k * dt < 0.5)
    raise ValueError(shape)


def pan_gains(pan):
    angle = (pan + 1.0) * math.pi / 4.0
    return math.cos(angle) * math.sqrt(2.0), math.sin(angle) * math.sqrt(2.0)


class Mix:
    def __init__(self, rate, frames):
        self.rate = rate
        self.frames = frames
        self.left = [0.0] * frames
        self.right = [0.0] * frames

    @property
    def length(self):
        return self.frames / self.rate

    def _span(self, start, length):
        first = int(round(start * self.rate))
        last = min(self.frames, first + int(round(length * self.rate)))
        return first, last

    def tone(self, start, dur, pitch, shape="pulse", duty=0.5, amp=1.0, pan=0.0, attack=0.002, decay=None,
             sustain=1.0, release=0.03, glide=None, vibrato=None, arpeggio=None):
        """One note.

        pitch: MIDI note (may be fractional). glide: (target pitch, seconds) for a slide, even in semitones.
        vibrato: (depth in semitones, rate in Hz, delay in seconds). arpeggio: (semitone offsets, steps per
        second), the chip-style chord that cycles through its notes. The envelope rises over `attack`, falls
        towards `sustain` with time constant `decay`, and fades linearly over `release` after `dur`.
        """
        def freq(t):
            p = pitch
            if glide is not None:
                target, seconds = glide
                p += (target - pitch) * min(1.0, t / seconds)
            if vibrato is not None:
                depth, rate, delay = vibrato
                if t > delay:
                    p += depth * min(1.0, (t - delay) / 0.3) * math.sin(2.0 * math.pi * rate * (t - delay))
            if arpeggio is not None:
                offsets, steps = arpeggio
                p += offsets[int(t * steps) % len(offsets)]
            return midi_hz(p)

        def env(t):
            level = min(1.0, t / attack) if attack > 0 else 1.0
            if decay is not None:
                held = min(t, dur)
                level *= sustain + (1.0 - sustain) * math.exp(-held / decay)
            if t > dur:
                level *= max(0.0, 1.0 - (t - dur) / release) if release > 0 else 0.0
            return level

        self.sweep(start, dur + release, freq, shape=shape, duty=duty, amp=amp, pan=pan, env_of_t=env)

    def sweep(self, start, dur, freq_of_t, shape="sine", duty=0.5, amp=1.0, pan=0.0, env_of_t=None):
        """A tone whose frequency (Hz) and level are arbitrary functions of the time since its start."""
        first, last = self._span(start, dur)
        gl, gr = pan_gains(pan)
        phase = 0.0
        for i in range(first, last):
            t = (i - first) / self.rate
            dt = freq_of_t(t) / self.rate
            level = env_of_t(t) if env_of_t is not None else 1.0
            v = amp * level * oscillator(shape, phase, dt, duty)
            self.left[i] += v * gl
            self.right[i] += v * gr
            phase += dt
            if phase >= 1.0:
                phase -= 1.0

    def noise(self, start, dur, seed, amp=1.0, pan=0.0, env_of_t=None, hold_hz_of_t=None, cutoff_of_t=None,
              width=0.0):
        """Stepped (sample-and-hold) noise, as chip noise channels make it, through a one-pole low-pass.

        hold_hz_of_t: how often a new random value is drawn; lower sounds deeper. width: share of a second,
        independent noise in the right channel, for a wider image.
        """
        first, last = self._span(start, dur)
        gl, gr = pan_gains(pan)
        sources = (NoiseSource(seed), NoiseSource(seed * 7919 + 1))
        held = [0.0, 0.0]
        counter = 1.0
        lowpassed = [0.0, 0.0]
        for i in range(first, last):
            t = (i - first) / self.rate
            hold_hz = hold_hz_of_t(t) if hold_hz_of_t is not None else self.rate
            counter += hold_hz / self.rate
            if counter >= 1.0:
                counter -= math.floor(counter)
                held = [sources[0].next(), sources[1].next()]
            coeff = 1.0
            if cutoff_of_t is not None:
                coeff = 1.0 - math.exp(-2.0 * math.pi * min(cutoff_of_t(t), 0.45 * self.rate) / self.rate)
            right_in = (1.0 - width) * held[0] + width * held[1]
            lowpassed[0] += coeff * (held[0] - lowpassed[0])
            lowpassed[1] += coeff * (right_in - lowpassed[1])
            level = amp * (env_of_t(t) if env_of_t is not None else 1.0)
            self.left[i] += lowpassed[0] * level * gl
            self.right[i] += lowpassed[1] * level * gr

    def echo(self, delay, feedback, mix, ping_pong=False):
        """A feedback delay that gives short sounds some space. With ping_pong each repeat crosses to the other
        side: wider, but a stereo image costs FLAC far more bytes than two equal channels."""
        d = int(round(delay * self.rate))
        dry_l, dry_r = self.left[:], self.right[:]
        wet_l = [0.0] * self.frames
        wet_r = [0.0] * self.frames
        for i in range(d, self.frames):
            if ping_pong:
                wet_l[i] = dry_r[i - d] + feedback * wet_r[i - d]
                wet_r[i] = dry_l[i - d] + feedback * wet_l[i - d]
            else:
                wet_l[i] = dry_l[i - d] + feedback * wet_l[i - d]
                wet_r[i] = dry_r[i - d] + feedback * wet_r[i - d]
        for i in range(self.frames):
            self.left[i] = dry_l[i] + mix * wet_l[i]
            self.right[i] = dry_r[i] + mix * wet_r[i]

    def lowpass(self, cutoff):
        """One-pole low-pass over the mix: takes the fizz off the pulse edges, which also makes them cheaper to
        encode."""
        coeff = 1.0 - math.exp(-2.0 * math.pi * cutoff / self.rate)
        for channel in (self.left, self.right):
            y = 0.0
            for i, x in enumerate(channel):
                y += coeff * (x - y)
                channel[i] = y

    def finish(self, bits):
        """Fades out the end, normalises the peak to PEAK_DBFS and returns interleaved integer frames."""
        fade = int(END_FADE_SECONDS * self.rate)
        for k in range(fade):
            i = self.frames - 1 - k
            g = 0.5 - 0.5 * math.cos(math.pi * k / fade)
            self.left[i] *= g
            self.right[i] *= g
        peak = max(max(abs(v) for v in self.left), max(abs(v) for v in self.right))
        full = 2 ** (bits - 1) - 1
        scale = full * 10.0 ** (PEAK_DBFS / 20.0) / peak
        out = bytearray()
        width = bits // 8
        for l, r in zip(self.left, self.right):
            out += int(round(l * scale)).to_bytes(width, "little", signed=True)
            out += int(round(r * scale)).to_bytes(width, "little", signed=True)
        return bytes(out)


def exp_env(tau, attack=0.001):
    return lambda t: min(1.0, t / attack) * math.exp(-t / tau)


# ---------------------------------------------------------------------------------------------------------------
# The sounds. Each fills its whole length: the tails run on to the final fade rather than dying early, so a sound
# lasts as long as its sample. Each file also has a fixed size to stay within, which is why the longer and the
# 24-bit ones lean on the smooth "soft" and "brass" shapes and keep their channels close to each other.

def ball_kick(m):
    # A thud: a sine dropping fast from 190 Hz to 55 Hz, a short square blip on top for the "kick", a click of noise.
    m.sweep(0.0, m.length, lambda t: 55.0 + 135.0 * math.exp(-t / 0.035), shape="sine", amp=1.0,
            env_of_t=lambda t: min(1.0, t / 0.001) * (0.05 + 0.95 * math.exp(-t / 0.07)))
    m.tone(0.0, 0.03, 76, shape="pulse", duty=0.25, amp=0.35, attack=0.001, decay=0.02, sustain=0.0,
           release=0.02, glide=(64, 0.04))
    m.noise(0.0, 0.02, seed=11, amp=0.5, env_of_t=exp_env(0.004), cutoff_of_t=lambda t: 4000.0)


def ball_wall(m):
    # A bright "pok": a high square with a quick downward chirp, then two fainter rebounds on alternate sides.
    for k, (at, amp, pan) in enumerate(((0.0, 1.0, 0.0), (0.13, 0.45, -0.5), (0.24, 0.22, 0.5))):
        m.tone(at, 0.06, 86 - k, shape="pulse", duty=0.5 if k == 0 else 0.25, amp=amp, pan=pan, attack=0.001,
               decay=0.05, sustain=0.12, release=0.02, glide=(79 - k, 0.05))
    # A soft ring that carries the sound to its end.
    m.tone(0.0, m.length, 79, shape="triangle", amp=0.35, attack=0.001, decay=0.12, sustain=0.1)


def explosion(m):
    # A bright crack of noise that darkens and slows down, over a low rumble that outlasts it.
    m.noise(0.0, m.length, seed=2024, amp=1.0, width=0.35,
            env_of_t=lambda t: min(1.0, t / 0.002) * (0.75 * math.exp(-t / 0.12) + 0.25 * math.exp(-t / 0.6)),
            hold_hz_of_t=lambda t: 300.0 + 9000.0 * math.exp(-t / 0.25),
            cutoff_of_t=lambda t: 180.0 + 6000.0 * math.exp(-t / 0.2))
    m.sweep(0.0, m.length, lambda t: 38.0 + 30.0 * math.exp(-t / 0.15), shape="triangle", amp=0.8,
            env_of_t=lambda t: min(1.0, t / 0.004) * math.exp(-t / 0.55) * (1.0 + 0.25 * math.sin(2 * math.pi * 9 * t)))
    m.noise(0.0, m.length, seed=77, amp=0.6, width=0.2, env_of_t=exp_env(0.5, 0.01),
            hold_hz_of_t=lambda t: 600.0, cutoff_of_t=lambda t: 120.0)


def game_over(m):
    # "Wah, wah, wah, waaah": a chromatic fall over a falling bass; the last note wobbles and sinks. A soft
    # triangle lead with a little pulse for the chip edge keeps it mournful.
    lead = ((0.0, 67), (0.42, 66), (0.84, 65))
    bass = ((0.0, 48), (0.42, 47), (0.84, 46))
    for (at, note), (_, low) in zip(lead, bass):
        for shape, amp in (("triangle", 0.6), ("pulse", 0.1)):
            m.tone(at, 0.32, note, shape=shape, amp=amp, attack=0.004, decay=0.15, sustain=0.55, release=0.06,
                   glide=(note - 0.4, 0.32))
        m.tone(at, 0.34, low, shape="triangle", amp=0.7, attack=0.004, decay=0.3, sustain=0.6, release=0.05)
    last = 1.26
    for shape, amp in (("triangle", 0.6), ("pulse", 0.1)):
        m.tone(last, m.length - last, 64, shape=shape, amp=amp, attack=0.004, decay=1.2, sustain=0.3,
               vibrato=(0.45, 5.5, 0.35), glide=(62.5, m.length - last))
    m.tone(last, m.length - last, 45, shape="triangle", amp=0.7, attack=0.004, decay=1.4, sustain=0.3,
           glide=(43.5, m.length - last))
    m.echo(0.21, 0.25, 0.2)
    m.lowpass(5000.0)


def goal_pc(m):
    # The computer scored: a minor arpeggio tumbling down, a dominant turn, and a slow A-minor chord that sags.
    for k, note in enumerate((76, 72, 69, 64)):
        m.tone(0.12 * k, 0.09, note, shape="pulse", duty=0.5, amp=0.55, attack=0.002, decay=0.06, sustain=0.5,
               release=0.02)
    for k, note in enumerate((74, 71, 68)):
        m.tone(0.62 + 0.26 * k, 0.2, note, shape="pulse", duty=0.5, amp=0.55, attack=0.003, decay=0.1,
               sustain=0.5, release=0.04)
    last = 1.40
    m.tone(last, m.length - last, 69, shape="pulse", duty=0.5, amp=0.55, attack=0.003, decay=0.8, sustain=0.25,
           vibrato=(0.25, 5.0, 0.4), glide=(68.7, m.length - last))
    m.tone(last, m.length - last, 57, shape="pulse", duty=0.25, amp=0.3, pan=-0.35, attack=0.003, decay=0.7,
           sustain=0.2, arpeggio=((0, 3, 7), 20.0))
    for at, dur, note in ((0.0, 0.5, 45), (0.62, 0.7, 40)):
        m.tone(at, dur, note, shape="triangle", amp=0.75, attack=0.004, decay=0.5, sustain=0.4, release=0.05)
    m.tone(last, m.length - last, 45, shape="triangle", amp=0.75, attack=0.004, decay=0.5, sustain=0.4)
    m.echo(0.18, 0.3, 0.22, ping_pong=True)


def goal_player(m):
    # The player scored: a quick major run up, a bouncy pickup and a bright held E6 over a chip-arpeggio C chord.
    for k, note in enumerate((72, 76, 79)):
        m.tone(0.09 * k, 0.07, note, shape="pulse", duty=0.25, amp=0.5, attack=0.002, release=0.015)
    m.tone(0.27, 0.18, 84, shape="pulse", duty=0.25, amp=0.5, attack=0.002, decay=0.15, sustain=0.6, release=0.03)
    for k, note in enumerate((81, 83, 84)):
        m.tone(0.52 + 0.12 * k, 0.09, note, shape="pulse", duty=0.25, amp=0.5, attack=0.002, release=0.015)
    m.tone(0.88, 0.22, 86, shape="pulse", duty=0.25, amp=0.5, attack=0.002, decay=0.2, sustain=0.6, release=0.03)
    last = 1.16
    m.tone(last, m.length - last, 88, shape="pulse", duty=0.25, amp=0.5, attack=0.002, decay=0.9, sustain=0.35,
           vibrato=(0.2, 6.0, 0.25))
    m.tone(last, m.length - last, 72, shape="pulse", duty=0.5, amp=0.28, pan=0.35, attack=0.002, decay=0.9,
           sustain=0.3, arpeggio=((0, 4, 7, 12), 24.0))
    for at, dur, note in ((0.0, 0.22, 48), (0.27, 0.2, 43), (0.52, 0.3, 53), (0.88, 0.24, 55)):
        m.tone(at, dur, note, shape="triangle", amp=0.7, attack=0.003, decay=0.4, sustain=0.5, release=0.03)
    m.tone(last, m.length - last, 48, shape="triangle", amp=0.7, attack=0.003, decay=0.4, sustain=0.5)
    for at in (0.0, 0.27, 0.52, 0.88, last):
        m.noise(at, 0.08, seed=int(at * 1000) + 5, amp=0.25, env_of_t=exp_env(0.02),
                cutoff_of_t=lambda t: 7000.0)
    m.echo(0.15, 0.3, 0.2, ping_pong=True)


def power_up_bonus(m):
    # Two octaves and a half of C-major arpeggio, rising fast, with a fifth chiming between the steps for sparkle
    # and an echo; the top note rings to the end with a fast shimmer.
    notes = (72, 76, 79, 84, 88, 91, 96, 100, 103)
    step = 0.055
    for k, note in enumerate(notes):
        at = step * k
        last = k == len(notes) - 1
        for shape, amp in (("triangle", 0.5), ("pulse", 0.2)):
            if last:
                m.tone(at, m.length - at, note, shape=shape, duty=0.25, amp=amp, attack=0.001, decay=0.12,
                       sustain=0.35, vibrato=(0.3, 12.0, 0.05))
            else:
                m.tone(at, step - 0.008, note, shape=shape, duty=0.25, amp=amp, attack=0.001, release=0.008)
        m.tone(at + step / 2, step - 0.02, note + 7, shape="sine", amp=0.22, attack=0.001, decay=0.02, sustain=0.0,
               release=0.01)
    m.echo(0.07, 0.45, 0.5)
    m.lowpass(6000.0)


def power_up_malus(m):
    # A sad slide from 700 Hz to 140 Hz with a wobble that grows as it falls.
    top, bottom, dur = 700.0, 140.0, m.length

    def freq(t):
        wobble = 1.0 + (0.02 + 0.06 * t / dur) * math.sin(2 * math.pi * 7.0 * t)
        return top * (bottom / top) ** (t / dur) * wobble

    def env(t):
        return min(1.0, t / 0.003) * (0.55 + 0.45 * math.exp(-t / 0.5)) * (0.85 + 0.15 * math.cos(2 * math.pi * 7.0 * t))

    m.sweep(0.0, dur, freq, shape="pulse", duty=0.5, amp=0.55, env_of_t=env)
    m.sweep(0.0, dur, lambda t: freq(t) * 0.5 * 1.003, shape="triangle", amp=0.6, pan=0.25, env_of_t=env)
    m.echo(0.11, 0.2, 0.15)


def press_button(m):
    # A click and a two-step blip.
    m.tone(0.0, 0.003, 103, shape="pulse", amp=0.5, attack=0.0002, release=0.001)
    m.tone(0.0, 0.03, 88, shape="soft", amp=0.6, attack=0.0005, release=0.002)
    m.tone(0.032, m.length - 0.032, 93, shape="soft", amp=0.6, attack=0.0005, decay=0.03, sustain=0.1)


def win_panel(m):
    # A fanfare: two triplet calls, a run up to the dominant, and a held C-major chord with a timpani roll and a
    # cymbal.
    lead = ((0.0, 0.11, 67), (0.13, 0.11, 67), (0.26, 0.11, 67), (0.39, 0.38, 72),
            (0.82, 0.11, 67), (0.95, 0.11, 72), (1.08, 0.38, 76),
            (1.51, 0.11, 74), (1.64, 0.11, 76), (1.77, 0.11, 77), (1.90, 0.28, 79))
    for at, dur, note in lead:
        m.tone(at, dur, note, shape="soft", amp=0.45, pan=0.1, attack=0.004, decay=0.2, sustain=0.7, release=0.02)
        m.tone(at, dur, note - 12, shape="brass", amp=0.25, pan=-0.1, attack=0.006, decay=0.2, sustain=0.6,
               release=0.02)
    for at, dur, note in ((0.39, 0.38, 64), (1.08, 0.38, 72), (1.90, 0.28, 74)):
        m.tone(at, dur, note, shape="soft", amp=0.25, pan=-0.45, attack=0.006, decay=0.3, sustain=0.6,
               release=0.03)
    for at, dur, note in ((0.0, 0.37, 48), (0.39, 0.4, 48), (0.82, 0.24, 43), (1.08, 0.4, 48),
                          (1.51, 0.37, 55), (1.90, 0.3, 43)):
        m.tone(at, dur, note, shape="triangle", amp=0.7, attack=0.003, decay=0.4, sustain=0.5, release=0.03)
    for at in (0.39, 1.08, 1.90):
        m.noise(at, 0.25, seed=int(at * 100) + 1, amp=0.3, width=0.3, env_of_t=exp_env(0.06),
                cutoff_of_t=lambda t: 6000.0)

    final = 2.22
    held = m.length - final
    m.tone(final, held, 84, shape="soft", amp=0.45, pan=0.1, attack=0.004, decay=1.2, sustain=0.45,
           vibrato=(0.2, 5.5, 0.3))
    m.tone(final, held, 72, shape="brass", amp=0.25, pan=-0.1, attack=0.006, decay=1.2, sustain=0.45)
    m.tone(final, held, 76, shape="soft", amp=0.22, pan=-0.45, attack=0.006, decay=1.2, sustain=0.45,
           vibrato=(0.15, 5.0, 0.35))
    m.tone(final, held, 79, shape="soft", amp=0.2, pan=0.45, attack=0.006, decay=1.2, sustain=0.45,
           vibrato=(0.15, 5.2, 0.35))
    # Timpani roll under the final chord: quick triangle strokes that swell and then die away.
    stroke = 0.06
    for k in range(int(held / stroke)):
        swell = min(1.0, 0.3 + k / 12.0) * math.exp(-max(0.0, k - 12) * stroke / 0.9)
        m.tone(final + stroke * k, 0.05, 36, shape="triangle", amp=0.55 * swell, attack=0.002, decay=0.05,
               sustain=0.3, release=0.01, glide=(35.5, 0.05))
    m.tone(final, held, 36, shape="triangle", amp=0.5, attack=0.003, decay=1.5, sustain=0.3)
    m.noise(final, held, seed=222, amp=0.25, width=0.3, env_of_t=exp_env(0.6, 0.002),
            hold_hz_of_t=lambda t: 16000.0, cutoff_of_t=lambda t: 9000.0 * math.exp(-t / 1.5) + 1500.0)
    m.echo(0.19, 0.3, 0.18)


SOUNDS = {
    "ball_kick": ball_kick,
    "ball_wall": ball_wall,
    "explosion": explosion,
    "game_over": game_over,
    "goal_pc": goal_pc,
    "goal_player": goal_player,
    "power_up_bonus": power_up_bonus,
    "power_up_malus": power_up_malus,
    "press_button": press_button,
    "win_panel": win_panel,
}


def main(argv):
    if len(argv) != 6 or argv[1] not in SOUNDS:
        sys.exit("usage: make-samples.py {%s} RATE BITS FRAMES OUT.raw" % ",".join(SOUNDS))
    name, rate, bits, frames, out_path = argv[1], int(argv[2]), int(argv[3]), int(argv[4]), argv[5]
    if bits not in (16, 24):
        sys.exit("bits must be 16 or 24")
    mix = Mix(rate, frames)
    SOUNDS[name](mix)
    data = mix.finish(bits)
    with open(out_path, "wb") as out:
        out.write(data)


if __name__ == "__main__":
    main(sys.argv)
