"""Configuration sources and the log file end to end: rejected values,
source records, configuration files that are pipes, and rotation limits."""
import errno
import os
import signal
import socket
import threading
import time

import json

import pytest

from fake_ssm import FakeSsm
from test_parameter_store import KEY, SECRET, aws_env

NAME = "qv-docdb-control"
DEFAULT_AGGR = ["/var/run/nimbrel/qv-aggregator/ipc.sock", "127.0.0.1:8034"]


def config_report(api):
    api.wait_for(lambda rs: any(r.kind == "config-report" for r in rs), 15)
    return api.of_kind("config-report")[0].json["Elems"]


def stop(agent):
    agent.signal(signal.SIGTERM)
    assert agent.wait() == 0


@pytest.mark.parametrize("where", ["environment", "api"])
def test_a_rejected_list_value_keeps_the_list(api, run_agent, where):
    # "," leaves no list item, so the value is rejected and has no effect:
    # aggr-uri keeps its default. The start-up check-in is held back and the
    # agent stopped during it, so the aggregator sender (which would use the
    # default addresses) never starts.
    api.delay_for["checkin"] = 30
    env = {"QV_AGGR_URI": ","} if where == "environment" else None
    if where == "api":
        api.config = {"aggr-uri": ","}
    agent = run_agent(api.url, None, env=env)
    line = agent.wait_for_line(r"starting, sending to", 15)
    assert line.endswith("sending to [" + " ".join(DEFAULT_AGGR) + "]"), line
    assert config_report(api)["aggr-uri"] == {"value": ",".join(DEFAULT_AGGR)}
    api.wait_for(lambda rs: any(r.kind == "checkin" for r in rs), 10)
    stop(agent)
    assert "No valid aggregator URIs" not in agent.text()


def test_an_empty_command_line_value_is_recorded_as_from_the_command_line(api, aggr, run_agent):
    agent = run_agent(api.url, aggr.address, "--log-dir=", "--config-file=")
    report = config_report(api)
    assert report["log-dir"] == {"value": "", "source": "cmdline"}
    assert report["config-file"] == {"value": "", "source": "cmdline"}
    # An empty text over an empty default changes nothing: no record.
    assert report["proxy-uri"] == {"value": ""}
    stop(agent)


def write_fifo_later(path, data, delay, hold=0.0):
    """Opens the FIFO for writing after `delay` s (once the agent has it open
    for reading), writes `data`, keeps it open `hold` s, then closes it."""
    def run():
        time.sleep(delay)
        give_up = time.monotonic() + 10
        while True:
            try:
                fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError as e:
                if e.errno != errno.ENXIO or time.monotonic() > give_up:
                    return
                time.sleep(0.005)
        try:
            os.write(fd, data.encode())
            time.sleep(hold)
        finally:
            os.close(fd)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def test_a_fifo_config_file_whose_writer_comes_late_is_read(api, aggr, run_agent, tmp_path):
    fifo = tmp_path / "agent.conf"
    os.mkfifo(fifo)
    writer = write_fifo_later(fifo, '{"api-token": "from-fifo"}', 0.5)
    agent = run_agent(api.url, aggr.address, f"--config-file={fifo}", token=None)
    reqs = api.wait_for(lambda rs: any(r.kind == "checkin" for r in rs), 15)
    checkin = [r for r in reqs if r.kind == "checkin"][0]
    assert checkin.headers["authorization"] == "Bearer from-fifo"
    assert config_report(api)["api-token"]["source"] == "cfgfile"
    writer.join(5)
    stop(agent)


@pytest.mark.parametrize("hold", [1.0, 7.0], ids=["ended-in-time", "never-ended"])
def test_a_fifo_holding_half_a_document_is_a_decoding_failure(api, aggr, run_agent, tmp_path,
                                                              hold):
    # The writer is there before the agent and has written half a document;
    # it ends within the agent's time limit, or only after it.
    fifo = tmp_path / "agent.conf"
    os.mkfifo(fifo)
    fd = os.open(fifo, os.O_RDWR)
    os.write(fd, b'{"api-token": "from-fifo", "host-id": ')
    closer = threading.Timer(hold, os.close, [fd])
    closer.start()
    try:
        agent = run_agent(api.url, aggr.address, f"--config-file={fifo}", token=None)
        assert agent.wait(20) == 1
    finally:
        closer.join()
    out = agent.text()
    assert f"{fifo}: " in out and "unexpected end of input" in out, out
    assert "api-token flag required." not in out
    assert not api.requests


def test_a_huge_log_max_size_never_rotates(api, aggr, run_agent, tmp_path):
    # Multiplied by 1,000,000 without care this size wraps round to 64 bytes.
    agent = run_agent(api.url, aggr.address, "--log-type=file",
                      "--log-max-size=8723391485480952121")
    api.wait_for(lambda rs: len([r for r in rs if r.kind == "checkin"]) >= 2, 15)
    stop(agent)
    assert sorted(os.listdir(tmp_path / "log")) == [f"{NAME}.log"]
    assert "starting, sending to" in (tmp_path / "log" / f"{NAME}.log").read_text()


@pytest.fixture
def ssm():
    s = FakeSsm({KEY: SECRET}).start()
    yield s
    s.stop()


# Requests that print something and end the process: the command line's
# alone, so that no shared or remote source can stop every start.
INFORMATIONAL = ["help", "h", "help-json", "help-secret", "version", "build-version", "license"]


@pytest.mark.parametrize("source", ["store", "environ", "cfgfile", "api"])
def test_informational_requests_from_other_sources_are_ignored(api, aggr, run_agent, ssm,
                                                               tmp_path, source):
    ssm.put("/qv/log-max-backups", "7")
    env = aws_env(ssm, tmp_path)
    cfgfile = {}
    for name in INFORMATIONAL:
        if source == "store":
            ssm.put(f"/qv/{name}", "true")
        elif source == "environ":
            env["QV_" + name.upper().replace("-", "_")] = "true"
        elif source == "cfgfile":
            cfgfile[name] = True
        else:
            api.config[name] = "true"
    cfg = tmp_path / "agent.json"
    cfg.write_text(json.dumps(cfgfile))
    agent = run_agent(api.url, aggr.address, "--parameter-store-prefix=/qv",
                      f"--config-file={cfg}", env=env)
    report = config_report(api)
    for name in INFORMATIONAL:
        assert report[name] == {"value": "false"}, name
    assert report["log-max-backups"] == {"value": "7", "source": "awsps"}
    api.wait_for(lambda rs: any(r.kind == "checkin" for r in rs), 10)
    agent.signal(signal.SIGTERM)
    assert agent.wait() == 0
    assert "Show this usage message" not in agent.text()
    assert f"{NAME} version 1.8.284" not in agent.text().splitlines()


@pytest.mark.parametrize("flag,out", [("--help", "  -log-max-backups             \"7\""),
                                      ("-h", "  -log-max-backups             \"7\""),
                                      ("--help-secret", "  -log-max-backups             \"7\""),
                                      ("--help-json", '"name":"help-json"'),
                                      ("--version", f"{NAME} version 1.8.284"),
                                      ("--license", "Apache License")])
def test_informational_requests_on_the_command_line_still_act(api, run_agent, ssm, tmp_path,
                                                              flag, out):
    # The store's values fill the help's current-value table.
    ssm.put("/qv/log-max-backups", "7")
    agent = run_agent(api.url, "127.0.0.1:9", "--parameter-store-prefix=/qv", flag,
                      env=aws_env(ssm, tmp_path))
    assert agent.wait() == 0
    assert out in agent.text()
    assert api.requests == []


EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "examples")


def environment_file(text):
    """The variables of a systemd EnvironmentFile= (comments and blank
    lines skipped; these examples use no quoting)."""
    env = {}
    for line in text.splitlines():
        line = line.strip()
        if line and line[0] not in "#;":
            key, _, value = line.partition("=")
            env[key.strip()] = value.strip()
    return env


@pytest.mark.parametrize("example", ["qv-docdb-control.env", "qv-docdb-control.conf"])
def test_an_example_file_installed_unedited_stops_for_the_missing_token(run_agent, tmp_path,
                                                                        example):
    """An operator who installs an example and forgets the token must get
    exit 3, which the unit does not restart, not a placeholder token that
    the API refuses in an endless restart loop. Uncommenting the token line,
    as the example says, makes the file give a token."""
    text = open(os.path.join(EXAMPLES, example)).read()
    # A loopback port with nothing listening on it.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        api_url = f"http://127.0.0.1:{s.getsockname()[1]}/api"

    def run(text):
        if example.endswith(".env"):
            return run_agent(api_url, "127.0.0.1:9", token=None, env=environment_file(text))
        conf = tmp_path / example
        conf.write_text(text)
        return run_agent(api_url, "127.0.0.1:9", f"--config-file={conf}", token=None)

    unedited = run(text)
    assert unedited.wait() == 3
    assert "api-token flag required." in unedited.text()
    # With the token line uncommented the agent goes on to the API, which is
    # closed here: exit 7.
    edited = run(text.replace("#QV_API_TOKEN=", "QV_API_TOKEN=").replace('"#api-token"',
                                                                         '"api-token"'))
    assert edited.wait() == 7
    assert "failed to get config from the API:" in edited.text()
