"""A loopback stand-in for the Parameter Store's GetParametersByPath over
JSON 1.1. It serves the parameters directly under the requested path, a
few per page, decrypts SecureString values only when asked to, can play a
script of error answers first, and checks every request's signature with
the JavaScript SDK's own signer (tests/node/sigv4): a request it cannot
verify gets the service's 403 answer. A test of a hostile store replaces
the paging with its own (`pager`) and may turn the slow signature check
off.

It also stands in for the token service's AssumeRole (a form-encoded POST
signed for "sts"), checking the signature with the source credentials and
handing out keys of its own for each role and source key, which the store
then accepts: identity() unrolls such a key into "SOURCEKEY>role>role"."""
import hashlib
import json
import os
import re
import subprocess
import threading
import urllib.parse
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
        self.signers = []       # the access key of each verified store request
        self.unverified = []    # why requests failed the signature check
        self.issued = {}        # access key handed out by AssumeRole -> (role name, source key)
        self.assumed = []       # each AssumeRole: its form fields and the signing key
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
                ctype = "application/x-amz-json-1.1"
                if isinstance(answer, bytes):
                    data = answer
                    if answer.startswith(b"<"):
                        ctype = "text/xml"
                else:
                    data = json.dumps(answer).encode() if answer is not None else b""
                self.send_response(status)
                self.send_header("Content-Type", ctype)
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

    def verify(self, method, path, headers, body, want_service="ssm"):
        m = AUTH_RX.match(headers.get("authorization", ""))
        if not m:
            return "no or malformed Authorization"
        access_key, day, region, service, signed = m.groups()
        if access_key not in self.keys:
            return "unknown access key"
        if region != self.region or service != want_service or \
                not headers.get("x-amz-date", "").startswith(day):
            return "wrong scope"
        names = signed.split(";")
        if "host" not in names or "x-amz-date" not in names:
            return "host or date not signed"
        want = node_authorization(method, path, {k: headers.get(k, "") for k in names}, body,
                                  access_key, self.keys[access_key],
                                  headers.get("x-amz-security-token"), region, service,
                                  headers["x-amz-date"])
        return None if want == headers["authorization"] else "signature mismatch"

    @staticmethod
    def role_key(role_arn, source_key):
        return "ASIA" + hashlib.sha256(f"{role_arn}|{source_key}".encode()).hexdigest()[:16].upper()

    def identity(self, key):
        """"AKIDBASE>deploy>audit" for the key of role audit assumed with the
        key of role deploy assumed with AKIDBASE."""
        path = []
        while key in self.issued:
            role, key = self.issued[key]
            path.insert(0, role)
        return ">".join([key] + path)

    def assume_role(self, method, path, headers, body):
        why = self.verify(method, path, headers, body, "sts")
        if why:
            with self.lock:
                self.unverified.append("sts: " + why)
            return 403, (b"<ErrorResponse><Error><Code>SignatureDoesNotMatch</Code><Message>"
                         b"The request signature we calculated does not match</Message></Error>"
                         b"</ErrorResponse>")
        form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
        source = AUTH_RX.match(headers["authorization"]).group(1)
        role_arn = form.get("RoleArn", "")
        key = self.role_key(role_arn, source)
        digest = key[4:].lower()
        secret, token = "role-secret-" + digest, "role-session-" + digest
        with self.lock:
            self.assumed.append(dict(form, signer=source))
            self.issued[key] = (role_arn.rsplit("/", 1)[-1], source)
            self.keys[key] = secret
        return 200, ("<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
                     "<AssumeRoleResult><Credentials>"
                     f"<AccessKeyId>{key}</AccessKeyId><SecretAccessKey>{secret}</SecretAccessKey>"
                     f"<SessionToken>{token}</SessionToken>"
                     "<Expiration>2099-01-01T00:00:00Z</Expiration></Credentials>"
                     f"<AssumedRoleUser><Arn>{role_arn}</Arn><AssumedRoleId>AROA:x</AssumedRoleId>"
                     "</AssumedRoleUser></AssumeRoleResult></AssumeRoleResponse>").encode()

    def handle(self, method, path, headers, body):
        if headers.get("content-type", "").startswith("application/x-www-form-urlencoded") and \
                body.startswith("Action=AssumeRole&"):
            return self.assume_role(method, path, headers, body)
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
            m = AUTH_RX.match(headers.get("authorization", ""))
            self.signers.append(m.group(1) if m else None)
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
