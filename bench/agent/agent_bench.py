#!/usr/bin/env python3
"""Whole-agent timings against a local API stand-in (a benchmark, not a test):

  - exec to the first check-in arriving at the API (fetch-config on);
  - SIGTERM to process exit with a healthy API.

Usage: bench/agent/agent_bench.py AGENT_BIN AGGR_DUMP_BIN [runs]
Prints the median and the spread of each over the runs (default 20).
"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from fake_api import FakeApi  # noqa: E402


def one_run(agent_bin, aggr_addr, api, workdir):
    with api.lock:
        api.requests.clear()
    start_wall = time.time()
    p = subprocess.Popen([agent_bin, f"--api-uri={api.url}", f"--aggr-uri={aggr_addr}",
                          "--api-token=bench", "--host-id=77", "--log-type=stderr",
                          f"--lock-dir={workdir}"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        reqs = api.wait_for(lambda rs: any(r.kind == "checkin" for r in rs), 15)
        first_checkin = next(r for r in reqs if r.kind == "checkin").time
        t_checkin = first_checkin - start_wall
        # Let the loop's tasks start and the first sample go out.
        api.wait_for(lambda rs: len([r for r in rs if r.kind == "checkin"]) >= 2, 15)
        t1 = time.monotonic()
        p.send_signal(signal.SIGTERM)
        code = p.wait(15)
        t_exit = time.monotonic() - t1
        assert code == 0, code
        return t_checkin, t_exit
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def main():
    agent_bin, dump_bin = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    api = FakeApi().start()
    dump = subprocess.Popen([dump_bin, "127.0.0.1:0"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    try:
        line = dump.stderr.readline()
        aggr_addr = line.split("listening on udp ")[1].split()[0]
        checkins, exits = [], []
        with tempfile.TemporaryDirectory() as d:
            for _ in range(runs):
                c, e = one_run(agent_bin, aggr_addr, api, d)
                checkins.append(c * 1000)
                exits.append(e * 1000)
        for label, xs in (("exec -> first check-in", checkins), ("SIGTERM -> exit", exits)):
            print(f"{label:24} median {statistics.median(xs):7.1f} ms  "
                  f"min {min(xs):7.1f} ms  max {max(xs):7.1f} ms  ({runs} runs)")
    finally:
        dump.terminate()
        dump.wait()
        api.stop()


if __name__ == "__main__":
    main()
