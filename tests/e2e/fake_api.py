#!/usr/bin/env python3
"""A local stand-in for the agent's HTTPS API, for tests and the demo.

It answers the five agent endpoints under /api/v2/, decodes the gzip JSON
bodies and records every request. Used in-process by the end-to-end tests
(FakeApi) and as a program by scripts/demo:

    fake_api.py [--port N] [--config '{"log-level":"6"}'] [--port-file F]
"""
import argparse
import gzip
import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Request:
    def __init__(self, method, path, headers, raw):
        self.method = method
        self.path = path
        self.headers = {k.lower(): v for k, v in headers.items()}
        self.raw = raw
        self.time = time.time()
        body = raw
        if self.headers.get("content-encoding") == "gzip" and raw:
            body = gzip.decompress(raw)
        self.body = body
        try:
            self.json = json.loads(body) if body else None
        except ValueError:
            self.json = None

    @property
    def kind(self):
        p = self.path.split("?")[0]
        if p.endswith("/checkin"):
            return "checkin"
        if p.endswith("/config/current"):
            return "config-report"
        if p.endswith("/config"):
            return "config-fetch"
        if "/profiles/" in p:
            return "profile"
        if p.endswith("/events"):
            return "event"
        return "other"

    def __repr__(self):
        return f"{self.method} {self.path} {self.body[:200]!r}"


class FakeApi:
    """Threaded HTTP/1.1 server on 127.0.0.1 with keep-alive."""

    def __init__(self, port=0, config=None, on_request=None):
        self.config = config if config is not None else {}
        self.requests = []
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.hang = threading.Event()      # set: every request waits until release
        self.release = threading.Event()
        self.status_for = {}               # kind -> (code, body bytes)
        self.delay_for = {}                # kind -> seconds
        self.raw_for = {}                  # kind -> fn(handler) that answers by hand
        self.close_every = False           # set: each connection ends after one answer
        self.on_request = on_request
        self.conns = []                    # every accepted connection
        api = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                n = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(n) if n else b""
                req = Request(self.command, self.path, self.headers, raw)
                with api.lock:
                    api.requests.append(req)
                    api.changed.notify_all()
                if api.on_request:
                    api.on_request(req)
                if api.hang.is_set():
                    api.release.wait()
                    return
                raw = api.raw_for.get(req.kind)
                if raw:
                    # Whatever it wrote, the connection is not used again.
                    self.close_connection = True
                    raw(self)
                    return
                time.sleep(api.delay_for.get(req.kind, 0))
                code, body = api.status_for.get(req.kind, (200, None))
                if body is None:
                    body = json.dumps(api.config).encode() if req.kind == "config-fetch" else b""
                self.send_response(code)
                if body:
                    self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                if api.close_every:
                    # Like a load balancer that drops idle connections: no
                    # connection carries a second request.
                    self.send_header("Connection", "close")
                    self.close_connection = True
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _serve

        self.server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        accept = self.server.get_request

        def tracked():
            conn, addr = accept()
            with self.lock:
                self.conns.append(conn)
            return conn, addr

        self.server.get_request = tracked
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}/api"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        """Stops listening and drops every connection: from now on the
        port refuses connections."""
        self.release.set()
        self.server.shutdown()
        self.server.server_close()
        with self.lock:
            conns, self.conns = self.conns, []
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def of_kind(self, kind):
        with self.lock:
            return [r for r in self.requests if r.kind == kind]

    def wait_for(self, predicate, timeout=10.0):
        """Waits until predicate(requests) is true; returns the requests."""
        deadline = time.time() + timeout
        with self.lock:
            while not predicate(self.requests):
                left = deadline - time.time()
                if left <= 0:
                    raise TimeoutError(f"requests so far: {self.requests}")
                self.changed.wait(left)
            return list(self.requests)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--config", default="{}", help="JSON object answered to the config fetch")
    ap.add_argument("--port-file", help="write the chosen port here once listening")
    args = ap.parse_args()

    def show(req):
        stamp = time.strftime("%H:%M:%S", time.localtime(req.time))
        body = json.dumps(req.json, sort_keys=False) if req.json is not None else ""
        print(f"api {stamp} {req.kind:13} {req.method} {req.path} {body}", flush=True)

    api = FakeApi(args.port, json.loads(args.config), on_request=show).start()
    if args.port_file:
        with open(args.port_file, "w") as f:
            f.write(str(api.port))
    print(f"api listening on {api.url}", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
