#!/usr/bin/env python3
"""A statistics receiver on loopback for tests and the demo.

Accepts POST /mobile/event, checks the "_SD_TOKEN_" header (application key, time stamp within
--max-skew seconds of now, "Sign" = characters 7 to 12 of the upper-case MD5 of key + time stamp +
secret) and appends each accepted body as one line of JSON to --out. Rejections answer 403 (bad
token) or 400 (bad body) and leave one line on standard error; the secret is never printed.

The first line on standard output is the port it listens on (--port 0 picks a free one).
SIGTERM and SIGINT end it cleanly.
"""

import argparse
import hashlib
import http.server
import json
import signal
import sys
import threading
import time

EVENT_PATH = "/mobile/event"
MAX_BODY = 1 << 20


def expected_sign(key, stamp, secret):
    digest = hashlib.md5((key + stamp + secret).encode("utf-8")).hexdigest().upper()
    return digest[7:13]


def check_token(text, key, secret, max_skew, now):
    """None when the token holds, else the reason it does not."""
    if text is None:
        return "no token"
    try:
        token = json.loads(text)
    except ValueError:
        return "token is not JSON"
    if not isinstance(token, dict):
        return "token is not an object"
    app_key, stamp, sign = token.get("AppKey"), token.get("TimeStamp"), token.get("Sign")
    if not all(isinstance(v, str) for v in (app_key, stamp, sign)):
        return "token members missing or not strings"
    if app_key != key:
        return "unknown AppKey"
    if not stamp.isdigit() or (len(stamp) > 1 and stamp[0] == "0"):
        return "bad TimeStamp"
    if abs(int(stamp) - int(now)) > max_skew:
        return "TimeStamp out of range"
    if sign != expected_sign(app_key, stamp, secret):
        return "bad Sign"
    return None


def check_body(raw):
    """(compact text, None) for a valid report body, else (None, reason)."""
    try:
        text = raw.decode("utf-8").strip()
        body = json.loads(text)
    except (UnicodeDecodeError, ValueError):
        return None, "body is not JSON"
    if not isinstance(body, dict):
        return None, "body is not an object"
    for member in ("DeviceID", "EventID"):
        if not isinstance(body.get(member), str):
            return None, member + " missing"
    values = body.get("EventValue", {})
    if not isinstance(values, dict) or not all(isinstance(v, str) for v in values.values()):
        return None, "EventValue is not an object of strings"
    # The body as it came, without the blank line and line feed around it, so the record keeps
    # its exact bytes.
    return text, None


class Receiver(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, options):
        super().__init__(address, Handler)
        self.options = options
        self.out_lock = threading.Lock()
        self.out = open(options.out, "a", encoding="utf-8") if options.out else None

    def record(self, line):
        with self.out_lock:
            if self.out is not None:
                self.out.write(line + "\n")
                self.out.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    timeout = 10

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, text):
        data = (text + "\n").encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def reject(self, status, reason):
        sys.stderr.write("stats-receiver: rejected %s: %s\n" % (self.path, reason))
        sys.stderr.flush()
        self.reply(status, reason)

    def do_GET(self):
        self.reject(405, "only POST")

    def do_POST(self):
        if self.path != EVENT_PATH:
            self.reject(404, "unknown path")
            return
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            self.reject(411, "no Content-Length")
            return
        if length < 0 or length > MAX_BODY:
            self.reject(413, "body too large")
            return
        raw = self.rfile.read(length)
        options = self.server.options
        reason = check_token(self.headers.get("_SD_TOKEN_"), options.key, options.secret,
                             options.max_skew, time.time())
        if reason is not None:
            self.reject(403, reason)
            return
        text, reason = check_body(raw)
        if reason is not None:
            self.reject(400, reason)
            return
        self.server.record(text)
        if options.hold > 0:
            # A slow service: the report is recorded at once, its answer comes late.
            time.sleep(options.hold)
        self.reply(200, "ok")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--key", required=True)
    parser.add_argument("--secret", default="")
    parser.add_argument("--out", default="")
    parser.add_argument("--max-skew", type=int, default=300)
    parser.add_argument("--hold", type=float, default=0)
    options = parser.parse_args()

    server = Receiver(("127.0.0.1", options.port), options)
    print(server.server_address[1], flush=True)

    def stop(_signum, _frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        server.server_close()
        if server.out is not None:
            server.out.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
