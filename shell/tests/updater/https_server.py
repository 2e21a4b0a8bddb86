#!/usr/bin/python3
"""A small HTTPS file server for the updater tests.

Serves the files of --dir on 127.0.0.1 (port --port, 0 for any free one) with
the certificate --cert and key --key, prints "PORT <n>" once it listens, and
appends the path of every request to <dir>/requests.log. A request for a file
F waits while a file "F.hold" exists in the directory (the tests use it to
keep a download running), then sends F.
"""
import argparse
import http.server
import os
import ssl
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    root = os.path.abspath(args.dir)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            with open(os.path.join(root, "requests.log"), "a") as log:
                log.write(path + "\n")
            name = os.path.basename(path)
            file = os.path.join(root, name)
            hold = file + ".hold"
            deadline = time.time() + 120
            while os.path.exists(hold) and time.time() < deadline:
                time.sleep(0.02)
            if not name or not os.path.isfile(file):
                body = b"not found"
                self.send_response(404)
            else:
                with open(file, "rb") as f:
                    body = f.read()
                self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
