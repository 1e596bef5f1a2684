"""Orderly shutdown of the agent binary in the situations that used to end
it some other way: a signal early in start-up, a log destination that
blocks, and a standard-error reader that goes away."""
import os
import re
import signal
import threading

NAME = "qv-docdb-control"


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
