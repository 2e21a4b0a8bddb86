#!/usr/bin/env python3
"""The reference for the event-stream benchmark: a minimal event stream on
Python's asyncio (standard library only), speaking the agent's two routes of
the benchmark on 127.0.0.1:PORT.

  GET /api/events             200, chunked text/event-stream: one snapshot
                              frame, then every published frame
  POST /api/overlay/feature   publishes its JSON body to every stream as
                              "featured-chat" and answers {"status":"featured"}

No token check, no routing beyond these two, no keep-alive comments: the
least a server must do to accept many streams and write one event to all.
Prints "LISTENING <port>" once bound; ends when standard input closes.

Usage: sse_asyncio.py PORT
"""
import asyncio
import resource
import sys

streams = set()


def chunk(data: bytes) -> bytes:
    return b"%x\r\n%s\r\n" % (len(data), data)


async def handle(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            lines = head.split(b"\r\n")
            method, target, _ = lines[0].split(b" ", 2)
            length = 0
            for line in lines[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            body = await reader.readexactly(length) if length else b""
            if method == b"GET" and target.startswith(b"/api/events"):
                writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                             b"cache-control: no-cache\r\ntransfer-encoding: chunked\r\n\r\n" +
                             chunk(b'event: health\ndata: {"status":"ok"}\n\n'))
                streams.add(writer)
                try:
                    await reader.read()  # until the client goes
                finally:
                    streams.discard(writer)
                return
            if method == b"POST" and target.startswith(b"/api/overlay/feature"):
                frame = chunk(b"event: featured-chat\ndata: " + body + b"\n\n")
                for s in list(streams):
                    s.write(frame)
                reply = b'{"status":"featured"}'
            else:
                reply = b'{"error":"not found"}'
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n%s" %
                         (len(reply), reply))
    except (asyncio.IncompleteReadError, ConnectionError, ValueError):
        pass
    finally:
        writer.close()


async def main(port: int) -> None:
    server = await asyncio.start_server(handle, "127.0.0.1", port, backlog=4096)
    print("LISTENING", port, flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


if __name__ == "__main__":
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    asyncio.run(main(int(sys.argv[1])))
