"""Load and concurrency on a real server.

gunicorn (one worker, the threads worker class) serves the blueprint over the
SQLite stand-in with the sample data.  Inside the worker, one thread runs the
job over and over and another rebinds module globals of all three modules
to equivalent classes and back (see reliability_support.Churn).  Meanwhile
a pool of clients sends requests over every route for a bounded time and
count.  Every answer must be well formed and agree with the sample data, no
answer may be a 5xx, the same worker must still serve at the end, and its
resident memory must not grow from the second to the last third of the run.
Requests per second and the memory figures are printed (-s) and recorded as
properties of the test.
"""

from __future__ import annotations

import collections
import concurrent.futures
import itertools
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

import reliability_support as rs
from conftest import MODULES_DIR, compiled_file
from velmora.sample import SOURCEHASHES

pytest.importorskip("flask_openapi3")
pytest.importorskip("gunicorn")

DURATION = 10.0  # seconds of load
MAX_REQUESTS = 40_000
CLIENTS = 16
SERVER_THREADS = 8
STARTUP = 60.0
# Resident memory may move by this much between the two thirds: allocator
# noise, not a trend.
RSS_SLACK_KB = 2048
RSS_SLACK_RATIO = 0.02

H = SOURCEHASHES
ARTISTS = [(1, "a1", H[(1, "a1")]), (1, "a2", H[(1, "a2")]), (2, "a1", H[(2, "a1")]), (2, "a4", H[(2, "a4")])]
TRACKS = [(1, "t1", H[(1, "a1")]), (1, "t2", H[(1, "a2")])]
MIX_KEYS = {"id", "title", "description", "type", "sourcehash", "userid", "timestamp", "saved", "artist", "trackcount"}


@pytest.fixture(autouse=True, scope="module")
def built_modules():
    missing = [stem for stem in ("because", "brevin", "tolland") if compiled_file(stem) is None]
    if missing:
        pytest.skip(f"no built {', '.join(missing)} in {MODULES_DIR} (run ./dev build)")


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def request(base, method, path, body=None, *, raw=None, content_type="application/json", timeout=30):
    """(status, content type, decoded body or text) of one request; HTTP errors are answers too."""
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    req = urllib.request.Request(base + path, data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", content_type)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as answer:
            status, ctype, payload = answer.status, answer.headers.get_content_type(), answer.read()
    except urllib.error.HTTPError as err:
        status, ctype, payload = err.code, err.headers.get_content_type(), err.read()
    text = payload.decode("utf-8", "replace")
    if ctype == "application/json":
        return status, ctype, json.loads(text)
    return status, ctype, text


class Server:
    """gunicorn in a session of its own, with its output in a file."""

    def __init__(self, logfile):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(rs.TESTS_DIR), str(rs.HOST_DIR), env.get("PYTHONPATH")]))
        env["MIXES_MODULES_DIR"] = str(MODULES_DIR)
        env[rs.CHURN_ENV] = "1"
        self.logfile = logfile
        self.log = open(logfile, "w+")
        self.proc = subprocess.Popen(
            [
                sys.executable, "-m", "gunicorn",
                "--bind", f"127.0.0.1:{self.port}",
                "--workers", "1",
                "--worker-class", "gthread",
                "--threads", str(SERVER_THREADS),
                "--timeout", "120",
                "--graceful-timeout", "5",
                "--log-level", "warning",
                "reliability_support:create_app()",
            ],
            cwd=rs.TESTS_DIR,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=self.log,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
        deadline = time.monotonic() + STARTUP
        while True:
            if self.proc.poll() is not None:
                raise AssertionError(f"gunicorn exited with {self.proc.returncode}:\n{self.output()}")
            try:
                self.first = self.stats()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError(f"gunicorn did not answer within {STARTUP} s:\n{self.output()}") from None
                time.sleep(0.2)
        self.worker = self.first["pid"]

    def stats(self) -> dict:
        status, _, body = request(self.base, "GET", rs.STATS_PATH, timeout=10)
        assert status == 200, body
        return body

    def digest(self) -> str:
        status, _, body = request(self.base, "GET", rs.SNAPSHOT_PATH, timeout=30)
        assert status == 200, body
        return body["digest"]

    def rss_kb(self) -> int:
        with open(f"/proc/{self.worker}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS")

    def alive(self) -> bool:
        return self.proc.poll() is None and os.path.exists(f"/proc/{self.worker}")

    def wait_for_job_runs(self, n, seconds=30.0):
        """Waits until the job has run ``n`` more times from now."""
        target = self.stats()["job_runs"] + n
        deadline = time.monotonic() + seconds
        while self.stats()["job_runs"] < target:
            assert time.monotonic() < deadline, "the job stopped running"
            time.sleep(0.05)

    def output(self) -> str:
        self.log.flush()
        with open(self.logfile) as log:
            return log.read()[-6000:]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        self.log.close()


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    srv = Server(tmp_path_factory.mktemp("gunicorn") / "server.log")
    yield srv
    srv.stop()


# ---------------------------------------------------------------------------
# The requests and what each answer must be


def _mix_ok(mix, userid, mixid, sourcehash, kind):
    assert isinstance(mix, dict) and MIX_KEYS <= set(mix), mix
    assert (mix["userid"], mix["id"], mix["sourcehash"], mix["type"]) == (userid, mixid, sourcehash, kind), mix
    assert isinstance(mix["saved"], bool), mix


def _listing(expected, kind):
    def check(status, body):
        assert status == 200 and isinstance(body, list), (status, body)
        assert len(body) == len(expected), body
        for mix, (userid, mixid, sourcehash) in zip(body, expected):
            _mix_ok(mix, userid, mixid, sourcehash, kind)

    return check


def _fetched(userid, mixid, sourcehash, kind, trackcount):
    def check(status, body):
        assert status == 200, (status, body)
        _mix_ok(body, userid, mixid, sourcehash, kind)
        assert isinstance(body.get("tracks"), list) and len(body["tracks"]) == trackcount, body

    return check


def _answer(expected, status_expected):
    def check(status, body):
        assert (status, body) == (status_expected, expected), (status, body)

    return check


def _rejected(status, body):
    assert status == 422 and isinstance(body, list) and body, (status, body)


def _fetch_path(mixid, sourcehash):
    return "/plugins/mixes/?" + urllib.parse.urlencode({"mixid": mixid, "sourcehash": sourcehash})


SAVED = {"msg": "Mixes saved"}

# (name, method, path, body, check)
PLAN = [
    ("list-artists", "GET", "/plugins/mixes/artists", None, _listing(ARTISTS, "artist")),
    ("list-tracks", "GET", "/plugins/mixes/tracks", None, _listing(TRACKS, "track")),
    ("fetch-stored-artist", "GET", _fetch_path("a1", H[(1, "a1")]), None, _fetched(1, "a1", H[(1, "a1")], "artist", 4)),
    ("fetch-stored-track", "GET", _fetch_path("t2", H[(1, "a2")]), None, _fetched(1, "t2", H[(1, "a2")], "track", 3)),
    ("fetch-table-artist", "GET", _fetch_path("a1", H[(2, "a1")]), None, _fetched(2, "a1", H[(2, "a1")], "artist", 3)),
    ("fetch-table-track", "GET", _fetch_path("t1", H[(2, "a1")]), None, _fetched(2, "t1", H[(2, "a1")], "track", 3)),
    ("fetch-no-track-mix", "GET", _fetch_path("t4", H[(2, "a4")]), None, _answer({"msg": "Mix not found"}, 404)),
    ("fetch-unknown", "GET", _fetch_path("a1", "nope"), None, _answer({"msg": "Mix not found"}, 404)),
    ("fetch-invalid-id", "GET", _fetch_path("x1", H[(1, "a1")]), None, _answer({"msg": "Invalid mix ID"}, 400)),
    ("save-artist", "POST", "/plugins/mixes/save", {"mixid": "a1", "type": "artist", "sourcehash": H[(1, "a1")]},
     _answer(SAVED, 200)),
    ("save-track", "POST", "/plugins/mixes/save", {"mixid": "t1", "type": "track", "sourcehash": H[(1, "a1")]},
     _answer(SAVED, 200)),
    ("save-other-user", "POST", "/plugins/mixes/save", {"mixid": "a4", "type": "artist", "sourcehash": H[(2, "a4")]},
     _answer(SAVED, 200)),
    ("save-invalid-type", "POST", "/plugins/mixes/save", {"mixid": "a1", "type": "album", "sourcehash": H[(1, "a1")]},
     _answer({"msg": "Invalid mix type"}, 400)),
    ("list-invalid-kind", "GET", "/plugins/mixes/albums", None, _rejected),
]


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.statuses = collections.Counter()
        self.by_route = collections.Counter()
        self.problems: list[str] = []
        self.latencies: list[float] = []

    def add(self, name, status, seconds, problem=None):
        with self.lock:
            self.statuses[status] += 1
            self.by_route[name] += 1
            self.latencies.append(seconds)
            if problem and len(self.problems) < 50:
                self.problems.append(f"{name}: {problem}")


def client_loop(base, tally, counter, deadline):
    while time.monotonic() < deadline:
        i = next(counter)
        if i >= MAX_REQUESTS:
            return
        name, method, path, body, check = PLAN[i % len(PLAN)]
        started = time.monotonic()
        try:
            status, _, answer = request(base, method, path, body)
        except Exception as exc:  # noqa: BLE001 - a dropped connection is a finding
            tally.add(name, "error", time.monotonic() - started, repr(exc))
            continue
        problem = None
        try:
            check(status, answer)
        except AssertionError as exc:
            problem = f"{status}: {str(exc)[:300]}"
        tally.add(name, status, time.monotonic() - started, problem)


def sample_rss(server, samples, stop, started):
    while not stop.wait(0.2):
        try:
            samples.append((time.monotonic() - started, server.rss_kb()))
        except (OSError, AssertionError):
            return


def test_concurrent_load_with_job_and_rebinding(server, record_property):
    tally = Tally()
    counter = itertools.count()
    samples: list[tuple[float, int]] = []
    stop = threading.Event()
    started = time.monotonic()
    sampler = threading.Thread(target=sample_rss, args=(server, samples, stop, started), daemon=True)
    sampler.start()
    deadline = started + DURATION
    with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
        for future in [pool.submit(client_loop, server.base, tally, counter, deadline) for _ in range(CLIENTS)]:
            future.result()
    elapsed = time.monotonic() - started
    stop.set()
    sampler.join()

    served = sum(tally.statuses.values())
    rps = served / elapsed
    stats = server.stats()
    thirds = [[kb for t, kb in samples if lo * elapsed / 3 <= t < hi * elapsed / 3] for lo, hi in ((1, 2), (2, 3.01))]
    second, last = (statistics.median(part) if part else 0 for part in thirds)
    growth = last - second
    report = {
        "requests": served,
        "seconds": round(elapsed, 2),
        "requests_per_second": round(rps, 1),
        "statuses": dict(sorted((str(k), v) for k, v in tally.statuses.items())),
        "median_latency_ms": round(1000 * statistics.median(tally.latencies), 2) if tally.latencies else None,
        "rss_kb_start": samples[0][1] if samples else None,
        "rss_kb_second_third_median": second,
        "rss_kb_last_third_median": last,
        "rss_kb_max": max((kb for _, kb in samples), default=None),
        "rss_samples": len(samples),
        "job_runs": stats["job_runs"] - server.first["job_runs"],
        "rebinds": stats["swaps"] - server.first["swaps"],
    }
    for key, value in report.items():
        record_property(key, value)
    print("\nload:", json.dumps(report))

    assert not tally.problems, "\n".join(tally.problems[:15])
    assert not [s for s in tally.statuses if s == "error" or s >= 500], tally.statuses
    assert set(tally.by_route) == {name for name, *_ in PLAN}
    assert stats["job_errors"] == [] and stats["swap_errors"] == [], stats
    assert report["job_runs"] > 0 and report["rebinds"] > 0, stats
    # The same worker still serves: it neither died nor was replaced.
    assert server.alive() and stats["pid"] == server.worker, server.output()
    status, _, _ = request(server.base, "GET", "/plugins/mixes/artists")
    assert status == 200
    assert len(samples) >= 10, samples
    # With the address sanitizer preloaded, freed memory sits in its
    # quarantine and the resident size grows by design.
    if not os.environ.get("MIXES_SANITIZE"):
        assert growth <= max(RSS_SLACK_KB, RSS_SLACK_RATIO * second), (
            f"resident memory grew from {second} kB to {last} kB\n{samples}")

    # Once the job has rebuilt the store after the last save, the store and
    # the table agree on what was saved: alice's a1 (as artist and as track)
    # and bob's a4.
    server.wait_for_job_runs(2)
    saved = {(m["userid"], m["id"]): m["saved"] for m in request(server.base, "GET", "/plugins/mixes/artists")[2]}
    assert saved == {(1, "a1"): True, (1, "a2"): False, (2, "a1"): False, (2, "a4"): True}
    tracks = {(m["userid"], m["id"]): m["saved"] for m in request(server.base, "GET", "/plugins/mixes/tracks")[2]}
    assert tracks == {(1, "t1"): True, (1, "t2"): False}
    for mixid, owner, saved_now in [("a1", (1, "a1"), True), ("t1", (1, "a1"), True), ("a4", (2, "a4"), True),
                                    ("a2", (1, "a2"), False)]:
        status, _, body = request(server.base, "GET", _fetch_path(mixid, H[owner]))
        assert status == 200 and body["saved"] is saved_now, (mixid, body)


# (name, method, path, body bytes, content type, expected status)
SERVER_REJECTS = [
    ("request-line-too-long", "GET", _fetch_path("a" + "x" * 10000, "h"), None, None, 400),
    ("not-json", "POST", "/plugins/mixes/save", b"{not json", "application/json", 422),
    ("oversized-not-json", "POST", "/plugins/mixes/save", b"[" + b"x" * 5_000_000, "application/json", 422),
    ("unknown-type", "POST", "/plugins/mixes/save",
     json.dumps({"mixid": "a1", "type": "album", "sourcehash": H[(1, "a1")]}).encode(), "application/json", 400),
    ("empty-mixid", "GET", _fetch_path("", H[(1, "a1")]), None, None, 400),
    ("unknown-kind", "GET", "/plugins/mixes/albums", None, None, 422),
    ("wrong-method", "DELETE", "/plugins/mixes/tracks", None, None, 405),
]


def test_malformed_requests_through_the_server(server):
    server.wait_for_job_runs(2)  # the store is settled after any earlier saves
    before = server.digest()
    answers = {}
    for name, method, path, raw, ctype, expected in SERVER_REJECTS:
        status, got_type, body = request(server.base, method, path, raw=raw, content_type=ctype or "application/json")
        answers[name] = (status, got_type, str(body)[:120])
        assert status == expected, answers[name]
        if name not in ("request-line-too-long", "wrong-method"):
            assert got_type == "application/json", answers[name]
    server.wait_for_job_runs(1)
    assert server.digest() == before
    assert server.alive() and server.stats()["pid"] == server.worker
