"""Failure at every operation: each entry point, each point where it touches
a host or library object, one injected failure at a time.

For an entry point and one road through it, a run without failures gives the
road's operations and the host data before each of them.  Then, for every k,
a fresh world makes operation k raise a fresh exception, and the run must
show:

- the very exception object escaping (the job turns a CloudError into its
  two printed lines and returns None instead);
- the log ending at the failing operation: nothing after it happened;
- exactly the host data that the first k-1 operations wrote: nothing undone,
  nothing more;
- after a failed import, no module of that name in sys.modules;
- nothing kept: the exception freed once dropped, and every double's
  reference count back where it was, but for what the host data now holds.
"""

from __future__ import annotations

import pytest

import reliability_support as rs
from reliability_support import quick_gc  # noqa: F401 - a fixture
from conftest import BECAUSE_PATH, Impl, compiled_file


@pytest.mark.parametrize("name,failure", rs.FAILURE_CASES)
def test_failure_at_every_operation(impl, monkeypatch, quick_gc, record_property, name, failure):
    scenario = rs.SCENARIOS[name]
    env = rs.Env(impl, monkeypatch)
    ref = rs.reference_run(scenario, env)
    assert ref.total > 0
    problems: list[str] = []
    for k in range(1, ref.total + 1):
        problems += rs.check_injection(scenario, env, ref, k, failure)
    record_property("failure_points", ref.total)
    print(f"{impl.kind} {name} ({failure}): {ref.total} failure points injected")
    assert not problems, f"{len(problems)} problems:\n" + "\n".join(problems[:12])


@pytest.mark.parametrize("name", list(rs.SCENARIOS))
def test_compiled_road_is_the_plain_road(monkeypatch, name):
    """The compiled module makes the operations that the same code written
    in Python makes, in the same order, on every road above."""
    lines = {}
    for kind in ("plain", "compiled"):
        impl = Impl(kind)
        try:
            if kind == "plain" or compiled_file("because") is not None:
                impl.provide("because", BECAUSE_PATH)
            lines[kind] = rs.reference_run(rs.SCENARIOS[name], rs.Env(impl, monkeypatch)).lines
        finally:
            impl.close()
    assert lines["compiled"] == lines["plain"]


def _fail_at_line(scenario, env, line, failure="plain"):
    """A world whose run fails at the operation logged as ``line``."""
    ref = rs.reference_run(scenario, env)
    assert line in ref.lines, "\n".join(ref.lines)
    k = ref.lines.index(line) + 1
    rec = rs.WorldRecorder()
    world = scenario.build(rec, env)
    rec.fail_at(k, rs.make_failure(failure))
    result, raised = world.run()
    return world, result, raised


def _values(mapping):
    return {key: repr(value) for key, value in mapping.items()}


def test_routine_failing_at_a_later_user_keeps_the_earlier_users_items(impl, monkeypatch):
    scenario = rs.SCENARIOS["run"]
    world, _, raised = _fail_at_line(scenario, rs.Env(impl, monkeypatch), "getattr user4.id")
    assert isinstance(raised, rs.Injected)
    assert _values(world.containers["because"]) == {1: "because1"}
    assert _values(world.containers["might"]) == {1: "might1"}


def test_routine_failing_in_the_second_write_keeps_the_first(impl, monkeypatch):
    scenario = rs.SCENARIOS["run"]
    world, _, raised = _fail_at_line(scenario, rs.Env(impl, monkeypatch), "setitem might_items[4] = might4")
    assert isinstance(raised, rs.Injected)
    assert _values(world.containers["because"]) == {1: "because1", 4: "because4"}
    assert _values(world.containers["might"]) == {1: "might1"}


@pytest.mark.parametrize(
    "line,saves,saved",
    [
        ("call MixTable.save_track_mix('h1')", [], "False"),
        ("call HomepageStore.find_mix('x1')", ["track h1"], "False"),
        ("bool stored", ["track h1"], "False"),
        ("setattr stored.saved = state", ["track h1"], "False"),
    ],
)
def test_save_failing_after_the_save_keeps_the_save(impl, monkeypatch, line, saves, saved):
    scenario = rs.SCENARIOS["save-track"]
    world, _, raised = _fail_at_line(scenario, rs.Env(impl, monkeypatch), line)
    assert isinstance(raised, rs.Injected)
    assert world.containers["saves"] == saves
    assert repr(world.containers["stored"]["saved"]) == saved


@pytest.mark.parametrize(
    "line,because",
    [
        ("call ArtistMixes()", {}),
        ("call BecauseYouListened()", {}),
        ("next users", {}),  # the first user's item is not read yet
        ("setitem might_items[1] = might1", {1: "because1"}),
    ],
)
def test_job_reports_a_cloud_error_anywhere_in_the_refresh(impl, monkeypatch, line, because):
    scenario = rs.SCENARIOS["job-run"]
    world, result, raised = _fail_at_line(scenario, rs.Env(impl, monkeypatch), line, "cloud")
    assert raised is None and result is None
    assert world.out.getvalue() == f"{rs.FAILURE_LINE}\ninjected cloud failure\n"
    assert _values(world.containers["because"]) == because
