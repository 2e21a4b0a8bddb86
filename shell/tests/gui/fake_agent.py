#!/usr/bin/python3
"""A stand-in for vantorel-agent in the shell's tests.

It records its environment and arguments in agent-env.json beside itself,
prints a few lines on both outputs (the token line among them), serves a
small HTTP API on VANTOREL_PORT and records every request in
agent-requests.jsonl. fake-agent.json beside it, when present, changes its
behaviour: {"token": "...", "bind_before_token_s": 0.0, "exit_after_s": null,
"pair_statuses": [...], "recovery_code": "..."}.
"""
import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
CONF_PATH = os.path.join(HERE, "fake-agent.json")
conf = {}
if os.path.exists(CONF_PATH):
    with open(CONF_PATH) as f:
        conf = json.load(f)

TOKEN = conf.get("token", "tok-" + os.urandom(6).hex())
LOCK = threading.Lock()
pair_statuses = list(conf.get("pair_statuses", [{"status": "pending", "display_code": "ABC123", "recovery_code": None}]))


def record(entry):
    with LOCK, open(os.path.join(HERE, "agent-requests.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        authorized = query.get("token", [None])[0] == TOKEN
        record({"method": self.command, "path": url.path, "authorized": authorized, "body": body,
                "connection": self.headers.get("Connection")})
        if not authorized:
            return self.answer(401, {"error": "unauthorized"})
        if url.path == "/api/health":
            return self.answer(200, conf.get("health", {
                "status": "ok", "version": "0.2.21", "stream": {"duration_seconds": 3725.9},
                "platforms": {"twitch": "connected", "youtube": "disconnected", "kick": "disconnected",
                              "tiktok": "disconnected"},
                "obs": {"connected": True, "recording": True, "streaming": False}, "clips_count": 7,
                "relay_ai": {"ok": True, "error": None, "error_ts": None}}))
        if url.path == "/api/pair" and self.command == "POST":
            return self.answer(200, {"display_code": "ABC123", "expires_at": "2030-01-01T00:00:00Z"})
        if url.path == "/api/pair/status":
            with LOCK:
                status = pair_statuses.pop(0) if len(pair_statuses) > 1 else pair_statuses[0]
            return self.answer(200, status)
        if url.path == "/api/recovery/regenerate" and self.command == "POST":
            return self.answer(200, {"ok": True, "recovery_code": conf.get("recovery_code", "ABCD-EFGH-JKLM-NPQR")})
        return self.answer(404, {"error": "not found: " + url.path})

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def die_with_parent():
    # As the real agent does: end when the shell that started it ends.
    import ctypes
    import signal
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def main():
    die_with_parent()
    with open(os.path.join(HERE, "agent-env.json"), "w") as f:
        json.dump({"env": dict(os.environ), "argv": sys.argv[1:], "cwd": os.getcwd(), "pid": os.getpid()}, f)
    port = int(os.environ.get("VANTOREL_PORT") or 9420)
    print("fake agent starting", flush=True)
    print("a warning on standard error", file=sys.stderr, flush=True)
    server = None
    delay = conf.get("bind_before_token_s", 0.0)
    if delay:
        server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        time.sleep(delay)
    print("VANTOREL_TOKEN=" + TOKEN, flush=True)
    if server is None:
        server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    print("HTTP server listening", flush=True)
    print("partial line without end", end="", flush=True)
    exit_after = conf.get("exit_after_s")
    if exit_after is not None:
        threading.Timer(exit_after, lambda: os._exit(3)).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
