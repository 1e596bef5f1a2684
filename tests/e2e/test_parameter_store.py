"""The Parameter Store as an option source, end to end: the agent reads
its options from a loopback stand-in of the store (AWS_ENDPOINT_URL_SSM)
that verifies every request's signature with the JavaScript SDK's signer."""
import json
import os
import shutil
import signal
import ssl
import subprocess
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import Agent
from fake_ssm import FakeSsm

KEY, SECRET, SESSION = "AKIDE2E", "e2e-secret-key", "e2e-session-token"


@pytest.fixture
def ssm():
    s = FakeSsm({KEY: SECRET}).start()
    yield s
    s.stop()


def aws_env(ssm, tmp_path, **extra):
    """Only the variables the case names: every AWS_ variable of the
    machine is blanked, the metadata service is off, HOME is private."""
    env = {k: "" for k in os.environ if k.startswith("AWS_")}
    env.update({"HOME": str(tmp_path), "AWS_EC2_METADATA_DISABLED": "true",
                "AWS_REGION": ssm.region, "AWS_ACCESS_KEY_ID": KEY,
                "AWS_SECRET_ACCESS_KEY": SECRET, "AWS_SESSION_TOKEN": SESSION,
                "AWS_ENDPOINT_URL_SSM": ssm.url})
    env.update(extra)
    return env


def config_report(api):
    api.wait_for(lambda rs: any(r.kind == "config-report" for r in rs), 15)
    return api.of_kind("config-report")[0].json["Elems"]


THROTTLED = (400, {"__type": "ThrottlingException", "message": "Rate exceeded"})

# Each case: parameters in the store, the prefix option, the agent's other
# sources (command line, environment, configuration file), answers played
# first, whether the last page repeats its token, the report entries
# expected and the paths asked for.
READS = [
    pytest.param(
        {"/qv/agent/log-max-backups": "7", "/qv/agent/log-max-size": "9",
         "/qv/agent/log-level": "5", "/qv/agent/deeper/log-max-size": "99"},
        "/qv/agent", [], {}, {}, [], True,
        {"log-max-backups": ("7", "awsps"), "log-max-size": ("9", "awsps"),
         "log-level": ("5", "awsps")},
        ["/qv/agent/", "/qv/agent/"],
        id="pages-up-to-a-repeated-token-prefix-without-slash"),
    pytest.param(
        {"/a/log-max-size": "1", "/a/log-max-backups": "1", "/a/log-level": "1",
         "/a/aggr-bin-proto": "false", "/b/aggr-bin-proto": "true", "/b/skip-certs": "true"},
        "/a/,/b", ["--log-max-size=11"], {"QV_LOG_MAX_BACKUPS": "3"},
        {"log-level": 6, "log-max-size": 12}, [], False,
        {"log-max-size": ("11", "cmdline"), "log-max-backups": ("3", "environ"),
         "log-level": ("6", "cfgfile"), "aggr-bin-proto": ("false", "awsps"),
         "skip-certs": ("true", "awsps")},
        ["/a/", "/a/", "/a/", "/b/"],
        id="other-sources-and-the-first-prefix-win"),
    pytest.param(
        {"/x/log-max-size": "2", "/log-max-backups": "4", "/x": "ignored"},
        "/x,", [], {}, {}, [THROTTLED, (503, None)], False,
        {"log-max-size": ("2", "awsps"), "log-max-backups": ("4", "awsps")},
        ["/x/", "/x/", "/x/", "/"],
        id="empty-piece-reads-the-root-after-throttling-and-5xx"),
]


@pytest.mark.parametrize("params,prefix,args,env,cfgfile,script,repeat,want,paths", READS)
def test_options_come_from_the_store(api, aggr, run_agent, ssm, tmp_path, params, prefix, args,
                                     env, cfgfile, script, repeat, want, paths):
    for name, value in params.items():
        ssm.put(name, value)
    # The API token too, stored encrypted: the agent needs it to start.
    ssm.put(prefix.split(",")[0].rstrip("/") + "/api-token", "token-from-store", secure=True)
    ssm.extra["/qv/agent/"] = [{"Name": "/qv/agent", "Value": "shorter than the prefix"}, None]
    ssm.script = list(script)
    ssm.repeat_last_token = repeat
    cfg = tmp_path / "agent.json"
    cfg.write_text(json.dumps(cfgfile))
    agent = run_agent(api.url, aggr.address, f"--parameter-store-prefix={prefix}",
                      f"--config-file={cfg}", *args,
                      token=None, env=aws_env(ssm, tmp_path, **env))
    report = config_report(api)
    for option, (value, source) in want.items():
        assert report[option] == {"value": value, "source": source}, option
    assert report["api-token"]["source"] == "awsps"
    checkin = api.wait_for(lambda rs: any(r.kind == "checkin" for r in rs), 10)
    assert [r for r in checkin if r.kind == "checkin"][0].headers["authorization"] == \
        "Bearer token-from-store"
    assert ssm.unverified == []
    assert [r["Path"] for r in ssm.requests] == paths
    assert all(r["WithDecryption"] is True and "Recursive" not in r for r in ssm.requests)
    tokens = [r.get("NextToken") for r in ssm.requests]
    assert tokens[0] is None
    agent.signal(signal.SIGTERM)
    assert agent.wait() == 0
    for secret in (SECRET, SESSION, "token-from-store"):
        assert secret not in agent.text()


FAILURES = [
    pytest.param([(400, {"__type": "com.amazonaws.ssm#AccessDeniedException",
                         "message": "User: arn:x is not authorized to perform: "
                                    "ssm:GetParametersByPath"})], {},
                 "AccessDeniedException: User: arn:x is not authorized to perform: "
                 "ssm:GetParametersByPath (status code: 400, request id: rid-1)", 1,
                 id="access-denied"),
    pytest.param([], {"AWS_SECRET_ACCESS_KEY": "wrong-secret"},
                 "InvalidSignatureException: The request signature we calculated does not match "
                 "(status code: 403, request id: rid-0)", 0, id="403-bad-signature"),
    pytest.param([THROTTLED] * 5, {"AWS_MAX_ATTEMPTS": "2"},
                 "ThrottlingException: Rate exceeded (status code: 400, request id: rid-2)", 2,
                 id="throttled-until-attempts-run-out"),
    pytest.param([], {"AWS_REGION": ""},
                 "MissingRegion: could not find region configuration", 0, id="no-region"),
    pytest.param([], {"AWS_ACCESS_KEY_ID": ""},
                 "NoCredentialProviders: no valid providers in chain", 0, id="no-credentials"),
]


@pytest.mark.parametrize("script,env,text,requests", FAILURES)
def test_a_store_failure_ends_start_up(api, run_agent, ssm, tmp_path, script, env, text,
                                       requests):
    ssm.put("/qv/log-level", "6")
    ssm.script = list(script)
    agent = run_agent(api.url, "127.0.0.1:9", "--parameter-store-prefix=/qv",
                      env=aws_env(ssm, tmp_path, **env))
    assert agent.wait() == 1
    assert text in agent.text()
    assert len(ssm.requests) == requests
    assert api.requests == []
    assert SECRET not in agent.text() and SESSION not in agent.text()


def test_https_requests_go_through_the_environment_proxy(api, run_agent, ssm, tmp_path):
    # The proxy refuses the tunnel, so nothing leaves the host; the request
    # line tells that the store's https request went to the proxy.
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
    import threading
    seen = []

    class Proxy(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_CONNECT(self):
            seen.append(self.path)
            self.send_response(403)
            self.send_header("Content-Length", "0")
            self.end_headers()

    proxy = ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    try:
        env = aws_env(ssm, tmp_path, AWS_ENDPOINT_URL_SSM="https://ssm.store.invalid",
                      AWS_MAX_ATTEMPTS="1",
                      HTTPS_PROXY="http://127.0.0.1:%d" % proxy.server_address[1])
        agent = run_agent(api.url, "127.0.0.1:9", "--parameter-store-prefix=/qv", env=env)
        assert agent.wait() == 1
        assert seen == ["ssm.store.invalid:443"]
        assert "RequestError: send request failed: " in agent.text()
    finally:
        proxy.shutdown()
        proxy.server_close()


def circle_of_tokens(req, n):
    """A store whose tokens go round: A, B, A, B ..."""
    return 200, {"Parameters": [{"Name": "/qv/log-level", "Value": "6"}],
                 "NextToken": "AB"[n % 2]}


def endless_pages(req, n):
    """A store with a new token and new names on every page."""
    return 200, {"Parameters": [{"Name": "/qv/p%d-%d" % (n, i), "Value": "x" * 100}
                                for i in range(10)],
                 "NextToken": "token-%d" % (n + 1)}


HOSTILE_STORES = [
    pytest.param(circle_of_tokens, 3,
                 'parameter store prefix "/qv/": the store\'s paging goes round in a circle '
                 "(page 3 gives the token of an earlier page)", id="tokens-in-a-circle"),
    pytest.param(endless_pages, 1000, 'parameter store prefix "/qv/": more than 1000 pages',
                 id="a-new-token-on-every-page"),
    pytest.param(lambda req, n: (200, b"[" * 100000), 1,
                 "SerializationError: the GetParametersByPath answer is nested deeper than "
                 "32 levels", id="deep-page"),
    pytest.param(lambda req, n: (200, b"[" * (2 << 20)), 1,
                 "SerializationError: the GetParametersByPath answer is larger than 1 MiB",
                 id="huge-page"),
]


@pytest.mark.parametrize("pager,requests,text", HOSTILE_STORES)
def test_a_hostile_store_ends_start_up_with_a_clear_error(api, run_agent, ssm, tmp_path, pager,
                                                          requests, text):
    # Signing is checked by the cases above; a thousand node runs would
    # only slow this one down.
    ssm.verify_signatures = False
    ssm.pager = pager
    agent = run_agent(api.url, "127.0.0.1:9", "--parameter-store-prefix=/qv",
                      env=aws_env(ssm, tmp_path))
    assert agent.wait(60) == 1
    assert text in agent.text()
    assert len(ssm.requests) == requests
    assert api.requests == []


@pytest.mark.parametrize("where", ["command-line", "environment"])
def test_a_prefix_that_is_not_utf8_ends_start_up_with_a_clear_error(api, run_agent, ssm,
                                                                     tmp_path, where):
    # "\udcff" is the byte 0xff on the way out (the file-system encoding's
    # surrogate escape).
    prefix = "/qv\udcff"
    args = [f"--parameter-store-prefix={prefix}"] if where == "command-line" else []
    env = aws_env(ssm, tmp_path)
    if where == "environment":
        env["QV_PARAMETER_STORE_PREFIX"] = prefix
    agent = run_agent(api.url, "127.0.0.1:9", *args, env=env)
    assert agent.wait() == 1
    assert 'SerializationError: the parameter store prefix "/qv\\xff/" is not valid UTF-8' \
        in agent.text()
    assert ssm.requests == [] and ssm.unverified == []
    assert api.requests == []


def test_a_deeply_nested_token_service_answer_ends_start_up_with_a_clear_error(
        api, run_agent, ssm, tmp_path):
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
    import threading
    deep = b"<a>" * 30000 + b"</a>" * 30000
    asked = []

    class Sts(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            asked.append(self.path)
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(deep)))
            self.end_headers()
            self.wfile.write(deep)

    sts = ThreadingHTTPServer(("127.0.0.1", 0), Sts)
    threading.Thread(target=sts.serve_forever, daemon=True).start()
    try:
        token = tmp_path / "web-identity-token"
        token.write_text("wi-token")
        env = aws_env(ssm, tmp_path, AWS_ACCESS_KEY_ID="", AWS_SECRET_ACCESS_KEY="",
                      AWS_SESSION_TOKEN="", AWS_WEB_IDENTITY_TOKEN_FILE=str(token),
                      AWS_ROLE_ARN="arn:aws:iam::1:role/r",
                      AWS_ENDPOINT_URL_STS="http://127.0.0.1:%d" % sts.server_address[1])
        agent = run_agent(api.url, "127.0.0.1:9", "--parameter-store-prefix=/qv", env=env)
        assert agent.wait() == 1
        assert "WebIdentityErr: the token service's answer is larger than 64 KiB" in agent.text()
        assert asked == ["/"]
        assert ssm.requests == []
    finally:
        sts.shutdown()
        sts.server_close()


class FakeImds:
    """A loopback stand-in of the instance metadata service that hands out
    keys the store accepts, or fails as `mode` says: "ok", "401" (refuses
    the session token) or "hang" (answers nothing for longer than the
    agent waits)."""

    def __init__(self):
        self.mode = "ok"
        self.paths = []
        self.container = None  # the document of the container endpoint, /container
        imds = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self):
                imds.paths.append(self.path)
                if imds.mode == "hang":
                    time.sleep(4)
                if imds.mode == "401":
                    status, body = 401, b""
                elif self.path == "/container" and imds.container:
                    status, body = 200, json.dumps(imds.container).encode()
                elif self.path == "/latest/api/token":
                    status, body = 200, b"imds-session"
                elif self.path == "/latest/meta-data/iam/security-credentials/":
                    status, body = 200, b"instance-role"
                elif self.path == "/latest/meta-data/iam/security-credentials/instance-role":
                    status, body = 200, json.dumps({
                        "Code": "Success", "AccessKeyId": KEY, "SecretAccessKey": SECRET,
                        "Token": SESSION, "Expiration": "2099-01-01T00:00:00Z"}).encode()
                else:
                    status, body = 404, b""
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_PUT = answer

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def credentials_asked(self):
        return [p for p in self.paths if "security-credentials" in p]


@pytest.fixture
def imds():
    m = FakeImds()
    yield m
    m.stop()


def instance_env(ssm, tmp_path, imds, **extra):
    """No keys in the environment, the metadata stand-in on: a source that
    is passed over hands the choice to the instance role."""
    return aws_env(ssm, tmp_path, AWS_ACCESS_KEY_ID="", AWS_SECRET_ACCESS_KEY="",
                   AWS_SESSION_TOKEN="", AWS_EC2_METADATA_DISABLED="",
                   AWS_EC2_METADATA_SERVICE_ENDPOINT=imds.url, **extra)


PROFILES = """[profile deploy]
role_arn = arn:aws:iam::123456789012:role/deploy
source_profile = base
[profile base]
aws_access_key_id = AKIDBASE
aws_secret_access_key = base-secret
[profile signin]
sso_session = corp
sso_account_id = 123456789012
sso_role_name = admin
[sso-session corp]
sso_start_url = https://corp.example.com/start
[profile tool]
credential_process = /usr/local/bin/issue-keys
[profile person]
role_arn = arn:aws:iam::123456789012:role/deploy
source_profile = base
mfa_serial = arn:aws:iam::123456789012:mfa/someone
[default]
region = eu-west-1
"""


@pytest.mark.parametrize("asked,text", [
    ({"AWS_PROFILE": "person"},
     "SharedConfigAssumeRoleError: profile person for the parameter store: mfa_serial: the role "
     "needs a code from a person's device at every start, which the agent cannot ask for"),
    ({"AWS_DEFAULT_PROFILE": "signin"},
     "SharedConfigProfileUnsupported: profile signin for the parameter store: sso_session, "
     "sso_account_id, sso_role_name: single sign-on needs an interactive login and is not "
     "supported by the agent"),
    ({"AWS_PROFILE": "tool"},
     "credential_process of profile tool for the parameter store: exited with status 127"),
    ({"AWS_PROFILE": "missing"},
     "SharedConfigProfileNotExist: failed to get profile, missing for the parameter store: "
     "not in "),
], ids=["mfa", "sso", "process", "missing"])
def test_a_profile_the_client_cannot_use_never_falls_through_to_the_instance_role(
        api, run_agent, ssm, imds, tmp_path, asked, text):
    (tmp_path / ".aws").mkdir()
    (tmp_path / ".aws" / "config").write_text(PROFILES)
    ssm.put("/qv/log-level", "6")
    agent = run_agent(api.url, "127.0.0.1:9", "--parameter-store-prefix=/qv",
                      env=instance_env(ssm, tmp_path, imds, **asked))
    assert agent.wait() == 1
    assert text in agent.text()
    assert imds.credentials_asked() == []
    assert ssm.requests == [] and api.requests == []


def test_without_a_profile_asked_for_the_instance_role_signs(api, aggr, run_agent, ssm, imds,
                                                             tmp_path):
    # The same files and stand-ins: the implicit default profile, which
    # holds only a region, hands over to the instance role.
    (tmp_path / ".aws").mkdir()
    (tmp_path / ".aws" / "config").write_text(PROFILES)
    ssm.put("/qv/log-level", "6")
    agent = run_agent(api.url, aggr.address, "--parameter-store-prefix=/qv",
                      env=instance_env(ssm, tmp_path, imds, AWS_REGION=""))
    assert config_report(api)["log-level"] == {"value": "6", "source": "awsps"}
    assert imds.credentials_asked() != [] and ssm.unverified == []
    agent.signal(signal.SIGTERM)
    assert agent.wait() == 0


PROCESS_KEY, PROCESS_SECRET, PROCESS_SESSION = "AKIDPROC", "proc-secret-xyz", "proc-session-xyz"
PROCESS_OUTPUT = json.dumps({"Version": 1, "AccessKeyId": PROCESS_KEY,
                             "SecretAccessKey": PROCESS_SECRET, "SessionToken": PROCESS_SESSION,
                             "Expiration": "2099-01-01T00:00:00Z"})


@pytest.mark.parametrize("tail,text", [
    ("", None),
    ("exit 1", "credential_process of profile tool for the parameter store: exited with status 1"),
], ids=["signs", "exit-1"])
def test_a_credential_process_profile_signs_the_store_requests(api, aggr, run_agent, ssm, imds,
                                                               tmp_path, tail, text):
    # The store knows only the keys the command prints; the instance role
    # stands by to show that a failing command does not hand over to it.
    ssm.keys = {PROCESS_KEY: PROCESS_SECRET}
    script = tmp_path / "issue-keys"
    script.write_text(f"#!/bin/sh\necho 'issuing keys' >&2\nprintf '%s' '{PROCESS_OUTPUT}'\n"
                      f"{tail}\n")
    script.chmod(0o755)
    (tmp_path / ".aws").mkdir()
    (tmp_path / ".aws" / "config").write_text(
        f"[profile tool]\ncredential_process = {script} --profile tool\n")
    ssm.put("/qv/log-max-backups", "7")
    ssm.put("/qv/api-token", "token-from-store", secure=True)
    agent = run_agent(api.url, aggr.address, "--parameter-store-prefix=/qv",
                      token=None, env=instance_env(ssm, tmp_path, imds, AWS_PROFILE="tool"))
    if text is None:
        assert config_report(api)["log-max-backups"] == {"value": "7", "source": "awsps"}
        assert ssm.unverified == [] and ssm.requests != []
        agent.signal(signal.SIGTERM)
        assert agent.wait() == 0
    else:
        assert agent.wait() == 1
        assert text in agent.text()
        assert ssm.requests == [] and ssm.unverified == []
    assert imds.credentials_asked() == []
    # The command's output never reaches the log (its standard error goes
    # to DEBUG, which the options read from the store come too early for).
    for secret in (PROCESS_SECRET, PROCESS_SESSION, PROCESS_OUTPUT, "token-from-store"):
        assert secret not in agent.text()


@pytest.mark.parametrize("where,text", [
    ("environment", None),
    ("profile", None),
    ("none", "tls: failed to verify certificate: x509: self-signed certificate"),
    ("absent", "CaBundleLoad: CA bundle {absent} for the parameter store: open: no such file"),
], ids=["environment", "profile", "none", "absent"])
def test_a_ca_bundle_is_the_one_set_of_roots_for_the_store(api, aggr, run_agent, tmp_path, where,
                                                           text):
    # The store speaks TLS with a throw-away certificate no system trusts.
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1",
                    "-addext", "basicConstraints=critical,CA:TRUE"],
                   check=True, capture_output=True)
    ssm = FakeSsm({KEY: SECRET})
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(str(cert), str(key))
    ssm.server.socket = tls.wrap_socket(ssm.server.socket, server_side=True)
    ssm.url = ssm.url.replace("http://", "https://")
    ssm.start()
    try:
        ssm.put("/qv/log-max-backups", "7")
        absent = str(tmp_path / "absent.pem")
        (tmp_path / ".aws").mkdir()
        (tmp_path / ".aws" / "config").write_text(
            f"[default]\nca_bundle = {cert if where == 'profile' else ''}\n")
        bundle = {"environment": str(cert), "absent": absent}.get(where, "")
        agent = run_agent(api.url, aggr.address, "--parameter-store-prefix=/qv",
                          env=aws_env(ssm, tmp_path, AWS_CA_BUNDLE=bundle))
        if text is None:
            assert config_report(api)["log-max-backups"] == {"value": "7", "source": "awsps"}
            assert ssm.unverified == []
            agent.signal(signal.SIGTERM)
            assert agent.wait() == 0
        else:
            assert agent.wait() == 1
            assert text.format(absent=absent) in agent.text()
            assert ssm.requests == []
    finally:
        ssm.stop()


def _fifo(tmp_path):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    return str(path)


def _directory_at_home_credentials(tmp_path):
    (tmp_path / ".aws" / "credentials").mkdir(parents=True)
    return str(tmp_path / ".aws" / "credentials")


def _past_bound(tmp_path):
    path = tmp_path / "big"
    path.write_bytes(b"#" * ((1 << 20) + 1))
    return str(path)


# Each case: how to make the file, the variables naming it, and the rest of
# the text after the file's description.
UNREADABLE = [
    pytest.param(_fifo, "AWS_SHARED_CREDENTIALS_FILE", "shared credentials file",
                 "no end of data within 5s", id="credentials-fifo-without-writer"),
    pytest.param(_fifo, "AWS_CONFIG_FILE", "shared config file",
                 "no end of data within 5s", id="config-fifo-without-writer"),
    pytest.param(_directory_at_home_credentials, None, "shared credentials file",
                 "read: is a directory", id="directory-at-home-credentials"),
    pytest.param(_past_bound, "AWS_SHARED_CREDENTIALS_FILE", "shared credentials file",
                 "larger than 1 MiB", id="credentials-past-bound"),
    pytest.param(_fifo, "AWS_WEB_IDENTITY_TOKEN_FILE", "web identity token file",
                 "no end of data within 5s", id="web-identity-token-fifo"),
]


@pytest.mark.parametrize("make,variable,what,why", UNREADABLE)
def test_a_credential_file_that_cannot_be_read_ends_start_up_naming_it(
        api, run_agent, ssm, imds, tmp_path, make, variable, what, why):
    path = make(tmp_path)
    extra = {"AWS_ROLE_ARN": "arn:aws:iam::123456789012:role/web"}
    if variable:
        extra[variable] = path
    agent = run_agent(api.url, "127.0.0.1:9", "--parameter-store-prefix=/qv",
                      env=instance_env(ssm, tmp_path, imds, **extra))
    # Bounded: the time limit on a pipe is 5 s.
    assert agent.wait(timeout=20) == 1
    prefix = "failed to read " if what.endswith("token file") else "SharedConfigLoadError: "
    assert f"{prefix}{what} {path} for the parameter store: {why}" in agent.text()
    assert imds.credentials_asked() == [] and ssm.requests == []


def test_a_credentials_file_of_mode_000_is_not_taken_for_absent(api, ssm, imds):
    # Root reads a file of mode 000 all the same: the agent runs as nobody,
    # in a directory it may enter.
    home = tempfile.mkdtemp()
    try:
        os.chmod(home, 0o755)
        creds = os.path.join(home, "credentials")
        with open(creds, "w") as f:
            f.write("[default]\naws_access_key_id = AKIDLOCKED\naws_secret_access_key = x\n")
        os.chmod(creds, 0)
        env = instance_env(ssm, home, imds, AWS_SHARED_CREDENTIALS_FILE=creds)

        def as_nobody():
            if os.geteuid() == 0:
                os.setgid(65534)
                os.setuid(65534)

        agent = Agent([f"--api-uri={api.url}", "--aggr-uri=127.0.0.1:9", "--log-type=stderr",
                       f"--log-dir={home}", f"--lock-dir={home}/lock", "--host-id=4242",
                       "--api-token=e2e-token", "--parameter-store-prefix=/qv"],
                      env=env, preexec_fn=as_nobody)
        try:
            assert agent.wait() == 1
            assert (f"SharedConfigLoadError: shared credentials file {creds} for the parameter "
                    "store: open: permission denied") in agent.text()
            assert imds.credentials_asked() == []
        finally:
            agent.kill()
    finally:
        shutil.rmtree(home)


# Each case: the metadata stand-in's behaviour, the region variable, and
# the text that must reach the operator.
CAUSES = [
    pytest.param("401", "",
                 "MissingRegion: could not find region configuration for the parameter store: "
                 "environment: not set; shared profile default: not in {home}/.aws/credentials "
                 "(absent) or {home}/.aws/config (absent); instance metadata: instance metadata "
                 "token: status code 401", id="region-metadata-401"),
    pytest.param("401", "eu-west-1",
                 "NoCredentialProviders: no valid providers in chain for the parameter store: "
                 "environment: not set; shared profile default: not in {home}/.aws/credentials "
                 "(absent) or {home}/.aws/config (absent); web identity: not set; container: not "
                 "set; instance metadata: instance metadata token: status code 401",
                 id="credentials-metadata-401"),
    pytest.param("hang", "eu-west-1",
                 "; container: not set; instance metadata: instance metadata token: Put "
                 "\"{imds}/latest/api/token\": context deadline exceeded",
                 id="credentials-metadata-timeout"),
]


@pytest.mark.parametrize("mode,region,text", CAUSES)
def test_why_each_source_failed_reaches_the_operator(api, run_agent, ssm, imds, tmp_path, mode,
                                                     region, text):
    imds.mode = mode
    agent = run_agent(api.url, "127.0.0.1:9", "--parameter-store-prefix=/qv",
                      env=instance_env(ssm, tmp_path, imds, AWS_REGION=region))
    assert agent.wait(timeout=30) == 1
    assert text.format(home=tmp_path, imds=imds.url) in agent.text()
    assert ssm.requests == []


# --- the profiles the SDKs resolve, against the JavaScript SDK's own -------

ORACLE = os.path.join(os.path.dirname(__file__), "..", "node", "creds", "resolve.js")
BASE_KEY, BASE_SECRET = "AKIDBASE", "base-secret-xyz"
ENV_KEY, ENV_SECRET, ENV_SESSION = "AKIDENV", "env-secret-xyz", "env-session-xyz"
CTR_KEY, CTR_SECRET, CTR_SESSION = "AKIDCTR", "ctr-secret-xyz", "ctr-session-xyz"

ROLE_PROFILES = """[profile base]
aws_access_key_id = {base_key}
aws_secret_access_key = {base_secret}
[profile deploy]
role_arn = arn:aws:iam::210987654321:role/deploy
source_profile = base
role_session_name = qv-agent
external_id = ext-42
duration_seconds = 1800
[profile audit]
role_arn = arn:aws:iam::111122223333:role/audit
source_profile = deploy
[profile from-instance]
role_arn = arn:aws:iam::210987654321:role/instance-target
credential_source = Ec2InstanceMetadata
[profile from-env]
role_arn = arn:aws:iam::210987654321:role/env-target
credential_source = Environment
[profile from-container]
role_arn = arn:aws:iam::210987654321:role/container-target
credential_source = EcsContainer
[profile loop-a]
role_arn = arn:aws:iam::210987654321:role/a
source_profile = loop-b
[profile loop-b]
role_arn = arn:aws:iam::210987654321:role/b
source_profile = loop-a
[profile orphan]
role_arn = arn:aws:iam::210987654321:role/o
source_profile = nowhere
[profile tool]
credential_process = {tool}
[profile tool-exit-1]
credential_process = {tool}; exit 1
[profile tool-bad-json]
credential_process = {tool}; echo ,
[profile tool-expired]
credential_process = printf '%s' '{expired}'
"""

EXPIRED_OUTPUT = json.dumps({"Version": 1, "AccessKeyId": PROCESS_KEY,
                             "SecretAccessKey": PROCESS_SECRET, "SessionToken": PROCESS_SESSION,
                             "Expiration": "2001-01-01T00:00:00Z"})

# Each case: the profile, the environment beside it, and the identity that
# signs the store's requests ("SOURCE>role>role") or the start-up error.
ROLE_TABLE = [
    pytest.param("deploy", {}, f"{BASE_KEY}>deploy", id="role-from-static-keys"),
    pytest.param("audit", {}, f"{BASE_KEY}>deploy>audit", id="role-from-a-role"),
    pytest.param("from-instance", {}, f"{KEY}>instance-target",
                 id="role-from-the-metadata-service"),
    pytest.param("from-env", {"AWS_ACCESS_KEY_ID": ENV_KEY, "AWS_SECRET_ACCESS_KEY": ENV_SECRET,
                              "AWS_SESSION_TOKEN": ENV_SESSION},
                 f"{ENV_KEY}>env-target", id="role-from-environment"),
    pytest.param("from-container", {"AWS_CONTAINER_CREDENTIALS_FULL_URI": "{imds}/container"},
                 f"{CTR_KEY}>container-target", id="role-from-the-container-endpoint"),
    pytest.param("loop-a", {},
                 "SharedConfigAssumeRoleError: profile loop-a for the parameter store: the "
                 "source_profile settings go round in a circle: loop-a -> loop-b -> loop-a -> "
                 "loop-b", id="loop"),
    pytest.param("orphan", {},
                 "SharedConfigProfileNotExist: profile orphan for the parameter store: "
                 "source_profile nowhere: not in ", id="missing-source-profile"),
    pytest.param("tool", {}, PROCESS_KEY, id="process"),
    pytest.param("tool-exit-1", {},
                 "credential_process of profile tool-exit-1 for the parameter store: exited with "
                 "status 1", id="process-exit-1"),
    pytest.param("tool-bad-json", {},
                 "credential_process of profile tool-bad-json for the parameter store: output is "
                 "not valid JSON", id="process-bad-json"),
    pytest.param("tool-expired", {},
                 "credential_process of profile tool-expired for the parameter store: the "
                 "credentials it gave have expired", id="process-expired"),
]


def oracle(env, way="ini"):
    """The keys the JavaScript SDK resolves with `env`, or {"error": ...}
    (tests/node/creds, installed by scripts/setup)."""
    if shutil.which("node") is None:
        pytest.skip("node is not installed: the JavaScript SDK's providers cannot run")
    clean = {k: v for k, v in env.items() if v != ""}
    clean["PATH"] = os.environ.get("PATH", "/usr/bin:/bin")
    out = subprocess.run(["node", ORACLE, way], env=clean, capture_output=True, text=True,
                         timeout=60, check=True)
    return json.loads(out.stdout)


@pytest.mark.parametrize("profile,extra,want", ROLE_TABLE)
def test_each_profile_signs_the_store_requests_with_the_identity_the_sdk_resolves(
        api, aggr, run_agent, ssm, imds, tmp_path, profile, extra, want):
    tool = tmp_path / "issue-keys"
    tool.write_text(f"#!/bin/sh\necho 'issuing keys' >&2\nprintf '%s' '{PROCESS_OUTPUT}'\n")
    tool.chmod(0o755)
    (tmp_path / ".aws").mkdir()
    (tmp_path / ".aws" / "config").write_text(ROLE_PROFILES.format(
        base_key=BASE_KEY, base_secret=BASE_SECRET, tool=tool, expired=EXPIRED_OUTPUT))
    # The store and the token service know every source key; which one signs
    # is read from the requests.
    ssm.keys.update({BASE_KEY: BASE_SECRET, ENV_KEY: ENV_SECRET, CTR_KEY: CTR_SECRET,
                     PROCESS_KEY: PROCESS_SECRET})
    ssm.put("/qv/log-max-backups", "7")
    ssm.put("/qv/api-token", "token-from-store", secure=True)
    imds.container = {"AccessKeyId": CTR_KEY, "SecretAccessKey": CTR_SECRET,
                      "Token": CTR_SESSION, "Expiration": "2099-01-01T00:00:00Z"}
    env = instance_env(ssm, tmp_path, imds, AWS_PROFILE=profile, AWS_ENDPOINT_URL_STS=ssm.url)
    env.update({k: v.format(imds=imds.url) for k, v in extra.items()})
    agent = run_agent(api.url, aggr.address, "--parameter-store-prefix=/qv", token=None, env=env)
    failure = " " in want
    if failure:
        assert agent.wait() == 1
        assert want in agent.text()
        assert ssm.requests == []
    else:
        assert config_report(api)["log-max-backups"] == {"value": "7", "source": "awsps"}
        agent.signal(signal.SIGTERM)
        assert agent.wait() == 0
        assert ssm.signers and {ssm.identity(k) for k in ssm.signers} == {want}
    assert ssm.unverified == []
    agent_calls = [dict(c) for c in ssm.assumed]
    # Neither the log nor anything sent to the API (the configuration
    # report, check-ins, events) holds a secret.
    text = agent.text() + "".join(r.body.decode("utf-8", "replace") for r in api.requests)
    for secret in (BASE_SECRET, ENV_SECRET, ENV_SESSION, CTR_SECRET, CTR_SESSION, SECRET, SESSION,
                   PROCESS_SECRET, PROCESS_SESSION, PROCESS_OUTPUT, EXPIRED_OUTPUT,
                   "role-secret-", "role-session-", "token-from-store"):
        assert secret not in text, secret

    # The JavaScript SDK, on the same files and stand-ins.
    ssm.assumed.clear()
    ways = ["ini", "process"] if profile.startswith("tool") else ["ini"]
    for way in ways:
        got = oracle(env, way)
        if failure:
            assert "error" in got, got
            continue
        assert "error" not in got, got
        key = got["accessKeyId"]
        assert ssm.identity(key) == want
        assert got["secretAccessKey"] == ssm.keys[key]
        if key in ssm.issued:
            assert got["sessionToken"] == "role-session-" + key[4:].lower()
    # It asked the token service for the same roles, with the same source
    # keys, external id and duration (the session name where the profile
    # sets one).
    def shape(calls):
        return [(c["RoleArn"], c["signer"], c.get("ExternalId"), c.get("DurationSeconds"),
                 c["RoleSessionName"] if c["RoleSessionName"] == "qv-agent" else None)
                for c in calls]
    assert shape(ssm.assumed) == shape(agent_calls)
