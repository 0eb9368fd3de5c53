"""References: every path of the routine, repeated, keeps no reference behind.

Two views of the same question.  On any interpreter, the reference counts
of the host objects and classes that a path touches must be what they were
before.  On a debug interpreter (python3.13-dbg), sys.gettotalrefcount()
must not grow with the number of repetitions either, which also catches a
leak of objects the test cannot name (temporaries, exceptions, tracebacks).
"""

from __future__ import annotations

import gc
import sys
import weakref

import pytest

import fasthost
from conftest import BECAUSE_PATH

pytestmark = pytest.mark.leaks

ROUNDS = 3
REPEAT = 200


class Boom(Exception):
    pass


def _raise_boom(values):
    raise Boom("plugin failed")


def _three(values):
    return values[0], values[1], values[0]


def _one(values):
    return [values[0]]


def _none(values):
    return None


def _false_first(values):
    return 0, values[1]


class _NonIterator:
    def __iter__(self):
        return 7


def _non_iterator(values):
    return _NonIterator()


class _Refused:
    def __init__(self):
        raise Boom("no plugin")


# name -> (options for fasthost.build, what to change in the module, expected exception)
SCENARIOS = {
    "writes": ({}, {}, None),
    "false-first-result": ({"answer": _false_first}, {}, None),
    "empty-items": ({"item": {}}, {}, None),
    "plugin-raises": ({"answer": _raise_boom}, {}, Boom),
    "too-many-values": ({"answer": _three}, {}, ValueError),
    "not-enough-values": ({"answer": _one}, {}, ValueError),
    "non-iterable": ({"answer": _none}, {}, TypeError),
    "non-iterator": ({"answer": _non_iterator}, {}, TypeError),
    "missing-artist-entry": ({"store_key": None}, {}, AttributeError),
    "missing-second-target": ({"targets": (fasthost.BECAUSE,)}, {}, KeyError),
    "missing-plugin-name": ({}, {"MixesPlugin": None}, NameError),
    "plugin-refuses": ({}, {"MixesPlugin": _Refused}, Boom),
}
GETTER_SCENARIOS = {
    "is_valid": ({}, None),
    "is_valid-missing-name": ({"MixesPlugin": None}, NameError),
    "is_valid-refused": ({"MixesPlugin": _Refused}, Boom),
}


def _prepare(module, monkeypatch, changes):
    for name, value in changes.items():
        if value is None:
            monkeypatch.delattr(module, name)
        else:
            monkeypatch.setattr(module, name, value)


def _repeat(action, expected):
    def once():
        if expected is None:
            action()
            return
        try:
            action()
        except expected:
            pass
        else:
            raise AssertionError(f"{expected.__name__} not raised")

    return once


@pytest.fixture
def because(impl):
    return impl.load("because", BECAUSE_PATH)


def _run_case(because, monkeypatch, name):
    options, changes, expected = SCENARIOS[name]
    host = fasthost.build(**options)
    fasthost.install(monkeypatch, because, host)
    _prepare(because, monkeypatch, changes)
    cls = because.BecauseYouListened
    instance = cls.__new__(cls)
    watched = [*host.objects, cls, cls.store_keys, instance, because, *changes.values()]
    return _repeat(instance.run, expected), watched


def _getter_case(because, monkeypatch, name):
    changes, expected = GETTER_SCENARIOS[name]
    host = fasthost.build()
    fasthost.install(monkeypatch, because, host)
    _prepare(because, monkeypatch, changes)
    cls = because.BecauseYouListened
    instance = cls.__new__(cls)
    watched = [host.names["MixesPlugin"], cls, vars(cls)["is_valid"], instance, because, *changes.values()]
    return _repeat(lambda: instance.is_valid, expected), watched


def _wrong_call_case(because, monkeypatch, name):
    run = vars(because.BecauseYouListened)["run"]
    args = (1, 2)
    return _repeat(lambda: run(*args), TypeError), [run, because.BecauseYouListened, *args]


CASES = (
    [pytest.param(_run_case, name, id=f"run-{name}") for name in SCENARIOS]
    + [pytest.param(_getter_case, name, id=name) for name in GETTER_SCENARIOS]
    + [pytest.param(_wrong_call_case, "wrong-call", id="wrong-call")]
)


def _counts(objects):
    return [sys.getrefcount(obj) for obj in objects]


@pytest.mark.parametrize("case,name", CASES)
def test_host_reference_counts_are_stable(because, monkeypatch, case, name):
    action, watched = case(because, monkeypatch, name)
    action()  # first use fills caches of the interpreter's own
    gc.collect()
    before = _counts(watched)
    for _ in range(REPEAT):
        action()
    gc.collect()
    assert _counts(watched) == before


@pytest.mark.skipif(
    not hasattr(sys, "gettotalrefcount"),
    reason="sys.gettotalrefcount needs a debug interpreter (run under python3.13-dbg)",
)
@pytest.mark.parametrize("case,name", CASES)
def test_total_reference_count_does_not_grow(because, monkeypatch, case, name):
    action, _ = case(because, monkeypatch, name)
    for _ in range(20):
        action()
    growth = []
    for _ in range(ROUNDS):
        gc.collect()
        before = sys.gettotalrefcount()
        for _ in range(REPEAT):
            action()
        gc.collect()
        growth.append(sys.gettotalrefcount() - before)
    # A leak of one reference per repetition shows as REPEAT in every round.
    assert min(growth) < REPEAT // 4, growth


def test_unloaded_module_and_its_class_are_freed(impl):
    mod = impl.load("because", BECAUSE_PATH)
    refs = [weakref.ref(mod), weakref.ref(mod.BecauseYouListened)]
    impl.close()
    del mod
    gc.collect()
    assert [ref() for ref in refs] == [None, None]
