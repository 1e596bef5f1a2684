"""The agent end to end when the network misbehaves: connections dropped
mid-request, odd answers, a proxy that never answers, and where the
operating system keeps its trusted roots."""
import os
import shutil
import socket
import ssl
import subprocess
import threading
import time

import pytest

import conftest
from fake_api import FakeApi


class DropConnection(Exception):
    """Raised from the API stand-in to drop a connection without answering."""


def drop_quietly(api):
    # The dropped connection is the point of the test, not worth a traceback.
    api.server.handle_error = lambda request, client_address: None


def test_a_start_up_event_whose_connection_drops_is_not_sent_again(aggr, run_agent):
    api = FakeApi()
    dropped = []

    def on_request(req):
        # The event arrives on the connection the check-ins kept alive; the
        # server reads it whole and then drops the connection unanswered.
        if req.kind == "event" and not dropped:
            dropped.append(req)
            raise DropConnection()

    api.on_request = on_request
    drop_quietly(api)
    api.start()
    try:
        agent = run_agent(api.url, aggr.address)
        agent.wait_for_line(r"could not send agent startup event to API", 15)
        # The loop's next check-in shows start-up has moved on.
        api.wait_for(lambda rs: len([r for r in rs if r.kind == "checkin"]) >= 2, 10)
        startups = [r for r in api.of_kind("event") if r.json["type"] == "Agent Startup"]
        assert len(startups) == 1, startups
        agent.signal()
        assert agent.wait() == 0
    finally:
        api.stop()


def test_switching_protocols_to_the_config_fetch_ends_start_up(api, aggr, run_agent):
    api.status_for["config-fetch"] = (101, b"")
    agent = run_agent(api.url, aggr.address)
    assert agent.wait(15) == 7
    out = agent.text()
    assert "failed to get config from the API:" in out, out
    assert "unexpected 101 Switching Protocols answer" in out, out
    assert [r.kind for r in api.requests] == ["config-fetch"]


def test_a_silent_socks_proxy_fails_start_up_naming_the_handshake(api, aggr, run_agent):
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(4)
    port = silent.getsockname()[1]
    held = []
    stop = threading.Event()

    def accept():
        silent.settimeout(0.2)
        while not stop.is_set():
            try:
                held.append(silent.accept()[0])  # accepted, never answered
            except OSError:
                pass

    t = threading.Thread(target=accept, daemon=True)
    t.start()
    try:
        t0 = time.monotonic()
        agent = run_agent(api.url, aggr.address, f"--proxy-uri=socks5://127.0.0.1:{port}")
        # The dial limit of 30 s ends it, not the request's 60 s.
        assert agent.wait(50) == 7
        elapsed = time.monotonic() - t0
        out = agent.text()
        assert (f"proxy: failed to read greeting from SOCKS5 proxy at 127.0.0.1:{port}: "
                f"i/o timeout") in out, out
        assert "awaiting headers" not in out, out
        assert elapsed < 45, elapsed
        assert held and not api.requests
    finally:
        stop.set()
        t.join(5)
        for c in held:
            c.close()
        silent.close()


def can_unshare():
    if not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode == 0


def debian_layout(tmp_path, system_roots, ca):
    """The layout of systems that ship their roots as one bundle file in the
    OpenSSL certificate directory, with no hashed names: the system's
    directory holds only the bundle, with the test CA in it. Gives the mount
    commands that stage it."""
    paths = ssl.get_default_verify_paths()
    cadir = os.path.realpath(paths.openssl_capath)
    cafile = os.path.realpath(paths.openssl_cafile)
    store = tmp_path / "store"
    store.mkdir()
    bundle = store / os.path.basename(cafile)
    bundle.write_text(system_roots + ca)
    mounts = [f'mount --bind "{store}" "{cadir}"']
    if os.path.dirname(cafile) != cadir:
        mounts.append(f'mount --bind "{bundle}" "{cafile}"')
    return mounts


def rhel_layout(tmp_path, system_roots, ca):
    """The layout of the RHEL family (Amazon Linux 2023 too), where OpenSSL's
    directory is /etc/pki/tls: cert.pem and certs/ca-bundle.crt are links to
    the one bundle under /etc/pki/ca-trust, and certs/ holds no hashed names.
    /etc is replaced by a copy made of links to the real entries, with
    /etc/pki added and /etc/ssl left out, so that no other store is there;
    the host's OpenSSL directory becomes /etc/pki/tls, as if OpenSSL had been
    built for that layout. Gives the mount commands that stage it."""
    real_etc, etc = tmp_path / "real-etc", tmp_path / "etc"
    real_etc.mkdir()
    etc.mkdir()
    for name in os.listdir("/etc"):
        if name in ("ssl", "pki"):
            continue
        link = os.path.join("/etc", name)
        os.symlink(os.readlink(link) if os.path.islink(link) else real_etc / name, etc / name)
    pem = etc / "pki/ca-trust/extracted/pem"
    pem.mkdir(parents=True)
    (pem / "tls-ca-bundle.pem").write_text(system_roots + ca)
    tls = etc / "pki/tls"
    (tls / "certs").mkdir(parents=True)
    (tls / "private").mkdir()
    os.symlink("/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", tls / "cert.pem")
    os.symlink("/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", tls / "certs/ca-bundle.crt")
    openssl_dir = os.path.dirname(ssl.get_default_verify_paths().openssl_cafile)
    conf = os.path.join(openssl_dir, "openssl.cnf")
    if os.path.exists(conf):
        shutil.copyfile(conf, tls / "openssl.cnf")
    return [f'mount --bind /etc "{real_etc}"', f'mount --bind "{etc}" /etc',
            f'mount --bind /etc/pki/tls "{openssl_dir}"']


@pytest.mark.skipif(not can_unshare(), reason="needs unprivileged user and mount namespaces")
@pytest.mark.parametrize("layout", [debian_layout, rhel_layout], ids=["debian", "rhel"])
def test_a_ca_only_in_the_systems_bundle_file_is_trusted(aggr, run_agent, tmp_path, monkeypatch,
                                                         layout):
    # The agent runs in a private mount namespace where the system's only
    # store of roots is one bundle file, laid out as the distribution family
    # lays it out, with the test CA in it; no SSL_CERT_* variable points
    # anywhere.
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1",
                    "-addext", "basicConstraints=critical,CA:TRUE"],
                   check=True, capture_output=True)
    cafile = os.path.realpath(ssl.get_default_verify_paths().openssl_cafile)
    system_roots = open(cafile).read() if os.path.exists(cafile) else ""
    mounts = " && ".join(layout(tmp_path, system_roots, cert.read_text()))
    wrapper = tmp_path / "in-namespace"
    wrapper.write_text("#!/bin/sh\n"
                       f"exec unshare -rm sh -c '{mounts} && exec \"$0\" \"$@\"' "
                       f"\"{conftest.AGENT}\" \"$@\"\n")
    wrapper.chmod(0o755)
    monkeypatch.setattr(conftest, "AGENT", str(wrapper))

    api = FakeApi()
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(str(cert), str(key))
    api.server.socket = tls.wrap_socket(api.server.socket, server_side=True)
    api.url = api.url.replace("http://", "https://")
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    api.start()
    try:
        agent = run_agent(api.url, aggr.address)
        api.wait_for(lambda rs: any(r.kind == "checkin" for r in rs), 15)
        agent.wait_for_line(r"starting, sending to", 10)
        agent.signal()
        assert agent.wait() == 0
    finally:
        api.stop()


def test_a_fifo_named_as_the_roots_bundle_does_not_hang_start_up(aggr, run_agent, tmp_path):
    # SSL_CERT_FILE naming a FIFO that nobody writes once hung the first TLS
    # handshake, and with it start-up, for ever and without a word. It is
    # now passed over with a warning, and the roots come from the directory.
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1",
                    "-addext", "basicConstraints=critical,CA:TRUE"],
                   check=True, capture_output=True)
    certs = tmp_path / "certs"
    certs.mkdir()
    subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", str(cert)],
                                  check=True, capture_output=True, text=True).stdout.strip()
    (certs / f"{subject_hash}.0").write_text(cert.read_text())
    fifo = tmp_path / "bundle.pem"
    os.mkfifo(fifo)

    api = FakeApi()
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(str(cert), str(key))
    api.server.socket = tls.wrap_socket(api.server.socket, server_side=True)
    api.url = api.url.replace("http://", "https://")
    api.start()
    agent = run_agent(api.url, aggr.address,
                      env={"SSL_CERT_FILE": str(fifo), "SSL_CERT_DIR": str(certs)})
    try:
        api.wait_for(lambda rs: any(r.kind == "checkin" for r in rs), 15)
        agent.wait_for_line(rf"\[WARN\] pid\[\d+\] TLS roots file {fifo}: not a regular file; "
                            r"not used", 5)
        agent.signal()
        assert agent.wait() == 0
    finally:
        agent.kill()  # a hung agent would hold the stand-in's handshake
        api.stop()
