"""Health reports to a service manager: the agent started with NOTIFY_SOCKET
pointing at a datagram socket of the test, which plays the manager."""
import os
import shutil
import signal
import socket
import tempfile
import threading
import time

import pytest


class Manager:
    """A datagram socket standing in for the service manager's notification
    socket (a short path under /tmp, or an abstract name); records every
    message with the moment it arrived and what the API had seen by then."""

    def __init__(self, api=None, abstract=False):
        self.dir = tempfile.mkdtemp(prefix="qvn", dir="/tmp")
        self.address = (f"@qv-e2e-notify-{os.getpid()}-{id(self)}" if abstract
                        else os.path.join(self.dir, "notify.sock"))
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + self.address[1:] if abstract else self.address)
        self.sock.settimeout(0.2)
        self.api = api
        self.messages = []  # (monotonic time, text, API request kinds so far)
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while self.running:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            kinds = []
            if self.api:
                with self.api.lock:
                    kinds = [r.kind for r in self.api.requests]
            with self.lock:
                self.messages.append((time.monotonic(), data.decode(), kinds))
                self.changed.notify_all()

    def texts(self):
        with self.lock:
            return [m[1] for m in self.messages]

    def wait_for(self, prefix, timeout=15.0):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for m in self.messages:
                    if m[1].startswith(prefix):
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {prefix!r} in {[m[1] for m in self.messages]}")
                self.changed.wait(left)

    def close(self):
        self.running = False
        self.thread.join(5)
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def manager(api):
    m = Manager(api)
    yield m
    m.close()


def fields(message):
    return dict(line.split("=", 1) for line in message.split("\n"))


@pytest.mark.parametrize("abstract", [False, True], ids=["path", "abstract"])
def test_ready_after_the_first_check_in_then_watchdog_pings_and_stopping(
        api, aggr, run_agent, abstract):
    manager = Manager(api, abstract)
    try:
        agent = run_agent(api.url, aggr.address, env={
            "NOTIFY_SOCKET": manager.address, "WATCHDOG_USEC": "4000000"})
        _, ready, kinds = manager.wait_for("READY=1")
        # Start-up is complete: the check-in and the start-up event went out
        # before, and the status line says so and where telemetry goes.
        assert kinds[:4] == ["config-fetch", "config-report", "checkin", "event"], kinds
        status = fields(ready)["STATUS"]
        assert status.startswith("checked in ") and " UTC; " in status, status
        assert f"sending to {aggr.address}" in status, status
        assert "e2e-token" not in " ".join(manager.texts())

        # A ping at least every half of WATCHDOG_USEC (2 s), from the
        # per-second path.
        time.sleep(7)
        with manager.lock:
            pings = [m[0] for m in manager.messages if m[1] == "WATCHDOG=1"]
        assert len(pings) >= 3, manager.texts()
        gaps = [b - a for a, b in zip(pings, pings[1:])]
        assert max(gaps) < 2.6, gaps

        agent.signal(signal.SIGTERM)
        manager.wait_for("STOPPING=1", 5)
        assert agent.wait(15) == 0
        texts = manager.texts()
        assert texts.count("READY=1\nSTATUS=" + status) == 1, texts
        assert texts.index(next(t for t in texts if t.startswith("STOPPING=1"))) > \
            texts.index("READY=1\nSTATUS=" + status)
    finally:
        manager.close()


def test_no_watchdog_pings_for_another_process(api, aggr, run_agent, manager):
    agent = run_agent(api.url, aggr.address, env={
        "NOTIFY_SOCKET": manager.address, "WATCHDOG_USEC": "2000000", "WATCHDOG_PID": "1"})
    manager.wait_for("READY=1")
    time.sleep(3)
    assert "WATCHDOG=1" not in manager.texts()
    agent.signal(signal.SIGTERM)
    assert agent.wait(15) == 0


@pytest.mark.parametrize("case", ["no-token", "bad-proxy", "lock-held", "no-aggregator"])
def test_nothing_ready_when_start_up_fails(api, aggr, run_agent, manager, tmp_path, case):
    env = {"NOTIFY_SOCKET": manager.address, "WATCHDOG_USEC": "2000000"}
    holder = None
    if case == "no-token":
        agent, code = run_agent(api.url, aggr.address, token=None, env=env), 3
    elif case == "bad-proxy":
        agent, code = run_agent(api.url, aggr.address, "--proxy-uri=ftp://127.0.0.1:1", env=env), 4
    elif case == "lock-held":
        holder = run_agent(api.url, aggr.address)
        holder.wait_for_line(r"Using aggregator URI", 15)
        agent, code = run_agent(api.url, aggr.address, env=env), 5
    else:
        # The start-up check-in and event succeed, but telemetry has nowhere
        # to go: the agent ends with 1 and never said it was ready.
        agent, code = run_agent(api.url, str(tmp_path / "none.sock"), env=env), 1
    assert agent.wait(20) == code, agent.text()
    if case == "no-aggregator":
        assert api.of_kind("checkin"), "start-up got as far as the check-in"
    time.sleep(0.3)
    assert not [t for t in manager.texts() if "READY=1" in t], manager.texts()
    if holder:
        holder.signal(signal.SIGTERM)
        assert holder.wait(15) == 0


# WATCHDOG_USEC at and past the longest timeout the agent can hold
# (9223372036854775 µs, about 292 years), 2^63, the service manager's
# "infinity" and a number past 64 bits: never a ping on every tick.
@pytest.mark.parametrize("usec,first_ping,warning", [
    ("9223372036854775", True, None),
    ("9223372036854776", False, "larger than 9223372036854775 microseconds"),
    ("9223372036854775808", False, "larger than 9223372036854775 microseconds"),
    ("18446744073709551615", False, None),
    ("18446744073709551616", False, "larger than 9223372036854775 microseconds"),
], ids=["at-the-bound", "past-the-bound", "2^63", "infinity", "past-64-bits"])
def test_a_watchdog_timeout_too_long_to_hold_sends_no_pings(api, aggr, run_agent, manager, usec,
                                                            first_ping, warning):
    agent = run_agent(api.url, aggr.address, env={
        "NOTIFY_SOCKET": manager.address, "WATCHDOG_USEC": usec})
    manager.wait_for("READY=1")
    time.sleep(3)
    # At the bound: the one ping at the start, the next one centuries away.
    assert manager.texts().count("WATCHDOG=1") == (1 if first_ping else 0), manager.texts()
    if warning:
        assert f"[WARN] pid[{agent.proc.pid}] no watchdog pings to the service manager: " \
               f"WATCHDOG_USEC={usec}: {warning}" in agent.text()
    else:
        assert "WATCHDOG_USEC" not in agent.text()
    agent.signal(signal.SIGTERM)
    assert agent.wait(15) == 0
