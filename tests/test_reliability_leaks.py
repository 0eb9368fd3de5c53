"""No growth: every road of every entry point, and every failure injected on
it, repeated until the counts settle.

Each road is run as the interpreter's own refleak hunt runs a test: warm-up
runs, then measured runs, a full collection after each, and a leak is growth
in every measured run.  What is watched: sys.getallocatedblocks() always,
sys.gettotalrefcount() on a debug build (python3.13-dbg), and the reference
counts of every double, of the module and of its functions and classes.

brevin is loaded on stand-ins for its two libraries here, so that the views
are measured alone (and also where pydantic_core does not import).
"""

from __future__ import annotations

import gc
import sys

import pytest

import reliability_support as rs
from reliability_support import quick_gc  # noqa: F401 - a fixture

pytestmark = pytest.mark.leaks


def repeater(world: rs.World, k: int | None, failure: str):
    """One run of the road, failing at operation k (None: no failure)."""
    factory = rs.make_failure(failure) if k else None
    must_raise = k is not None and rs.propagates(world, failure)

    def once():
        world.release()
        if k:
            world.rec.fail_at(k, factory)
        _, raised = world.run()
        if must_raise:
            if raised is None or raised is not world.rec.injected:
                raise AssertionError(f"k={k}: {raised!r} escaped, not the injected failure")
        elif raised is not None:
            raise AssertionError(f"k={k}: {raised!r} escaped")

    return once


def measure(scenario, env, k, failure):
    world = scenario.build(rs.WorldRecorder(), env)
    once = repeater(world, k, failure)
    once()
    world.release()
    gc.collect()
    before, held_before = world.refcounts(), world.held_counts()
    settled = rs.settle_twice(once)
    world.release()
    gc.collect()
    after, held_after = world.refcounts(), world.held_counts()
    moved = [
        f"{obj!r}: {b} -> {a}"
        for obj, b, a, hb, ha in zip(world.watched, before, after, held_before, held_after)
        if a - b != ha - hb
    ]
    return settled, moved


@pytest.mark.parametrize("name,failure", rs.FAILURE_CASES)
def test_counts_settle_on_every_road(compiled, monkeypatch, quick_gc, record_property, name, failure):
    scenario = rs.SCENARIOS[name]
    env = rs.Env(compiled, monkeypatch)
    ref = rs.reference_run(scenario, env)
    points: list[int | None] = list(range(1, ref.total + 1))
    if failure == scenario.failures[0]:
        points.insert(0, None)  # the road without failure, once per road
    problems = []
    for k in points:
        settled, moved = measure(scenario, env, k, failure)
        label = "no failure" if k is None else f"failure at {k}/{ref.total} ({ref.lines[k - 1]})"
        if settled.leaks:
            problems.append(f"{label}: grows: {settled}")
        if moved:
            problems.append(f"{label}: reference counts moved: {moved[:4]}")
    kind = "debug" if rs.DEBUG_BUILD else "release"
    record_property("leak_scenarios", len(points))
    print(f"{name} ({failure}): {len(points)} scenarios leak-checked on the {kind} interpreter")
    assert not problems, "\n".join(problems[:12])


@pytest.mark.skipif(
    not rs.DEBUG_BUILD and sys.getallocatedblocks() == 0,
    reason="the allocator counts no blocks here (PYTHONMALLOC=malloc); only reference counts are watched",
)
def test_the_measure_sees_a_leak():
    """The loop above would notice one object kept per run."""
    kept = []
    settled = rs.settle(lambda: kept.append(object()))
    assert settled.leaks, settled
    assert all(d >= 8 for d in (settled.refs or settled.blocks)), settled
