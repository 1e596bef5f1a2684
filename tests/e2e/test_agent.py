"""The agent binary end to end, against a local API stand-in and a local
aggregator listener."""
import os
import re
import signal
import socket
import stat
import time

import pytest

NAME = "qv-docdb-control"
VERSION = "1.8.284"


def closed_port():
    """A loopback port with nothing listening on it."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def started(agent):
    """Waits until the agent runs its ticker-driven tasks."""
    agent.wait_for_line(r"starting, sending to", 15)


def test_start_up_talks_to_the_api_in_order(api, aggr, run_agent):
    agent = run_agent(api.url, aggr.address)
    reqs = api.wait_for(lambda rs: len([r for r in rs if r.kind == "checkin"]) >= 2, 15)
    kinds = [r.kind for r in reqs]
    assert kinds[:5] == ["config-fetch", "config-report", "checkin", "event", "checkin"], kinds
    fetch, report, checkin, event, loop_checkin = reqs[:5]
    assert fetch.method == "GET" and fetch.path == f"/api/v2/hosts/4242/agents/{NAME}/config"
    assert fetch.json == {}
    assert report.method == "PUT"
    assert report.path == f"/api/v2/hosts/4242/agents/{NAME}/config/current?version=1"
    assert checkin.method == "POST" and checkin.path == f"/api/v2/hosts/4242/agents/{NAME}/checkin"
    assert checkin.headers["authorization"] == "Bearer e2e-token"
    assert checkin.headers["content-encoding"] == "gzip"
    assert checkin.json["version"] == VERSION and checkin.json["pid"] == agent.proc.pid
    assert re.fullmatch(r"[0-9a-f]{40}", checkin.json["sha"])
    assert event.path == "/api/v2/events"
    assert event.json["type"] == "Agent Startup"
    assert event.json["message"] == f"{NAME} starting version {VERSION}"
    assert event.json["host"] == 4242 and event.json["group"] == "system"
    # The loop's first tick checks in again, on the next whole second.
    assert loop_checkin.time - event.time < 2.5
    statuses = {t["name"] for t in loop_checkin.json["tasks"]}
    assert {"GetApiTraffic", "sys.GetMissedMultiticks", "SendEvents"} <= statuses
    # The token is reported masked, never in clear.
    elems = report.json["Elems"]
    assert elems["api-token"]["value"] == "secret" and elems["api-token"]["sensitive"] is True
    assert elems["host-id"] == {"value": "4242", "source": "cmdline"}
    agent.signal(signal.SIGTERM)
    assert agent.wait() == 0


def test_values_from_the_api_take_effect_in_the_same_start(api, aggr, run_agent, tmp_path):
    api_lock = tmp_path / "api-lock"
    api.config = {"log-level": "6", "lock-dir": str(api_lock)}
    # The command line names neither, so the API's values win.
    agent = run_agent(api.url, aggr.address, lock_dir=False)
    started(agent)
    agent.wait_for_line(r"\[DEBUG\]", 10)
    assert (api_lock / f"{NAME}_4242").exists()
    api.wait_for(lambda rs: any(r.kind == "config-report" for r in rs))
    report = api.of_kind("config-report")[0].json["Elems"]
    assert report["log-level"] == {"value": "6", "source": "api"}
    agent.signal(signal.SIGTERM)
    assert agent.wait() == 0


def test_a_lock_dir_from_the_api_longer_than_a_path_is_refused(api, aggr, run_agent, tmp_path):
    # Made level by level, each level holding its own copy of the path, a
    # directory of 20,000 levels once took 800 MB; past the longest path the
    # system opens it is refused before anything is made.
    deep = str(tmp_path / "deep") + "/a" * 2100
    api.config = {"lock-dir": deep}
    agent = run_agent(api.url, aggr.address, lock_dir=False)
    assert agent.wait() == 1
    assert f"error creating locking directory ({deep[:64]}...): longer than 4095 bytes" \
        in agent.text()
    assert not (tmp_path / "deep").exists()


def test_values_from_the_api_leave_the_client_and_network_as_they_were(api, aggr, run_agent):
    # The client and the network are set up before the fetch: a muting
    # dry-run and a proxy that nothing listens on must not reach them.
    api.config = {"dry-run": "true", "proxy-uri": f"http://127.0.0.1:{closed_port()}"}
    agent = run_agent(api.url, aggr.address)
    started(agent)
    reqs = api.wait_for(lambda rs: any(r.kind == "checkin" for r in rs), 15)
    checkin = next(r for r in reqs if r.kind == "checkin")
    assert checkin.method == "POST" and checkin.headers["authorization"] == "Bearer e2e-token"
    report = next(r for r in reqs if r.kind == "config-report").json["Elems"]
    assert report["dry-run"] == {"value": "true", "source": "api"}
    agent.signal(signal.SIGTERM)
    assert agent.wait() == 0


@pytest.mark.parametrize("sig,text", [(signal.SIGTERM, "terminated"),
                                      (signal.SIGINT, "interrupt"),
                                      (signal.SIGHUP, "hangup")])
def test_a_signal_shuts_down_in_order(api, aggr, run_agent, sig, text):
    agent = run_agent(api.url, aggr.address)
    started(agent)
    api.wait_for(lambda rs: len([r for r in rs if r.kind == "checkin"]) >= 2, 10)
    t0 = time.monotonic()
    agent.signal(sig)
    assert agent.wait() == 0
    elapsed = time.monotonic() - t0
    out = agent.text()
    assert f"{NAME} version {VERSION} exiting on {text} [event:sent] [extra:clean]" in out
    shutdown = [r for r in api.of_kind("event") if r.json["type"] == "Agent Shutdown"]
    assert len(shutdown) == 1
    assert shutdown[0].json["message"] == f"{NAME} {VERSION} stopped: signal received ({text})"
    assert elapsed < 3, elapsed


def test_every_sample_reaches_the_aggregator_before_exit(api, aggr, run_agent):
    agent = run_agent(api.url, aggr.address)
    started(agent)
    time.sleep(3.2)
    agent.signal(signal.SIGTERM)
    assert agent.wait() == 0
    line = agent.wait_for_line(r"\(exiting\): cntMetrics=", 1)
    sent = int(re.search(r"cntMetrics=(\d+)", line).group(1))
    # All the observations written before the exit arrive at the listener.
    deadline = time.monotonic() + 5
    while len(aggr.observations()) < sent and time.monotonic() < deadline:
        time.sleep(0.05)
    obs = aggr.observations()
    assert sent > 0 and len(obs) == sent, (sent, len(obs), aggr.notes)
    names = {o[2] for o in obs}
    assert f"agents.qv_docdb_control.metrics_sent.count" in names


def test_a_seconds_samples_go_out_on_the_first_pacing_ticks_past_its_quiet_start(api, run_agent):
    """Each second's two samples (API traffic and dropped ticks) leave over
    UDP on two successive pacing ticks, 29 ms apart, the first of them the
    first tick past the second's quiet 29 ms, so at most 58 ms into it."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(0.2)
    agent = run_agent(api.url, f"127.0.0.1:{sock.getsockname()[1]}")
    started(agent)
    arrivals = []
    end = time.time() + 7
    while time.time() < end:
        try:
            sock.recv(2048)
        except socket.timeout:
            continue
        arrivals.append(time.time())
    sock.close()
    by_second = {}
    for t in arrivals:
        by_second.setdefault(int(t), []).append((t - int(t)) * 1000)
    seconds = sorted(by_second)[1:-1]  # whole seconds only
    assert len(seconds) >= 4, by_second
    on_time = 0
    for sec in seconds:
        ms = by_second[sec]
        assert len(ms) == 2 and all(29 < m < 725 for m in ms), (sec, ms)
        # A wake-up may come late on a busy machine; most come on time.
        if ms[0] <= 58 + 8 and 29 - 8 <= ms[1] - ms[0] <= 29 + 8:
            on_time += 1
    assert on_time >= len(seconds) - 1, by_second


def test_a_hanging_api_delays_the_exit_only_to_the_limit(api, aggr, run_agent):
    agent = run_agent(api.url, aggr.address)
    started(agent)
    api.wait_for(lambda rs: len([r for r in rs if r.kind == "checkin"]) >= 2, 10)
    api.hang.set()
    t0 = time.monotonic()
    agent.signal(signal.SIGTERM)
    assert agent.wait(20) == 0
    elapsed = time.monotonic() - t0
    assert "exiting on terminated [event:timeout] [extra:clean]" in agent.text()
    assert 5.0 < elapsed < 8.0, elapsed


def test_a_signal_during_a_slow_start_up_check_in(api, aggr, run_agent):
    api.delay_for["checkin"] = 30
    agent = run_agent(api.url, aggr.address)
    api.wait_for(lambda rs: any(r.kind == "checkin" for r in rs), 10)
    t0 = time.monotonic()
    agent.signal(signal.SIGTERM)
    assert agent.wait(20) == 0
    assert time.monotonic() - t0 < 8.0
    assert re.search(r"exiting on terminated \[event:(sent|timeout)\] \[extra:clean\]",
                     agent.text()), agent.text()


def test_exit_codes(api, aggr, run_agent, tmp_path):
    # No token: 3. No host: 1.
    a = run_agent(api.url, aggr.address, token=None, host_id=None)
    assert a.wait() == 3
    assert "api-token flag required." in a.text()
    a = run_agent(api.url, aggr.address, host_id=None)
    assert a.wait() == 1
    assert "host-id flag required." in a.text()
    # An unusable proxy: 4.
    a = run_agent(api.url, aggr.address, "--proxy-uri=ftp://127.0.0.1:1")
    assert a.wait() == 4
    assert re.search(r"\[FATAL\] pid\[\d+\] bad proxy: unknown scheme ftp", a.text()), a.text()
    # An unreachable API with fetch-config on: 7.
    a = run_agent(f"http://127.0.0.1:{closed_port()}/api", aggr.address)
    assert a.wait() == 7
    assert "failed to get config from the API:" in a.text()
    # An illegal log type: 1, before anything else is opened.
    a = run_agent(api.url, aggr.address, "--fetch-config=false", "--log-type=console")
    assert a.wait() == 1
    assert re.search(r"\[FATAL\] .*illegal value for --log-type:console", a.text()), a.text()


def test_a_second_instance_for_the_same_host_exits_with_5(api, aggr, run_agent):
    first = run_agent(api.url, aggr.address)
    started(first)
    second = run_agent(api.url, aggr.address)
    assert second.wait() == 5
    assert "another instance appears to be running" in second.text()
    # ...and what an operator needs beyond it: the file and the reason.
    assert re.search(r"\[WARN\] pid\[\d+\] cannot take the process lock: lock \S+/lock/"
                     r"qv-docdb-control_4242: resource temporarily unavailable",
                     second.text()), second.text()
    assert first.proc.poll() is None
    # A supervisor child takes no lock and runs beside it.
    child = run_agent(api.url, aggr.address, env={"__QV_SUPERVISOR": "1"})
    started(child)
    assert child.proc.poll() is None
    for a in (first, child):
        a.signal(signal.SIGTERM)
        assert a.wait() == 0


def test_log_file_receives_everything_including_the_lock_failure(api, aggr, run_agent, tmp_path):
    first = run_agent(api.url, aggr.address)
    started(first)
    second = run_agent(api.url, aggr.address, "--log-type=file")
    assert second.wait() == 5
    log = (tmp_path / "log" / f"{NAME}.log").read_text()
    assert "another instance appears to be running" in log
    mode = stat.S_IMODE(os.stat(tmp_path / "log" / f"{NAME}.log").st_mode)
    assert mode & 0o007 == 0, oct(mode)
    first.signal(signal.SIGTERM)
    assert first.wait() == 0


@pytest.mark.parametrize("journal", [True, False], ids=["stderr-is-the-journal", "stderr-is-a-pipe"])
def test_lock_failure_also_reaches_the_journal_the_log_file_took_over(
        api, aggr, run_agent, tmp_path, journal):
    """Under systemd standard error is the journal (JOURNAL_STREAM names its
    device and inode) until the log file takes it over, before the lock is
    taken: the reason for exit 5 must reach the journal too, else the
    journal shows only a restart loop. Any other standard error keeps what
    it got before."""
    first = run_agent(api.url, aggr.address)
    started(first)
    r, w = os.pipe()
    st = os.fstat(w)
    stream = f"{st.st_dev}:{st.st_ino}" if journal else f"{st.st_dev}:{st.st_ino + 1}"
    second = run_agent(api.url, aggr.address, "--log-type=file", output=w,
                       env={"JOURNAL_STREAM": stream})
    os.close(w)
    assert second.wait() == 5
    with os.fdopen(r, "rb") as f:
        seen = f.read().decode()
    reason = (r"cannot take the process lock: lock \S+/lock/qv-docdb-control_4242: "
              r"resource temporarily unavailable")
    if journal:
        assert "<3>another instance appears to be running\n" in seen, seen
        assert re.search("<3>" + reason + "\n", seen), seen
    else:
        assert seen == ""
    log = (tmp_path / "log" / f"{NAME}.log").read_text()
    assert "another instance appears to be running" in log
    assert re.search(r"\[WARN\] pid\[\d+\] " + reason, log), log
    first.signal(signal.SIGTERM)
    assert first.wait() == 0


def test_the_manual_page_describes_every_option(run_agent):
    """Every option the agent accepts, hidden ones included, has an entry in
    qv-docdb-control(8): an option added to the agent but not to the page
    fails here."""
    agent = run_agent("http://127.0.0.1:1/api", "127.0.0.1:9", "--help-secret")
    assert agent.wait() == 0
    block = agent.text().split("Flag  ")[0]
    names = re.findall(r"^  -([a-z][a-z-]*)=", block, re.M)
    assert {"host-id", "log-max-size", "parameter-store-prefix", "help-secret"} <= set(names)
    page = open(os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "man",
                             f"{NAME}.8")).read()
    # Options are named on the page's bold macro lines, with roff's "\-".
    bold = [l for l in page.splitlines() if re.match(r"\.(B|BI|BR) ", l)]
    entries = {m.replace("\\-", "-") for l in bold
               for m in re.findall(r"\\-(?:\\-)?([a-z](?:[a-z]|\\-)*)", l)}
    missing = sorted(set(names) - entries)
    assert not missing, f"options without an entry in {NAME}(8): {missing}"
