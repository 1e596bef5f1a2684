#!/usr/bin/env python3
"""The agent's own processor time at steady state, with `--profiling=cpu/10s`
and without (a benchmark, not a test). The target is under 2 % more.

Usage: bench/prof/cpu_overhead.py AGENT_BIN AGGR_DUMP_BIN [seconds] [rounds]

Each round runs the agent against a local API stand-in and a local
aggregator, lets it settle for 12 s (past its first upload), then reads the processor time of its threads from
/proc over the measured window (default 60 s: at an idle agent's few
milliseconds per 10 s, shorter windows are mostly noise). Rounds alternate
between the two settings (default 3 each); the medians are printed, and the
median of the per-round differences, which cancels slow drifts of the
machine's load. The profiling task's own time (its thread is named
"profiling") is printed too: it is most of the cost and, unlike the
difference of two noisy totals, is measured directly. What it leaves out
(the sampling signal's handler on the other threads, the kernel's timer
book-keeping) is a few ticks per interval for an idle agent.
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

def cpu_seconds(pid, thread=None):
    """Processor time of the agent's live threads (only those named
    `thread` when given), in nanosecond detail (the per-process tick
    counts are too coarse for an idle agent)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            if thread is not None:
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    if f.read().strip() != thread:
                        continue
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total / 1e9


def one(agent_bin, aggr_addr, api, extra, seconds):
    with tempfile.TemporaryDirectory() as d:
        p = subprocess.Popen([agent_bin, f"--api-uri={api.url}", f"--aggr-uri={aggr_addr}",
                              "--api-token=bench", "--host-id=77", "--log-type=stderr",
                              f"--lock-dir={d}", *extra],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(12)
            c0, t0 = cpu_seconds(p.pid), cpu_seconds(p.pid, "profiling")
            time.sleep(seconds)
            used = cpu_seconds(p.pid) - c0
            task = cpu_seconds(p.pid, "profiling") - t0
            p.send_signal(signal.SIGTERM)
            p.wait(15)
            return used / seconds, task / seconds
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()


def main():
    agent_bin, dump_bin = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    api = FakeApi().start()
    dump = subprocess.Popen([dump_bin, "127.0.0.1:0"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    try:
        line = dump.stderr.readline()
        aggr = line.split("listening on udp ")[1].split()[0]
        off, on, task = [], [], []
        for _ in range(rounds):
            off.append(one(agent_bin, aggr, api, [], seconds)[0])
            used, own = one(agent_bin, aggr, api, ["--profiling=cpu/10s"], seconds)
            on.append(used)
            task.append(own)
        m_off, m_on = statistics.median(off), statistics.median(on)
        print(f"profiling off: {m_off * 100:.3f} % of a processor (runs {off})")
        print(f"cpu/10s:       {m_on * 100:.3f} % of a processor (runs {on})")
        diff = statistics.median(b - a for a, b in zip(off, on))
        print(f"difference:    {diff * 100:+.4f} % of a processor (median per round)")
        m_task = statistics.median(task)
        print(f"profiling task: {m_task * 100:.4f} % of a processor, "
              f"{m_task * 10 * 1e6:.0f} us per 10 s (runs {task})")
        if m_off > 0:
            print(f"overhead:      {(m_on / m_off - 1) * 100:+.1f} % (medians), "
                  f"{diff / m_off * 100:+.1f} % (per-round difference), "
                  f"{m_task / m_off * 100:+.1f} % (the profiling task's own time)")
    finally:
        api.stop()
        dump.terminate()
        dump.wait()


if __name__ == "__main__":
    main()
