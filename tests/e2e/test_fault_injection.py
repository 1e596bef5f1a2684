"""The agent end to end against a hostile world: an API that refuses, hangs,
trickles, resets or answers nonsense; an aggregator that is absent,
restarts, never reads or cannot be opened; a log that vanishes or fills up;
a lock directory nothing can be written to; configuration files that never
end; and a SIGTERM at any moment of start-up.

Each row of CASES names the fault and, next to it, what the agent must do.
Every run must also end without a crash and without hanging: the agent's
own exits come within seconds, a SIGTERM after start-up gives exit 0 within
the 5.5 s shutdown limit plus its grace. The rows are independent agents
with their own stand-ins, so they run side by side (see `outcomes`)."""
import concurrent.futures
import contextlib
import os
import random
import re
import resource
import shutil
import signal
import socket
import struct
import threading
import time
import zlib

import pytest

from conftest import Agent, Aggregator
from fake_api import FakeApi

NAME = "qv-docdb-control"
SHUTDOWN_BOUND = 10.0  # the 5.5 s limit and its grace, with room for a busy machine


class DropConnection(Exception):
    """Raised from the API stand-in to drop a connection without answering."""


class World:
    """The stand-ins and private directories of one case, and its agent."""

    def __init__(self, root):
        self.root = root
        self.api = FakeApi()
        self.api.server.handle_error = lambda *a: None  # dropped on purpose
        self.api.start()
        self.aggr = None
        self.agent = None
        self.cleanups = []
        (root / "log").mkdir()

    def udp_aggregator(self):
        self.aggr = Aggregator("127.0.0.1:0")
        self.cleanups.append(self.aggr.stop)
        return self.aggr.address

    def start(self, *extra, aggr_uri=None, log_type="stderr", token="fault-token",
              preexec=None, output=None):
        if aggr_uri is None:
            aggr_uri = self.udp_aggregator()
        args = [f"--api-uri={self.api.url}", f"--aggr-uri={aggr_uri}", "--host-id=4242",
                f"--log-dir={self.root / 'log'}", f"--lock-dir={self.root / 'lock'}",
                f"--log-type={log_type}"]
        if token:
            args.append(f"--api-token={token}")
        self.log_type = log_type
        self.agent = Agent(args + list(extra), output=output, preexec_fn=preexec)
        return self.agent

    def checkins(self, n, timeout=15):
        self.api.wait_for(lambda rs: len([r for r in rs if r.kind == "checkin"]) >= n, timeout)

    def exits_alone(self, timeout=20):
        return self.agent.wait(timeout)

    def terminate(self):
        """SIGTERM; returns (exit code, seconds it took)."""
        assert self.agent.proc.poll() is None, f"died early:\n{self.agent.text()}"
        t0 = time.monotonic()
        self.agent.signal(signal.SIGTERM)
        code = self.agent.wait(SHUTDOWN_BOUND + 5)
        return code, time.monotonic() - t0

    def close(self):
        if self.agent:
            self.agent.kill()
        for c in reversed(self.cleanups):
            c()
        self.api.stop()


def orderly(world):
    code, took = world.terminate()
    assert code == 0, world.agent.text()
    assert took < SHUTDOWN_BOUND, took
    if world.log_type == "stderr" and world.agent.reader:
        assert re.search(r"exiting on terminated \[event:\w+\] \[extra:[\w:]+\]",
                         world.agent.text()), world.agent.text()


def fatal(code, text):
    """An exit of its own with `code` and a line containing `text`."""
    def check(world):
        assert world.exits_alone() == code, world.agent.text()
        assert text in world.agent.text(), world.agent.text()
    return check


# ---- answers the API stand-in gives by hand --------------------------------

def hang(api):
    return lambda h: api.release.wait()


def head(h, status="200 OK", length=None, extra="", close=True):
    # The stand-in closes every connection it answers by hand, and says so
    # unless the case is about a connection that must not be reused anyway.
    line = f"HTTP/1.1 {status}\r\n" + ("Connection: close\r\n" if close else "") + extra
    if length is not None:
        line += f"Content-Length: {length}\r\n"
    h.wfile.write((line + "\r\n").encode())
    h.wfile.flush()


def hang_mid_body(api):
    def answer(h):
        head(h, length=100)
        h.wfile.write(b'{"log-level": ')
        h.wfile.flush()
        api.release.wait()
    return answer


def trickle_forever(api):
    def answer(h):
        head(h, length=1 << 20)
        while not api.release.wait(0.2):
            h.wfile.write(b" ")
            h.wfile.flush()
    return answer


def slow_loris(body):
    def answer(h):
        data = (f"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(body)}\r\n\r\n{body}").encode()
        for i in range(len(data)):
            h.wfile.write(data[i:i + 1])
            h.wfile.flush()
            time.sleep(0.02)
    return answer


def redirect(h):
    head(h, "302 Found", 0, "Location: http://127.0.0.1:1/elsewhere\r\n")


def garbage(h):
    h.wfile.write(b"\x00\xff\xfeSSH-2.0-not-http\r\n\r\n" + os.urandom(64))
    h.wfile.flush()


def reset_mid_body(h):
    head(h, length=100)
    h.wfile.write(b'{"log-level": "6", ')
    h.wfile.flush()
    h.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    h.connection.close()


_bomb = []


def make_gzip_bomb():
    # One gibibyte of zeros in about a megabyte.
    if not _bomb:
        z = zlib.compressobj(9, zlib.DEFLATED, 31)
        chunk = bytes(1 << 20)
        _bomb.append(b"".join(z.compress(chunk) for _ in range(1024)) + z.flush())


def gzip_bomb(h):
    head(h, length=len(_bomb[0]),
         extra="Content-Type: application/json\r\nContent-Encoding: gzip\r\n")
    h.wfile.write(_bomb[0])
    h.wfile.flush()


def read_then_drop(h):
    raise DropConnection()


# ---- the cases --------------------------------------------------------------

def api_fault_at_fetch(answer, expect):
    def case(w):
        w.api.raw_for["config-fetch"] = answer
        w.start()
        expect(w)
    return case


def refused_from_the_start(w):
    w.api.stop()
    w.start()
    fatal(7, "failed to get config from the API:")(w)


def fetch_hangs_then_sigterm(answer):
    # Start-up is still before its signal handlers: the default action.
    def case(w):
        w.api.raw_for["config-fetch"] = answer(w.api)
        w.start()
        w.api.wait_for(lambda rs: rs, 10)
        time.sleep(0.2)
        w.agent.signal(signal.SIGTERM)
        assert w.agent.wait(SHUTDOWN_BOUND) == -signal.SIGTERM, w.agent.text()
    return case


def peak_memory_kib(pid, until):
    """The highest VmHWM seen while polling the process until `until` is
    set or the process is gone."""
    peak = 0
    while not until.is_set():
        try:
            with open(f"/proc/{pid}/status") as f:
                m = re.search(r"VmHWM:\s+(\d+)", f.read())
        except OSError:
            break
        if not m:  # a zombie: nothing more to see
            break
        peak = max(peak, int(m.group(1)))
        time.sleep(0.01)
    return peak


def fetch_gzip_bomb(w):
    make_gzip_bomb()
    w.api.raw_for["config-fetch"] = gzip_bomb
    w.start()
    done = threading.Event()
    peak = []
    watcher = threading.Thread(target=lambda: peak.append(peak_memory_kib(w.agent.proc.pid, done)))
    watcher.start()
    try:
        fatal(7, "failed to get config from the API:")(w)
    finally:
        done.set()
        watcher.join()
    assert peak[0] < 256 << 10, f"peak {peak[0]} KiB"


def fetch_slow_loris_is_read(w):
    w.api.raw_for["config-fetch"] = slow_loris('{"log-level": "6"}')
    w.start()
    w.agent.wait_for_line(r"\[DEBUG\]", 20)
    report = w.api.wait_for(lambda rs: any(r.kind == "config-report" for r in rs), 10)
    elems = next(r for r in report if r.kind == "config-report").json["Elems"]
    assert elems["log-level"] == {"value": "6", "source": "api"}
    orderly(w)


def checkin_fault_then_sigterm(answer):
    def case(w):
        w.api.raw_for["checkin"] = answer(w.api)
        w.start()
        w.checkins(1)
        time.sleep(0.5)
        orderly(w)
    return case


def checkin_reset_mid_body(w):
    # The status line said 200 and a check-in reads no answer, so it counts
    # as done; the broken connection is not reused for the event.
    w.api.raw_for["checkin"] = reset_mid_body
    w.start()
    w.agent.wait_for_line(r"sent agent startup event to API", 15)
    orderly(w)


def checkin_switching_protocols(w):
    # The connection that said 101 is not reused: the next request goes out
    # on a fresh one and is answered.
    w.api.raw_for["checkin"] = lambda h: head(h, "101 Switching Protocols",
                                              extra="Upgrade: websocket\r\n", close=False)
    w.start()
    w.api.wait_for(lambda rs: any(r.kind == "event" for r in rs), 15)
    w.agent.wait_for_line(r"sent agent startup event to API", 10)
    orderly(w)


def refused_after_start_up(w):
    w.start()
    w.checkins(2)
    w.api.stop()  # listener and kept-alive connections gone
    orderly(w)
    assert "[event:sent]" in w.agent.text()


def checkin_read_then_dropped_is_not_sent_again(w):
    # The start-up check-in goes out on the connection the fetch and the
    # report used; the server reads it whole and drops the connection.
    dropped = []

    def answer(h):
        if not dropped:
            dropped.append(1)
            raise DropConnection()
        head(h, length=0)

    w.api.raw_for["checkin"] = answer
    w.start()
    w.api.wait_for(lambda rs: any(r.kind == "event" for r in rs), 15)
    kinds = [r.kind for r in w.api.requests]
    assert kinds[:4] == ["config-fetch", "config-report", "checkin", "event"], kinds
    orderly(w)


def shutdown_event_read_then_dropped(w):
    w.start()
    w.checkins(2)

    def answer(h):
        raise DropConnection()

    w.api.raw_for["event"] = answer
    orderly(w)
    shutdowns = [r for r in w.api.of_kind("event") if r.json["type"] == "Agent Shutdown"]
    assert len(shutdowns) == 1, shutdowns
    assert "[event:sent]" in w.agent.text()


def unix_aggregator_absent(w):
    w.start(aggr_uri=str(w.root / "nobody.sock"))
    assert w.exits_alone() == 1, w.agent.text()
    out = w.agent.text()
    assert "Ignoring aggregator URI" in out and "No valid aggregator URIs" in out, out


def unix_aggregator_restarting(w):
    path = str(w.root / "aggr.sock")
    current = [Aggregator(path)]
    w.cleanups.append(lambda: current[0].stop())
    w.start(aggr_uri=path)
    w.agent.wait_for_line(r"Using aggregator URI", 15)
    for _ in range(3):
        time.sleep(2)
        current[0].stop()
        os.unlink(path) if os.path.exists(path) else None
        current[0] = Aggregator(path)
    # The agent reconnects: the last listener gets samples within seconds.
    deadline = time.monotonic() + 10
    while not current[0].observations() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert current[0].observations(), w.agent.text()
    orderly(w)


def unix_reader_never_reads(w):
    path = str(w.root / "aggr.sock")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(4)
    held = []
    w.cleanups.append(lambda: [s.close() for s in held + [listener]])
    threading.Thread(target=lambda: held.append(listener.accept()[0]), daemon=True).start()
    w.start(aggr_uri=path)
    w.agent.wait_for_line(r"Using aggregator URI", 15)
    time.sleep(4)  # long enough to fill the socket's buffers
    orderly(w)


def unix_socket_mode_000(w):
    # Where mode bits count the socket is refused and the UDP address after
    # it is used; as root the socket itself takes the samples. Either way
    # samples arrive and the agent keeps running.
    path = str(w.root / "aggr.sock")
    unix = Aggregator(path)
    w.cleanups.append(unix.stop)
    os.chmod(path, 0)
    udp = w.udp_aggregator()
    w.start(aggr_uri=f"{path},{udp}")
    w.agent.wait_for_line(r"Using aggregator URI", 15)
    deadline = time.monotonic() + 10
    while not (unix.observations() or w.aggr.observations()) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert unix.observations() or w.aggr.observations()
    orderly(w)


def log_file_path(w):
    return w.root / "log" / f"{NAME}.log"


def log_dir_removed(w):
    w.start(log_type="file")
    w.checkins(2)
    shutil.rmtree(w.root / "log")
    time.sleep(1.5)
    orderly(w)


def log_file_becomes_directory(w):
    w.start(log_type="file")
    w.checkins(2)
    # The agent may create the file again between the two steps: retry.
    for _ in range(50):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(log_file_path(w))
        try:
            os.mkdir(log_file_path(w))
            break
        except FileExistsError:
            continue
    assert log_file_path(w).is_dir()
    time.sleep(1.5)
    orderly(w)
    assert not os.listdir(log_file_path(w))


def log_file_full(w):
    # The file is at the process's size limit from the start: every line
    # the agent writes is refused.
    limit = 64 << 10
    log_file_path(w).write_bytes(b"x" * limit)

    def limit_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    w.start("--log-level=6", log_type="file", preexec=limit_size)
    w.checkins(2)
    time.sleep(1)
    orderly(w)
    assert log_file_path(w).stat().st_size == limit


def standard_streams_closed(w):
    # With descriptors 0 to 2 closed the agent's first files and sockets get
    # those numbers: its log lines must not land in them.
    def close_std():
        for fd in (0, 1, 2):
            os.close(fd)

    devnull = open(os.devnull, "wb")
    w.cleanups.append(devnull.close)
    w.start("--log-level=6", preexec=close_std, output=devnull)
    w.checkins(2)
    time.sleep(1)
    for r in w.api.requests:
        assert b"[INFO]" not in r.raw and b"[DEBUG]" not in r.raw, r
    lock = w.root / "lock" / f"{NAME}_4242"
    assert b"[INFO]" not in lock.read_bytes()
    orderly(w)


def lock_dir_under_a_file(w):
    (w.root / "plain").write_text("")
    w.start(f"--lock-dir={w.root / 'plain' / 'lock'}")
    assert w.exits_alone() == 1, w.agent.text()
    assert "error creating locking directory (" in w.agent.text(), w.agent.text()


def lock_dir_unwritable(w):
    # /proc is a directory in which nobody, root included, creates files.
    w.start("--lock-dir=/proc")
    assert w.exits_alone() == 5, w.agent.text()
    assert "another instance appears to be running" in w.agent.text()


def config_file(make, expect_text):
    def case(w):
        path = make(w.root)
        t0 = time.monotonic()
        w.start(f"--config-file={path}")
        assert w.exits_alone(30) == 1, w.agent.text()
        assert time.monotonic() - t0 < 20
        out = w.agent.text()
        assert f"{path}" in out and expect_text in out, out
        assert not w.api.requests
    return case


def fifo_never_written(root):
    path = root / "agent.conf"
    os.mkfifo(path)
    return path


def huge_file(root):
    path = root / "agent.conf"
    with open(path, "w") as f:
        f.write('{"log-level": "4", "pad": "' + "a" * (8 << 20) + '"}')
    return path


def deep_file(root):
    path = root / "agent.conf"
    path.write_text('{"x": ' + "[" * 100000 + "]" * 100000 + "}")
    return path


# name, fault, expected outcome (written out in the case's function or here)
CASES = [
    # API, during the configuration fetch (before the signal handlers)
    ("api-refuses", refused_from_the_start, "exit 7, 'failed to get config from the API:'"),
    ("fetch-hangs-before-headers", fetch_hangs_then_sigterm(hang),
     "SIGTERM before the handlers: killed by SIGTERM"),
    ("fetch-hangs-mid-body", fetch_hangs_then_sigterm(hang_mid_body),
     "SIGTERM before the handlers: killed by SIGTERM"),
    ("fetch-500", api_fault_at_fetch(lambda h: head(h, "500 Internal Server Error", 0),
                                     fatal(7, "HTTP Status Code: 500")),
     "exit 7, 'HTTP Status Code: 500'"),
    ("fetch-302", api_fault_at_fetch(redirect, fatal(7, "does not follow HTTP redirects")),
     "exit 7, redirect not followed"),
    ("fetch-garbage", api_fault_at_fetch(garbage, fatal(7, "failed to get config from the API:")),
     "exit 7"),
    ("fetch-gzip-bomb", fetch_gzip_bomb, "exit 7, peak memory under 256 MiB"),
    ("fetch-reset-mid-body", api_fault_at_fetch(reset_mid_body,
                                                fatal(7, "failed to get config from the API:")),
     "exit 7"),
    ("fetch-slow-loris", fetch_slow_loris_is_read,
     "a trickled answer is read: its value applies; exit 0 on SIGTERM"),
    # API, after start-up (the signal handlers are in place)
    ("checkin-hangs-mid-body", checkin_fault_then_sigterm(hang_mid_body),
     "SIGTERM: exit 0 within the shutdown limit"),
    ("checkin-trickles-forever", checkin_fault_then_sigterm(trickle_forever),
     "SIGTERM: exit 0 within the shutdown limit"),
    ("checkin-reset-mid-body", checkin_reset_mid_body,
     "the check-in counts (200), the start-up event goes out; exit 0 on SIGTERM"),
    ("checkin-101", checkin_switching_protocols,
     "the 101 connection is not reused: the start-up event is sent"),
    ("api-refuses-after-start-up", refused_after_start_up,
     "SIGTERM: [event:sent] (the event failed at once), exit 0"),
    ("checkin-read-then-dropped", checkin_read_then_dropped_is_not_sent_again,
     "the POST is not sent again"),
    ("shutdown-event-read-then-dropped", shutdown_event_read_then_dropped,
     "one 'Agent Shutdown' event, [event:sent], exit 0"),
    # Aggregator
    ("aggregator-absent", unix_aggregator_absent,
     "'Ignoring aggregator URI', 'No valid aggregator URIs', exit 1"),
    ("aggregator-restarting", unix_aggregator_restarting,
     "reconnects: the newest listener gets samples; exit 0 on SIGTERM"),
    ("aggregator-never-reads", unix_reader_never_reads,
     "SIGTERM: exit 0 within the shutdown limit"),
    ("aggregator-socket-mode-000", unix_socket_mode_000,
     "samples arrive (socket or the UDP fallback); exit 0 on SIGTERM"),
    # Log and lock
    ("log-dir-removed", log_dir_removed, "lines lost, agent runs; exit 0 on SIGTERM"),
    ("log-file-becomes-directory", log_file_becomes_directory,
     "lines lost, the directory untouched; exit 0 on SIGTERM"),
    ("log-file-full", log_file_full, "lines refused, agent runs; exit 0 on SIGTERM"),
    ("standard-streams-closed", standard_streams_closed,
     "no log line in a request or the lock file; exit 0 on SIGTERM"),
    ("lock-dir-under-a-file", lock_dir_under_a_file, "exit 1, 'error creating locking directory ('"),
    ("lock-dir-unwritable", lock_dir_unwritable, "exit 5, 'another instance appears to be running'"),
    # Configuration files
    ("config-fifo-never-written", config_file(fifo_never_written, "unexpected end of input"),
     "exit 1 within the read limit, naming the file"),
    ("config-device-endless", config_file(lambda root: "/dev/zero", "bytes"),
     "exit 1, size bound named"),
    ("config-huge", config_file(huge_file, "bytes"), "exit 1, size bound named"),
    ("config-deep", config_file(deep_file, "nesting deeper than"), "exit 1, depth bound named"),
]


def run_case(fn, root):
    w = World(root)
    try:
        fn(w)
    finally:
        w.close()


@pytest.fixture(scope="module")
def outcomes(request, tmp_path_factory):
    """Runs every selected row at once, a few at a time, and hands each test
    its row's future: the rows are independent, and one after another they
    would take minutes of mostly waiting."""
    selected = [item.callspec.params["name"] for item in request.session.items
                if getattr(item, "callspec", None) and "name" in item.callspec.params
                and item.function is test_fault]
    table = {name: fn for name, fn, _ in CASES}
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=6)
    futures = {name: pool.submit(run_case, table[name], tmp_path_factory.mktemp(name))
               for name in selected}
    yield futures
    pool.shutdown(wait=True)


@pytest.mark.parametrize("name,fn,expected", CASES, ids=[c[0] for c in CASES])
def test_fault(outcomes, name, fn, expected):
    outcomes[name].result(timeout=120)


def test_sigterm_at_random_points_of_start_up(api, run_agent):
    """Before the handlers are in place a SIGTERM has its default action;
    from the configuration report on (the first request after they are in
    place) it is an orderly exit 0. Never anything else, never a hang."""
    seed = int(os.environ.get("QV_FAULT_SEED", time.time_ns() % 100000))
    rng = random.Random(seed)
    aggr = Aggregator("127.0.0.1:0")
    try:
        for i in range(20):
            before = len(api.of_kind("config-report"))
            agent = run_agent(api.url, aggr.address)
            time.sleep(rng.uniform(0, 0.4))
            armed = len(api.of_kind("config-report")) > before
            agent.signal(signal.SIGTERM)
            code = agent.wait(SHUTDOWN_BOUND)
            context = f"seed {seed}, run {i}:\n{agent.text()}"
            if code == 0:
                assert "exiting on terminated [event:" in agent.text(), context
            else:
                assert code == -signal.SIGTERM and not armed, context
    finally:
        aggr.stop()
