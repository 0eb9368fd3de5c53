"""The recording double: what it logs, what it answers, how it fails on demand."""

import importlib
import sys

import pytest

from velmora.testing import Op, Recorder, each_failure, installed, raises


def walk(users_table, store):
    """A caller written in Python, touching the doubles the way host callers do."""
    out = []
    for user in users_table.get_all():
        item = store.entries.get("artist_mixes").items.get(user.id)
        if item:
            out.append(list(item.values()))
            store.entries["seen"].items[user.id] = len(out)
    return out


def build_world(rec):
    u1, u2 = rec.obj("u1", id=1), rec.obj("u2", id=2)
    seen = {}
    entries = rec.mapping("entries", {
        "artist_mixes": rec.obj(None, items=rec.mapping(None, {1: rec.mapping(None, {"a1": "m"}), 2: {}})),
        "seen": rec.obj(None, items=rec.mapping(None, seen)),
    })
    users = rec.cls("UserTable", get_all=rec.func(returns=rec.iterable("users", [u1, u2])))
    store = rec.cls("HomepageStore", entries=entries)
    return users, store, seen


def test_log_names_every_operation_in_order():
    rec = Recorder()
    users, store, seen = build_world(rec)
    assert walk(users, store) == [["m"]]
    assert seen == {1: 1}  # writes land in the dict the test passed
    assert rec.lines() == [
        "getattr UserTable.get_all",
        "call UserTable.get_all()",
        "iter users",
        "next users",
        "getattr HomepageStore.entries",
        "getattr entries.get",
        "call entries.get('artist_mixes')",
        "getattr entries['artist_mixes'].items",
        "getattr entries['artist_mixes'].items.get",
        "getattr u1.id",
        "call entries['artist_mixes'].items.get(1)",
        "bool entries['artist_mixes'].items[1]",
        "getattr entries['artist_mixes'].items[1].values",
        "call entries['artist_mixes'].items[1].values()",
        "iter entries['artist_mixes'].items[1].values()",
        "next entries['artist_mixes'].items[1].values()",
        "next entries['artist_mixes'].items[1].values()",
        "getattr HomepageStore.entries",
        "getitem entries['seen']",
        "getattr entries['seen'].items",
        "getattr u1.id",
        "setitem entries['seen'].items[1] = 1",
        "next users",
        "getattr HomepageStore.entries",
        "getattr entries.get",
        "call entries.get('artist_mixes')",
        "getattr entries['artist_mixes'].items",
        "getattr entries['artist_mixes'].items.get",
        "getattr u2.id",
        "call entries['artist_mixes'].items.get(2)",
        "next users",
    ], rec.dump()
    assert rec.calls("entries.get")[0] == ("call", "entries.get", ("artist_mixes",), {})
    assert rec.count("next") == 5


def test_failures_look_like_the_interpreters_own():
    rec = Recorder()

    class RecObject:
        pass

    cases = [
        (lambda: rec.obj("o", a=1).b, lambda: RecObject().b),
        (lambda: rec.cls("UserTable").nope, lambda: type("UserTable", (), {}).nope),
        (lambda: rec.mapping("m", {})["k"], lambda: {}["k"]),
    ]
    for double, plain in cases:
        with pytest.raises(Exception) as got:
            double()
        with pytest.raises(Exception) as want:
            plain()
        assert (type(got.value), str(got.value)) == (type(want.value), str(want.value))
    assert rec.lines() == ["getattr o.b", "getattr UserTable.nope", "getitem m['k']"]
    assert rec.mapping("m2", {}).get("k") is None


def test_results_raises_and_side_effects():
    rec = Recorder()
    boom = rec.func("boom", raises=KeyError)
    with pytest.raises(KeyError) as first:
        boom()
    with pytest.raises(KeyError) as second:
        boom()
    assert first.value is not second.value  # a class gives a fresh object per call

    err = ValueError("once")
    seq = rec.func("seq", side_effect=[1, err, raises(TypeError)])
    assert seq(0) == 1
    with pytest.raises(ValueError) as e:
        seq()
    assert e.value is err
    with pytest.raises(TypeError):
        seq()
    with pytest.raises(AssertionError):
        seq()

    o = rec.obj("o", bad=raises(OSError("read")), f=rec.func(side_effect=lambda *a, **k: (a, k)))
    with pytest.raises(OSError):
        o.bad
    assert o.f(1, x=2) == ((1,), {"x": 2})
    assert rec.lines("call")[-1] == "call o.f(1, x=2)"


@pytest.mark.parametrize("configured", [False, True])
def test_truth_eq_hash_are_recorded_only_when_configured(configured):
    rec = Recorder()
    opts = dict(truth=False, eq=lambda other: isinstance(other, str) and other == "a", hash=7) if configured else {}
    x = rec.obj("x", **opts)
    results = (bool(x), x == "a", x != "b", hash(x) == 7, x == x)
    if configured:
        assert results == (False, True, True, True, False)
        assert rec.lines() == ["bool x", "eq x == 'a'", "eq x == 'b'", "hash x", "eq x == x"]
    else:
        assert results[:3] == (True, False, True) and results[4] is True
        assert rec.log == []


def test_iteration_records_every_next_and_no_length_probe():
    rec = Recorder()
    pair = rec.iterable("pair", ["a", "b"])
    assert list(pair) == ["a", "b"]
    a, b = pair
    with pytest.raises(ValueError):
        _, _, _ = pair
    assert rec.lines().count("iter pair") == 3
    assert "len pair" not in rec.lines()
    assert rec.count("next") == 3 + 3 + 3
    one_pass = rec.iterator("it", [1])
    assert list(one_pass) == [1] and list(one_pass) == []


def test_recording_class_as_a_base():
    rec = Recorder()
    Base = rec.cls("Base", init=lambda self: self.run() if self.is_valid else None,
                   plugin=rec.cls("Plugin", instance_attrs={"enabled": 0}))

    class Job(Base):
        keys = ["k0", "k1"]

        @property
        def is_valid(self):
            return type(self).plugin().enabled

        def run(self):
            pass

        def base_run(self):  # refers to super(), so the class gets a __classcell__
            return super().__init__

    assert rec.ops("class")[0].args[2] == tuple(rec.namespaces["Job"])
    assert "__classcell__" in rec.namespaces["Job"]
    rec.clear()
    job = Job()
    assert rec.lines() == [
        "call Job()",
        "call Base.__init__(<Job instance>)",
        "getattr <Job instance>.is_valid",
        "getattr Job.plugin",
        "call Plugin()",
        "getattr Plugin().enabled",
    ]
    assert Base.plugin._rec_state.instances[0].enabled == 0
    assert callable(job.base_run())
    rec.clear()
    job.keys = ["x"]
    assert job.keys == ["x"] and Job.keys == ["k0", "k1"]
    assert rec.lines() == [
        "setattr <Job instance>.keys = ['x']",
        "getattr <Job instance>.keys",
        "getattr Job.keys",
    ]

    ns_log = []

    def prepare(name, bases):
        ns_log.append(name)
        return {}

    Prepared = rec.cls("Prepared", prepare=prepare)

    class Child(Prepared):
        pass

    assert ns_log == ["Child"] and rec.lines("prepare", "class")[-2:] == [
        "prepare Child(Prepared)", "class Child(Prepared)"]


def test_calling_the_recording_class_gives_the_configured_instances():
    rec = Recorder()
    Plugin = rec.cls("Plugin", instance_attrs={"enabled": True})
    p1, p2 = Plugin(), Plugin()
    assert p1 is not p2 and p1.enabled is True
    Fixed = rec.cls("Fixed", returns="same")
    assert Fixed() == "same"
    Broken = rec.cls("Broken", raises=RuntimeError("no"))
    with pytest.raises(RuntimeError):
        Broken()
    Error = rec.cls("Error", bases=(Exception,), construct=True)
    assert isinstance(Error("m"), Exception)
    assert rec.lines("call") == [
        "call Plugin()", "call Plugin()", "call Fixed()", "call Broken()",
        "call Error('m')", "call Error.__init__(<Error instance>, 'm')"]


def test_fail_at_every_operation_propagates_the_injected_object():
    def build(rec):
        return build_world(rec)

    def action(world):
        users, store, _ = world
        return walk(users, store)

    clean = Recorder()
    world = build_world(clean)
    action(world)
    seen = list(each_failure(build, action))
    assert [inj.k for inj in seen] == list(range(1, len(clean.log) + 1))
    for inj in seen:
        assert inj.raised is inj.injected is not None, f"k={inj.k}\n{inj.rec.dump()}"
        assert inj.injected_op == clean.log[inj.k - 1]
        assert inj.rec.log == clean.log[: inj.k]  # nothing happens after the failing step

    calls_only = list(each_failure(build, action, exc_factory=lambda: KeyError("c"), ops="call"))
    assert len(calls_only) == clean.count("call")
    assert all(isinstance(inj.raised, KeyError) and inj.injected_op.op == "call" for inj in calls_only)


def test_paused_operations_are_neither_recorded_nor_counted():
    rec = Recorder()
    o = rec.obj("o", a=1)
    rec.fail_at(1)
    with rec.paused():
        assert o.a == 1
    with pytest.raises(RuntimeError):
        o.a
    assert rec.lines() == ["getattr o.a"]


def test_install_replaces_host_names_for_later_imports(monkeypatch):
    import velmora.db.userdata as userdata

    real = userdata.UserTable
    rec = Recorder()
    fake = rec.cls("UserTable")
    import velmora.quillet.recipes as recipes
    import velmora.quillet.recipes.artistmixes as artistmixes

    # the fresh import rebinds the package attribute too: put both back
    monkeypatch.setattr(recipes, "artistmixes", artistmixes)
    with installed(UserTable=fake):
        monkeypatch.delitem(sys.modules, "velmora.quillet.recipes.artistmixes", raising=False)
        fresh = importlib.import_module("velmora.quillet.recipes.artistmixes")
        assert fresh.UserTable is fake
    assert userdata.UserTable is real
    rec.install(monkeypatch, MixTable=fake)
    assert userdata.MixTable is fake
    with pytest.raises(ValueError):
        rec.install(monkeypatch, NotAHostName=fake)


def test_op_records_compare_as_tuples():
    rec = Recorder()
    rec.obj("o", a=1).a
    assert rec.log == [Op("getattr", "o", ("a",), {})] == [("getattr", "o", ("a",), {})]
