"""The three views of `brevin`: what they show as functions, and what one call does.

The calls run against the recording double of the host, put into the
loaded module's namespace in place of the host classes, so the log shows
every operation a view makes on the host and on its argument, in order.
"""

from __future__ import annotations

import builtins
import gc
import sys
import functools
import inspect
import types
import typing

import pytest

from brevin_support import VIEWS
from conftest import assert_same_error, raised_by
from velmora.testing import Recorder, each_failure

HOST_NAMES = ("MixTable", "MixesPlugin", "HomepageStore")


class Boom(Exception):
    pass


@pytest.fixture
def mod(impl):
    return impl.load("brevin")


@pytest.fixture
def rec():
    return Recorder()


def loop_lines(rec):
    """The log, with a list comprehension's extra iter() of its own iterator dropped.

    A comprehension asks the iterator it got from the table for an iterator
    again; the recording iterator logs that under the table's name, right
    after the first.  A second pass over the table would not come right
    after the first iter.
    """
    out = []
    for line in rec.lines():
        if line.startswith("iter ") and out and out[-1] == line:
            continue
        out.append(line)
    return out


def put(monkeypatch, mod, **doubles):
    for name, value in doubles.items():
        monkeypatch.setattr(mod, name, value)


def unbind(monkeypatch, mod, *names):
    """Take host names out of the module: a view that looked one up would fail."""
    for name in names:
        monkeypatch.delattr(mod, name)


# ---------------------------------------------------------------------------
# The view objects


def reference_def(name, parameter, namespace=None):
    """The plain function a `def` with this name and parameter gives."""
    namespace = {} if namespace is None else namespace
    # compiled on its own, so that this file's future import leaves its annotations alone
    exec(compile(f"def {name}({parameter}): pass", "<reference>", "exec", dont_inherit=True), namespace)
    return namespace[name]


VIEW_PARAMS = [(view, parameter, model) for view, parameter, model, _, _ in VIEWS]


@pytest.mark.parametrize("view_name,parameter,model_name", VIEW_PARAMS, ids=[v[0] for v in VIEW_PARAMS])
def test_view_shows_what_a_def_shows(mod, view_name, parameter, model_name):
    view = getattr(mod, view_name)
    model = getattr(mod, model_name)
    assert view.__name__ == view.__qualname__ == view_name
    assert view.__module__ == "brevin"
    assert view.__doc__ is None and inspect.getdoc(view) is None
    assert view.__defaults__ is None and view.__kwdefaults__ is None
    assert type(view.__annotations__) is dict
    assert view.__annotations__ == {parameter: model}
    assert view.__annotations__[parameter] is model
    assert view.__globals__ is vars(mod)
    assert view.__type_params__ == ()
    assert inspect.unwrap(view) is view
    assert repr(view).startswith(f"<function {view_name} at 0x")

    signature = inspect.signature(view)
    (param,) = signature.parameters.values()
    assert param.name == parameter
    assert param.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert param.default is inspect.Parameter.empty
    assert param.annotation is model
    assert signature.return_annotation is inspect.Signature.empty
    reference = reference_def(view_name, f"{parameter}: M", {"M": model})
    assert str(signature) == str(inspect.signature(reference))

    assert typing.get_type_hints(view) == {parameter: model}
    assert not inspect.iscoroutinefunction(view)
    assert not inspect.isgeneratorfunction(view)
    assert not inspect.isasyncgenfunction(view)


@pytest.mark.parametrize("view_name,parameter,model_name", VIEW_PARAMS, ids=[v[0] for v in VIEW_PARAMS])
def test_functools_wraps_copies_the_view(mod, view_name, parameter, model_name):
    view = getattr(mod, view_name)

    @functools.wraps(view)
    def wrapper(**kwargs):
        return view(**kwargs)

    assert wrapper.__wrapped__ is view
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__module__) == (view_name, view_name, "brevin")
    assert wrapper.__doc__ is None
    assert wrapper.__annotations__ == {parameter: getattr(mod, model_name)}
    # flask-openapi3 keeps its own wrapper on the view, and wraps copies it
    assert wrapper.view is view.view
    assert inspect.signature(wrapper) == inspect.signature(view)


def test_view_binds_as_a_method(mod):
    class Holder:
        method = mod.get_mix

    holder = Holder()
    bound = holder.method
    assert isinstance(bound, types.MethodType)
    assert bound.__func__ is mod.get_mix and bound.__self__ is holder
    assert Holder.method is mod.get_mix


KEYWORD_CALLS = [
    ("get_artist_mixes", "path", types.SimpleNamespace(mixtype="albums"), []),
    ("get_mix", "query", types.SimpleNamespace(mixid="x1", sourcehash="h"), ({"msg": "Invalid mix ID"}, 400)),
]


@pytest.mark.parametrize("view_name,parameter,argument,answer", KEYWORD_CALLS, ids=[c[0] for c in KEYWORD_CALLS])
def test_keyword_call_runs_the_view(mod, rec, monkeypatch, view_name, parameter, argument, answer):
    table = rec.cls("MixTable", get_all=rec.func(returns=rec.iterable("srcmixes", [])))
    put(monkeypatch, mod, MixTable=table)
    view = getattr(mod, view_name)
    assert view(**{parameter: argument}) == answer
    assert view(argument) == answer


def test_keyword_call_of_save_mix(mod, rec, monkeypatch):
    put(
        monkeypatch,
        mod,
        MixTable=rec.cls("MixTable", save_track_mix=rec.func(returns=True)),
        HomepageStore=rec.cls("HomepageStore", find_mix=rec.func(returns=None)),
    )
    body = types.SimpleNamespace(type="track", sourcehash="h", mixid="t1")
    assert mod.save_mix(body=body) == ({"msg": "Mixes saved"}, 200)
    assert rec.lines("call") == ["call MixTable.save_track_mix('h')", "call HomepageStore.find_mix('t1')"]


WRONG_CALLS = [
    ("no-argument", lambda f, p: f()),
    ("two-positional", lambda f, p: f(1, 2)),
    ("three-positional", lambda f, p: f(1, 2, 3)),
    ("positional-and-keyword", lambda f, p: f(1, **{p: 2})),
    ("misspelt-keyword", lambda f, p: f(**{p + p[-1]: 1})),
    ("unknown-keyword", lambda f, p: f(x=1)),
    ("unknown-keyword-and-surplus", lambda f, p: f(1, 2, x=3)),
    ("surplus-and-duplicate", lambda f, p: f(1, 2, **{p: 3})),
    ("keyword-then-unknown", lambda f, p: f(**{p: 1, "mixid": 2})),
    ("non-string-keyword", lambda f, p: f(**{1: 2})),
]


@pytest.mark.parametrize("view_name,parameter,model_name", VIEW_PARAMS, ids=[v[0] for v in VIEW_PARAMS])
@pytest.mark.parametrize("how,call", WRONG_CALLS, ids=[w[0] for w in WRONG_CALLS])
def test_wrong_call_is_cpythons_type_error(mod, rec, monkeypatch, view_name, parameter, model_name, how, call):
    put(monkeypatch, mod, **{name: rec.cls(name) for name in HOST_NAMES})
    reference = reference_def(view_name, parameter)
    with pytest.raises(TypeError) as expected:
        call(reference, parameter)
    with pytest.raises(TypeError) as info:
        call(getattr(mod, view_name), parameter)
    assert_same_error(info.value, expected.value)
    assert rec.log == []


# ---------------------------------------------------------------------------
# get_artist_mixes


def listing_table(rec, ids, name="d"):
    """Table mixes m1.. whose to_dict gives the mappings d1.. with these ids."""
    dicts = [rec.mapping(f"{name}{i}", {"id": mixid}) for i, mixid in enumerate(ids, 1)]
    mixes = [rec.obj(f"m{i}", to_dict=rec.func(returns=d)) for i, d in enumerate(dicts, 1)]
    return dicts, rec.iterable("srcmixes", mixes)


def test_artists_lists_every_to_dict_mapping_itself(mod, rec, monkeypatch):
    dicts, srcmixes = listing_table(rec, ["a1", "a1", "a2"])
    put(monkeypatch, mod, MixTable=rec.cls("MixTable", get_all=rec.func(returns=srcmixes)))
    unbind(monkeypatch, mod, "MixesPlugin")
    path = rec.obj("path", mixtype="artists")

    result = mod.get_artist_mixes(path)

    assert type(result) is list and len(result) == 3
    assert all(got is made for got, made in zip(result, dicts))
    assert loop_lines(rec) == [
        "getattr MixTable.get_all",
        "call MixTable.get_all(with_userid=True)",
        "getattr path.mixtype",
        "iter srcmixes",
        "next srcmixes",
        "getattr m1.to_dict",
        "call m1.to_dict(convert_timestamp=True)",
        "next srcmixes",
        "getattr m2.to_dict",
        "call m2.to_dict(convert_timestamp=True)",
        "next srcmixes",
        "getattr m3.to_dict",
        "call m3.to_dict(convert_timestamp=True)",
        "next srcmixes",
        # both "a1" stay: the repeat is only looked into for track mixes
        "getitem d1['id']",
        "getitem d1['id']",
        "getitem d2['id']",
        "getattr path.mixtype",
        "getitem d2['id']",
        "getitem d3['id']",
        "getitem d3['id']",
    ], rec.dump()


def tracks_world(rec):
    """Five table mixes: a track mix, none, a repeat of the first id, an empty one, another."""
    ids = {1: "t1", 3: "t1", 5: "t5"}
    made = {i: rec.mapping(f"e{i}", {"id": mixid}) for i, mixid in ids.items()}
    tracks = {i: rec.obj(f"t{i}", truth=True, to_dict=rec.func(returns=made[i])) for i in ids}
    tracks[2] = None
    tracks[4] = rec.mapping("empty", {})
    mixes = [rec.obj(f"m{i}") for i in range(1, 6)]
    by_mix = {id(m): tracks[i] for i, m in enumerate(mixes, 1)}
    plugin = rec.cls(
        "MixesPlugin", instance_attrs={"get_track_mix": rec.func(side_effect=lambda m: by_mix[id(m)])}
    )
    table = rec.cls("MixTable", get_all=rec.func(returns=rec.iterable("srcmixes", mixes)))
    return made, table, plugin


def test_tracks_skips_falsy_track_mixes_and_repeated_ids(mod, rec, monkeypatch):
    made, table, plugin = tracks_world(rec)
    put(monkeypatch, mod, MixTable=table, MixesPlugin=plugin)
    path = rec.obj("path", mixtype="tracks")

    result = mod.get_artist_mixes(path)

    assert type(result) is list
    assert len(result) == 2 and result[0] is made[1] and result[1] is made[5]
    assert len(plugin._rec_state.instances) == 1

    def turn(i, track):
        lines = ["next srcmixes", "getattr MixesPlugin().get_track_mix", f"call MixesPlugin().get_track_mix(m{i})"]
        if track:
            lines += [f"bool t{i}", f"getattr t{i}.to_dict", f"call t{i}.to_dict(convert_timestamp=True)"]
        elif track is not None:
            lines += ["bool empty"]
        return lines

    expected = [
        "getattr MixTable.get_all",
        "call MixTable.get_all(with_userid=True)",
        "getattr path.mixtype",
        "getattr path.mixtype",
        "call MixesPlugin()",
        "iter srcmixes",
        *turn(1, True),
        *turn(2, None),
        *turn(3, True),
        *turn(4, False),
        *turn(5, True),
        "next srcmixes",
        "getitem e1['id']",
        "getitem e1['id']",
        "getitem e3['id']",
        "getattr path.mixtype",
        "getitem e5['id']",
        "getitem e5['id']",
    ]
    assert rec.lines() == expected, rec.dump()


def test_tracks_de_duplicates_ids_that_hash_and_compare_equal(mod, rec, monkeypatch):
    first, again = {"id": 1}, {"id": 1.0}
    mixes = [object(), object()]
    tracks = {id(mixes[0]): types.SimpleNamespace(to_dict=lambda **kw: first),
              id(mixes[1]): types.SimpleNamespace(to_dict=lambda **kw: again)}
    plugin = rec.cls("MixesPlugin", instance_attrs={"get_track_mix": lambda m: tracks[id(m)]})
    put(monkeypatch, mod, MixTable=types.SimpleNamespace(get_all=lambda with_userid: mixes), MixesPlugin=plugin)
    result = mod.get_artist_mixes(types.SimpleNamespace(mixtype="tracks"))
    assert len(result) == 1 and result[0] is first


@pytest.mark.parametrize("mixtype", ["albums", "Artists", "track", ""])
def test_other_mixtype_lists_nothing_and_iterates_nothing(mod, rec, monkeypatch, mixtype):
    put(monkeypatch, mod, MixTable=rec.cls("MixTable", get_all=rec.func(returns=rec.iterable("srcmixes", []))))
    unbind(monkeypatch, mod, "MixesPlugin")
    path = rec.obj("path", mixtype=mixtype)
    assert mod.get_artist_mixes(path) == []
    assert rec.lines() == [
        "getattr MixTable.get_all",
        "call MixTable.get_all(with_userid=True)",
        "getattr path.mixtype",
        "getattr path.mixtype",
    ]


def test_other_mixtype_never_iterates_a_non_iterable_table(mod, monkeypatch):
    put(monkeypatch, mod, MixTable=types.SimpleNamespace(get_all=lambda with_userid: 5))
    assert mod.get_artist_mixes(types.SimpleNamespace(mixtype="albums")) == []


@pytest.mark.parametrize("mixtype", ["artists", "tracks"])
def test_empty_table(mod, rec, monkeypatch, mixtype):
    plugin = rec.cls("MixesPlugin", instance_attrs={"get_track_mix": rec.func()})
    table = rec.cls("MixTable", get_all=rec.func(returns=rec.iterable("srcmixes", [])))
    put(monkeypatch, mod, MixTable=table, MixesPlugin=plugin)
    result = mod.get_artist_mixes(rec.obj("path", mixtype=mixtype))
    assert result == [] and type(result) is list
    assert rec.count("call") == (2 if mixtype == "tracks" else 1)
    assert len(plugin._rec_state.instances) == (1 if mixtype == "tracks" else 0)
    assert "call MixesPlugin().get_track_mix" not in " ".join(rec.lines())


@pytest.mark.parametrize(
    "equal_to,comparisons",
    [
        ("artists", ["eq kind == 'artists'", "bool yes"]),
        ("tracks", ["eq kind == 'artists'", "bool no", "eq kind == 'tracks'", "bool yes"]),
        (None, ["eq kind == 'artists'", "bool no", "eq kind == 'tracks'", "bool no"]),
    ],
    ids=["artists", "tracks", "neither"],
)
def test_mixtype_compared_with_eq_and_its_truth(mod, rec, monkeypatch, equal_to, comparisons):
    yes, no = rec.obj("yes", truth=True), rec.obj("no", truth=False)
    kind = rec.obj("kind", eq=lambda other: yes if other == equal_to else no)
    plugin = rec.cls("MixesPlugin")
    table = rec.cls("MixTable", get_all=rec.func(returns=rec.iterable("srcmixes", [])))
    put(monkeypatch, mod, MixTable=table, MixesPlugin=plugin)
    assert mod.get_artist_mixes(rec.obj("path", mixtype=kind)) == []
    assert rec.lines("eq", "bool") == comparisons
    assert loop_lines(rec).count("iter srcmixes") == (0 if equal_to is None else 1)
    assert len(plugin._rec_state.instances) == (1 if equal_to == "tracks" else 0)


def _mix(to_dict):
    return types.SimpleNamespace(to_dict=lambda convert_timestamp: to_dict)


class _Plugin:
    def get_track_mix(self, mix):
        return mix


LISTING_ERRORS = [
    ("artists-not-iterable", "artists", 5, "for mix in 5: pass"),
    ("tracks-not-iterable", "tracks", 5, "for mix in 5: pass"),
    ("no-id", "artists", [_mix({"title": "x"})], "{'title': 'x'}['id']"),
    ("none-mapping", "artists", [_mix(None)], "(lambda v: v)(None)['id']"),
    ("unhashable-id", "tracks", [_mix({"id": []})], "[] in set()"),
    ("no-to-dict", "artists", [object()], "object().to_dict"),
]


@pytest.mark.parametrize("mixtype,srcmixes,source", [c[1:] for c in LISTING_ERRORS], ids=[c[0] for c in LISTING_ERRORS])
def test_listing_errors_are_the_interpreters(mod, monkeypatch, mixtype, srcmixes, source):
    put(monkeypatch, mod, MixTable=types.SimpleNamespace(get_all=lambda with_userid: srcmixes), MixesPlugin=_Plugin)
    expected = raised_by(source)
    with pytest.raises(type(expected)) as info:
        mod.get_artist_mixes(types.SimpleNamespace(mixtype=mixtype))
    assert_same_error(info.value, expected)


# ---------------------------------------------------------------------------
# get_mix


def fetch_world(rec, monkeypatch, mod, mixid, stored=None, table=None, track=None):
    put(
        monkeypatch,
        mod,
        HomepageStore=rec.cls("HomepageStore", get_mix=rec.func(returns=stored)),
        MixTable=rec.cls("MixTable", get_by_sourcehash=rec.func(returns=table)),
        MixesPlugin=rec.cls("MixesPlugin", get_track_mix=rec.func(returns=track)),
    )
    return rec.obj("query", mixid=mixid, sourcehash="h1")


def store_lines(key, mixid):
    return [
        "getattr query.mixid",
        "getattr HomepageStore.get_mix",
        "getattr query.mixid",
        f"call HomepageStore.get_mix({key!r}, {mixid!r})",
    ]


KINDS = [("a1", "artist_mixes"), ("t1", "custom_mixes"), ("t", "custom_mixes"), ("a", "artist_mixes")]


@pytest.mark.parametrize("mixid,key", KINDS)
def test_store_copy_with_the_asked_hash_is_answered_itself(mod, rec, monkeypatch, mixid, key):
    copy = rec.mapping("copy", {"sourcehash": "h1", "id": mixid})
    query = fetch_world(rec, monkeypatch, mod, mixid, stored=copy)
    unbind(monkeypatch, mod, "MixTable", "MixesPlugin")

    answer = mod.get_mix(query)

    assert type(answer) is tuple and len(answer) == 2
    assert answer[0] is copy and answer[1] == 200 and type(answer[1]) is int
    assert rec.lines() == store_lines(key, mixid) + [
        "bool copy",
        "getitem copy['sourcehash']",
        "getattr query.sourcehash",
    ], rec.dump()


STORE_MISSES = {
    "other-hash": (lambda rec: rec.mapping("copy", {"sourcehash": "h0"}),
                   ["bool copy", "getitem copy['sourcehash']", "getattr query.sourcehash"]),
    "none": (lambda rec: None, []),
    "empty": (lambda rec: rec.mapping("empty", {}), ["bool empty"]),
}


@pytest.mark.parametrize("miss", list(STORE_MISSES))
@pytest.mark.parametrize("mixid,key", KINDS[:2])
def test_store_miss_goes_to_the_table(mod, rec, monkeypatch, mixid, key, miss):
    make_stored, stored_lines = STORE_MISSES[miss]
    full, track_full = {"id": "full"}, {"id": "track full"}
    mix = rec.obj("mix", truth=True, to_full_dict=rec.func(returns=full))
    track = rec.obj("track", truth=True, to_full_dict=rec.func(returns=track_full))
    query = fetch_world(rec, monkeypatch, mod, mixid, stored=make_stored(rec), table=mix, track=track)
    if key == "artist_mixes":
        unbind(monkeypatch, mod, "MixesPlugin")

    answer = mod.get_mix(query)

    table_lines = [
        "getattr MixTable.get_by_sourcehash",
        "getattr query.sourcehash",
        "call MixTable.get_by_sourcehash('h1')",
        "bool mix",
    ]
    if key == "custom_mixes":
        assert answer[0] is track_full
        end = [
            "getattr MixesPlugin.get_track_mix",
            "call MixesPlugin.get_track_mix(mix)",
            "bool track",
            "getattr track.to_full_dict",
            "call track.to_full_dict()",
        ]
    else:
        assert answer[0] is full
        end = ["getattr mix.to_full_dict", "call mix.to_full_dict()"]
    assert answer[1] == 200 and type(answer) is tuple
    assert rec.lines() == store_lines(key, mixid) + stored_lines + table_lines + end, rec.dump()
    assert "call MixesPlugin()" not in rec.lines()


NOT_FOUND = [
    # (mixid, what the table gives, what the plugin gives, the plugin is used)
    ("a1", None, None, False),
    ("t1", None, None, False),
    ("a1", "empty", None, False),
    ("t1", "empty", None, False),
    ("t1", "mix", None, True),
    ("t1", "mix", "empty", True),
]


@pytest.mark.parametrize("mixid,table,track,plugin_used", NOT_FOUND)
def test_not_found(mod, rec, monkeypatch, mixid, table, track, plugin_used):
    values = {None: None, "empty": rec.mapping("empty", {}), "mix": rec.obj("mix", truth=True)}
    query = fetch_world(rec, monkeypatch, mod, mixid, table=values[table], track=values[track])
    if not plugin_used:
        unbind(monkeypatch, mod, "MixesPlugin")
    assert mod.get_mix(query) == ({"msg": "Mix not found"}, 404)
    assert ("call MixesPlugin.get_track_mix(mix)" in rec.lines()) is plugin_used
    assert not any(line.endswith("to_full_dict") for line in rec.lines())


@pytest.mark.parametrize("mixid", ["A1", "T1", "x1", "1a", "", " a1", "ä", "\x00"])
def test_unknown_kind_is_invalid_before_any_lookup(mod, rec, monkeypatch, mixid):
    unbind(monkeypatch, mod, *HOST_NAMES)
    query = rec.obj("query", mixid=mixid, sourcehash="h1")
    answer = mod.get_mix(query)
    assert answer == ({"msg": "Invalid mix ID"}, 400)
    assert type(answer) is tuple and type(answer[0]) is dict and type(answer[1]) is int
    assert rec.lines() == ["getattr query.mixid"]


@pytest.mark.parametrize(
    "equal_to,comparisons,key",
    [
        ("a", ["eq kind == 'a'", "bool yes"], "artist_mixes"),
        ("t", ["eq kind == 'a'", "bool no", "eq kind == 't'", "bool yes"], "custom_mixes"),
        (None, ["eq kind == 'a'", "bool no", "eq kind == 't'", "bool no"], None),
    ],
    ids=["a", "t", "neither"],
)
def test_first_character_taken_once_and_compared_with_eq(mod, rec, monkeypatch, equal_to, comparisons, key):
    yes, no = rec.obj("yes", truth=True), rec.obj("no", truth=False)
    kind = rec.obj("kind", eq=lambda other: yes if other == equal_to else no)
    # answers the first item by index and by slice alike
    mixid = rec.mapping("mixid", {0: kind, slice(None, 1, None): kind})
    copy = {"sourcehash": "h1"}
    query = fetch_world(rec, monkeypatch, mod, mixid, stored=copy)
    answer = mod.get_mix(query)
    assert len(rec.ops("getitem", target="mixid")) == 1
    assert rec.lines("eq", "bool") == comparisons
    if key is None:
        assert answer == ({"msg": "Invalid mix ID"}, 400)
        assert rec.calls() == []
    else:
        assert answer[0] is copy
        (call,) = rec.calls()
        assert call.args[0] == key and call.args[1] is mixid


@pytest.mark.parametrize(
    "setup",
    ["invalid", "not-found-table", "not-found-plugin"],
)
def test_each_message_answer_is_a_new_dict(mod, rec, monkeypatch, setup):
    mixid = {"invalid": "x1", "not-found-table": "a1", "not-found-plugin": "t1"}[setup]
    table = rec.obj("mix", truth=True) if setup == "not-found-plugin" else None
    query = fetch_world(rec, monkeypatch, mod, mixid, table=table)
    first = mod.get_mix(query)
    first[0]["msg"] = "changed"
    first[0]["extra"] = 1
    second = mod.get_mix(query)
    assert second[0] is not first[0]
    assert second == (({"msg": "Invalid mix ID"}, 400) if setup == "invalid" else ({"msg": "Mix not found"}, 404))


STORE_COPY_ERRORS = [
    ("no-sourcehash", {"id": "a1"}, "{'id': 'a1'}['sourcehash']"),
    ("not-subscriptable", 5, "(lambda v: v)(5)['sourcehash']"),
    ("object-copy", object(), "object()['sourcehash']"),
]


@pytest.mark.parametrize("stored,source", [c[1:] for c in STORE_COPY_ERRORS], ids=[c[0] for c in STORE_COPY_ERRORS])
def test_unusable_store_copy_fails_with_the_interpreters_error(mod, rec, monkeypatch, stored, source):
    query = fetch_world(rec, monkeypatch, mod, "a1", stored=stored)
    expected = raised_by(source)
    with pytest.raises(type(expected)) as info:
        mod.get_mix(query)
    assert_same_error(info.value, expected)
    assert not any(c.target == "MixTable.get_by_sourcehash" for c in rec.calls())


def test_store_copys_own_key_error_propagates(mod, rec, monkeypatch):
    copy = rec.mapping("copy", {"id": "a1"})
    query = fetch_world(rec, monkeypatch, mod, "a1", stored=copy)
    with pytest.raises(KeyError) as info:
        mod.get_mix(query)
    assert info.value.args == ("sourcehash",)


# ---------------------------------------------------------------------------
# save_mix


def save_world(rec, monkeypatch, mod, type_, state=True, stored=None, mixid="a1"):
    put(
        monkeypatch,
        mod,
        MixTable=rec.cls(
            "MixTable", save_artist_mix=rec.func(returns=state), save_track_mix=rec.func(returns=state)
        ),
        HomepageStore=rec.cls("HomepageStore", find_mix=rec.func(returns=stored)),
    )
    return rec.obj("body", type=type_, sourcehash="h1", mixid=mixid)


def save_lines(method, mixid="a1"):
    return [
        "getattr body.type",
        "getattr body.sourcehash",
        f"getattr MixTable.{method}",
        f"call MixTable.{method}('h1')",
        "getattr HomepageStore.find_mix",
        "getattr body.mixid",
        f"call HomepageStore.find_mix({mixid!r})",
    ]


STATES = [True, False, None, 0, "", object()]


@pytest.mark.parametrize("state", STATES, ids=["true", "false", "none", "zero", "empty", "object"])
@pytest.mark.parametrize("type_,method", [("artist", "save_artist_mix"), ("track", "save_track_mix")])
def test_save_sets_saved_to_exactly_what_the_save_returned(mod, rec, monkeypatch, type_, method, state):
    stored = rec.obj("stored", truth=True)
    body = save_world(rec, monkeypatch, mod, type_, state=state, stored=stored)

    answer = mod.save_mix(body)

    assert answer == ({"msg": "Mixes saved"}, 200)
    assert type(answer) is tuple and type(answer[0]) is dict
    assert rec.lines()[:-1] == save_lines(method) + ["bool stored"], rec.dump()
    last = rec.log[-1]
    assert (last.op, last.target, last.args[0]) == ("setattr", "stored", "saved")
    assert last.args[1] is state
    assert rec.count("call") == 2


@pytest.mark.parametrize("found", ["none", "false", "zero", "empty"])
def test_save_leaves_the_store_alone_when_it_lacks_the_mix(mod, rec, monkeypatch, found):
    values = {"none": None, "false": False, "zero": 0, "empty": rec.mapping("empty", {})}
    body = save_world(rec, monkeypatch, mod, "artist", stored=values[found])
    assert mod.save_mix(body) == ({"msg": "Mixes saved"}, 200)
    expected = save_lines("save_artist_mix") + (["bool empty"] if found == "empty" else [])
    assert rec.lines() == expected
    assert rec.ops("setattr") == []


@pytest.mark.parametrize("mixid", ["x9", "", "t1", "a1/extra"])
def test_save_passes_the_whole_mix_id(mod, rec, monkeypatch, mixid):
    body = save_world(rec, monkeypatch, mod, "track", mixid=mixid)
    mod.save_mix(body)
    assert rec.lines() == save_lines("save_track_mix", mixid)


@pytest.mark.parametrize(
    "equal_to,comparisons,method",
    [
        ("artist", ["eq kind == 'artist'", "bool yes"], "save_artist_mix"),
        ("track", ["eq kind == 'artist'", "bool no", "eq kind == 'track'", "bool yes"], "save_track_mix"),
        (None, ["eq kind == 'artist'", "bool no", "eq kind == 'track'", "bool no"], None),
    ],
    ids=["artist", "track", "neither"],
)
def test_type_compared_with_eq_and_its_truth(mod, rec, monkeypatch, equal_to, comparisons, method):
    yes, no = rec.obj("yes", truth=True), rec.obj("no", truth=False)
    kind = rec.obj("kind", eq=lambda other: yes if other == equal_to else no)
    body = save_world(rec, monkeypatch, mod, kind)
    answer = mod.save_mix(body)
    assert rec.lines("eq", "bool") == comparisons
    # both fields are read before the first comparison
    assert rec.lines()[:3] == ["getattr body.type", "getattr body.sourcehash", "eq kind == 'artist'"]
    if method is None:
        assert answer == ({"msg": "Invalid mix type"}, 400)
        assert rec.calls() == []
    else:
        assert [c.target for c in rec.calls()] == [f"MixTable.{method}", "HomepageStore.find_mix"]


@pytest.mark.parametrize("type_", ["album", "Artist", "tracks", "", " artist", "artist "])
def test_unknown_type_saves_nothing_and_says_so(mod, rec, monkeypatch, type_):
    body = rec.obj("body", type=type_, sourcehash="h1", mixid="a1")
    unbind(monkeypatch, mod, *HOST_NAMES)
    first = mod.save_mix(body)
    assert first == ({"msg": "Invalid mix type"}, 400)
    assert rec.lines() == ["getattr body.type", "getattr body.sourcehash"]
    first[0]["msg"] = "changed"
    assert mod.save_mix(body) == ({"msg": "Invalid mix type"}, 400)


def test_each_saved_answer_is_a_new_dict(mod, rec, monkeypatch):
    body = save_world(rec, monkeypatch, mod, "artist")
    first = mod.save_mix(body)
    first[0].clear()
    second = mod.save_mix(body)
    assert second == ({"msg": "Mixes saved"}, 200) and second[0] is not first[0]


def test_failing_save_skips_the_store(mod, rec, monkeypatch):
    boom = Boom("save")
    put(
        monkeypatch,
        mod,
        MixTable=rec.cls("MixTable", save_artist_mix=rec.func(raises=boom)),
        HomepageStore=rec.cls("HomepageStore", find_mix=rec.func()),
    )
    body = rec.obj("body", type="artist", sourcehash="h1", mixid="a1")
    with pytest.raises(Boom) as info:
        mod.save_mix(body)
    assert info.value is boom
    assert rec.lines() == save_lines("save_artist_mix")[:4]


def test_failing_find_mix_after_the_save(mod, rec, monkeypatch):
    boom = Boom("find")
    put(
        monkeypatch,
        mod,
        MixTable=rec.cls("MixTable", save_track_mix=rec.func(returns=True)),
        HomepageStore=rec.cls("HomepageStore", find_mix=rec.func(raises=boom)),
    )
    body = rec.obj("body", type="track", sourcehash="h1", mixid="t1")
    with pytest.raises(Boom) as info:
        mod.save_mix(body)
    assert info.value is boom
    assert rec.lines() == save_lines("save_track_mix", "t1")


def test_failing_assignment_of_saved_propagates(mod, rec, monkeypatch):
    class Locked:
        def __setattr__(self, name, value):
            raise AttributeError("read-only")

    body = save_world(rec, monkeypatch, mod, "artist", stored=Locked())
    with pytest.raises(AttributeError, match="read-only"):
        mod.save_mix(body)
    assert rec.lines() == save_lines("save_artist_mix")


# ---------------------------------------------------------------------------
# Every view: failures pass through, names are looked up at every use


def _listing(mixtype):
    def build(rec, mod):
        if mixtype == "artists":
            _, srcmixes = listing_table(rec, ["a1", "a1", "a2"])
            table = rec.cls("MixTable", get_all=rec.func(returns=srcmixes))
            plugin = rec.cls("MixesPlugin")
        else:
            _, table, plugin = tracks_world(rec)
        vars(mod).update(MixTable=table, MixesPlugin=plugin)
        return lambda: mod.get_artist_mixes(rec.obj("path", mixtype=mixtype))

    return build


def _fetch(mixid, stored_hash):
    def build(rec, mod):
        stored = rec.mapping("copy", {"sourcehash": stored_hash}) if stored_hash else None
        track = rec.obj("track", truth=True, to_full_dict=rec.func(returns={"id": "t"}))
        mix = rec.obj("mix", truth=True, to_full_dict=rec.func(returns={"id": "a"}))
        vars(mod).update(
            HomepageStore=rec.cls("HomepageStore", get_mix=rec.func(returns=stored)),
            MixTable=rec.cls("MixTable", get_by_sourcehash=rec.func(returns=mix)),
            MixesPlugin=rec.cls("MixesPlugin", get_track_mix=rec.func(returns=track)),
        )
        query = rec.obj("query", mixid=mixid, sourcehash="h1")
        return lambda: mod.get_mix(query)

    return build


def _save(type_):
    def build(rec, mod):
        stored = rec.obj("stored", truth=True)
        vars(mod).update(
            MixTable=rec.cls("MixTable", save_artist_mix=rec.func(returns=True),
                             save_track_mix=rec.func(returns=False)),
            HomepageStore=rec.cls("HomepageStore", find_mix=rec.func(returns=stored)),
        )
        body = rec.obj("body", type=type_, sourcehash="h1", mixid="a1")
        return lambda: mod.save_mix(body)

    return build


CALL_PATHS = {
    "listing-artists": _listing("artists"),
    "listing-tracks": _listing("tracks"),
    "fetch-store-copy": _fetch("a1", "h1"),
    "fetch-artist-from-table": _fetch("a1", "h0"),
    "fetch-track-from-table": _fetch("t1", None),
    "save-artist": _save("artist"),
    "save-track": _save("track"),
}


@pytest.mark.parametrize("path", list(CALL_PATHS))
def test_every_failing_operation_propagates_unchanged(mod, path):
    build = CALL_PATHS[path]
    injections = list(each_failure(lambda rec: build(rec, mod), lambda call: call()))
    assert len(injections) > 5
    for inj in injections:
        assert inj.raised is inj.injected, f"k={inj.k} at {inj.injected_op}\n{inj.rec.dump()}"


def _listing_names(rec, tag):
    track = rec.obj(f"Track{tag}", to_dict=rec.func(returns={"id": "t1"}))
    doubles = {
        "MixTable": rec.cls(f"MixTable{tag}", get_all=rec.func(returns=[rec.obj(f"Mix{tag}")])),
        "MixesPlugin": rec.cls(f"MixesPlugin{tag}", instance_attrs={"get_track_mix": rec.func(returns=track)}),
    }
    return doubles, lambda mod: mod.get_artist_mixes(types.SimpleNamespace(mixtype="tracks"))


def _fetch_names(rec, tag):
    track = rec.obj(f"Track{tag}", to_full_dict=rec.func(returns={"id": "t1"}))
    doubles = {
        "HomepageStore": rec.cls(f"HomepageStore{tag}", get_mix=rec.func(returns=None)),
        "MixTable": rec.cls(f"MixTable{tag}", get_by_sourcehash=rec.func(returns=rec.obj(f"Mix{tag}"))),
        "MixesPlugin": rec.cls(f"MixesPlugin{tag}", get_track_mix=rec.func(returns=track)),
    }
    return doubles, lambda mod: mod.get_mix(types.SimpleNamespace(mixid="t1", sourcehash="h1"))


def _save_names(rec, tag):
    doubles = {
        "MixTable": rec.cls(f"MixTable{tag}", save_artist_mix=rec.func(returns=True)),
        "HomepageStore": rec.cls(f"HomepageStore{tag}", find_mix=rec.func(returns=rec.obj(f"Stored{tag}"))),
    }
    return doubles, lambda mod: mod.save_mix(types.SimpleNamespace(type="artist", sourcehash="h1", mixid="a1"))


NAME_USES = [
    ("get_artist_mixes", _listing_names, "MixTable"),
    ("get_artist_mixes", _listing_names, "MixesPlugin"),
    ("get_mix", _fetch_names, "HomepageStore"),
    ("get_mix", _fetch_names, "MixTable"),
    ("get_mix", _fetch_names, "MixesPlugin"),
    ("save_mix", _save_names, "MixTable"),
    ("save_mix", _save_names, "HomepageStore"),
]


@pytest.mark.parametrize("view,make,name", NAME_USES, ids=[f"{v}-{n}" for v, _, n in NAME_USES])
def test_host_names_looked_up_at_every_call(mod, rec, monkeypatch, view, make, name):
    def used(tag):
        return any(op.target.startswith(f"{name}{tag}") for op in rec.log)

    first, call = make(rec, "_1")
    second, _ = make(rec, "_2")
    third, _ = make(rec, "_3")
    put(monkeypatch, mod, **first)

    call(mod)
    assert used("_1")

    rec.clear()
    monkeypatch.setattr(mod, name, second[name])
    call(mod)
    assert used("_2") and not used("_1")

    rec.clear()
    monkeypatch.delattr(mod, name)
    monkeypatch.setattr(builtins, name, third[name], raising=False)
    call(mod)
    assert used("_3") and not used("_2")

    rec.clear()
    monkeypatch.delattr(builtins, name)
    with pytest.raises(NameError) as info:
        call(mod)
    assert_same_error(info.value, raised_by(name), "name")
    assert not any(op.target.startswith(name) for op in rec.log)


# ---------------------------------------------------------------------------
# References: a call keeps none of what it touched


def _leak_world(kind):
    """Doubles made of plain objects (a recorder would keep what it sees)."""
    ns = types.SimpleNamespace
    full, track_full, state = {"id": "full"}, {"id": "track"}, object()
    copy = {"sourcehash": "h1"}
    stored = ns(saved=None)
    dicts = [{"id": "a1"}, {"id": "a1"}, {"id": "a2"}]
    mixes = [ns(to_dict=(lambda d: lambda convert_timestamp: d)(d), to_full_dict=lambda: full) for d in dicts]
    track = ns(to_dict=lambda convert_timestamp: dicts[0], to_full_dict=lambda: track_full)

    class Plugin:
        def get_track_mix(self, mix):
            return track

    class FetchPlugin:
        @staticmethod
        def get_track_mix(mix):
            return track

    def failing_save(sourcehash):
        # a fresh one each time: a raised instance keeps the frames it passed
        raise Boom("save")

    doubles = {
        "MixTable": ns(get_all=lambda with_userid: mixes, get_by_sourcehash=lambda h: mixes[0],
                       save_artist_mix=lambda h: state, save_track_mix=failing_save),
        "MixesPlugin": Plugin if kind.startswith("listing") else FetchPlugin,
        "HomepageStore": ns(get_mix=lambda key, mixid: copy if kind == "fetch-copy" else
                            ({"id": "no hash"} if kind == "fetch-key-error" else None),
                            find_mix=lambda mixid: stored),
    }
    arguments = {
        "listing-artists": ("get_artist_mixes", ns(mixtype="artists")),
        "listing-tracks": ("get_artist_mixes", ns(mixtype="tracks")),
        "fetch-copy": ("get_mix", ns(mixid="a1", sourcehash="h1")),
        "fetch-artist": ("get_mix", ns(mixid="a1", sourcehash="h1")),
        "fetch-track": ("get_mix", ns(mixid="t1", sourcehash="h1")),
        "fetch-invalid": ("get_mix", ns(mixid="x1", sourcehash="h1")),
        "fetch-key-error": ("get_mix", ns(mixid="a1", sourcehash="h1")),
        "save-artist": ("save_mix", ns(type="artist", sourcehash="h1", mixid="a1")),
        "save-raises": ("save_mix", ns(type="track", sourcehash="h1", mixid="a1")),
        "save-invalid": ("save_mix", ns(type="album", sourcehash="h1", mixid="a1")),
    }
    view, argument = arguments[kind]
    watched = [full, track_full, state, copy, stored, track, argument, Plugin, FetchPlugin,
               *dicts, *mixes, *doubles.values()]
    return doubles, view, argument, watched


LEAK_PATHS = ["listing-artists", "listing-tracks", "fetch-copy", "fetch-artist", "fetch-track",
              "fetch-invalid", "fetch-key-error", "save-artist", "save-raises", "save-invalid"]


@pytest.mark.leaks
@pytest.mark.parametrize("kind", LEAK_PATHS)
def test_calls_keep_no_references(mod, monkeypatch, kind):
    doubles, view_name, argument, watched = _leak_world(kind)
    put(monkeypatch, mod, **doubles)
    view = getattr(mod, view_name)

    def call():
        try:
            view(argument)
        except (Boom, KeyError):
            pass

    for _ in range(5):
        call()
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(300):
        call()
    gc.collect()
    after = [sys.getrefcount(o) for o in watched]
    assert after == before
