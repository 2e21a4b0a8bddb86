#!/usr/bin/env python3
"""A big vantorel.db for the benchmarks, made from the agent's own schema.

The agent binary creates the schema (it is started once on an empty data
directory and stopped as soon as it prints its token), then the tables are
filled here in one transaction with rows shaped like a streamer's history:

  streams         --streams (200), one a day, all older than the housekeeping
                  windows, so a purge has every chat row to delete
  chat_messages   --chat (2,000,000) spread evenly over the streams: short
                  emote lines, sentences, some long lines, badges on a third,
                  a few non-ASCII names and texts, one line in 2,000 holding
                  the word "clutch"
  transcriptions  --transcriptions (400,000) segments with their word times,
                  the bulk that brings the default file to about 1 GiB
  clips           --clips (10,000) over the streams, 2 % soft-deleted

Usage: make_database.py --agent BIN --out DIR [--chat N] [--clips N] ...
The database is DIR/vantorel.db (DIR must not hold one yet). The same
arguments give the same rows (fixed seed). Only the standard library is used.
"""
import argparse
import json
import os
import random
import signal
import socket
import sqlite3
import subprocess
import sys
import time

SEED = 20240501
SEARCH_TERM = "clutch"
PLATFORMS = ("twitch", "youtube", "kick", "tiktok")
EMOTES = ("KEKW", "PogChamp", "LUL", "monkaS", "Kappa", "OMEGALUL", "catJAM", "Sadge")
WORDS = ("nice", "shot", "what", "a", "play", "hello", "chat", "let's", "go", "gg", "that", "was", "insane",
         "no", "way", "he", "actually", "did", "it", "again", "streamer", "please", "one", "more", "round",
         "lol", "true", "clip", "this", "moment", "who", "else", "is", "watching", "from", "work")
UNICODE = ("caf\u00e9", "\u3053\u3093\u306b\u3061\u306f", "\U0001F602", "\U0001F525\U0001F525", "na\u00efve",
           "\u00fcber", "\u0421\u043f\u0430\u0441\u0438\u0431\u043e")
TRIGGERS = ("chat_spike", "audio_spike", "keyword", "manual", "raid", "chat_hype")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_schema(agent, data_dir):
    """Starts the agent on `data_dir` until it prints its token: the schema,
    migrations and seed rows are in vantorel.db by then."""
    home = os.path.join(data_dir, "home")
    os.makedirs(home, exist_ok=True)
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "VANTOREL_DATA_DIR": data_dir,
        "VANTOREL_RECORDING_DIR": os.path.join(home, "rec"),
        "VANTOREL_RESOURCE_DIR": os.path.join(home, "no-resources"),
        "VANTOREL_HOST": "127.0.0.1",
        "VANTOREL_PORT": str(free_port()),
        "NO_COLOR": "1",
    }
    proc = subprocess.Popen([agent], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=home)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            if line.startswith(b"VANTOREL_TOKEN="):
                return
        raise SystemExit("make_database: the agent printed no token line")
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def chat_text(rng, i):
    kind = rng.random()
    if kind < 0.35:
        text = " ".join(rng.choice(EMOTES) for _ in range(rng.randint(1, 6)))
    elif kind < 0.9:
        text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 18)))
    else:
        text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(40, 80)))
    if rng.random() < 0.05:
        text += " " + rng.choice(UNICODE)
    if i % 2000 == 1999:
        text += " " + SEARCH_TERM + " moment"
    return text


def fill(conn, args):
    rng = random.Random(SEED)
    cur = conn.cursor()
    # Streams a day apart, the last one 60 days before now.
    cur.executemany(
        "INSERT INTO streams (id, started_at, ended_at, title, game) VALUES (?, "
        "datetime('now', ?), datetime('now', ?), ?, ?)",
        ((s + 1, f"-{60 + args.streams - s} days", f"-{60 + args.streams - s} days", f"Stream {s + 1}",
          rng.choice(("Valorant", "Just Chatting", "Elden Ring", "Minecraft"))) for s in range(args.streams)))
    stream_start = {
        s: cur.execute("SELECT CAST(strftime('%s', started_at) AS INTEGER) FROM streams WHERE id = ?",
                       (s,)).fetchone()[0] for s in range(1, args.streams + 1)
    }

    def chat_rows():
        per_stream = max(1, args.chat // args.streams)
        for i in range(args.chat):
            stream = min(args.streams, i // per_stream + 1)
            t = stream_start[stream] + (i % per_stream) * 14400 // per_stream
            user = rng.randrange(20000)
            display = None if user % 4 == 0 else (f"Viewer{user}" if user % 7 else f"Zuschauer\u00e4{user}")
            badges = None if rng.random() < 0.67 else rng.choice(
                ("subscriber/12", "subscriber/3,premium/1", "moderator/1,subscriber/24", "vip/1"))
            yield (stream, PLATFORMS[i % 4], time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t)), f"viewer{user}",
                   display, chat_text(rng, i), badges, int(user % 50 == 0), int(badges is not None))

    cur.executemany(
        "INSERT INTO chat_messages (stream_id, platform, timestamp, username, display_name, message, badges, "
        "is_mod, is_sub) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", chat_rows())

    def transcription_rows():
        per_stream = max(1, args.transcriptions // args.streams)
        for i in range(args.transcriptions):
            stream = min(args.streams, i // per_stream + 1)
            start_ms = (stream_start[stream] + (i % per_stream) * 6) * 1000
            words, t = [], start_ms
            for _ in range(rng.randint(8, 20)):
                w = rng.choice(WORDS)
                words.append({"word": w, "start": t, "end": t + 240, "confidence": round(rng.random(), 3)})
                t += 300
            text = " ".join(w["word"] for w in words)
            yield (stream, start_ms, t, text, round(rng.uniform(0.6, 1.0), 3), -20.0 - rng.random() * 20,
                   -3.0 - rng.random() * 6, 12.5, json.dumps(words), None)

    cur.executemany(
        "INSERT INTO transcriptions (stream_id, start_time, end_time, text, confidence, rms_db, peak_db, "
        "crest_factor, words_json, speaker_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", transcription_rows())

    def clip_rows():
        for i in range(args.clips):
            stream = i % args.streams + 1
            start = (i // args.streams) * 40.0 + 3.25
            label = f"POG \"moment\" {i}" if i % 97 == 0 else f"clip {i}"
            yield (stream, f"/rec/2024-05-01 20-15-07 {stream}.mkv", f"/clips/clip_{i}.mkv", start,
                   start + 5.5 + i % 30, TRIGGERS[i % len(TRIGGERS)], label, "approved" if i % 3 else "pending",
                   int(i % 7 == 0), f"title {i}", "a moment of the stream: " + chat_text(rng, 1),
                   json.dumps({"reason": "hype", "score": round(rng.random(), 4)}),
                   None if i % 5 else round(rng.random() * 3, 2), "2024-05-02 10:00:00" if i % 50 == 0 else None)

    cur.executemany(
        "INSERT INTO clips (stream_id, recording_path, clip_path, start_seconds, end_seconds, trigger_type, label, "
        "status, starred, ai_title, ai_description, metadata, ai_trim_start, deleted_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", clip_rows())


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--agent", required=True, help="the vantorel-agent binary (it creates the schema)")
    ap.add_argument("--out", required=True, help="the data directory to make; vantorel.db goes in it")
    ap.add_argument("--streams", type=int, default=200)
    ap.add_argument("--chat", type=int, default=2_000_000)
    ap.add_argument("--transcriptions", type=int, default=400_000)
    ap.add_argument("--clips", type=int, default=10_000)
    args = ap.parse_args()
    if args.streams < 1:
        raise SystemExit("make_database: --streams must be at least 1")
    db_path = os.path.join(args.out, "vantorel.db")
    if os.path.exists(db_path):
        raise SystemExit(f"make_database: {db_path} exists already")
    os.makedirs(args.out, exist_ok=True)
    began = time.monotonic()
    make_schema(args.agent, args.out)
    conn = sqlite3.connect(db_path, isolation_level=None)
    # No journal while filling (a failed fill removes the file), so the rows
    # are written once; the file goes back to write-ahead logging after.
    conn.execute("PRAGMA journal_mode = OFF")
    conn.execute("PRAGMA synchronous = OFF")
    conn.execute("PRAGMA cache_size = -262144")
    conn.execute("BEGIN")
    try:
        fill(conn, args)
        conn.execute("COMMIT")
    except BaseException:
        conn.close()
        os.remove(db_path)
        raise
    if conn.execute("PRAGMA journal_mode = WAL").fetchone()[0] != "wal":
        raise SystemExit("make_database: the file did not go back to write-ahead logging")
    conn.close()
    size = os.path.getsize(db_path)
    print(f"{db_path}: {size / 2**20:.0f} MiB, {args.chat} chat rows over {args.streams} streams, "
          f"{args.transcriptions} transcriptions, {args.clips} clips, {time.monotonic() - began:.0f} s",
          file=sys.stderr)


if __name__ == "__main__":
    main()
