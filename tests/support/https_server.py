#!/usr/bin/env python3
"""A small HTTPS (or, with --plain, HTTP) server on 127.0.0.1 for the network
tests.

Prints its port on the first line of stdout and runs until stdin closes.
Every accepted connection and every request (with its headers) is appended
to the log file, so tests can tell whether anything reached the server.

Paths: /bytes/N and /chunked/N (N bytes of 'a'), /empty, /status/N,
/redirect?to=URL, /silent (never answers), /trickle (one byte every half
second, forever); anything else is a file under the root directory or 404.
"""
import argparse
import http.server
import os
import ssl
import sys
import threading
import time
import urllib.parse

args_parser = argparse.ArgumentParser()
args_parser.add_argument("--cert")
args_parser.add_argument("--key")
args_parser.add_argument("--plain", action="store_true", help="plain HTTP, no TLS")
args_parser.add_argument("--root", required=True)
args_parser.add_argument("--log", required=True)
args = args_parser.parse_args()

log_lock = threading.Lock()


def log(line):
    with log_lock:
        with open(args.log, "a") as f:
            f.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 60

    def log_message(self, *a):
        pass

    def send_body(self, status, body, chunked=False):
        self.send_response(status)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if chunked:
            for i in range(0, len(body), 4096):
                part = body[i:i + 4096]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.wfile.write(body)
        self.wfile.flush()

    def do_GET(self):
        log("GET " + self.path + " " + repr(list(self.headers.items())))
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        if parts[0] == "bytes" and len(parts) == 2:
            self.send_body(200, b"a" * int(parts[1]))
        elif parts[0] == "chunked" and len(parts) == 2:
            self.send_body(200, b"a" * int(parts[1]), chunked=True)
        elif parts[0] == "empty":
            self.send_body(200, b"")
        elif parts[0] == "status" and len(parts) == 2:
            self.send_body(int(parts[1]), b"not here")
        elif parts[0] == "redirect":
            to = urllib.parse.parse_qs(url.query)["to"][0]
            self.send_response(302)
            self.send_header("Location", to)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
        elif parts[0] == "silent":
            time.sleep(60)
        elif parts[0] == "trickle":
            # Chunked, so no announced length gives the game away.
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.flush()
            while True:
                self.wfile.write(b"1\r\na\r\n")
                self.wfile.flush()
                time.sleep(0.5)
        else:
            path = os.path.join(args.root, urllib.parse.unquote(url.path).lstrip("/"))
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    self.send_body(200, f.read())
            else:
                self.send_body(404, b"not found")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, *a):
        super().__init__(*a)
        self.ctx = None
        if not args.plain:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ctx.load_cert_chain(args.cert, args.key)

    def get_request(self):
        sock, addr = self.socket.accept()
        log("connection")
        if self.ctx is None:
            return sock, addr
        # The handshake happens on the first read, in the request's thread,
        # so a client that never completes it holds up nobody else.
        return self.ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass


def watch_stdin():
    sys.stdin.read()
    os._exit(0)


server = Server(("127.0.0.1", 0), Handler)
threading.Thread(target=watch_stdin, daemon=True).start()
print(server.server_address[1], flush=True)
server.serve_forever()
