#!/usr/bin/env python3
"""Synthesises the client's three sound cues into assets/wurlix_client_sounds.

Only the standard library is used and every random choice comes from a fixed
seed, so running this again gives the same files:

    python3 scripts/make_sounds.py [output_dir]

roll.wav   ~0.7 s  five dice rattling onto a wooden table
score.wav  ~0.3 s  a short two-note chime
win.wav    ~2.0 s  a small brass fanfare ending on a major chord
All are 16-bit PCM, mono, 44.1 kHz.
"""

import math
import os
import random
import struct
import sys
import wave

RATE = 44100
TWO_PI = 2.0 * math.pi


def silence(seconds):
    return [0.0] * int(round(seconds * RATE))


def mix_into(buffer, signal, start_seconds, gain=1.0):
    start = int(round(start_seconds * RATE))
    end = min(len(buffer), start + len(signal))
    for i in range(start, end):
        buffer[i] += gain * signal[i - start]


class Biquad:
    """RBJ cookbook band-pass (constant peak gain) and low-pass filters."""

    def __init__(self, kind, freq, q):
        w0 = TWO_PI * freq / RATE
        alpha = math.sin(w0) / (2.0 * q)
        cos_w0 = math.cos(w0)
        if kind == "bandpass":
            b0, b1, b2 = alpha, 0.0, -alpha
        elif kind == "lowpass":
            b0 = b2 = (1.0 - cos_w0) / 2.0
            b1 = 1.0 - cos_w0
        else:
            raise ValueError(kind)
        a0 = 1.0 + alpha
        self.b = (b0 / a0, b1 / a0, b2 / a0)
        self.a = (-2.0 * cos_w0 / a0, (1.0 - alpha) / a0)

    def run(self, signal):
        b0, b1, b2 = self.b
        a1, a2 = self.a
        x1 = x2 = y1 = y2 = 0.0
        out = []
        for x in signal:
            y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2
            x2, x1, y2, y1 = x1, x, y1, y
            out.append(y)
        return out


def reverb(signal, seconds_tail, wet, room=0.78, damping=0.35):
    """A small Schroeder/Freeverb-style room: parallel damped combs, then all-passes."""
    length = len(signal) + int(seconds_tail * RATE)
    dry = signal + [0.0] * (length - len(signal))
    comb_delays = (1116, 1188, 1277, 1356)
    allpass_delays = (556, 441)
    acc = [0.0] * length
    for delay in comb_delays:
        line = [0.0] * delay
        pos = 0
        store = 0.0
        for i in range(length):
            out = line[pos]
            store = out * (1.0 - damping) + store * damping
            line[pos] = dry[i] + store * room
            pos = pos + 1 if pos + 1 < delay else 0
            acc[i] += out
    for delay in allpass_delays:
        line = [0.0] * delay
        pos = 0
        for i in range(length):
            buffered = line[pos]
            line[pos] = acc[i] + buffered * 0.5
            acc[i] = buffered - acc[i]
            pos = pos + 1 if pos + 1 < delay else 0
    scale = wet / len(comb_delays)
    return [dry[i] + acc[i] * scale for i in range(length)]


def fade_edges(signal, fade_in=0.002, fade_out=0.03):
    n_in = int(fade_in * RATE)
    n_out = int(fade_out * RATE)
    for i in range(min(n_in, len(signal))):
        signal[i] *= i / n_in
    for i in range(min(n_out, len(signal))):
        signal[len(signal) - 1 - i] *= i / n_out
    return signal


def normalise(signal, peak=0.70):
    top = max(abs(s) for s in signal) or 1.0
    return [s * peak / top for s in signal]


def write_wav(path, signal):
    frames = bytearray()
    for s in signal:
        v = int(round(max(-1.0, min(1.0, s)) * 32767.0))
        frames += struct.pack("<h", v)
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(bytes(frames))


# --- roll: dice on wood --------------------------------------------------

def die_hit(rng, strength):
    """One knock of a die on a tabletop: a filtered noise click on a wooden body."""
    n = int(0.045 * RATE)
    click_len = int(rng.uniform(0.0015, 0.004) * RATE)
    noise = [rng.uniform(-1.0, 1.0) * math.exp(-i / (click_len * 0.35)) if i < click_len else 0.0
             for i in range(n)]
    click = Biquad("bandpass", rng.uniform(2600.0, 4200.0), 1.2).run(noise)
    body_freqs = (rng.uniform(520.0, 700.0), rng.uniform(1150.0, 1450.0), rng.uniform(2100.0, 2500.0))
    body_decay = (0.016, 0.009, 0.005)
    body_gain = (0.55, 0.35, 0.18)
    phase = [rng.uniform(0.0, TWO_PI) for _ in body_freqs]
    out = []
    for i in range(n):
        t = i / RATE
        knock = 0.0
        for f, d, g, p in zip(body_freqs, body_decay, body_gain, phase):
            knock += g * math.exp(-t / d) * math.sin(TWO_PI * f * t + p)
        out.append(strength * (1.6 * click[i] + 0.9 * knock * min(1.0, i / 40.0)))
    return out


def make_roll(rng):
    buffer = silence(0.70)
    # Five dice land close together, then bounce with shrinking gaps and force,
    # a few touching each other as they settle.
    for die in range(5):
        t = 0.012 + rng.uniform(0.0, 0.05)
        strength = rng.uniform(0.8, 1.0)
        gap = rng.uniform(0.075, 0.11)
        while t < 0.60 and strength > 0.08:
            mix_into(buffer, die_hit(rng, strength), t)
            if rng.random() < 0.35:  # a second face touches: a tiny double knock
                mix_into(buffer, die_hit(rng, strength * 0.4), t + rng.uniform(0.006, 0.014))
            t += gap * rng.uniform(0.8, 1.2)
            gap *= rng.uniform(0.72, 0.85)
            strength *= rng.uniform(0.55, 0.72)
    # Low-pass takes the edge off the noise, the room gives the table some space.
    soft = Biquad("lowpass", 7500.0, 0.707).run(buffer)
    wet = reverb(soft, 0.0, wet=0.16, room=0.62, damping=0.5)
    return fade_edges(normalise(wet[: len(buffer)], 0.72), fade_out=0.06)


# --- score: chime ---------------------------------------------------------

def bell(freq, seconds, decay):
    """A glockenspiel-like tone: inharmonic partials that die away faster the higher they are."""
    partials = ((1.0, 1.0, 1.0), (2.0, 0.45, 0.55), (3.01, 0.22, 0.35), (4.17, 0.12, 0.22))
    out = []
    for i in range(int(seconds * RATE)):
        t = i / RATE
        attack = min(1.0, t / 0.003)
        s = 0.0
        for ratio, gain, life in partials:
            s += gain * math.exp(-t / (decay * life)) * math.sin(TWO_PI * freq * ratio * t)
        out.append(attack * s)
    return out


def make_score():
    buffer = silence(0.26)
    mix_into(buffer, bell(1318.51, 0.26, 0.11), 0.0, 0.8)      # E6
    mix_into(buffer, bell(1975.53, 0.20, 0.09), 0.065, 0.65)   # B6
    wet = reverb(buffer, 0.04, wet=0.28, room=0.65, damping=0.3)
    return fade_edges(normalise(wet, 0.62), fade_out=0.05)


# --- win: fanfare ---------------------------------------------------------

def brass(freq, seconds, rng, release=0.08):
    """A soft brass voice: a band-limited saw with a swelling attack, a little
    vibrato and a brightness that follows the loudness."""
    n = int(seconds * RATE)
    harmonics = [h for h in range(1, 13) if freq * h < 9000.0]
    vibrato_rate = rng.uniform(5.0, 5.8)
    phase = 0.0
    out = []
    for i in range(n):
        t = i / RATE
        if t < 0.03:
            env = (t / 0.03) ** 1.5
        elif t < 0.10:
            env = 1.0 - 0.18 * (t - 0.03) / 0.07
        else:
            env = 0.82
        remaining = seconds - t
        if remaining < release:
            env *= max(0.0, remaining / release)
        vib = 1.0 + 0.004 * math.sin(TWO_PI * vibrato_rate * t) * min(1.0, t / 0.25)
        phase += TWO_PI * freq * vib / RATE
        brightness = 0.35 + 0.65 * env
        s = 0.0
        for h in harmonics:
            s += math.sin(h * phase) / h * (brightness ** (h - 1))
        out.append(env * s)
    return out


def make_win(rng):
    buffer = silence(1.62)
    notes = (  # (start s, length s, frequency Hz, gain)
        (0.00, 0.13, 392.00, 0.55),   # G4
        (0.14, 0.13, 523.25, 0.60),   # C5
        (0.28, 0.13, 659.25, 0.62),   # E5
        (0.42, 0.28, 783.99, 0.68),   # G5
        (0.72, 0.12, 659.25, 0.58),   # E5
    )
    for start, length, freq, gain in notes:
        mix_into(buffer, brass(freq, length, rng), start, gain)
    # Final C major chord, held and fading into the room.
    for freq, gain in ((261.63, 0.40), (523.25, 0.46), (659.25, 0.38), (783.99, 0.36), (1046.50, 0.42)):
        mix_into(buffer, brass(freq, 0.78, rng, release=0.45), 0.84, gain)
    soft = Biquad("lowpass", 6000.0, 0.707).run(buffer)
    wet = reverb(soft, 0.38, wet=0.30, room=0.80, damping=0.3)
    return fade_edges(normalise(wet, 0.70), fade_out=0.25)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "assets", "wurlix_client_sounds")
    os.makedirs(out_dir, exist_ok=True)
    write_wav(os.path.join(out_dir, "roll.wav"), make_roll(random.Random(1962)))
    write_wav(os.path.join(out_dir, "score.wav"), make_score())
    write_wav(os.path.join(out_dir, "win.wav"), make_win(random.Random(5)))


if __name__ == "__main__":
    main()
