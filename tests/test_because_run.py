"""`BecauseYouListened.run`: the walk over the users, as the host sees it."""

from __future__ import annotations

import builtins
import types

import pytest

import velmora.db.database
import velmora.sample
from conftest import BECAUSE_PATH, assert_same_error, raised_by
from velmora.quillet.recipes.artistmixes import ArtistMixes
from velmora.store.homepage import HomepageStore
from velmora.testing import Recorder, each_failure

BECAUSE = "because_you_listened_to_artist"
MIGHT = "artists_you_might_like"
TARGETS = {BECAUSE: ("because_entry", "because_items"), MIGHT: ("might_entry", "might_items")}


@pytest.fixture
def rec():
    return Recorder()


@pytest.fixture
def because(impl, rec, monkeypatch):
    # The base is a recording double, so reads made through the instance
    # (store_keys, and anything else run might read) show in the log.
    rec.install(monkeypatch, HomepageRoutine=rec.cls("HomepageRoutine"))
    return impl.load("because", BECAUSE_PATH)


@pytest.fixture
def instance(because, rec):
    cls = because.BecauseYouListened
    made = cls.__new__(cls)
    rec.clear()
    return made


@pytest.fixture
def run(instance, rec):
    """The bound run, read from the instance without recording the read."""
    with rec.paused():
        return instance.run


# ---------------------------------------------------------------------------
# A recorded host


def item_of(rec, uid, values, data=None):
    """A user's artist-mixes item: a mapping of mix id to stored mix."""
    if data is None:
        data = {f"a{n}": f"mix-{uid}-{n}" for n in range(values)}
    return rec.mapping(f"item{uid}", data)


def pair_of(rec, uid, first=True, second=True):
    return rec.iterable(
        f"pair{uid}", [rec.obj(f"because{uid}", truth=first), rec.obj(f"might{uid}", truth=second)]
    )


def build_host(rec, users, answers, *, items=None, store_key="artist_mixes", targets=(BECAUSE, MIGHT), names=None):
    """Doubles for the four host names that run uses.

    ``users`` are user ids, ``items`` maps a user id to its artist-mixes
    item (a user missing from it has none), ``answers`` is what successive
    get_because_items calls give (a list, or a side-effect callable).
    ``data`` holds the plain dicts behind the target entries' items, where
    the writes land; ``entries`` the dict behind HomepageStore.entries.
    """
    data = {key: {} for key in targets}
    entries = {}
    if store_key is not None:
        entries[store_key] = rec.obj("artist_entry", items=rec.mapping("artist_items", dict(items or {})))
    for key in targets:
        entry_name, items_name = TARGETS.get(key, (f"{key}_entry", f"{key}_items"))
        entries[key] = rec.obj(entry_name, items=rec.mapping(items_name, data[key]))
    get_because_items = rec.func(side_effect=answers)
    doubles = {
        "UserTable": rec.cls(
            "UserTable", get_all=rec.func(returns=rec.iterable("users", [rec.obj(f"user{uid}", id=uid) for uid in users]))
        ),
        "HomepageStore": rec.cls("HomepageStore", entries=rec.mapping("entries", entries)),
        "MixesPlugin": rec.cls("MixesPlugin", instance_attrs={"get_because_items": get_because_items}),
        "ArtistMixes": rec.cls("ArtistMixes", store_key="artist_mixes"),
    }
    doubles.update(names or {})
    return types.SimpleNamespace(doubles=doubles, data=data, entries=entries)


def install(monkeypatch, mod, host):
    for name, value in host.doubles.items():
        monkeypatch.setattr(mod, name, value)


# Expected log lines, step by step.

HEAD = ["getattr UserTable.get_all", "call UserTable.get_all()", "iter users"]
END = ["next users"]


def read_item(uid):
    return [
        "next users",
        "getattr HomepageStore.entries",
        "getattr entries.get",
        "getattr ArtistMixes.store_key",
        "call entries.get('artist_mixes')",
        "getattr artist_entry.items",
        "getattr artist_items.get",
        f"getattr user{uid}.id",
        f"call artist_items.get({uid})",
    ]


def ask_plugin(uid, values):
    listed = [f"mix-{uid}-{n}" for n in range(values)]
    return [
        f"bool item{uid}",
        "call MixesPlugin()",
        "getattr MixesPlugin().get_because_items",
        f"getattr item{uid}.values",
        f"call item{uid}.values()",
        f"iter item{uid}.values()",
        *[f"next item{uid}.values()"] * (values + 1),
        f"call MixesPlugin().get_because_items({listed!r})",
    ]


def unpack(uid):
    return [f"iter pair{uid}", *[f"next pair{uid}"] * 3]


def write(uid, index):
    key = [BECAUSE, MIGHT][index]
    entry_name, items_name = TARGETS[key]
    value = [f"because{uid}", f"might{uid}"][index]
    return [
        "getattr HomepageStore.entries",
        "getattr <BecauseYouListened instance>.store_keys",
        f"getitem entries[{key!r}]",
        f"getattr {entry_name}.items",
        f"getattr user{uid}.id",
        f"setitem {items_name}[{uid}] = {value}",
    ]


def handled(uid, values=2):
    return [
        *read_item(uid),
        *ask_plugin(uid, values),
        *unpack(uid),
        f"bool because{uid}",
        f"bool might{uid}",
        *write(uid, 0),
        *write(uid, 1),
    ]


# ---------------------------------------------------------------------------
# The main road


def test_operations_in_order_for_two_users(because, instance, rec, monkeypatch, run):
    host = build_host(
        rec, [1, 2], [pair_of(rec, 1), pair_of(rec, 2)], items={1: item_of(rec, 1, 2), 2: item_of(rec, 2, 1)}
    )
    install(monkeypatch, because, host)
    assert run() is None
    assert rec.lines() == HEAD + handled(1) + handled(2, values=1) + END, rec.dump()


def test_stored_values_are_the_very_objects_returned(because, instance, rec, monkeypatch, run):
    first, second = object(), ["might", "like"]
    host = build_host(rec, [7], [(first, second)], items={7: item_of(rec, 7, 1)})
    install(monkeypatch, because, host)
    run()
    assert host.data[BECAUSE][7] is first
    assert host.data[MIGHT][7] is second


def test_empty_user_table_looks_up_nothing_else(because, instance, rec, monkeypatch, run):
    host = build_host(rec, [], [])
    install(monkeypatch, because, host)
    for name in ("HomepageStore", "ArtistMixes", "MixesPlugin"):
        monkeypatch.delattr(because, name)
    assert run() is None
    assert rec.lines() == HEAD + END


@pytest.mark.parametrize("item", ["missing", "empty", "zero"])
def test_false_item_skips_the_user(because, instance, rec, monkeypatch, item, run):
    items = {2: item_of(rec, 2, 1)}
    if item == "empty":
        items[1] = item_of(rec, 1, 0)
    elif item == "zero":
        items[1] = 0
    host = build_host(rec, [1, 2], [pair_of(rec, 2)], items=items)
    install(monkeypatch, because, host)
    run()
    skipped = read_item(1) + (["bool item1"] if item == "empty" else [])
    assert rec.lines() == HEAD + skipped + handled(2, values=1) + END, rec.dump()
    assert [list(written) for written in host.data.values()] == [[2], [2]]


@pytest.mark.parametrize("first,second", [(False, True), (True, False), (False, False)])
def test_false_result_writes_nothing_and_keeps_earlier_items(because, instance, rec, monkeypatch, first, second, run):
    host = build_host(rec, [1], [pair_of(rec, 1, first, second)], items={1: item_of(rec, 1, 1)})
    host.data[BECAUSE][1] = "earlier because"
    host.data[MIGHT][1] = "earlier might"
    install(monkeypatch, because, host)
    run()
    truth = ["bool because1"] + (["bool might1"] if first else [])
    assert rec.lines() == HEAD + read_item(1) + ask_plugin(1, 1) + unpack(1) + truth + END, rec.dump()
    assert host.data == {BECAUSE: {1: "earlier because"}, MIGHT: {1: "earlier might"}}


def test_plugin_gets_a_new_list_each_time(because, instance, rec, monkeypatch, run):
    seen = []

    def answer(values):
        seen.append(values)
        values.append("scribbled")
        return ("b", "m")

    data = {"a0": "mix-0", "a1": "mix-1"}
    item = item_of(rec, 1, 0, data)
    host = build_host(rec, [1, 2], answer, items={1: item, 2: item})
    install(monkeypatch, because, host)
    run()
    assert [type(values) for values in seen] == [list, list]
    assert seen[0] is not seen[1]
    assert seen[1] == ["mix-0", "mix-1", "scribbled"]
    assert data == {"a0": "mix-0", "a1": "mix-1"}


def test_one_new_plugin_per_user_with_a_true_item(because, instance, rec, monkeypatch, run):
    host = build_host(
        rec, [1, 2, 3], [("b1", "m1"), ("b3", "m3")], items={1: item_of(rec, 1, 1), 3: item_of(rec, 3, 1)}
    )
    install(monkeypatch, because, host)
    run()
    made = host.doubles["MixesPlugin"]._rec_state.instances
    assert len(made) == 2 and made[0] is not made[1]
    assert host.data == {BECAUSE: {1: "b1", 3: "b3"}, MIGHT: {1: "m1", 3: "m3"}}


def test_instance_store_keys_redirects_both_writes(because, instance, rec, monkeypatch, run):
    host = build_host(rec, [1], [("b", "m")], items={1: item_of(rec, 1, 1)}, targets=("first", "second"))
    instance.store_keys = ["first", "second"]
    install(monkeypatch, because, host)
    run()
    assert host.data == {"first": {1: "b"}, "second": {1: "m"}}
    assert because.BecauseYouListened.store_keys == [BECAUSE, MIGHT]


def test_subclass_store_keys_takes_the_place_of_the_class_attribute(because, rec, monkeypatch):
    class Other(because.BecauseYouListened):
        store_keys = ("first", "second")

    host = build_host(rec, [1], [("b", "m")], items={1: item_of(rec, 1, 1)}, targets=("first", "second"))
    install(monkeypatch, because, host)
    Other.__new__(Other).run()
    assert host.data == {"first": {1: "b"}, "second": {1: "m"}}


def test_store_keys_read_again_at_each_write(because, instance, rec, monkeypatch, run):
    keys = because.BecauseYouListened.store_keys
    turns = iter([["x", "y"], [BECAUSE, MIGHT]])

    def answer(values):
        keys[:] = next(turns)
        return (f"b{len(values)}", f"m{len(values)}")

    host = build_host(
        rec,
        [1, 2],
        answer,
        items={1: item_of(rec, 1, 1), 2: item_of(rec, 2, 2)},
        targets=(BECAUSE, MIGHT, "x", "y"),
    )
    install(monkeypatch, because, host)
    run()
    assert host.data == {"x": {1: "b1"}, "y": {1: "m1"}, BECAUSE: {2: "b2"}, MIGHT: {2: "m2"}}


# ---------------------------------------------------------------------------
# Module-level names, looked up at every use


def test_rebound_homepage_store_serves_the_rest_of_the_run(because, instance, rec, monkeypatch, run):
    other_rec = Recorder()
    other = build_host(other_rec, [], [], items={2: item_of(other_rec, 2, 1)})
    calls = []

    def answer(values):
        calls.append(values)
        if len(calls) == 1:
            because.HomepageStore = other.doubles["HomepageStore"]
        return (f"b{len(calls)}", f"m{len(calls)}")

    host = build_host(rec, [1, 2], answer, items={1: item_of(rec, 1, 1)})
    install(monkeypatch, because, host)
    run()
    # User 1 was read from the first store; its writes, made after the
    # rebinding, and all of user 2 went to the second.
    assert host.data == {BECAUSE: {}, MIGHT: {}}
    assert other.data == {BECAUSE: {1: "b1", 2: "b2"}, MIGHT: {1: "m1", 2: "m2"}}


def test_rebound_artist_mixes_and_plugin_serve_the_next_user(because, instance, rec, monkeypatch, run):
    other_rec = Recorder()
    other_plugin = other_rec.cls(
        "OtherPlugin", instance_attrs={"get_because_items": other_rec.func(returns=("other b", "other m"))}
    )
    other_artist_mixes = other_rec.cls("OtherArtistMixes", store_key="other_mixes")

    def answer(values):
        because.MixesPlugin = other_plugin
        because.ArtistMixes = other_artist_mixes
        because.UserTable = None  # get_all is called once per run; never read again
        return ("b", "m")

    host = build_host(rec, [1, 2], answer, items={1: item_of(rec, 1, 1)})
    host.entries["other_mixes"] = rec.obj("other_entry", items=rec.mapping("other_items", {2: item_of(rec, 2, 1)}))
    install(monkeypatch, because, host)
    run()
    assert other_rec.lines() == [
        "getattr OtherArtistMixes.store_key",
        "call OtherPlugin()",
        "getattr OtherPlugin().get_because_items",
        "call OtherPlugin().get_because_items(['mix-2-0'])",
    ]
    assert host.data == {BECAUSE: {1: "b", 2: "other b"}, MIGHT: {1: "m", 2: "other m"}}


@pytest.mark.parametrize(
    "name,written",
    [
        # HomepageStore is next used by the first write of the same user.
        ("HomepageStore", {BECAUSE: {}, MIGHT: {}}),
        ("ArtistMixes", {BECAUSE: {1: "b"}, MIGHT: {1: "m"}}),
        ("MixesPlugin", {BECAUSE: {1: "b"}, MIGHT: {1: "m"}}),
    ],
)
def test_name_deleted_during_the_run_is_cpythons_name_error(because, instance, rec, monkeypatch, name, written, run):
    def answer(values):
        delattr(because, name)
        return ("b", "m")

    host = build_host(rec, [1, 2], answer, items={1: item_of(rec, 1, 1), 2: item_of(rec, 2, 1)})
    install(monkeypatch, because, host)
    expected = raised_by(name)
    with pytest.raises(NameError) as info:
        run()
    assert_same_error(info.value, expected, "name")
    assert host.data == written


def test_user_table_missing_fails_before_anything_else(because, instance, rec, monkeypatch, run):
    host = build_host(rec, [1], [], items={1: item_of(rec, 1, 1)})
    install(monkeypatch, because, host)
    monkeypatch.delattr(because, "UserTable")
    expected = raised_by("UserTable")
    with pytest.raises(NameError) as info:
        run()
    assert_same_error(info.value, expected, "name")
    assert rec.lines() == []


def test_deleted_names_fall_back_to_builtins(because, instance, rec, monkeypatch, run):
    host = build_host(rec, [1], [("b", "m")], items={1: item_of(rec, 1, 1)})
    install(monkeypatch, because, host)
    for name in ("UserTable", "HomepageStore", "ArtistMixes", "MixesPlugin"):
        monkeypatch.setattr(builtins, name, host.doubles[name], raising=False)
        monkeypatch.delattr(because, name)
    run()
    assert host.data == {BECAUSE: {1: "b"}, MIGHT: {1: "m"}}


# ---------------------------------------------------------------------------
# Unpacking the plugin's answer


class OnlyGetitem:
    """Iterable through the old sequence protocol alone."""

    def __init__(self, *items):
        self.items = items

    def __getitem__(self, index):
        return self.items[index]


class NonIterator:
    def __iter__(self):
        return 42


class Ends(StopIteration):
    pass


class EndsWithSubclass:
    """An iterator that ends by raising a subclass of StopIteration."""

    def __init__(self, *items):
        self.items = list(items)

    def __iter__(self):
        return self

    def __next__(self):
        if not self.items:
            raise Ends
        return self.items.pop(0)


class Broken(Exception):
    pass


class BreaksAfter:
    def __init__(self, n):
        self.n = n

    def __iter__(self):
        return self

    def __next__(self):
        if self.n == 0:
            raise Broken("iterator broke")
        self.n -= 1
        return "v"


UNPACK_FAILURES = [
    pytest.param(lambda: ["b", "m", "x"], id="three-values"),
    pytest.param(lambda: ("b",), id="one-value"),
    pytest.param(lambda: [], id="no-value"),
    pytest.param(lambda: None, id="None"),
    pytest.param(lambda: 12, id="int"),
    pytest.param(NonIterator, id="iter-gives-non-iterator"),
    pytest.param(lambda: OnlyGetitem("b"), id="sequence-one"),
    pytest.param(lambda: OnlyGetitem("b", "m", "x"), id="sequence-three"),
    pytest.param(lambda: EndsWithSubclass("b"), id="stopiteration-subclass"),
    pytest.param(lambda: BreaksAfter(1), id="next-raises"),
    pytest.param(lambda: "bmx", id="str-of-three"),
    pytest.param(lambda: {"b": 1, "m": 2, "x": 3}, id="dict-of-three"),
]


@pytest.mark.parametrize("make", UNPACK_FAILURES)
def test_unpacking_failure_is_cpythons(because, instance, rec, monkeypatch, make, run):
    expected = raised_by("because, might = value", {"value": make()})
    host = build_host(rec, [1, 2], [("b0", "m0"), make()], items={1: item_of(rec, 1, 1), 2: item_of(rec, 2, 1)})
    install(monkeypatch, because, host)
    with pytest.raises(type(expected)) as info:
        run()
    assert_same_error(info.value, expected)
    # The first user's items stay; nothing was written for the second.
    assert host.data == {BECAUSE: {1: "b0"}, MIGHT: {1: "m0"}}


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: OnlyGetitem("b", "m"), id="sequence-two"),
        pytest.param(lambda: EndsWithSubclass("b", "m"), id="stopiteration-subclass-two"),
        pytest.param(lambda: "bm", id="str-of-two"),
        pytest.param(lambda: iter(["b", "m"]), id="iterator"),
        pytest.param(lambda: {"b": 1, "m": 2}, id="dict-keys"),
    ],
)
def test_unpacking_any_iterable_of_two(because, instance, rec, monkeypatch, make, run):
    host = build_host(rec, [1], [make()], items={1: item_of(rec, 1, 1)})
    install(monkeypatch, because, host)
    run()
    assert host.data == {BECAUSE: {1: "b"}, MIGHT: {1: "m"}}


def test_surplus_is_found_by_asking_one_item_more(because, instance, rec, monkeypatch, run):
    taken = []

    def endless():
        while True:
            taken.append(1)
            yield "v"

    host = build_host(rec, [1], [endless()], items={1: item_of(rec, 1, 1)})
    install(monkeypatch, because, host)
    expected = raised_by("a, b = [1, 2, 3]")
    with pytest.raises(ValueError) as info:
        run()
    assert_same_error(info.value, expected)
    assert len(taken) == 3
    assert host.data == {BECAUSE: {}, MIGHT: {}}


# ---------------------------------------------------------------------------
# Failures from the host


def test_missing_artist_mixes_entry_is_attribute_error_on_none(because, instance, rec, monkeypatch, run):
    host = build_host(rec, [1], [], store_key=None)
    install(monkeypatch, because, host)
    expected = raised_by("None.items")
    with pytest.raises(AttributeError) as info:
        run()
    assert_same_error(info.value, expected, "name")
    assert rec.lines("setitem") == []


@pytest.mark.parametrize("missing", [BECAUSE, MIGHT])
def test_missing_target_entry_is_the_mappings_key_error(because, instance, rec, monkeypatch, missing, run):
    kept = tuple(key for key in (BECAUSE, MIGHT) if key != missing)
    host = build_host(rec, [1], [("b", "m")], items={1: item_of(rec, 1, 1)}, targets=kept)
    install(monkeypatch, because, host)
    expected = raised_by("{}[key]", {"key": missing})
    with pytest.raises(KeyError) as info:
        run()
    assert_same_error(info.value, expected)
    # The first write stands when the second entry is the missing one.
    assert host.data == ({BECAUSE: {1: "b"}} if missing == MIGHT else {MIGHT: {}})


def test_short_store_keys_is_the_lists_index_error(because, instance, rec, monkeypatch, run):
    host = build_host(rec, [1], [("b", "m")], items={1: item_of(rec, 1, 1)})
    install(monkeypatch, because, host)
    instance.store_keys = [BECAUSE]
    expected = raised_by("[0][1]")
    with pytest.raises(IndexError) as info:
        run()
    assert_same_error(info.value, expected)
    assert host.data == {BECAUSE: {1: "b"}, MIGHT: {}}


def test_not_iterable_users_is_cpythons_type_error(because, instance, rec, monkeypatch, run):
    host = build_host(rec, [], [], names={"UserTable": rec.cls("UserTable", get_all=rec.func(returns=3.5))})
    install(monkeypatch, because, host)
    expected = raised_by("for user in 3.5: pass")
    with pytest.raises(TypeError) as info:
        run()
    assert_same_error(info.value, expected)


def test_every_host_operation_failing_ends_the_run_with_that_exception(because, monkeypatch):
    cls = because.BecauseYouListened

    def build(rec):
        host = build_host(
            rec, [1, 2], [pair_of(rec, 1), pair_of(rec, 2)], items={1: item_of(rec, 1, 1), 2: item_of(rec, 2, 2)}
        )
        install(monkeypatch, because, host)
        host.run = cls.__new__(cls).run
        return host

    def action(host):
        host.run()

    expected_ops = [line for line in HEAD + handled(1, 1) + handled(2, 2) + END if "store_keys" not in line]
    seen = 0
    for inj in each_failure(build, action):
        seen += 1
        where = f"k={inj.k}\n{inj.rec.dump()}"
        assert inj.raised is inj.injected, where
        # Nothing more happened after the failing operation ...
        assert inj.rec.log[-1] == inj.injected_op, where
        assert inj.rec.lines() == expected_ops[: inj.k], where
        # ... and every write made before it stays.
        written = {key: {} for key in TARGETS}
        for op in inj.rec.ops("setitem"):
            if op is not inj.injected_op:
                written[BECAUSE if op.target == "because_items" else MIGHT][op.args[0]] = op.args[1]
        assert inj.world.data == written, where
    assert seen == len(expected_ops)


# ---------------------------------------------------------------------------
# With the host's own classes


@pytest.fixture
def sample_host():
    velmora.sample.setup()
    yield
    HomepageStore.reset()
    velmora.db.database.close()


def test_with_the_sample_host(impl, sample_host):
    ArtistMixes()
    mod = impl.load("because", BECAUSE_PATH)
    made = mod.BecauseYouListened()  # the host's base runs the routine
    assert type(made) is mod.BecauseYouListened
    because_items = HomepageStore.entries[BECAUSE].items
    might_items = HomepageStore.entries[MIGHT].items
    assert list(because_items) == [1] and list(might_items) == [1]
    assert because_items[1]["title"] == "Because you listened to Nadia Vell"
    assert [artist["name"] for artist in might_items[1]] == ["Kasimir Blue", "Lumen Drift"]
