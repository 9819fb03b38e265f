#!/usr/bin/env python3
"""Loopback HTTP server for tests: answers GET requests from a map of paths to responses.

Never shipped; tests only. Listens on 127.0.0.1 and a free port, prints that port on its own
line on stdout, and exits when stdin closes or on SIGTERM.

    release_server.py --scenario FILE [--log FILE]

The scenario file is a JSON object {"routes": {PATH: RESPONSE, ...}}; PATH is matched against
the request path exactly (the query string included when it has one). A path not in the map
gets 404 "not found". A RESPONSE is an object with:

    status          HTTP status code (default 200)
    headers         object of extra response headers, e.g. {"Location": "{base}/next"}
    body            the body as text (UTF-8)
    body_hex        the body as hexadecimal bytes
    body_json       any JSON value, sent compact with Content-Type application/json
    body_generate   a whole number: that many generated (pseudo-random) bytes
    chunk_bytes     with chunk_delay_ms: send the body in pieces of this many bytes ...
    chunk_delay_ms  ... pausing this long before each piece (a slow body)
    content_length  the Content-Length to announce instead of the body's length (a wrong one)
    cut_after_bytes send only this many bytes of the body, then close the connection
    stall           "headers": send nothing at all; "body": send the status line and headers,
                    then nothing. Either way the connection stays silent until the client
                    closes it (at most 60 s).

Every response carries a Content-Length that matches its body unless content_length says
otherwise; a response with content_length or cut_after_bytes closes its connection after the
bytes it sends. In text, header values and strings inside body_json these placeholders are
replaced:

    {base}            http://127.0.0.1:PORT
    {sha256:PATH}     SHA-256 of the body of route PATH, 64 lower-case hexadecimal digits
    {SHA256:PATH}     the same in upper case
    {size:PATH}       the length of that body in bytes (in text only; body_json strings that
                      consist of exactly this placeholder become the number)

A route referred to by {sha256:...} or {size:...} must not itself use body_json.

With --log, each request is appended to FILE as one JSON line before it is answered:
{"method": "GET", "path": "/x", "headers": [[name, value], ...]} (names as sent).
"""

import argparse
import hashlib
import json
import os
import random
import re
import select
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PLACEHOLDER = re.compile(r"\{(base|sha256:[^}]*|SHA256:[^}]*|size:[^}]*)\}")


def generated_bytes(count):
    block = random.Random(20260304).randbytes(65536)
    whole, rest = divmod(count, len(block))
    return block * whole + block[:rest]


class Scenario:
    def __init__(self, routes, base):
        self.base = base
        self.bodies = {}
        self.routes = {}
        # Plain bodies first: JSON bodies may name their digests and sizes.
        for path, route in routes.items():
            if "body_json" not in route:
                self.bodies[path] = self.plain_body(route)
        for path, route in routes.items():
            if "body_json" in route:
                value = self.fill_json(route["body_json"])
                self.bodies[path] = json.dumps(value, ensure_ascii=False,
                                               separators=(",", ":")).encode()
        for path, route in routes.items():
            headers = {k: self.fill(str(v)) for k, v in route.get("headers", {}).items()}
            if "body_json" in route:
                headers.setdefault("Content-Type", "application/json")
            self.routes[path] = {
                "status": int(route.get("status", 200)),
                "headers": headers,
                "body": self.bodies[path],
                "chunk_bytes": int(route.get("chunk_bytes", 0)),
                "chunk_delay_ms": int(route.get("chunk_delay_ms", 0)),
                "content_length": route.get("content_length"),
                "cut_after_bytes": route.get("cut_after_bytes"),
                "stall": route.get("stall"),
            }

    def plain_body(self, route):
        if "body_hex" in route:
            return bytes.fromhex(route["body_hex"])
        if "body_generate" in route:
            return generated_bytes(int(route["body_generate"]))
        return self.fill(route.get("body", ""), allow_digests=False).encode()

    def replacement(self, name):
        if name == "base":
            return self.base
        kind, path = name.split(":", 1)
        body = self.bodies[path]
        if kind == "size":
            return str(len(body))
        digest = hashlib.sha256(body).hexdigest()
        return digest.upper() if kind == "SHA256" else digest

    def fill(self, text, allow_digests=True):
        def sub(match):
            name = match.group(1)
            if name != "base" and not allow_digests:
                return match.group(0)
            return self.replacement(name)
        return PLACEHOLDER.sub(sub, text)

    def fill_json(self, value):
        if isinstance(value, str):
            whole = PLACEHOLDER.fullmatch(value)
            if whole and whole.group(1).startswith("size:"):
                return int(self.replacement(whole.group(1)))
            return self.fill(value)
        if isinstance(value, list):
            return [self.fill_json(v) for v in value]
        if isinstance(value, dict):
            return {k: self.fill_json(v) for k, v in value.items()}
        return value


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "release-server"
    sys_version = ""

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.record(self)
        route = self.server.scenario.routes.get(self.path)
        if route is None:
            route = {"status": 404, "headers": {}, "body": b"not found", "chunk_bytes": 0,
                     "chunk_delay_ms": 0}
        body = route["body"]
        if route.get("stall") == "headers":
            self.wait_for_client_to_leave()
            return
        self.send_response(route["status"])
        for name, value in route["headers"].items():
            self.send_header(name, value)
        length = route.get("content_length")
        self.send_header("Content-Length", str(len(body) if length is None else int(length)))
        self.end_headers()
        if route.get("stall") == "body":
            self.wfile.flush()
            self.wait_for_client_to_leave()
            return
        cut = route.get("cut_after_bytes")
        if cut is not None or length is not None:
            # The client must not take what follows for the next response.
            self.close_connection = True
        if cut is not None:
            body = body[:int(cut)]
        try:
            step = route["chunk_bytes"]
            delay = route["chunk_delay_ms"] / 1000.0
            if step > 0 and delay > 0:
                self.wfile.flush()
                for start in range(0, len(body), step):
                    time.sleep(delay)
                    self.wfile.write(body[start:start + step])
                    self.wfile.flush()
            else:
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def wait_for_client_to_leave(self):
        """Sends nothing until the client closes its end (or 60 s pass)."""
        self.close_connection = True
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.connection], [], [], 0.1)
            if ready:
                try:
                    if not self.connection.recv(4096):
                        return
                except OSError:
                    return


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, log_path):
        super().__init__(("127.0.0.1", 0), Handler)
        self.scenario = None
        self.log_path = log_path
        self.log_lock = threading.Lock()

    def handle_error(self, request, client_address):
        # A client that gives up (a time limit, a test that kills it) resets its connection;
        # that is the point of those tests, not a fault of the server.
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)

    def record(self, handler):
        if not self.log_path:
            return
        line = json.dumps({"method": handler.command, "path": handler.path,
                           "headers": [[k, v] for k, v in handler.headers.items()]})
        with self.log_lock, open(self.log_path, "a", encoding="utf-8") as log:
            log.write(line + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--log")
    args = parser.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    with open(args.scenario, encoding="utf-8") as f:
        routes = json.load(f).get("routes", {})

    server = Server(args.log)
    port = server.server_address[1]
    server.scenario = Scenario(routes, "http://127.0.0.1:%d" % port)

    def watch_stdin():
        # The test that started us is gone (or done) once its end of the pipe closes.
        while sys.stdin.buffer.read(4096):
            pass
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    print(port, flush=True)
    server.serve_forever(poll_interval=0.1)


if __name__ == "__main__":
    main()
