"""Between two users the run lets the interpreter do its periodic work.

The host here runs no Python code (see fasthost), and the run is long: had
the run no such turn of its own, a signal handler, another thread or an
asynchronous exception would only get their turn once every user was done.
Each test ends the run early from one of them and checks that it stopped
between two users, with both writes of the last user made.
"""

from __future__ import annotations

import ctypes
import signal
import threading
import time

import pytest

import fasthost
from conftest import BECAUSE_PATH

# Long enough that a run which never yields takes seconds; a run that
# yields ends a few tens of milliseconds in.
USERS = 4000
VALUES = 100_000
DELAY = 0.03


class Stop(Exception):
    pass


@pytest.fixture
def host(impl, monkeypatch):
    because = impl.load("because", BECAUSE_PATH)
    made = fasthost.build(USERS, VALUES)
    fasthost.install(monkeypatch, because, made)
    made.module = because
    cls = because.BecauseYouListened
    made.run = cls.__new__(cls).run
    return made


def assert_stopped_between_users(host, seen_at=None):
    because_ids = list(host.written[fasthost.BECAUSE])
    might_ids = list(host.written[fasthost.MIGHT])
    # Every user handled got both items, in order, and the run stopped early.
    assert because_ids == might_ids == list(range(len(because_ids)))
    assert len(because_ids) < USERS
    if seen_at is not None:
        # Nothing was written once the interruption had been seen.
        assert seen_at <= len(because_ids) <= seen_at + 1


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs signal.setitimer")
def test_signal_handler_runs_inside_the_run(host):
    seen = []

    def handler(signum, frame):
        seen.append(len(host.written[fasthost.BECAUSE]))
        raise Stop

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        with pytest.raises(Stop):
            signal.setitimer(signal.ITIMER_REAL, DELAY)
            host.run()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert len(seen) == 1
    assert_stopped_between_users(host)
    assert seen[0] == len(host.written[fasthost.BECAUSE])


def test_another_thread_gets_its_turn_during_the_run(host):
    started = threading.Event()
    seen = []

    class Refusing:
        def __init__(self):
            raise Stop

    def worker():
        started.set()
        time.sleep(DELAY)
        # Wants the interpreter lock back now; it gets it only if the run
        # hands it over.
        seen.append(len(host.written[fasthost.BECAUSE]))
        host.module.MixesPlugin = Refusing

    thread = threading.Thread(target=worker)
    thread.start()
    started.wait()
    try:
        with pytest.raises(Stop):
            host.run()
    finally:
        thread.join()
    assert len(seen) == 1
    assert_stopped_between_users(host, seen[0])


def test_asynchronous_exception_ends_the_run(host):
    set_async_exc = ctypes.pythonapi.PyThreadState_SetAsyncExc
    set_async_exc.argtypes = (ctypes.c_ulong, ctypes.py_object)
    set_async_exc.restype = ctypes.c_int
    target = threading.get_ident()
    started = threading.Event()
    seen = []

    def worker():
        started.set()
        time.sleep(DELAY)
        seen.append(len(host.written[fasthost.BECAUSE]))
        seen.append(set_async_exc(target, Stop))

    thread = threading.Thread(target=worker)
    thread.start()
    started.wait()
    try:
        with pytest.raises(Stop):
            host.run()
    finally:
        thread.join()
    assert seen[1] == 1  # one thread state was given the exception
    assert_stopped_between_users(host, seen[0])
