"""The Parameter Store as an option source, end to end: the agent reads
its options from a loopback stand-in of the store (AWS_ENDPOINT_URL_SSM)
that verifies every request's signature with the JavaScript SDK's signer."""
import json
import os
import signal

import pytest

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
