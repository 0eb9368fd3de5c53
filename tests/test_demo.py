"""The demo server: a real gunicorn serving the API on the sample data, stopped by a signal."""

from __future__ import annotations

import json
import os
import queue
import re
import shlex
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import pytest

from conftest import MODULES_DIR, REPO, compiled_file
from velmora.sample import SOURCEHASHES

pytest.importorskip("flask_openapi3")
pytest.importorskip("gunicorn")

SERVE = REPO / "demo" / "serve.py"
STARTUP_SECONDS = 60
STOP_SECONDS = 30


@pytest.fixture(autouse=True)
def built_modules():
    missing = [stem for stem in ("because", "brevin", "tolland") if compiled_file(stem) is None]
    if missing:
        pytest.skip(f"no built {', '.join(missing)} in {MODULES_DIR} (run ./dev build)")


class Demo:
    """One run of the demo in a process group of its own, its output read as it comes."""

    def __init__(self, *args):
        env = dict(os.environ)
        env["MIXES_MODULES_DIR"] = str(MODULES_DIR)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(REPO / "host"), env.get("PYTHONPATH")]))
        self.proc = subprocess.Popen(
            [sys.executable, str(SERVE), *args],
            cwd=REPO,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            start_new_session=True,
        )
        self.lines: queue.Queue[str] = queue.Queue()
        self.stdout: list[str] = []
        self.stderr: list[str] = []
        threading.Thread(target=self._read, args=(self.proc.stdout, self.stdout, True), daemon=True).start()
        threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr, False), daemon=True).start()

    def _read(self, stream, into, queued):
        for line in stream:
            into.append(line)
            if queued:
                self.lines.put(line)

    def wait_for(self, pattern, seconds=STARTUP_SECONDS):
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None and self.lines.empty():
                raise AssertionError(f"no line matching {pattern!r}\n{self.output()}")
            try:
                line = self.lines.get(timeout=min(left, 0.5))
            except queue.Empty:
                continue
            match = re.search(pattern, line)
            if match:
                return match

    def stop(self, signum):
        self.proc.send_signal(signum)
        try:
            return self.proc.wait(timeout=STOP_SECONDS)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"the demo did not stop on {signal.Signals(signum).name}\n{self.output()}")

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def output(self):
        time.sleep(0.2)  # let the readers catch up
        return "--- stdout\n" + "".join(self.stdout) + "--- stderr\n" + "".join(self.stderr)


@pytest.fixture
def start_demo():
    started = []

    def start(*args):
        demo = Demo(*args)
        started.append(demo)
        return demo

    yield start
    for demo in started:
        demo.kill()


def request(url, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, headers={"Content-Type": "application/json"} if data else {})
    try:
        with urllib.request.urlopen(req, timeout=10) as response:
            return response.status, json.loads(response.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read())


def curl_urls(output):
    """The URLs of the curl commands the demo prints, GETs and POSTs apart."""
    gets, posts = [], []
    for line in output.splitlines():
        if "curl " not in line:
            continue
        words = shlex.split(line.split("curl ", 1)[1])
        url = next(word for word in words if word.startswith("http://"))
        if "-X" in words:
            posts.append((url, json.loads(words[words.index("-d") + 1])))
        else:
            gets.append(url)
    return gets, posts


def test_demo_serves_the_api_runs_the_job_and_stops_cleanly(start_demo, tmp_path):
    db = tmp_path / "demo.sqlite3"
    demo = start_demo("--port", "0", "--db", str(db), "--every", "1")
    base = demo.wait_for(r"mixes demo on (http://127\.0\.0\.1:\d+)").group(1)
    assert db.is_file()

    status, mixes = request(f"{base}/plugins/mixes/artists")
    assert status == 200
    assert [(mix["userid"], mix["id"]) for mix in mixes] == [(1, "a1"), (1, "a2"), (2, "a1"), (2, "a4")]

    sourcehash = SOURCEHASHES[(1, "a1")]
    status, mix = request(f"{base}/plugins/mixes/?mixid=a1&sourcehash={sourcehash}")
    assert status == 200
    assert mix["sourcehash"] == sourcehash and mix["saved"] is False and len(mix["tracks"]) == 4

    status, answer = request(f"{base}/plugins/mixes/save", {"mixid": "a1", "type": "artist", "sourcehash": sourcehash})
    assert (status, answer) == (200, {"msg": "Mixes saved"})
    status, mix = request(f"{base}/plugins/mixes/?mixid=a1&sourcehash={sourcehash}")
    assert status == 200 and mix["saved"] is True

    status, document = request(f"{base}/openapi/openapi.json")
    assert status == 200
    assert {"/plugins/mixes/{mixtype}", "/plugins/mixes/", "/plugins/mixes/save"} <= set(document["paths"])

    # What it prints to try works as printed.
    demo.wait_for(r"Ctrl-C stops the server")
    gets, posts = curl_urls("".join(demo.stdout))
    assert len(gets) == 5 and len(posts) == 1
    for url in gets:
        assert request(url)[0] == 200, url
    for url, body in posts:
        assert request(url, body)[0] == 200, url

    # The job once before serving, then again on the timer in the server.
    demo.wait_for(r"mixes job ran", seconds=10)
    assert "".join(demo.stdout).count("mixes job ran") >= 2

    assert demo.stop(signal.SIGINT) == 0, demo.output()
    assert "Traceback" not in demo.output()


def test_demo_keeps_its_database_and_stops_on_sigterm(start_demo, tmp_path):
    db = tmp_path / "demo.sqlite3"
    sourcehash = SOURCEHASHES[(2, "a1")]

    first = start_demo("--port", "0", "--db", str(db))
    base = first.wait_for(r"mixes demo on (http://127\.0\.0\.1:\d+)").group(1)
    assert "first start" in "".join(first.stdout)
    status, _ = request(f"{base}/plugins/mixes/save", {"mixid": "t1", "type": "track", "sourcehash": sourcehash})
    assert status == 200
    assert first.stop(signal.SIGTERM) == 0, first.output()
    assert "Traceback" not in first.output()

    second = start_demo("--port", "0", "--db", str(db))
    base = second.wait_for(r"mixes demo on (http://127\.0\.0\.1:\d+)").group(1)
    assert "first start" not in "".join(second.stdout)
    # bob's track mix comes from the table (alice's t1 is the store's first),
    # with the saved state that the first run wrote.
    status, mix = request(f"{base}/plugins/mixes/?mixid=t1&sourcehash={sourcehash}")
    assert status == 200 and mix["saved"] is True and mix["userid"] == 2
    assert second.stop(signal.SIGINT) == 0, second.output()
