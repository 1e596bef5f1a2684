"""A loopback stand-in for the Parameter Store's GetParametersByPath over
JSON 1.1. It serves the parameters directly under the requested path, a
few per page, decrypts SecureString values only when asked to, can play a
script of error answers first, and checks every request's signature with
the JavaScript SDK's own signer (tests/node/sigv4): a request it cannot
verify gets the service's 403 answer. A test of a hostile store replaces
the paging with its own (`pager`) and may turn the slow signature check
off."""
import json
import os
import re
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SIGNER = os.path.join(os.path.dirname(__file__), "..", "node", "sigv4", "sign.js")
AUTH_RX = re.compile(r"^AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request, "
                     r"SignedHeaders=([a-z0-9;-]+), Signature=[0-9a-f]{64}$")


def node_authorization(method, path, headers, body, access_key, secret, token, region, service,
                       amz_date):
    """The Authorization header the SDK's signer gives for this request."""
    req = {"method": method, "host": headers["host"], "path": path, "query": {},
           "headers": {k: v for k, v in headers.items()
                       if k not in ("host", "x-amz-date", "x-amz-security-token")},
           "body": body, "region": region, "service": service, "accessKeyId": access_key,
           "secretAccessKey": secret, "date": amz_date}
    if token:
        req["sessionToken"] = token
    out = subprocess.run(["node", SIGNER], input=json.dumps([req]), capture_output=True,
                         text=True, timeout=30, check=True)
    return json.loads(out.stdout)[0]


class FakeSsm:
    def __init__(self, keys, region="eu-west-1", page_size=2):
        """keys: access key id -> secret key the stand-in accepts."""
        self.keys = dict(keys)
        self.region = region
        self.page_size = page_size
        self.params = {}        # name -> (value, secure)
        self.extra = {}         # path -> entries sent as they are on that path's first page
        self.script = []        # (status, body) answers played before any normal one
        self.repeat_last_token = False
        self.verify_signatures = True
        # pager(request, n) -> (status, answer) answers the n-th request (from
        # 0) in place of the normal paging; an answer of bytes goes out as it is.
        self.pager = None
        self.requests = []      # decoded bodies of the verified requests
        self.unverified = []    # why requests failed the signature check
        self.lock = threading.Lock()
        ssm = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Headers and body go out in two writes: without this each answer
            # on a kept-alive connection waits for the client's delayed ACK.
            disable_nagle_algorithm = True

            def log_message(self, *args):
                pass

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n).decode("utf-8")
                status, answer = ssm.handle(self.command, self.path,
                                            {k.lower(): v for k, v in self.headers.items()}, body)
                if isinstance(answer, bytes):
                    data = answer
                else:
                    data = json.dumps(answer).encode() if answer is not None else b""
                self.send_response(status)
                self.send_header("Content-Type", "application/x-amz-json-1.1")
                self.send_header("X-Amzn-RequestId", "rid-%d" % len(ssm.requests))
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def put(self, name, value, secure=False):
        self.params[name] = (value, secure)

    def verify(self, method, path, headers, body):
        m = AUTH_RX.match(headers.get("authorization", ""))
        if not m:
            return "no or malformed Authorization"
        access_key, day, region, service, signed = m.groups()
        if access_key not in self.keys:
            return "unknown access key"
        if region != self.region or service != "ssm" or not headers.get("x-amz-date", "").startswith(day):
            return "wrong scope"
        names = signed.split(";")
        if "host" not in names or "x-amz-date" not in names:
            return "host or date not signed"
        want = node_authorization(method, path, {k: headers.get(k, "") for k in names}, body,
                                  access_key, self.keys[access_key],
                                  headers.get("x-amz-security-token"), region, service,
                                  headers["x-amz-date"])
        return None if want == headers["authorization"] else "signature mismatch"

    def handle(self, method, path, headers, body):
        why = self.verify(method, path, headers, body) if self.verify_signatures else None
        if why:
            with self.lock:
                self.unverified.append(why)
            return 403, {"__type": "InvalidSignatureException",
                         "message": "The request signature we calculated does not match"}
        if headers.get("x-amz-target") != "AmazonSSM.GetParametersByPath" or \
                headers.get("content-type") != "application/x-amz-json-1.1":
            return 400, {"__type": "UnknownOperationException"}
        req = json.loads(body)
        with self.lock:
            self.requests.append(req)
            if self.script:
                return self.script.pop(0)
            if self.pager:
                return self.pager(req, len(self.requests) - 1)
        prefix = req["Path"]
        direct = sorted(n for n in self.params
                        if n.startswith(prefix) and len(n) > len(prefix) and "/" not in n[len(prefix):])
        token = req.get("NextToken", "")
        page = int(token[len("page-"):]) if token.startswith("page-") else 0
        chunk = direct[page * self.page_size:(page + 1) * self.page_size]
        entries = list(self.extra.get(prefix, [])) if page == 0 else []
        for n in chunk:
            value, secure = self.params[n]
            if secure and not req.get("WithDecryption"):
                value = "AQICAHencrypted=="
            entries.append({"Name": n, "Type": "SecureString" if secure else "String",
                            "Value": value})
        answer = {"Parameters": entries}
        if (page + 1) * self.page_size < len(direct):
            answer["NextToken"] = "page-%d" % (page + 1)
        elif self.repeat_last_token and token:
            answer["NextToken"] = token
        return 200, answer
