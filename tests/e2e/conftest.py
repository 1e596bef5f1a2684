"""Fixtures for the end-to-end tests: the built binaries, a local API
stand-in, a local aggregator listener and a way to run the agent."""
import os
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from fake_api import FakeApi  # noqa: E402

AGENT = os.environ.get("QV_AGENT_BIN", "")
AGGR_DUMP = os.environ.get("QV_AGGR_DUMP_BIN", "")


@pytest.fixture
def api():
    a = FakeApi().start()
    yield a
    a.stop()


class Aggregator:
    """qv-aggr-dump listening on a free loopback UDP port or a Unix socket;
    collects the observations it prints."""

    def __init__(self, address):
        self.proc = subprocess.Popen([AGGR_DUMP, address], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.notes = []
        self.lock = threading.Lock()
        self.address = None
        ready = threading.Event()

        def read_notes():
            for line in self.proc.stderr:
                with self.lock:
                    self.notes.append(line.rstrip("\n"))
                m = re.search(r"listening on (?:udp|unix) (\S+)", line)
                if m:
                    self.address = m.group(1)
                    ready.set()

        def read_lines():
            for line in self.proc.stdout:
                with self.lock:
                    self.lines.append(line.rstrip("\n"))

        threading.Thread(target=read_notes, daemon=True).start()
        threading.Thread(target=read_lines, daemon=True).start()
        if not ready.wait(10):
            self.stop()
            raise RuntimeError("qv-aggr-dump did not start")

    def observations(self):
        with self.lock:
            return [l.split() for l in self.lines]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def aggr():
    a = Aggregator("127.0.0.1:0")
    yield a
    a.stop()


class Agent:
    """One run of the agent binary with loopback URIs and private dirs."""

    def __init__(self, args, env=None, output=None, preexec_fn=None, binary=None):
        """output: a descriptor for the agent's standard output and error;
        by default a pipe that a reader thread collects into text().
        preexec_fn: run in the child just before the agent starts.
        binary: the agent program to run, by default the built one."""
        self.output = []
        self.lock = threading.Lock()
        full_env = {k: v for k, v in os.environ.items()
                    if not k.startswith("QV_") and k not in (
                        "__QV_SUPERVISOR", "HTTP_PROXY", "HTTPS_PROXY", "http_proxy",
                        "https_proxy", "ALL_PROXY", "all_proxy", "SOCKS_SERVER")}
        full_env.update(env or {})
        self.repeat_signals = "TSAN_OPTIONS" in full_env
        self.started = time.monotonic()
        self.changed = threading.Condition(self.lock)
        program = [str(binary or AGENT)]
        if output is not None:
            self.proc = subprocess.Popen(program + args, stdout=output, stderr=output,
                                         env=full_env, preexec_fn=preexec_fn)
            self.reader = None
            return
        self.proc = subprocess.Popen(program + args, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=full_env,
                                     preexec_fn=preexec_fn)

        def read():
            for line in self.proc.stdout:
                with self.lock:
                    self.output.append(line.rstrip("\n"))
                    self.changed.notify_all()

        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()

    def text(self):
        with self.lock:
            return "\n".join(self.output)

    def wait_for_line(self, pattern, timeout=10.0):
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern)
        with self.lock:
            while True:
                for l in self.output:
                    if rx.search(l):
                        return l
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not (
                        self.reader and self.reader.is_alive()):
                    raise AssertionError(f"no line matching {pattern!r} in:\n" + "\n".join(self.output))
                self.changed.wait(min(left, 0.1))

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        if self.repeat_signals:
            # ThreadSanitizer's runtime now and then loses a signal that
            # arrives between two of its own steps. A repeat during a
            # shutdown changes nothing, so under it the signal goes again
            # every few seconds until the agent has ended.
            def repeat():
                for _ in range(5):
                    time.sleep(3)
                    if self.proc.poll() is not None:
                        return
                    self.proc.send_signal(sig)

            threading.Thread(target=repeat, daemon=True).start()

    def wait(self, timeout=15):
        code = self.proc.wait(timeout)
        if self.reader:
            self.reader.join(5)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def run_agent(tmp_path):
    """run_agent(api, aggr, *extra, env=None) starts the agent against the
    stand-ins with a private lock dir and log to stderr. An aggr of None
    leaves --aggr-uri off the command line: the test must then make sure the
    aggregator sender never starts with the default list."""
    started = []
    (tmp_path / "log").mkdir()

    def start(api_url, aggr_uri, *extra, env=None, host_id="4242", token="e2e-token",
              lock_dir=True, output=None, binary=None):
        args = [f"--api-uri={api_url}", f"--log-dir={tmp_path / 'log'}"]
        if aggr_uri is not None:
            args.append(f"--aggr-uri={aggr_uri}")
        if lock_dir:
            args.append(f"--lock-dir={tmp_path / 'lock'}")
        if token is not None:
            args.append(f"--api-token={token}")
        if host_id is not None:
            args.append(f"--host-id={host_id}")
        if not any(a.startswith("--log-type") for a in extra):
            args.append("--log-type=stderr")
        args += list(extra)
        a = Agent(args, env, output, binary=binary)
        started.append(a)
        return a

    yield start
    for a in started:
        a.kill()
