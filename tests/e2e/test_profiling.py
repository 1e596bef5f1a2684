"""Profiling end to end: the option's failures, the upload of each kind of
profile to the stand-in API, and the profiles read back by independent
readers (a JavaScript decoder and the standard profile tool), including the
packaged, stripped agent's profile named from its debugging-symbols
package."""
import base64
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import time
import zlib

import pytest

NAME = "qv-docdb-control"
PROBE = os.environ.get("QV_PROF_PROBE_BIN", "")
# The Debian package and its dbgsym package (scripts/package); scripts/test
# sets this after packaging.
PACKAGE_DIR = os.environ.get("QV_PACKAGE_DIR", "")
# The standard profile tool as its project ships it, which names native
# code from debugging symbols through addr2line or llvm-symbolizer (the copy
# inside the Go toolchain reads function names from DWARF alone, which
# names almost no C++ function, and cannot match files by build ID).
# scripts/setup builds it from Debian's source package.
PPROF = os.environ.get("QV_PPROF_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tools", "pprof")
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


def pprof(tmp_path, *args, binary_path=None):
    """The standard profile tool, kept out of $HOME; binary_path is where it
    looks for programs and their symbols by build ID."""
    if not os.access(PPROF, os.X_OK):
        pytest.skip(f"no profile tool at {PPROF} (scripts/setup builds it)")
    home = tmp_path / "pprofhome"
    home.mkdir(exist_ok=True)
    env = dict(os.environ, HOME=str(home), PPROF_TMPDIR=str(home),
               PPROF_BINARY_PATH=str(binary_path or home / "none"))
    out = subprocess.run([PPROF, *args], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout


def top_entries(top):
    """-top's rows as (flat, cum, name), after the header that names the
    columns; times in seconds."""
    def seconds(t):
        m = re.fullmatch(r"([0-9.]+)(ns|us|µs|ms|s|m|h)?", t)
        scale = {"ns": 1e-9, "us": 1e-6, "µs": 1e-6, "ms": 1e-3, "s": 1, "m": 60, "h": 3600}
        return float(m.group(1)) * scale.get(m.group(2) or "s", 1)
    rows = []
    for line in top.split("flat%", 1)[1].splitlines()[1:]:
        f = line.split(None, 5)
        if len(f) == 6:
            rows.append((seconds(f[0]), seconds(f[3]), f[5]))
    return rows


def one_byte_chunks(handler):
    """Answers with 7.5 MiB in chunks of one byte: reading it keeps the
    agent busy for a few seconds of processor time."""
    handler.send_response(200)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Transfer-Encoding", "chunked")
    handler.end_headers()
    piece = b"1\r\n \r\n" * 65536
    try:
        for _ in range(120):
            handler.wfile.write(piece)
        handler.wfile.write(b"0\r\n\r\n")
    except OSError:
        pass  # the agent stopped reading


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
        # The tasks that are threads of their own; the aggregator sender has
        # handed itself to the main task's event loop by now.
        tasks = {v for k, v in summary["labels"] if k == "task"}
        assert {"signals", "profiling", "SendLoop", "SendEvents"} <= tasks, tasks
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


# Only the thread-creation kind: with the mutex kind the agent's memory also
# moves with the machine's load (its wait table and naming cache fill, within
# their bounds, with what the stack walks read), which hides the record this
# looks for. That nothing is recorded while the kind is another is the unit
# test's (ThreadCreateProfile.CountsBySiteOnlyWhileRecordingAndWithinItsLimit).
@pytest.mark.parametrize("kind", ["threadcreate"])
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


def test_the_packaged_agent_profile_is_named_from_its_debug_package(api, aggr, run_agent,
                                                                     tmp_path):
    """The stripped agent names in its profile only what its dynamic symbols
    name, and says so: with the dbgsym package's file, found by the build ID
    that the profile carries, the standard tool names the busy function and
    the agent's internal ones as well."""
    if not PACKAGE_DIR:
        pytest.skip("QV_PACKAGE_DIR is not set (scripts/test sets it after scripts/package)")
    deb, = glob.glob(os.path.join(PACKAGE_DIR, f"{NAME}_*.deb"))
    ddeb, = glob.glob(os.path.join(PACKAGE_DIR, f"{NAME}-dbgsym_*.ddeb"))
    root, dbg = tmp_path / "root", tmp_path / "dbg"
    subprocess.run(["dpkg-deb", "-x", deb, str(root)], check=True)
    subprocess.run(["dpkg-deb", "-x", ddeb, str(dbg)], check=True)
    program = root / "usr" / "bin" / NAME
    # The busy work: the start-up check-in's answer, read while the first
    # profile runs.
    api.raw_for["checkin"] = one_byte_chunks
    agent = run_agent(api.url, aggr.address, "--profiling=cpu/4s", binary=program)
    api.wait_for(lambda rs: any(r.kind == "profile" for r in rs), 30)
    path = tmp_path / "cpu.pb.gz"
    path.write_bytes(profile_bytes(profiles(api)[0]))
    agent.signal(signal.SIGTERM)
    assert agent.wait() == 0

    # No mapping claims names it lacks (the checker fails on that), and the
    # program's mapping, first, carries the program's build ID.
    summary = node_check(path, "cpu")
    mine = summary["mappings"][0]
    notes = subprocess.run(["readelf", "-n", str(program)], capture_output=True, text=True,
                           check=True).stdout
    assert mine["file"] == str(program)
    assert mine["buildId"] == re.search(r"Build ID: ([0-9a-f]+)", notes).group(1)
    assert mine["unnamed"] > 0 and not mine["hasFunctions"], mine
    alone = top_entries(go_pprof(tmp_path, "-top", str(path)))
    assert alone, "the profile holds no samples"
    named_alone = {name for _, _, name in alone}

    # The debugging symbols, found by build ID in the dbgsym package's tree,
    # staged with the program where the tool looks: <dir>/<build ID>/.
    build_id = mine["buildId"]
    debug = dbg / "usr" / "lib" / "debug" / ".build-id" / build_id[:2] / f"{build_id[2:]}.debug"
    assert debug.is_file(), f"no debugging symbols for build ID {build_id} in {ddeb}"
    # The symbol tools find the file by the name the program links to.
    link = subprocess.run(["readelf", "--string-dump=.gnu_debuglink", str(program)],
                          capture_output=True, check=True).stdout.decode("latin-1")
    stage = tmp_path / "binaries" / build_id
    stage.mkdir(parents=True)
    shutil.copy(program, stage / NAME)
    shutil.copy(debug, stage / re.search(r"\]\s+(\S+)", link).group(1))
    named = top_entries(pprof(tmp_path, "-top", str(path), binary_path=tmp_path / "binaries"))
    total = sum(flat for flat, _, _ in named)
    cum = {name: c for _, c, name in named}
    # The busy function: reading the answer's body, internal to the
    # transport, and under it most of the profile.
    busy = [n for n in cum if re.match(r"(\S+::)?readBody\b", n)]
    assert busy and cum[busy[0]] >= total / 2, named
    assert not any("readBody" in n for n in named_alone)
    # More functions the profile alone left as addresses, the transport's
    # own among them.
    assert any("RoundTrip" in n for n in cum) and not any("RoundTrip" in n for n in named_alone)
