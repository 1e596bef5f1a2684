"""qv-docdb-control-check end to end: the report of options and sources,
what the agent would ignore, the pre-start checks, --connect against the
local API and store stand-ins, and the exit codes. The checker must send
the API nothing but the configuration fetch and write nothing but its
report."""
import fcntl
import json
import os
import shutil
import socket
import ssl
import subprocess

import pytest

from fake_api import FakeApi
from fake_ssm import FakeSsm

CHECK = os.environ.get("QV_CHECK_BIN", "")
AGENT = os.environ.get("QV_AGENT_BIN", "")

pytestmark = pytest.mark.skipif(not CHECK, reason="QV_CHECK_BIN not set")


@pytest.fixture
def dirs(tmp_path):
    """A log directory that exists and a lock directory that does not."""
    (tmp_path / "log").mkdir()
    (tmp_path / "empty.conf").write_text("{}")
    return tmp_path


def clean_env(extra=None):
    """The machine's environment without any of the agent's variables, the
    proxies or AWS settings, so that only what a case names counts."""
    env = {k: v for k, v in os.environ.items()
           if not k.upper().startswith("QV_") and k not in (
               "__QV_SUPERVISOR", "HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy",
               "ALL_PROXY", "all_proxy", "SOCKS_SERVER", "NO_PROXY", "no_proxy")
           and not k.startswith("AWS_")}
    env["AWS_EC2_METADATA_DISABLED"] = "true"
    env.update(extra or {})
    return env


def base_args(dirs, api_url="http://127.0.0.1:9/api", aggr="127.0.0.1:9"):
    """A configuration the agent would start with, on loopback only, the
    default configuration files left out."""
    return [f"--api-uri={api_url}", f"--aggr-uri={aggr}", f"--log-dir={dirs / 'log'}",
            f"--lock-dir={dirs / 'lock'}", f"--config-file={dirs / 'empty.conf'}",
            "--host-id=4242", "--api-token=e2e-token-value"]


def check(args, env=None, timeout=60):
    r = subprocess.run([CHECK] + args, env=clean_env(env), capture_output=True, text=True,
                       timeout=timeout)
    return r.returncode, r.stdout, r.stderr


def check_json(args, env=None):
    code, out, err = check(["--json"] + args, env)
    return code, json.loads(out), err


def option(report, name):
    return next(o for o in report["options"] if o["name"] == name)


def problems(report):
    return [c["message"] for c in report["checks"] if c["level"] == "problem"]


def test_options_with_their_sources_and_masked_secrets(dirs):
    conf = dirs / "agent.conf"
    conf.write_text(json.dumps({"log-level": "6", "log-max-size": 7, "secret-key": "x"}))
    args = base_args(dirs) + [f"--config-file={conf}",
                              "--proxy-uri=http://user:proxy-pass@127.0.0.1:3128"]
    code, report, _ = check_json(args, {"QV_LOG_MAX_BACKUPS": "9", "QV_Log_Max_Size": "8"})
    assert code == 0, report
    assert report["would_start"] is True
    assert option(report, "host-id") == {"name": "host-id", "value": "4242",
                                         "source": "cmdline"}
    assert option(report, "log-level") == {"name": "log-level", "value": "6",
                                           "source": "cfgfile", "origin": str(conf)}
    # The environment wins over the file and names the variable that set it.
    assert option(report, "log-max-size") == {"name": "log-max-size", "value": "8",
                                              "source": "environ", "origin": "QV_Log_Max_Size"}
    assert option(report, "log-max-backups")["origin"] == "QV_LOG_MAX_BACKUPS"
    assert option(report, "log-type") == {"name": "log-type", "value": "file",
                                          "source": "default"}
    # Masked as the configuration report masks them.
    assert option(report, "api-token")["value"] == "secret"
    assert option(report, "proxy-uri")["value"] == "http://user:xxxxx@127.0.0.1:3128"

    code, text, _ = check(args, {"QV_LOG_MAX_BACKUPS": "9"})
    assert code == 0
    assert "e2e-token-value" not in text and "proxy-pass" not in text
    assert f'log-level               "6"  (file {conf})' in text
    assert 'log-type                "file"  (default)' in text
    assert "The agent would start." in text


def test_what_the_agent_ignores_without_a_word(dirs):
    conf = dirs / "agent.conf"
    conf.write_text(json.dumps({"api_token": "from-file-secret", "log-levl": "5",
                                "help": True}))
    env = {"QV_LOG_LEVL": "5", "QV_LOG_LEVEL": "loud", "QV_HOST_IDD": "1",
           "qv_log_type": "stderr", "QV_API_TOKN": "env-secret-value"}
    code, report, _ = check_json(base_args(dirs) + [f"--config-file={conf}"], env)
    assert code == 0, report  # nothing of it stops the agent here
    got = {(i["source"], i.get("origin", ""), i["name"]): (i["problem"], i.get("nearest"))
           for i in report["ignored"]}
    assert got == {
        ("environ", "QV_LOG_LEVL", "log-levl"): ("names no option", "log-level"),
        ("environ", "QV_LOG_LEVEL", "log-level"):
            ('invalid value "loud" for flag -log-level: parse error', None),
        ("environ", "QV_HOST_IDD", "host-idd"): ("names no option", "host-id"),
        ("environ", "QV_API_TOKN", "api-tokn"): ("names no option", "api-token"),
        ("environ", "qv_log_type", "qv_log_type"):
            ("not read: the prefix must be written QV_", "log-type"),
        ("cfgfile", str(conf), "api_token"): ("names no option", "api-token"),
        ("cfgfile", str(conf), "log-levl"): ("names no option", "log-level"),
        ("cfgfile", str(conf), "help"): ("only the command line sets --help", None),
    }
    code, text, _ = check(base_args(dirs) + [f"--config-file={conf}"], env)
    assert f'file {conf}, key "api_token": names no option (did you mean api-token?)' in text
    assert "variable QV_LOG_LEVL: names no option (did you mean log-level?)" in text
    # A mistyped name may hold a secret: its value is never repeated.
    assert "from-file-secret" not in text and "env-secret-value" not in text


@pytest.mark.parametrize("length,shown", [(64, "x" * 64 + '"'), (65, "x" * 64 + '"...')])
def test_a_rejected_value_is_repeated_up_to_64_bytes(dirs, length, shown):
    """What a source gave is repeated to be recognised, never whole."""
    code, report, _ = check_json(base_args(dirs), {"QV_LOG_LEVEL": "x" * length})
    assert code == 0
    (entry,) = report["ignored"]
    assert entry["problem"] == 'invalid value "' + shown + " for flag -log-level: parse error"


# Each case: extra arguments, extra environment, the text of the problem
# expected (None: the agent would start), and the exit code.
EXITS = [
    pytest.param([], {}, None, 0, id="starts"),
    pytest.param(["--api-token="], {}, "api-token flag required. (the agent exits 3)", 1,
                 id="no-token"),
    pytest.param([], {"QV_HOST_ID": "12a4"},
                 'host-id flag required. (the agent exits 1); QV_HOST_ID was ignored: invalid '
                 'value "12a4" for flag -host-id: parse error', 1, id="host-id-ignored"),
    pytest.param(["--proxy-uri=ftp://127.0.0.1:21"], {},
                 "bad proxy: unknown scheme ftp (the agent exits 4)", 1, id="bad-proxy"),
    pytest.param(["--proxy-uri=socks5://127.0.0.1:0"], {},
                 "bad proxy: proxy: invalid port in 127.0.0.1:0 (the agent exits 4)", 1,
                 id="bad-socks-port"),
    pytest.param(["--log-type=console"], {}, "illegal value for --log-type:console", 1,
                 id="log-type"),
    pytest.param(["--log-dir={tmp}/missing"], {},
                 "log directory {tmp}/missing: no such file or directory (the agent does not "
                 "make it; the packages make /var/log/nimbrel)", 1, id="log-dir-missing"),
    pytest.param(["--lock-dir={tmp}/log/agent.conf/x"], {},
                 "error creating locking directory ({tmp}/log/agent.conf/x): {tmp}/log/agent.conf "
                 "is not writable by", 1, id="lock-dir-under-a-file"),
    pytest.param(["--aggr-uri={tmp}/no.sock"], {}, "No valid aggregator URIs", 1,
                 id="no-aggregator"),
    pytest.param(["--no-such-option"], {},
                 "option processing fails: flag provided but not defined: -no-such-option "
                 "(the agent exits 1)", 1, id="unknown-option"),
    pytest.param(["--version"], {},
                 "--version asks for information: the agent prints it and exits 0 without "
                 "starting", 1, id="informational"),
    pytest.param(["--config-file={tmp}/log/agent.conf"], {},
                 "option processing fails: {tmp}/log/agent.conf: cannot use a JSON array as "
                 "configuration: the top level must be an object (the agent exits 1)", 1,
                 id="bad-file"),
]


@pytest.mark.parametrize("extra,env,problem,code", EXITS)
def test_exit_codes_and_what_stops_the_agent(dirs, extra, env, problem, code):
    (dirs / "log" / "agent.conf").write_text("[1]")
    args = base_args(dirs) + [a.replace("{tmp}", str(dirs)) for a in extra]
    if "QV_HOST_ID" in env:
        args = [a for a in args if not a.startswith("--host-id")]
    got, report, _ = check_json(args, env)
    assert got == code, report
    if problem is None:
        assert problems(report) == []
        assert report["would_start"] is True
    else:
        problem = problem.replace("{tmp}", str(dirs))
        assert any(p.startswith(problem) for p in problems(report)), problems(report)
        assert report["would_start"] is False
    # The agent itself agrees where it can be asked without a network: it
    # stops at option processing with the same outcome.
    if AGENT and code == 1 and (env or extra and extra[0] in ("--api-token=",
                                                               "--proxy-uri=ftp://127.0.0.1:21")):
        r = subprocess.run([AGENT] + args + ["--log-type=stderr"], env=clean_env(env),
                           capture_output=True, text=True, timeout=30)
        assert r.returncode == {"--api-token=": 3, "--proxy-uri=ftp://127.0.0.1:21": 4}.get(
            extra[0] if extra else "", 1), r


@pytest.mark.parametrize("args", [["--json=maybe"], ["--connect=later", "--host-id=1"]])
def test_usage_errors_exit_2(args):
    code, out, err = check(args)
    assert code == 2
    assert out == ""
    assert "invalid boolean value" in err and "Usage: qv-docdb-control-check" in err


def test_quiet_says_only_what_needs_a_look(dirs):
    code, out, _ = check(["--quiet"] + base_args(dirs))
    assert (code, out) == (0, "")
    code, out, _ = check(["--quiet"] + base_args(dirs) + ["--log-type=console"],
                         {"QV_LOG_LEVL": "5"})
    assert code == 1
    assert out.splitlines() == [
        "ignored: QV_LOG_LEVL: names no option (did you mean log-level?)",
        "problem: log: illegal value for --log-type:console",
        "The agent would not start.",
    ]


def test_help_exits_0_without_checking():
    code, out, _ = check(["--help"])
    assert code == 0
    assert out.startswith("Usage: qv-docdb-control-check")


def test_lock_held_by_a_running_agent_and_nothing_written(dirs):
    """The lock is read from the kernel's table, never tried: while a
    process holds it the check says who, and it leaves no lock file, no
    lock directory and no log file behind when there were none."""
    args = base_args(dirs)
    code, report, _ = check_json(args)
    assert code == 0, report
    assert not (dirs / "lock").exists()
    assert list((dirs / "log").iterdir()) == []

    (dirs / "lock").mkdir()
    lock = dirs / "lock" / "qv-docdb-control_4242"
    lock.touch(mode=0o400)
    with open(lock) as f:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        code, report, _ = check_json(args)
        assert code == 1
        assert any(f"lock {lock} is held by process {os.getpid()}" in p or
                   f"lock {lock} is held by process 0" in p for p in problems(report)), report
        # Under the supervisor variable the agent takes no lock at all.
        code, report, _ = check_json(args, {"__QV_SUPERVISOR": "1"})
        assert code == 0, report
        fcntl.flock(f, fcntl.LOCK_UN)
    code, report, _ = check_json(args)
    assert code == 0, report
    assert list((dirs / "log").iterdir()) == []


def test_unix_socket_aggregator_is_connected_but_sent_nothing(dirs):
    path = str(dirs / "aggr.sock")
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(4)
    srv.settimeout(10)
    try:
        code, report, _ = check_json(base_args(dirs, aggr=f"{path},{dirs}/gone.sock"))
        assert code == 0, report
        msgs = [c["message"] for c in report["checks"] if c["check"] == "aggregator"]
        assert f"aggregator URI {path}: connectable" in msgs
        assert any(m.startswith(f"aggregator URI {dirs}/gone.sock unusable") for m in msgs)
        conn, _ = srv.accept()
        conn.settimeout(5)
        assert conn.recv(100) == b""  # connected, then closed without a byte
        conn.close()
    finally:
        srv.close()


def test_an_aggregator_that_accepts_no_more_does_not_hold_the_check(dirs):
    """A socket whose queue of connections is full: the agent's connect
    would wait; the check says so at once."""
    path = str(dirs / "full.sock")
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(0)
    pending = []
    try:
        # Fill the queue: nobody accepts.
        for _ in range(4):
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            c.setblocking(False)
            try:
                c.connect(path)
            except BlockingIOError:
                c.close()
                break
            pending.append(c)
        code, report, _ = check_json(base_args(dirs, aggr=path))
        assert code == 1
        assert any(f"aggregator URI {path} unusable for" in m and
                m.endswith("connect: the aggregator accepts no more connections")
                for m in problems(report))
    finally:
        for c in pending:
            c.close()
        srv.close()


@pytest.fixture
def api():
    a = FakeApi(config={"log-level": "6", "log-levl": "5", "log-type": "stderr"}).start()
    yield a
    a.stop()


def tls_api(tmp_path, plain_api):
    """Turns the stand-in into an HTTPS server with a throw-away
    certificate for 127.0.0.1; returns the certificate's path."""
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(cert), str(key))
    plain_api.server.socket = ctx.wrap_socket(plain_api.server.socket, server_side=True)
    return cert


def api_problems(report):
    return [c["message"] for c in report["checks"]
            if c["check"] == "api" and c["level"] in ("problem", "warning")]


def only_config_fetches(api):
    assert api.requests, "the stand-in saw no request"
    for r in api.requests:
        assert (r.method, r.kind) == ("GET", "config-fetch"), r
        assert r.path == "/api/v2/hosts/4242/agents/qv-docdb-control/config", r
        assert r.headers["authorization"] == "Bearer e2e-token-value"


def test_connect_fetches_the_configuration_and_nothing_else(dirs, api):
    code, report, _ = check_json(["--connect"] + base_args(dirs, api.url))
    assert code == 0, report
    only_config_fetches(api)
    assert len(api.requests) == 1
    # The API's values take their place, and what names no option is listed.
    assert option(report, "log-level") == {"name": "log-level", "value": "6", "source": "api"}
    assert {"source": "api", "name": "log-levl", "problem": "names no option",
            "nearest": "log-level"} in report["ignored"]
    # The log type from the API is the one checked, as the agent would.
    assert [c["message"] for c in report["checks"] if c["check"] == "log"] == ["log to stderr"]


# Each case: how the stand-in answers or listens, the scheme the checker is
# given, the start of the one-line explanation.
CONNECT_FAILURES = [
    pytest.param("401", "http", "the API refused the token (401) at http://127.0.0.1:{port}/api/"
                 "v2/hosts/4242/agents/qv-docdb-control/config: check api-token (set by command "
                 "line)", id="token-refused"),
    pytest.param("403", "http", "the API refused the token (403)", id="token-forbidden"),
    pytest.param("404", "http", "the API has no configuration at http://127.0.0.1:{port}/api/v2/"
                 "hosts/4242/agents/qv-docdb-control/config (404): wrong API path", id="wrong-path"),
    pytest.param("plain", "https", "the server at 127.0.0.1:{port} does not speak TLS",
                 id="https-to-http"),
    pytest.param("tls", "http", "the server at 127.0.0.1:{port} broke off a plain HTTP request",
                 id="http-to-https"),
    pytest.param("tls", "https", "the API's certificate at 127.0.0.1:{port} is not trusted",
                 id="untrusted"),
    pytest.param("closed", "http", "cannot connect to the API at 127.0.0.1:{port}",
                 id="refused"),
]


@pytest.mark.parametrize("kind,scheme,expected", CONNECT_FAILURES)
def test_connect_failures_explained_in_one_line(dirs, api, kind, scheme, expected):
    if kind in ("401", "403", "404"):
        api.status_for["config-fetch"] = (int(kind), b'{"error": "no"}')
    elif kind == "tls":
        tls_api(dirs, api)
    elif kind == "closed":
        api.stop()
    url = f"{scheme}://127.0.0.1:{api.port}/api"
    code, report, _ = check_json(["--connect"] + base_args(dirs, url))
    assert code == 1, report
    got = api_problems(report)
    assert len(got) == 1 and got[0].startswith(expected.format(port=api.port)), got
    if kind in ("401", "403", "404"):
        only_config_fetches(api)
    if kind == "tls" and scheme == "https":
        assert "SSL_CERT_FILE" in got[0] and "--skip-certs" in got[0]


def test_connect_trust_follows_the_agents_settings(dirs, api):
    cert = tls_api(dirs, api)
    url = f"https://127.0.0.1:{api.port}/api"
    code, report, _ = check_json(["--connect"] + base_args(dirs, url),
                                 {"SSL_CERT_FILE": str(cert)})
    assert code == 0, report
    # Trusting only the built-in roots, the private certificate is refused.
    code, report, _ = check_json(["--connect", "--override-os-certs"] + base_args(dirs, url),
                                 {"SSL_CERT_FILE": str(cert)})
    assert code == 1
    assert "only its built-in roots (--override-os-certs)" in api_problems(report)[0]
    code, report, _ = check_json(["--connect", "--skip-certs"] + base_args(dirs, url))
    assert code == 0, report
    only_config_fetches(api)


def test_connect_without_fetch_config_only_warns(dirs):
    code, report, _ = check_json(["--connect", "--fetch-config=false"] +
                                 base_args(dirs, "http://127.0.0.1:1/api"))
    assert code == 0, report
    assert api_problems(report) and all(
        c["level"] != "problem" for c in report["checks"] if c["check"] == "api")


KEY, SECRET = "AKIDCHECK", "check-secret-key"


@pytest.fixture
def ssm():
    s = FakeSsm({KEY: SECRET}).start()
    s.put("/qv/check/log-max-backups", "7")
    s.put("/qv/check/log-levl", "5")
    s.put("/qv/check/api-token", "store-token", secure=True)
    yield s
    s.stop()


def aws_env(ssm, tmp_path, **extra):
    env = {"HOME": str(tmp_path), "AWS_REGION": ssm.region, "AWS_ACCESS_KEY_ID": KEY,
           "AWS_SECRET_ACCESS_KEY": SECRET, "AWS_ENDPOINT_URL_SSM": ssm.url}
    env.update(extra)
    return {k: v for k, v in env.items() if v is not None}


def test_store_is_read_only_with_connect(dirs, ssm):
    args = base_args(dirs) + ["--parameter-store-prefix=/qv/check"]
    code, report, _ = check_json(args, aws_env(ssm, dirs))
    assert code == 0, report
    assert ssm.requests == []
    assert report["store_read"] is False
    _, text, _ = check(args, aws_env(ssm, dirs))
    assert "the parameter store was not read: --connect reads it" in text

    code, report, _ = check_json(["--connect"] + args, aws_env(ssm, dirs))
    assert code == 1, report  # the API at port 9 is not there
    assert ssm.requests, "the store was not read"
    assert option(report, "log-max-backups") == {
        "name": "log-max-backups", "value": "7", "source": "awsps",
        "origin": "/qv/check/log-max-backups"}
    assert {"source": "awsps", "origin": "parameter log-levl", "name": "log-levl",
            "problem": "names no option", "nearest": "log-level"} in report["ignored"]
    store = [c["message"] for c in report["checks"] if c["check"] == "store"]
    assert store == [f"region {ssm.region}, endpoint {ssm.url}", "credentials from environment"]
    assert "check-secret-key" not in json.dumps(report)


def test_store_without_region_or_credentials_says_why(dirs, ssm):
    args = ["--connect"] + base_args(dirs) + ["--parameter-store-prefix=/qv/check"]
    env = aws_env(ssm, dirs, AWS_REGION=None, AWS_ACCESS_KEY_ID=None)
    code, report, _ = check_json(args, env)
    assert code == 1
    got = problems(report)
    assert any(p.startswith("no region for the parameter store: MissingRegion") and
               "AWS_REGION" in p for p in got), got
    assert any(p.startswith("no credentials for the parameter store: NoCredentialProviders")
               for p in got), got
    assert any(p.startswith("option processing fails: MissingRegion") for p in got), got
    assert ssm.requests == []
