"""Orderly shutdown of the agent binary in the situations that used to end
it some other way: a signal early in start-up, a log destination that
blocks, and a standard-error reader that goes away."""
import fcntl
import os
import re
import signal
import threading

F_SETPIPE_SZ = 1031


def shutdown_events(api):
    return [r for r in api.of_kind("event") if r.json["type"] == "Agent Shutdown"]


def test_a_signal_during_the_configuration_report_shuts_down_in_order(api, aggr, run_agent):
    # The handlers are in place before start-up reports its configuration, so a
    # signal sent while that report is in flight takes the orderly way. The
    # API's request handler sends it before answering: the earliest moment
    # from which the agent promises an orderly exit. A start-up that raced
    # the installation would lose only now and then, hence many fresh starts
    # (each takes a fraction of a second).
    api.delay_for["config-report"] = 30
    pid = {}
    known = threading.Event()

    def on_request(req):
        if req.kind == "config-report":
            known.wait(10)
            os.kill(pid["agent"], signal.SIGTERM)

    api.on_request = on_request
    for run in range(1, 21):
        known.clear()
        agent = run_agent(api.url, aggr.address)
        pid["agent"] = agent.proc.pid
        known.set()
        assert agent.wait(20) == 0, agent.text()
        assert re.search(r"exiting on terminated \[event:sent\] \[extra:clean\]",
                         agent.text()), agent.text()
        assert len(shutdown_events(api)) == run


def unread_pipe():
    """A pipe with the smallest buffer; returns (read end, write end)."""
    r, w = os.pipe()
    fcntl.fcntl(w, F_SETPIPE_SZ, 4096)
    return r, w


def fill(w):
    """Fills the pipe behind w to the brim, through a descriptor of its own:
    the agent's copy of w must stay blocking."""
    own = os.open(f"/proc/self/fd/{w}", os.O_WRONLY | os.O_NONBLOCK)
    try:
        while True:
            os.write(own, b"x" * 512)
    except BlockingIOError:
        pass
    finally:
        os.close(own)


def run_on_unread_pipe(api, aggr, run_agent):
    """Starts the agent with standard error on an unread pipe and waits until
    it is in its steady state; returns (agent, read end, write end)."""
    r, w = unread_pipe()
    agent = run_agent(api.url, aggr.address, output=w)
    api.wait_for(lambda rs: len([q for q in rs if q.kind == "checkin"]) >= 2, 15)
    assert agent.proc.poll() is None
    return agent, r, w


def test_a_blocked_standard_error_does_not_hold_up_the_exit(api, aggr, run_agent):
    agent, r, w = run_on_unread_pipe(api, aggr, run_agent)
    try:
        # From now on every line the agent writes blocks, the final one too.
        fill(w)
        agent.signal(signal.SIGTERM)
        assert agent.wait(10) == 0
    finally:
        os.close(r)
        os.close(w)


def test_a_vanished_standard_error_reader_loses_lines_not_the_agent(api, aggr, run_agent):
    agent, r, w = run_on_unread_pipe(api, aggr, run_agent)
    try:
        os.close(r)
        r = None
        # The shutdown writes log lines before it sends the event and exits;
        # each of them now fails.
        agent.signal(signal.SIGTERM)
        assert agent.wait(10) == 0
        assert len(shutdown_events(api)) == 1
    finally:
        if r is not None:
            os.close(r)
        os.close(w)
