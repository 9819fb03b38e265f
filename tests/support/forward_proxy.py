#!/usr/bin/env python3
"""A forward HTTP proxy on 127.0.0.1 for the tests, as a corporate network puts one in the way.

Usage: forward_proxy.py --log FILE [--refuse]

Prints its port on the first line of standard output. Plain requests ("GET http://host:port/path")
are sent on to their server and the answer relayed; CONNECT opens a tunnel, or with --refuse is
answered "403 Forbidden". Each request's first line is appended to FILE as it arrives.
"""

import argparse
import select
import socket
import socketserver
import sys
import threading
import urllib.parse


class Proxy(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def relay(a, b):
    sockets = [a, b]
    while True:
        readable, _, _ = select.select(sockets, [], [], 30)
        if not readable:
            return
        for s in readable:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        head, rest = read_head(self.request)
        if head is None:
            return
        lines = head.split("\r\n")
        with self.server.log_lock, open(self.server.log, "a", encoding="utf-8") as log:
            log.write(lines[0] + "\n")
        method, target, _ = lines[0].split(" ", 2)
        if method == "CONNECT":
            if self.server.refuse:
                self.request.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            host, port = target.rsplit(":", 1)
            with socket.create_connection((host, int(port))) as upstream:
                self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                relay(self.request, upstream)
            return
        url = urllib.parse.urlsplit(target)
        path = url.path or "/"
        if url.query:
            path += "?" + url.query
        headers = [h for h in lines[1:] if not h.lower().startswith(("proxy-", "connection:"))]
        request = "\r\n".join([f"{method} {path} HTTP/1.1", *headers, "Connection: close", "", ""])
        with socket.create_connection((url.hostname, url.port or 80)) as upstream:
            upstream.sendall(request.encode("latin-1") + rest)
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                self.request.sendall(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--refuse", action="store_true")
    args = parser.parse_args()
    server = Proxy(("127.0.0.1", 0), Handler)
    server.log = args.log
    server.log_lock = threading.Lock()
    server.refuse = args.refuse
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
