"""A whole run of an agent built with a sanitizer (AddressSanitizer with
UndefinedBehaviorSanitizer and LeakSanitizer, or ThreadSanitizer): start-up
against the stand-in API and aggregator, seconds of ticks, SIGTERM. Any
report the sanitizer writes fails the run. Skipped for a binary built
without one; scripts/test runs it with the sanitizer builds."""
import os
import re
import signal
import subprocess
import time

import pytest

import conftest
from conftest import Aggregator


def sanitizer_of(path):
    with open(path, "rb") as f:
        image = f.read()
    if b"__tsan_init" in image:
        return "thread"
    if b"__asan_init" in image:
        return "address"
    return None


KIND = sanitizer_of(conftest.AGENT) if conftest.AGENT else None
# Set by the sanitizer stages of scripts/test, so that a wrong binary fails
# instead of skipping.
EXPECTED = os.environ.get("QV_EXPECT_SANITIZER")
pytestmark = pytest.mark.skipif(KIND is None and not EXPECTED,
                                reason="the agent is not a sanitizer build")


def test_the_binary_is_the_expected_sanitizer_build():
    assert KIND == (EXPECTED or KIND)


def leak_check_can_run():
    """LeakSanitizer stops the process's threads through ptrace, which some
    sandboxes and debuggers forbid; it then fails every exit. A run of the
    agent that only prints its version shows whether it can work here."""
    r = subprocess.run([conftest.AGENT, "--version"], capture_output=True, text=True,
                       env=dict(os.environ, ASAN_OPTIONS="detect_leaks=1"))
    return "LeakSanitizer has encountered a fatal error" not in r.stderr


def sanitizer_env(log_dir):
    prefix = str(log_dir / "report")
    if KIND == "thread":
        return {"TSAN_OPTIONS": f"halt_on_error=1:exitcode=66:log_path={prefix}"}
    leaks = 1 if leak_check_can_run() else 0
    return {"ASAN_OPTIONS": f"halt_on_error=1:detect_leaks={leaks}:log_path={prefix}",
            "UBSAN_OPTIONS": f"halt_on_error=1:print_stacktrace=1:log_path={prefix}"}


def reports(log_dir):
    return {p.name: p.read_text(errors="replace") for p in log_dir.iterdir()}


@pytest.mark.parametrize("shutdown", ["answered", "api-hangs"])
def test_a_sanitized_run_reports_nothing(api, run_agent, tmp_path, monkeypatch, shutdown):
    log_dir = tmp_path / "sanitizer"
    log_dir.mkdir()
    env = sanitizer_env(log_dir)
    for k, v in env.items():  # the aggregator stand-in runs sanitized as well
        monkeypatch.setenv(k, v)
    aggr = Aggregator("127.0.0.1:0")
    try:
        agent = run_agent(api.url, aggr.address, env=env)
        agent.wait_for_line(r"starting, sending to", 60)
        api.wait_for(lambda rs: len([r for r in rs if r.kind == "checkin"]) >= 2, 60)
        time.sleep(4)
        if shutdown == "api-hangs":
            # The shutdown ends at its time limit with the event task still
            # running: the leak check then sees a process in mid-request.
            api.hang.set()
        agent.signal(signal.SIGTERM)
        code = agent.wait(30)
        assert reports(log_dir) == {}
        assert code == 0, agent.text()
        line = agent.wait_for_line(r"\(exiting\): cntMetrics=", 1)
        sent = int(re.search(r"cntMetrics=(\d+)", line).group(1))
        deadline = time.monotonic() + 5
        while len(aggr.observations()) < sent and time.monotonic() < deadline:
            time.sleep(0.05)
        assert sent > 0 and len(aggr.observations()) == sent
    finally:
        aggr.stop()
        # Also when a step above failed: a sanitizer that halted the agent
        # tells why here.
        assert reports(log_dir) == {}
