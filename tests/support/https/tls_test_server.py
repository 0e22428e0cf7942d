#!/usr/bin/env python3
"""A small HTTP or HTTPS server for the internet client tests.

Listens on 127.0.0.1 on a port of the system's choosing and prints that port
on stdout as its first line. With --cert and --key it speaks TLS (only 1.2 or
only 1.3 with --tls-version); with --client-ca it demands a client
certificate issued by that CA. Every request is appended to the --record file
before it is answered: "REQUEST <method> <path>", the header lines, an empty
line, "BODY <length>", the body bytes and a line feed. --answer picks the
reply: body:TEXT, bytes:N (N bytes with their length), stream:N (N bytes, no
length, then close), hex:HEX (those bytes), garbage (not HTTP), delay:MS (then a short body), cut:N
(announces 2N bytes, sends N, closes), trickle:N:MS (announces N bytes, sends one every MS
milliseconds), seq:HEX,HEX,... (the requests in turn
get those bytes, the last ones again once the list is used up). It ends on SIGTERM, and by itself when
the process that started it is gone.
"""

import argparse
import http.server
import os
import socketserver
import ssl
import sys
import threading
import time


def pattern(n):
    alphabet = b"abcdefghijklmnopqrstuvwxyz"
    return (alphabet * (n // 26 + 1))[:n]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s\n" % (fmt % args))

    def handle_request(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.server.record(self.command, self.path, self.headers.items(), body)
        kind, _, arg = self.server.answer.partition(":")
        if kind == "seq":
            kind, arg = "hex", self.server.next_in_sequence(arg.split(","))
        if kind == "garbage":
            self.wfile.write(b"this is not an HTTP answer\r\n\r\n")
            self.close_connection = True
            return
        if kind == "delay":
            time.sleep(int(arg) / 1000.0)
            kind, arg = "body", "late"
        if kind == "body":
            self.reply(arg.encode(), len(arg))
        elif kind == "hex":
            self.reply(bytes.fromhex(arg), len(arg) // 2)
        elif kind == "bytes":
            self.reply(pattern(int(arg)), int(arg))
        elif kind == "stream":
            self.reply(pattern(int(arg)), None)
        elif kind == "cut":
            self.reply(pattern(int(arg)), 2 * int(arg))
        elif kind == "trickle":
            count, _, interval = arg.partition(":")
            self.trickle(pattern(int(count)), int(interval) / 1000.0)

    def trickle(self, data, interval):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.flush()
        try:
            for byte in data:
                time.sleep(interval)
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def reply(self, data, length):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        if length is None:
            self.send_header("Connection", "close")
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()
        self.close_connection = length is None or length != len(data)

    do_GET = do_POST = do_PUT = do_DELETE = handle_request


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self, context, answer, record_path):
        super().__init__(("127.0.0.1", 0), Handler)
        self.context = context
        self.answer = answer
        self.record_path = record_path
        self.lock = threading.Lock()
        self.answered = 0

    def next_in_sequence(self, answers):
        with self.lock:
            index = min(self.answered, len(answers) - 1)
            self.answered += 1
        return answers[index]

    def finish_request(self, request, client_address):
        if self.context is not None:
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as error:
                sys.stderr.write("TLS handshake failed: %s\n" % error)
                return
        try:
            self.RequestHandlerClass(request, client_address, self)
        finally:
            if self.context is not None:
                request.close()

    def record(self, method, path, headers, body):
        if not self.record_path:
            return
        text = "REQUEST %s %s\n" % (method, path)
        text += "".join("%s: %s\n" % (name, value) for name, value in headers)
        text += "\nBODY %d\n" % len(body)
        with self.lock, open(self.record_path, "ab") as out:
            out.write(text.encode("latin-1") + body + b"\n")


def tls_context(args):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    if args.tls_version != "any":
        version = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}[args.tls_version]
        context.minimum_version = context.maximum_version = version
    if args.client_ca:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(args.client_ca)
    return context


def watch_parent(parent):
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client-ca")
    parser.add_argument("--tls-version", choices=["any", "1.2", "1.3"], default="any")
    parser.add_argument("--answer", default="body:OK")
    parser.add_argument("--record")
    args = parser.parse_args()
    threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    server = Server(tls_context(args) if args.cert else None, args.answer, args.record)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
