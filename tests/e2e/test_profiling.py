"""Profiling end to end: the option's failures, the upload of each kind of
profile to the stand-in API, and the profiles read back by independent
readers (a JavaScript decoder and the standard profile tool)."""
import base64
import json
import os
import shutil
import signal
import subprocess
import time
import zlib

import pytest

NAME = "qv-docdb-control"
PROBE = os.environ.get("QV_PROF_PROBE_BIN", "")
CHECKER = os.path.join(os.path.dirname(__file__), "..", "node", "pprof", "check.cjs")

SAMPLE_TYPES = {
    "cpu": "samples/count,cpu/nanoseconds",
    "heap": "alloc_objects/count,alloc_space/bytes,inuse_objects/count,inuse_space/bytes",
    "block": "contentions/count,delay/nanoseconds",
    "mutex": "contentions/count,delay/nanoseconds",
    "stacks": "goroutine/count",
    "threadcreate": "threadcreate/count",
}


def profile_bytes(req):
    """The profile carried by an upload: one JSON string of Base64, holding
    exactly one gzip member (a buffer not emptied would hold more)."""
    assert isinstance(req.json, str), req
    raw = base64.b64decode(req.json, validate=True)
    d = zlib.decompressobj(wbits=31)
    d.decompress(raw)
    assert d.eof and d.unused_data == b"", "more than one profile in the upload"
    return raw


def node_check(path, kind):
    if shutil.which("node") is None:
        pytest.skip("no node")
    out = subprocess.run(["node", CHECKER, str(path), SAMPLE_TYPES[kind]],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def go_pprof(tmp_path, *args):
    """The standard profile tool, kept off the network and out of $HOME."""
    if shutil.which("go") is None:
        pytest.skip("no go")
    home = tmp_path / "gohome"
    home.mkdir(exist_ok=True)
    env = dict(os.environ, HOME=str(home), GOCACHE=str(home / "cache"),
               GOPATH=str(home / "path"), GOFLAGS="-mod=mod", GOPROXY="off",
               GOTOOLCHAIN="local", GOTELEMETRY="off", PPROF_TMPDIR=str(home))
    out = subprocess.run(["go", "tool", "pprof", *args], capture_output=True, text=True,
                         env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout


def profiles(api):
    return api.of_kind("profile")


def _varint(buf, i):
    v = shift = 0
    while True:
        b = buf[i]
        i += 1
        v |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return v, i


def proto_fields(buf):
    """(field number, value) of each field of one protocol-buffer message:
    an int for a varint, bytes for a length-delimited field."""
    i = 0
    while i < len(buf):
        key, i = _varint(buf, i)
        if key & 7 == 0:
            v, i = _varint(buf, i)
            yield key >> 3, v
        elif key & 7 == 2:
            n, i = _varint(buf, i)
            yield key >> 3, buf[i:i + n]
            i += n
        else:
            raise ValueError(f"wire type {key & 7}")


def packed(value):
    """The integers of a repeated field, packed (bytes) or not (an int)."""
    if isinstance(value, int):
        return [value]
    out, i = [], 0
    while i < len(value):
        v, i = _varint(value, i)
        out.append(v)
    return out


def read_samples(raw):
    """Each sample of a gzip-compressed profile as (labels, values)."""
    top = list(proto_fields(zlib.decompress(raw, wbits=31)))
    strings = [v.decode() for f, v in top if f == 6]
    out = []
    for f, v in top:
        if f != 2:
            continue
        labels, values = {}, []
        for g, w in proto_fields(v):
            if g == 2:
                values += packed(w)
            elif g == 3:
                label = dict(proto_fields(w))
                labels[strings[label.get(1, 0)]] = strings[label.get(2, 0)]
        out.append((labels, values))
    return out


def rss_anon_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    raise AssertionError("no RssAnon")


@pytest.mark.parametrize("option,message", [
    ("heap", "prof: option 'heap' isn't type/duration"),
    ("cpu/1m/x", "prof: option 'cpu/1m/x' isn't type/duration"),
    ("heap/abc", "prof: bad duration in option 'heap/abc': invalid duration \"abc\""),
    ("disk/1m", "prof: bad profile type in option 'disk/1m'"),
    ("cpu/0s", "prof: bad duration in option 'cpu/0s': the interval must be greater than zero"),
])
def test_a_bad_option_is_logged_and_the_agent_goes_on(api, aggr, run_agent, option, message):
    agent = run_agent(api.url, aggr.address, f"--profiling={option}")
    line = agent.wait_for_line(r"prof: ", 15)
    assert line.endswith("[INFO] pid[%d] %s" % (agent.proc.pid, message)), line
    api.wait_for(lambda rs: sum(r.kind == "checkin" for r in rs) >= 2, 15)
    assert agent.proc.poll() is None
    assert profiles(api) == []
    agent.signal(signal.SIGTERM)
    assert agent.wait() == 0


@pytest.mark.parametrize("kind", list(SAMPLE_TYPES))
def test_each_kind_uploads_a_profile_the_readers_accept(api, aggr, run_agent, tmp_path, kind):
    agent = run_agent(api.url, aggr.address, f"--profiling={kind}/1s")
    agent.wait_for_line(r"\[INFO\] pid\[\d+\] will send %s profile every 1s$" % kind, 15)
    announced = time.time()
    req = api.wait_for(lambda rs: any(r.kind == "profile" for r in rs), 15)
    req = profiles(api)[0]
    agent.wait_for_line(r"\[INFO\] pid\[\d+\] sent %s profile$" % kind, 10)
    # No profile at time zero: the first one ends one interval after start.
    assert req.time - announced >= 0.8
    assert req.method == "POST"
    assert req.path == f"/api/v2/hosts/4242/agents/{NAME}/profiles/{kind}"
    assert req.headers["content-encoding"] == "gzip"
    assert req.headers["authorization"] == "Bearer e2e-token"
    path = tmp_path / f"{kind}.pb.gz"
    path.write_bytes(profile_bytes(req))
    summary = node_check(path, kind)
    assert any(m["buildId"] for m in summary["mappings"])
    if kind == "stacks":
        tasks = {v for k, v in summary["labels"] if k == "task"}
        assert {"signals", "profiling", "SendLoop", "aggregator"} <= tasks, tasks
    if kind == "threadcreate":
        # Creation sites are kept from the profiling task's start: the
        # tasks started after it are there, the earlier ones are not.
        tasks = {v for k, v in summary["labels"] if k == "task"}
        assert {"SendLoop", "SendEvents", "aggregator"} <= tasks, tasks
        assert not {"signals", "profiling"} & tasks, tasks
    go_pprof(tmp_path, "-raw", str(path))
    agent.signal(signal.SIGTERM)
    assert agent.wait() == 0


def test_a_failed_upload_is_dropped_and_the_next_comes_an_interval_later(api, aggr, run_agent,
                                                                          tmp_path):
    api.status_for["profile"] = (500, b"")
    agent = run_agent(api.url, aggr.address, "--profiling=heap/1s")
    api.wait_for(lambda rs: sum(r.kind == "profile" for r in rs) >= 2, 15)
    agent.wait_for_line(r"\[WARN\] pid\[\d+\] error sending heap profile: ", 5)
    first, second = profiles(api)[:2]
    # Not retried: the next upload is the next capture, one interval on.
    assert 0.8 <= second.time - first.time <= 3, (first.time, second.time)
    for i, req in enumerate((first, second)):
        path = tmp_path / f"p{i}.pb.gz"
        path.write_bytes(profile_bytes(req))
        node_check(path, "heap")
    api.status_for.pop("profile")
    agent.wait_for_line(r"\[INFO\] pid\[\d+\] sent heap profile$", 5)
    agent.signal(signal.SIGTERM)
    assert agent.wait() == 0


def test_an_interval_under_a_millisecond_is_announced_in_us(api, aggr, run_agent):
    # Every upload takes a second: so short an interval is no busy loop.
    api.delay_for["profile"] = 1
    agent = run_agent(api.url, aggr.address, "--profiling=heap/10us")
    agent.wait_for_line(r"\[INFO\] pid\[\d+\] will send heap profile every 10us$", 15)
    api.wait_for(lambda rs: any(r.kind == "profile" for r in rs), 15)
    agent.signal(signal.SIGTERM)
    assert agent.wait() == 0


def test_an_interval_too_long_to_schedule_never_comes_due(api, aggr, run_agent):
    """The longest interval the option reads: its deadline lies past what the
    clock can hold, so the task waits for ever instead of wrapping round
    into the past and uploading without pause."""
    agent = run_agent(api.url, aggr.address, "--profiling=heap/2562047h47m16.8s")
    agent.wait_for_line(
        r"\[INFO\] pid\[\d+\] will send heap profile every 2562047h47m16.8s$", 15)
    api.wait_for(lambda rs: sum(r.kind == "checkin" for r in rs) >= 2, 15)
    time.sleep(2)
    assert profiles(api) == []
    assert "sent heap profile" not in agent.text()
    agent.signal(signal.SIGTERM)
    assert agent.wait() == 0


@pytest.mark.parametrize("kind,args,function", [
    ("cpu", ["-top"], "BusyLoopInProbe"),
    ("heap", ["-sample_index=alloc_space", "-top"], "AllocateInProbe"),
])
def test_the_standard_tool_names_the_known_site(tmp_path, kind, args, function):
    assert PROBE, "QV_PROF_PROBE_BIN is not set"
    path = tmp_path / f"{kind}.pb.gz"
    subprocess.run([PROBE, kind, str(path)], check=True, timeout=60)
    node_check(path, kind)
    top = go_pprof(tmp_path, *args, str(path))
    # The entries follow the header line that names the columns.
    entries = top.split("flat%")[1].splitlines()[1:6]
    assert any(function in e for e in entries), top


@pytest.mark.parametrize("kind", ["threadcreate", "mutex"])
def test_connections_without_end_leave_no_record_behind(api, aggr, run_agent, kind):
    """Each new connection to an API named by host name resolves the name on
    a short-lived task. Behind a load balancer that closes idle connections
    the agent meets one per check-in, for months: whether or not a profile
    of creation sites is asked for, the agent must not keep one record per
    task. Frequent profile uploads stand in for the check-ins."""
    api.close_every = True
    agent = run_agent(f"http://localhost:{api.port}/api", aggr.address,
                      f"--profiling={kind}/1ms")
    warm, end = 500, 3000
    api.wait_for(lambda rs: len(rs) >= warm, 60)
    before = rss_anon_kib(agent.proc.pid)
    api.wait_for(lambda rs: len(rs) >= end, 300)
    grown = rss_anon_kib(agent.proc.pid) - before
    assert len(api.conns) >= end, "connections were kept open"
    # One record per task would be about 270 bytes each: over 600 KiB here.
    assert grown < 256, f"{grown} KiB more after {end - warm} connections"
    if kind == "threadcreate":
        last = read_samples(profile_bytes(profiles(api)[-1]))
        # Counted by creation site, not listed one by one.
        assert len(last) < 64, len(last)
        resolved = sum(v[0] for labels, v in last if labels.get("task") == "resolver")
        assert resolved >= end - warm
    agent.signal(signal.SIGTERM)
    assert agent.wait() == 0
