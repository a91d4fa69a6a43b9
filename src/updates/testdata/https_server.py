#!/usr/bin/env python3
"""Loopback HTTPS server for the update and feed tests.

Usage: https_server.py WORKDIR
WORKDIR holds cert.pem and key.pem; responses are read from WORKDIR/routes/<hex of path>.json at
each request, so tests change them between requests. Each request is appended to
WORKDIR/requests.log as one line: the request target, then tab-separated header lines. Prints
"<https port> <silent port>" on standard output and runs until standard input closes. The silent
port accepts connections and never answers (for connect time-outs).
"""
import base64
import json
import os
import socket
import ssl
import sys
import threading
import time

workdir = sys.argv[1]
log_lock = threading.Lock()
connections = []


def load_route(path):
    name = os.path.join(workdir, "routes", path.encode("utf-8", "surrogateescape").hex() + ".json")
    try:
        with open(name, "rb") as f:
            return json.load(f)
    except FileNotFoundError:
        return {"status": 404, "chunks": []}


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            return None
        data += piece
        if len(data) > 65536:
            return None
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def respond(conn, route):
    status = route.get("status", 200)
    reason = route.get("reason", "Whatever")
    chunks = [base64.b64decode(c) for c in route.get("chunks", [])]
    body = b"".join(chunks)
    framing = route.get("framing", "length")
    headers = [tuple(h) for h in route.get("headers", [])]
    names = {h[0].lower() for h in headers}
    if framing == "length" and "content-length" not in names:
        headers.append(("Content-Length", str(len(body))))
    if framing == "chunked":
        headers.append(("Transfer-Encoding", "chunked"))
    headers.append(("Connection", "close"))
    time.sleep(route.get("delay_head_ms", 0) / 1000)
    head = "HTTP/1.1 %d %s\r\n" % (status, reason)
    head += "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
    conn.sendall(head.encode("latin-1"))
    delay = route.get("delay_chunk_ms", 0) / 1000
    truncate = route.get("truncate", False)
    for i, chunk in enumerate(chunks):
        if i > 0 or route.get("delay_first_chunk", False):
            time.sleep(delay)
        if truncate and i == len(chunks) - 1:
            return
        if framing == "chunked":
            if chunk:
                conn.sendall(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        else:
            conn.sendall(chunk)
    if framing == "chunked":
        conn.sendall(b"0\r\n\r\n")


def serve(raw, context):
    try:
        conn = context.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        raw.close()
        return
    try:
        conn.settimeout(30)
        head = read_head(conn)
        if head is None:
            return
        lines = head.split("\r\n")
        parts = lines[0].split(" ")
        target = parts[1] if len(parts) > 1 else ""
        with log_lock:
            with open(os.path.join(workdir, "requests.log"), "a", encoding="latin-1") as log:
                log.write("\t".join([target] + lines[1:]) + "\n")
        respond(conn, load_route(target.split("?", 1)[0]))
    except (ssl.SSLError, OSError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def accept_loop(listener, context):
    while True:
        try:
            raw, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(raw, context), daemon=True).start()


def silent_loop(listener):
    while True:
        try:
            raw, _ = listener.accept()
        except OSError:
            return
        connections.append(raw)  # held open, never answered


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(workdir, "cert.pem"), os.path.join(workdir, "key.pem"))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    silent.bind(("127.0.0.1", 0))
    silent.listen(64)
    threading.Thread(target=accept_loop, args=(listener, context), daemon=True).start()
    threading.Thread(target=silent_loop, args=(silent,), daemon=True).start()
    print(listener.getsockname()[1], silent.getsockname()[1], flush=True)
    sys.stdin.read()


main()
