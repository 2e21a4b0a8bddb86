#!/usr/bin/env python3
"""The reference of bench_pages: a statement run by python3's sqlite3 module
on the agent's database file, its rows turned into objects and written with
json.dumps.

Usage: pages_reference.py DB. Each line on standard input is a JSON object
{"sql": TEXT, "params": [..] or {..}}; each answer is one line
"ROWS BYTES MICROSECONDS": the rows read, the length of the JSON text and the
time of execute, fetch and json.dumps in this process. A statement that fails
answers "error" and the message.
"""
import json
import sqlite3
import sys
import time


def main():
    conn = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True, check_same_thread=False)
    out = sys.stdout
    for line in sys.stdin:
        req = json.loads(line)
        params = req["params"]
        sql = req["sql"]
        try:
            began = time.perf_counter()
            cur = conn.execute(sql, params)
            names = [d[0] for d in cur.description]
            rows = [dict(zip(names, row)) for row in cur.fetchall()]
            text = json.dumps(rows)
            spent = time.perf_counter() - began
        except sqlite3.Error as e:
            out.write(f"error {e}\n")
            out.flush()
            continue
        out.write(f"{len(rows)} {len(text)} {spent * 1e6:.1f}\n")
        out.flush()


if __name__ == "__main__":
    main()
