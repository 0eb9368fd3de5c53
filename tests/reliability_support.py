"""Machinery of the reliability tests.

Worlds
    ``SCENARIOS`` names one world per road through an entry point of the
    three modules (the module imports, the routine's ``is_valid`` and
    ``run``, the three views, the job's ``__init__`` and ``run``).  A world
    is built from recording doubles (``velmora.testing``) on a fresh copy of
    the module under test, so that every operation the module makes on host
    or library objects is logged and can be made to fail.  ``World.state()``
    gives the host data the road may write, in a form that compares across
    worlds, and ``World.release()`` drops what the doubles themselves keep of
    a run (log, made instances, class namespaces), so that reference counts
    can be compared from one run to the next.

Leak loops
    ``settle()`` repeats an action the way the interpreter's own refleak
    hunt does: warm-up runs, then measured runs, each followed by a full
    collection, watching ``sys.getallocatedblocks()`` and, on a debug build,
    ``sys.gettotalrefcount()``.

Server
    ``create_app()`` is the app factory that gunicorn loads
    (``reliability_support:create_app()``): the built modules on the SQLite
    stand-in with the sample data.  With ``MIXES_RELIABILITY_CHURN=1`` it
    also starts, inside the serving process, a thread that runs the job in
    a loop and another that rebinds module globals to equivalent classes and
    back, and serves their counters under ``STATS_PATH``.
"""

from __future__ import annotations

import contextlib
import gc
import importlib
import importlib.machinery
import io
import os
import pathlib
import re
import sys
import threading
import time
import types
import weakref
from dataclasses import dataclass
from typing import Any, Callable

import pytest

TESTS_DIR = pathlib.Path(__file__).resolve().parent
REPO = TESTS_DIR.parent
HOST_DIR = REPO / "host"
if str(HOST_DIR) not in sys.path:
    sys.path.insert(0, str(HOST_DIR))

# Every host module is imported here, before any test puts a double in
# place of a host name: a host module imported for the first time while a
# double is installed would bind the double for good.
import velmora.crons.cron  # noqa: E402,F401
import velmora.db.userdata  # noqa: E402,F401
import velmora.lib.recipes  # noqa: E402,F401
import velmora.models.mix  # noqa: E402,F401
import velmora.quillet.mixes  # noqa: E402,F401
import velmora.quillet.recipes.artistmixes  # noqa: E402,F401
import velmora.sample  # noqa: E402,F401
import velmora.store.homepage  # noqa: E402,F401
from velmora.quillet.cloud import CloudError  # noqa: E402
from velmora.testing import Recorder  # noqa: E402

BECAUSE_PATH = "velmora.quillet.recipes.because"
FAILURE_LINE = "Failed to run mixes cron job"
DEBUG_BUILD = hasattr(sys, "gettotalrefcount")

_MISSING = object()


# ---------------------------------------------------------------------------
# Injected failures: a fresh object per injection, each taking weak
# references (the built-in exception classes take none), so a test can tell
# whether anything kept the one that was raised.


class Injected(RuntimeError):
    pass


class InjectedCloud(CloudError):
    pass


class InjectedHalt(BaseException):
    """Derives from BaseException alone, as KeyboardInterrupt does."""


FAILURES: dict[str, type[BaseException]] = {
    "plain": Injected,
    "cloud": InjectedCloud,
    "halt": InjectedHalt,
}


def make_failure(kind: str) -> Callable[[], BaseException]:
    cls = FAILURES[kind]
    return lambda: cls(f"injected {kind} failure")


# ---------------------------------------------------------------------------
# Recording doubles


class WorldRecorder(Recorder):
    """A Recorder that also keeps the doubles made while a world is built,
    and can take a snapshot of the world's state before each operation."""

    def __init__(self):
        super().__init__()
        self.made: list = []
        self.tracking = True
        self.snapshot: Callable[[], Any] | None = None
        self.states: list = []

    def _record(self, op, target, args=(), kwargs=None):
        # The state before operation j+1 is the state once j operations have
        # done their work: what a failure at j+1 must leave behind.
        if self.snapshot is not None and not self._paused:
            self.states.append(self.snapshot())
        super()._record(op, target, args, kwargs)

    def _made(self, double):
        if self.tracking:
            self.made.append(double)
        return double

    def obj(self, *args, **kwargs):
        return self._made(super().obj(*args, **kwargs))

    def func(self, *args, **kwargs):
        return self._made(super().func(*args, **kwargs))

    def mapping(self, *args, **kwargs):
        return self._made(super().mapping(*args, **kwargs))

    def iterable(self, *args, **kwargs):
        return self._made(super().iterable(*args, **kwargs))

    def iterator(self, *args, **kwargs):
        return self._made(super().iterator(*args, **kwargs))

    def cls(self, *args, **kwargs):
        return self._made(super().cls(*args, **kwargs))


class RecModule(types.ModuleType):
    """A module whose attribute reads are operations of the recorder.

    Put in sys.modules in place of a library or host module, it makes each
    name a module body takes from it a point where a failure can be injected.
    """

    def __init__(self, rec: Recorder, name: str, **attrs):
        super().__init__(name)
        object.__setattr__(self, "_rec_recorder", rec)
        for key, value in attrs.items():
            object.__setattr__(self, key, value)

    def __getattribute__(self, name):
        if name.startswith("_rec_") or (name.startswith("__") and name.endswith("__")):
            return super().__getattribute__(name)
        rec = super().__getattribute__("_rec_recorder")
        rec._record("getattr", super().__getattribute__("__name__"), (name,))
        return super().__getattribute__(name)


@contextlib.contextmanager
def swapped_modules(modules: dict[str, object]):
    """Puts ``modules`` into sys.modules for the duration, then restores."""
    saved = {name: sys.modules.get(name, _MISSING) for name in modules}
    sys.modules.update(modules)
    try:
        yield
    finally:
        for name, old in saved.items():
            if old is _MISSING:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = old


def stub_libraries() -> dict[str, types.ModuleType]:
    """flask_openapi3 and pydantic as far as brevin's body needs them.

    Used where brevin must load but its views, not the web framework, are
    under test: the views then run without pydantic's caches in the picture
    (and on interpreters where pydantic_core does not import).
    """
    flask_openapi3 = types.ModuleType("flask_openapi3")
    pydantic = types.ModuleType("pydantic")

    class Tag:
        def __init__(self, name=None, description=None):
            self.name, self.description = name, description

    class APIBlueprint:
        def __init__(self, name, import_name, url_prefix=None, abp_tags=None):
            self.name, self.import_name = name, import_name
            self.url_prefix, self.abp_tags = url_prefix, abp_tags
            self.routes: list[tuple[str, str, object]] = []

        def get(self, rule):
            return self._route("GET", rule)

        def post(self, rule):
            return self._route("POST", rule)

        def _route(self, method, rule):
            def decorator(view):
                self.routes.append((method, rule, view))
                return view

            return decorator

    class ModelMeta(type):
        pass

    class BaseModel(metaclass=ModelMeta):
        pass

    class FieldInfo:
        def __init__(self, description):
            self.description = description

    def Field(description=None):
        return FieldInfo(description)

    flask_openapi3.Tag = Tag
    flask_openapi3.APIBlueprint = APIBlueprint
    pydantic.BaseModel = BaseModel
    pydantic.Field = Field
    return {"flask_openapi3": flask_openapi3, "pydantic": pydantic}


# ---------------------------------------------------------------------------
# Worlds


@dataclass
class Env:
    """What a world is built with: the implementation and the test's monkeypatch."""

    impl: Any
    monkeypatch: Any


_ADDRESS = re.compile(r" at 0x[0-9a-fA-F]+")


def normal_lines(rec: Recorder) -> list[str]:
    """The log as text, without object addresses (they differ between worlds)."""
    return [_ADDRESS.sub("", line) for line in rec.lines()]


def _snapshot(container):
    if isinstance(container, dict):
        return tuple((repr(k), repr(v)) for k, v in container.items())
    return tuple(repr(v) for v in container)


class World:
    """One road through one entry point, on doubles of its own.

    ``action()`` is the call under test; ``containers`` the host data it may
    write (plain dicts and lists, read without going through any double);
    ``watched`` the objects whose reference counts must come back after a
    run; ``modules`` sys.modules entries in place while the action runs;
    ``module_name`` the module an import action loads (it must be absent
    from sys.modules after a failed import); ``expect(result)`` checks the
    result of a run without failures.
    """

    def __init__(self, rec: WorldRecorder):
        self.rec = rec
        self.action: Callable[[], Any] = lambda: None
        self.containers: dict[str, Any] = {}
        self.watched: list = []
        self.modules: dict[str, object] = {}
        self.module_name: str | None = None
        self.expect: Callable[[Any], None] = lambda result: None
        self.out = io.StringIO()
        self.catches_cloud = False
        self.resets: list[Callable[[], None]] = []  # host effects to forget at release

    def seal(self):
        """The build is done: watch what it made."""
        self.rec.tracking = False
        self.watched = list(self.rec.made) + self.watched
        self.release()

    def watch(self, *objects):
        self.watched.extend(objects)

    def state(self):
        return tuple((name, _snapshot(c)) for name, c in self.containers.items())

    def refs_held(self, obj) -> int:
        """References to ``obj`` from the host data the action writes."""
        n = 0
        for c in self.containers.values():
            if isinstance(c, dict):
                n += sum(1 for v in c.values() if v is obj) + sum(1 for k in c if k is obj)
            else:
                n += sum(1 for v in c if v is obj)
        return n

    def release(self):
        """Forget what the doubles keep of earlier runs."""
        rec = self.rec
        rec.disarm()
        rec.clear()
        rec.injected = rec.injected_op = None
        rec.namespaces.clear()
        rec.states = []
        for obj in rec.made:
            if isinstance(obj, type):
                state = type.__getattribute__(obj, "_rec_state")
                state.instances.clear()
        for reset in self.resets:
            reset()
        self.out = io.StringIO()

    def run(self):
        """Runs the action once: (result, what escaped it)."""
        with swapped_modules(self.modules), contextlib.redirect_stdout(self.out):
            try:
                return self.action(), None
            except BaseException as exc:  # noqa: BLE001 - what escapes is the point
                return None, exc

    def refcounts(self) -> list[int]:
        return [sys.getrefcount(obj) for obj in self.watched]

    def held_counts(self) -> list[int]:
        return [self.refs_held(obj) for obj in self.watched]


def _attrs_of(double) -> dict:
    """The attribute dict of a recording object, read without recording."""
    return object.__getattribute__(double, "_rec_attrs")


# -- loading the modules under test ------------------------------------------


def load_brevin_on_stubs(env: Env):
    with swapped_modules(stub_libraries()):
        return env.impl.load("brevin")


def load_because(env: Env):
    return env.impl.load("because", BECAUSE_PATH)


def load_tolland(env: Env):
    load_because(env)
    return env.impl.load("tolland")


# -- the host of the routine ---------------------------------------------------


def routine_host(rec: Recorder, users=("writes", "half", "empty", "writes")) -> dict:
    """Users, store entries and plugin for the routine's run.

    Each user is one of: "writes" (two true results: both items written),
    "half" (a true and a false result: nothing written), "empty" (an empty
    artist-mixes item: skipped before the plugin).
    """
    records, artist_data, answers = [], {}, {}
    for uid, kind in enumerate(users, 1):
        records.append(rec.obj(f"user{uid}", id=uid))
        if kind == "empty":
            artist_data[uid] = rec.mapping(f"item{uid}", {})
            continue
        first = rec.obj(f"mix{uid}a")
        artist_data[uid] = rec.mapping(f"item{uid}", {"a1": first, "a2": rec.obj(f"mix{uid}b")})
        because = rec.obj(f"because{uid}", truth=True)
        might = rec.obj(f"might{uid}", truth=(kind == "writes"))
        answers[first] = rec.iterable(f"pair{uid}", [because, might])

    because_data: dict = {}
    might_data: dict = {}
    entries = rec.mapping(
        "entries",
        {
            "artist_mixes": rec.obj("artist_entry", items=rec.mapping("artist_items", artist_data)),
            "because_you_listened_to_artist": rec.obj("because_entry", items=rec.mapping("because_items", because_data)),
            "artists_you_might_like": rec.obj("might_entry", items=rec.mapping("might_items", might_data)),
        },
    )
    doubles = {
        "UserTable": rec.cls("UserTable", get_all=rec.func("UserTable.get_all", returns=rec.iterable("users", records))),
        "HomepageStore": rec.cls("HomepageStore", entries=entries),
        "ArtistMixes": rec.cls("ArtistMixes", store_key="artist_mixes"),
        "MixesPlugin": rec.cls(
            "MixesPlugin",
            instance_attrs={
                "enabled": True,
                "get_because_items": rec.func("get_because_items", side_effect=lambda values: answers[values[0]]),
            },
        ),
    }
    return {"doubles": doubles, "because": because_data, "might": might_data, "users": records}


def _routine_base(rec: Recorder):
    # Constructing a routine runs it when it is valid, as the host's base does.
    return rec.cls("HomepageRoutine", init=lambda self, *a, **k: self.run() if self.is_valid else None)


# -- builders ------------------------------------------------------------------


def build_because_import(rec: WorldRecorder, env: Env) -> World:
    w = World(rec)
    names = [
        ("velmora.models.mix", "Mix", rec.obj("Mix")),
        ("velmora.db.userdata", "UserTable", rec.cls("UserTable")),
        ("velmora.lib.recipes", "HomepageRoutine", rec.cls("HomepageRoutine")),
        ("velmora.store.homepage", "HomepageStore", rec.cls("HomepageStore")),
        ("velmora.quillet.mixes", "MixesPlugin", rec.cls("MixesPlugin")),
        ("velmora.quillet.recipes.artistmixes", "ArtistMixes", rec.cls("ArtistMixes")),
    ]
    w.modules = {path: RecModule(rec, path, **{name: value}) for path, name, value in names}
    w.module_name = BECAUSE_PATH
    w.action = lambda: env.impl.load("because", BECAUSE_PATH)

    def expect(module):
        cls = module.BecauseYouListened
        assert cls.__bases__ == (names[2][2],)
        assert [module.__dict__[name] for _, name, _ in names] == [value for _, _, value in names]

    w.expect = expect
    w.seal()
    return w


def build_brevin_import(rec: WorldRecorder, env: Env) -> World:
    w = World(rec)
    decorators = {
        rule: rec.func(f"decorate {rule}", side_effect=lambda view: view) for rule in ("/<mixtype>", "/", "/save")
    }
    api = rec.obj(
        "api",
        get=rec.func("api.get", side_effect=lambda rule: decorators[rule]),
        post=rec.func("api.post", side_effect=lambda rule: decorators[rule]),
    )
    tag = rec.obj("tag")
    literal = rec.mapping("Literal", {("artists", "tracks"): "Literal['artists', 'tracks']"})
    base = rec.cls("BaseModel")
    w.modules = {
        "typing": RecModule(rec, "typing", Literal=literal),
        "flask_openapi3": RecModule(
            rec, "flask_openapi3",
            Tag=rec.func("Tag", returns=tag),
            APIBlueprint=rec.func("APIBlueprint", returns=api),
        ),
        "pydantic": RecModule(
            rec, "pydantic", BaseModel=base, Field=rec.func("Field", side_effect=lambda description: ("field", description))
        ),
        "velmora.db.userdata": RecModule(rec, "velmora.db.userdata", MixTable=rec.cls("MixTable")),
        "velmora.quillet.mixes": RecModule(rec, "velmora.quillet.mixes", MixesPlugin=rec.cls("MixesPlugin")),
        "velmora.store.homepage": RecModule(rec, "velmora.store.homepage", HomepageStore=rec.cls("HomepageStore")),
    }
    w.module_name = "brevin"
    w.action = lambda: env.impl.load("brevin")

    def expect(module):
        assert module.api is api and module.bp_tag is tag
        assert [module.get_artist_mixes.__name__, module.get_mix.__name__, module.save_mix.__name__] == [
            "get_artist_mixes", "get_mix", "save_mix"]
        assert module.MixQuery.__bases__ == (base,)

    w.expect = expect
    w.seal()
    return w


def build_tolland_import(rec: WorldRecorder, env: Env) -> World:
    w = World(rec)
    cron = rec.cls("CronJob")
    w.modules = {
        "velmora.crons.cron": RecModule(rec, "velmora.crons.cron", CronJob=cron),
        "velmora.quillet.cloud": RecModule(rec, "velmora.quillet.cloud", CloudError=CloudError),
        "velmora.quillet.recipes.artistmixes": RecModule(
            rec, "velmora.quillet.recipes.artistmixes", ArtistMixes=rec.cls("ArtistMixes")),
        BECAUSE_PATH: RecModule(rec, BECAUSE_PATH, BecauseYouListened=rec.cls("BecauseYouListened")),
    }
    w.module_name = "tolland"
    w.action = lambda: env.impl.load("tolland")

    def expect(module):
        assert module.Mixes.__bases__ == (cron,)

    w.expect = expect
    w.seal()
    return w


def build_is_valid(rec: WorldRecorder, env: Env) -> World:
    w = World(rec)
    enabled = rec.obj("enabled")
    plugin = rec.cls("MixesPlugin", instance_attrs={"enabled": enabled})
    rec.install(env.monkeypatch, MixesPlugin=plugin)
    module = load_because(env)
    cls = module.BecauseYouListened
    instance = cls.__new__(cls)
    w.action = lambda: instance.is_valid

    def expect(result):
        assert result is enabled

    w.expect = expect
    w.watch(module, cls, vars(cls)["is_valid"], instance)
    w.seal()
    return w


def build_run(rec: WorldRecorder, env: Env) -> World:
    w = World(rec)
    host = routine_host(rec)
    rec.install(env.monkeypatch, HomepageRoutine=_routine_base(rec), **host["doubles"])
    module = load_because(env)
    cls = module.BecauseYouListened
    with rec.paused():
        instance = cls.__new__(cls)
    run = vars(cls)["run"]
    w.action = lambda: run(instance)
    w.containers = {"because": host["because"], "might": host["might"]}

    def expect(result):
        assert result is None
        assert [repr(v) for v in host["because"].values()] == ["because1", "because4"]
        assert [repr(v) for v in host["might"].values()] == ["might1", "might4"]

    w.expect = expect
    w.watch(module, cls, cls.store_keys, run, instance)
    w.seal()
    return w


def _ident(rec, name, h):
    # A mix id whose hash and comparisons are operations; ids of one hash are equal.
    return rec.obj(name, hash=h, eq=lambda other: True)


def _build_listing(rec: WorldRecorder, env: Env, mixtype: str) -> World:
    w = World(rec)
    id1, id2, id3 = _ident(rec, "id1", 101), _ident(rec, "id2", 102), _ident(rec, "id1b", 101)
    dicts = [rec.mapping("d1", {"id": id1}), rec.mapping("d2", {"id": id2}), rec.mapping("d3", {"id": id3})]
    if mixtype == "artists":
        mixes = [rec.obj(f"mix{i}", to_dict=rec.func(f"mix{i}.to_dict", returns=d)) for i, d in enumerate(dicts, 1)]
        plugin = rec.cls("MixesPlugin")
        expected = dicts
    else:
        mixes = [rec.obj(f"mix{i}") for i in range(1, 5)]
        tracks = {
            mixes[0]: rec.obj("track1", truth=True, to_dict=rec.func("track1.to_dict", returns=dicts[0])),
            mixes[1]: rec.obj("track2", truth=False),  # no track mix
            mixes[2]: rec.obj("track3", truth=True, to_dict=rec.func("track3.to_dict", returns=dicts[2])),  # repeat id
            mixes[3]: rec.obj("track4", truth=True, to_dict=rec.func("track4.to_dict", returns=dicts[1])),
        }
        plugin = rec.cls(
            "MixesPlugin",
            instance_attrs={"get_track_mix": rec.func("get_track_mix", side_effect=lambda mix: tracks[mix])},
        )
        expected = [dicts[0], dicts[1]]
    table = rec.cls("MixTable", get_all=rec.func("MixTable.get_all", returns=rec.iterable("srcmixes", mixes)))
    rec.install(env.monkeypatch, MixTable=table, MixesPlugin=plugin, HomepageStore=rec.cls("HomepageStore"))
    module = load_brevin_on_stubs(env)
    path = rec.obj("path", mixtype=rec.obj("mixtype", eq=lambda other: other == mixtype))
    view = module.get_artist_mixes
    w.action = lambda: view(path)

    def expect(result):
        assert type(result) is list and len(result) == len(expected)
        assert all(a is b for a, b in zip(result, expected)), result

    w.expect = expect
    w.watch(module, view)
    w.seal()
    return w


def build_listing_artists(rec, env):
    return _build_listing(rec, env, "artists")


def build_listing_tracks(rec, env):
    return _build_listing(rec, env, "tracks")


def _build_fetch(rec: WorldRecorder, env: Env, road: str) -> World:
    w = World(rec)
    same = rec.obj("same", truth=True)
    differs = rec.obj("differs", truth=False)
    full = rec.obj("full")
    if road == "store":
        mixid, answer = "a1", rec.mapping("stored", {"sourcehash": rec.obj("stored_hash", eq=lambda other: same)})
        table = rec.cls("MixTable")
        plugin = rec.cls("MixesPlugin")
        expected = (answer, 200)
    elif road == "table-track":
        mixid = "t1"
        answer = rec.mapping("stored", {"sourcehash": rec.obj("stored_hash", eq=lambda other: differs)})
        found = rec.obj("found", truth=True)
        track = rec.obj("track", truth=True, to_full_dict=rec.func("track.to_full_dict", returns=full))
        table = rec.cls("MixTable", get_by_sourcehash=rec.func("MixTable.get_by_sourcehash", returns=found))
        plugin = rec.cls("MixesPlugin", get_track_mix=rec.func("MixesPlugin.get_track_mix", returns=track))
        expected = (full, 200)
    else:  # not found anywhere
        mixid, answer = "a9", None
        table = rec.cls(
            "MixTable", get_by_sourcehash=rec.func("MixTable.get_by_sourcehash", returns=rec.obj("nothing", truth=False)))
        plugin = rec.cls("MixesPlugin")
        expected = ({"msg": "Mix not found"}, 404)
    store = rec.cls("HomepageStore", get_mix=rec.func("HomepageStore.get_mix", returns=answer))
    rec.install(env.monkeypatch, MixTable=table, MixesPlugin=plugin, HomepageStore=store)
    module = load_brevin_on_stubs(env)
    query = rec.obj("query", mixid=mixid, sourcehash="h1")
    view = module.get_mix
    w.action = lambda: view(query)

    def expect(result):
        assert type(result) is tuple and len(result) == 2 and result[1] == expected[1]
        if isinstance(expected[0], dict):
            assert result[0] == expected[0]
        else:
            assert result[0] is expected[0]

    w.expect = expect
    w.watch(module, view, query)
    w.seal()
    return w


def build_fetch_store(rec, env):
    return _build_fetch(rec, env, "store")


def build_fetch_table_track(rec, env):
    return _build_fetch(rec, env, "table-track")


def build_fetch_not_found(rec, env):
    return _build_fetch(rec, env, "not-found")


def _build_save(rec: WorldRecorder, env: Env, kind: str, stored: bool) -> World:
    w = World(rec)
    saves: list = []
    state = rec.obj("state")

    def saver(which):
        def save(sourcehash):
            saves.append(f"{which} {sourcehash}")
            return state

        return save

    table = rec.cls(
        "MixTable",
        save_artist_mix=rec.func("MixTable.save_artist_mix", side_effect=saver("artist")),
        save_track_mix=rec.func("MixTable.save_track_mix", side_effect=saver("track")),
    )
    target = rec.obj("stored", truth=True, saved=False) if stored else rec.obj("nothing", truth=False)
    store = rec.cls("HomepageStore", find_mix=rec.func("HomepageStore.find_mix", returns=target))
    rec.install(env.monkeypatch, MixTable=table, HomepageStore=store, MixesPlugin=rec.cls("MixesPlugin"))
    module = load_brevin_on_stubs(env)
    body = rec.obj("body", type=rec.obj("type", eq=lambda other: other == kind), sourcehash="h1", mixid="x1")
    view = module.save_mix
    w.action = lambda: view(body)
    w.containers = {"saves": saves, "stored": _attrs_of(target)}
    w.resets.append(saves.clear)

    def expect(result):
        assert result == ({"msg": "Mixes saved"}, 200)
        assert saves == [f"{kind} h1"]
        if stored:
            assert _attrs_of(target)["saved"] is state

    w.expect = expect
    w.watch(module, view, body)
    w.seal()
    return w


def build_save_track(rec, env):
    return _build_save(rec, env, "track", stored=True)


def build_save_artist_unstored(rec, env):
    return _build_save(rec, env, "artist", stored=False)


def build_job_init(rec: WorldRecorder, env: Env) -> World:
    w = World(rec)
    rec.install(env.monkeypatch, CronJob=rec.cls("CronJob"))
    module = load_tolland(env)
    cls = module.Mixes
    w.action = lambda: cls()

    def expect(result):
        assert type(result) is cls

    w.expect = expect
    w.watch(module, cls, vars(cls)["__init__"])
    w.seal()
    return w


def build_job_run(rec: WorldRecorder, env: Env) -> World:
    w = World(rec)
    host = routine_host(rec, users=("writes", "empty"))
    doubles = dict(host["doubles"])
    rec.install(env.monkeypatch, HomepageRoutine=_routine_base(rec), **doubles)
    module = load_tolland(env)
    job = module.Mixes()
    run = job.run
    w.action = run
    w.containers = {"because": host["because"], "might": host["might"]}
    w.catches_cloud = True

    def expect(result):
        assert result is None
        assert [repr(v) for v in host["because"].values()] == ["because1"]
        assert w.out.getvalue() == ""

    w.expect = expect
    w.watch(module, module.Mixes, job)
    w.seal()
    return w


@dataclass(frozen=True)
class Scenario:
    entry: str
    build: Callable[[WorldRecorder, Env], World]
    failures: tuple[str, ...] = ("plain",)
    size: str = "small"  # "large": many failure points; the leak loop repeats it less


SCENARIOS: dict[str, Scenario] = {
    "import-because": Scenario("import because", build_because_import),
    "import-brevin": Scenario("import brevin", build_brevin_import),
    "import-tolland": Scenario("import tolland", build_tolland_import, ("plain", "cloud")),
    "is_valid": Scenario("BecauseYouListened.is_valid", build_is_valid),
    "run": Scenario("BecauseYouListened.run", build_run, size="large"),
    "list-artists": Scenario("get_artist_mixes", build_listing_artists),
    "list-tracks": Scenario("get_artist_mixes", build_listing_tracks),
    "fetch-store": Scenario("get_mix", build_fetch_store),
    "fetch-table-track": Scenario("get_mix", build_fetch_table_track),
    "fetch-not-found": Scenario("get_mix", build_fetch_not_found),
    "save-track": Scenario("save_mix", build_save_track),
    "save-artist-unstored": Scenario("save_mix", build_save_artist_unstored),
    "job-init": Scenario("Mixes.__init__", build_job_init, ("plain", "cloud")),
    "job-run": Scenario("Mixes.run", build_job_run, ("plain", "cloud", "halt"), size="large"),
}

# Every scenario with every kind of failure it is tried with, one case each.
FAILURE_CASES = [
    pytest.param(name, failure, id=f"{name}-{failure}")
    for name, scenario in SCENARIOS.items()
    for failure in scenario.failures
]


@pytest.fixture
def quick_gc():
    # What exists before the test is no part of it: collections need only
    # look at the worlds the test builds.
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


# ---------------------------------------------------------------------------
# Reference runs and injections


@dataclass
class Reference:
    lines: list[str]
    states: list
    final: Any
    result_repr: str

    @property
    def total(self) -> int:
        return len(self.lines)


def reference_run(scenario: Scenario, env: Env) -> Reference:
    """The road without failures: its operations and the state before each."""
    rec = WorldRecorder()
    world = scenario.build(rec, env)
    rec.snapshot = world.state
    result, raised = world.run()
    rec.snapshot = None
    if raised is not None:
        raise AssertionError(f"the road itself failed: {raised!r}\n{rec.dump()}") from raised
    world.expect(result)
    ref = Reference(normal_lines(rec), list(rec.states), world.state(), repr(result))
    world.release()
    return ref


def propagates(world: World, failure: str) -> bool:
    return not (world.catches_cloud and issubclass(FAILURES[failure], CloudError))


def check_injection(scenario: Scenario, env: Env, ref: Reference, k: int, failure: str) -> list[str]:
    """Builds a fresh world, makes operation k fail, and lists what is wrong afterwards."""
    problems: list[str] = []
    rec = WorldRecorder()
    world = scenario.build(rec, env)
    gc.collect()
    before = world.refcounts()
    held_before = world.held_counts()

    rec.fail_at(k, make_failure(failure))
    result, raised = world.run()
    injected = rec.injected
    lines = normal_lines(rec)
    where = f"k={k}/{ref.total} ({failure}, at {lines[-1] if lines else '?'})"

    if injected is None:
        problems.append(f"{where}: operation {k} never came\n{rec.dump()}")
        return problems
    if propagates(world, failure):
        if raised is not injected:
            problems.append(f"{where}: {raised!r} escaped in place of the injected {injected!r}")
    else:
        if raised is not None:
            problems.append(f"{where}: the job let {raised!r} escape")
        if result is not None:
            problems.append(f"{where}: the job returned {result!r}")
        printed = world.out.getvalue()
        if printed != f"{FAILURE_LINE}\n{injected}\n":
            problems.append(f"{where}: the job printed {printed!r}")
    if lines != ref.lines[:k]:
        problems.append(f"{where}: the log is not the road up to the failure:\n{rec.dump()}")
    if world.state() != ref.states[k - 1]:
        problems.append(f"{where}: host data {world.state()} where {ref.states[k - 1]} was written")
    if world.module_name is not None and world.module_name in sys.modules:
        problems.append(f"{where}: {world.module_name} is left in sys.modules")

    # Nothing of the run may stay behind: not the exception, not a reference
    # to any double beyond what the host data now holds.
    exc_ref = _weak(injected)
    del injected, raised, result
    world.release()
    gc.collect()
    if exc_ref is not None and exc_ref() is not None:
        problems.append(f"{where}: the injected exception is still referenced: "
                        f"{[type(r).__name__ for r in gc.get_referrers(exc_ref())]}")
    after = world.refcounts()
    held_after = world.held_counts()
    for obj, b, a, hb, ha in zip(world.watched, before, after, held_before, held_after):
        if a - b != ha - hb:
            problems.append(f"{where}: reference count of {obj!r} went from {b} to {a}")
    return problems


def _weak(obj):
    try:
        return weakref.ref(obj)
    except TypeError:
        return None


# ---------------------------------------------------------------------------
# Leak loops


def _clear_caches():
    for name in ("_clear_internal_caches", "_clear_type_cache"):
        clear = getattr(sys, name, None)
        if clear is not None:
            clear()
            return


@dataclass
class Settled:
    refs: list[int]
    blocks: list[int]

    @staticmethod
    def _grows(deltas):
        # The refleak hunt's own rule: a leak shows in every measured run;
        # growth in some runs only is noise (caches filling, resizes).
        return bool(deltas) and all(d >= 1 for d in deltas)

    @property
    def leaks(self) -> bool:
        return self._grows(self.refs) or self._grows(self.blocks)

    def __str__(self):
        parts = [f"blocks {self.blocks}"]
        if self.refs:
            parts.insert(0, f"refs {self.refs}")
        return ", ".join(parts)


def settle(once: Callable[[], None], *, warmups: int = 3, runs: int = 4, reps: int = 8) -> Settled:
    """Repeats ``once`` until counts settle, then measures ``runs`` runs."""
    for _ in range(warmups):
        for _ in range(reps):
            once()
        _clear_caches()
        gc.collect()
    # Made before measuring, so that the lists themselves are no growth.
    refs, blocks = [0] * runs, [0] * runs
    now_refs = prev_refs = sys.gettotalrefcount() if DEBUG_BUILD else 0
    now_blocks = prev_blocks = sys.getallocatedblocks()
    for i in range(runs):
        for _ in range(reps):
            once()
        _clear_caches()
        gc.collect()
        now_blocks = sys.getallocatedblocks()
        blocks[i] = now_blocks - prev_blocks
        prev_blocks = now_blocks
        if DEBUG_BUILD:
            now_refs = sys.gettotalrefcount()
            refs[i] = now_refs - prev_refs
            prev_refs = now_refs
    if not DEBUG_BUILD:
        refs = []
    return Settled(refs, blocks)


def settle_twice(once, **kwargs) -> Settled:
    """``settle``, measured once more when the first measure shows growth:
    a real leak grows in both, a cache that filled up during the first does not."""
    first = settle(once, **kwargs)
    if not first.leaks:
        return first
    return settle(once, warmups=1, **kwargs)


# ---------------------------------------------------------------------------
# What the host keeps


def host_snapshot() -> str:
    """Everything the host keeps that a request could change, as text: the
    user and mix tables and every homepage store entry."""
    import json

    from velmora.db import database
    from velmora.store.homepage import HomepageStore

    for _ in range(5):
        try:
            store = {
                key: {str(uid): item for uid, item in list(entry.items.items())}
                for key, entry in list(HomepageStore.entries.items())
            }
            return json.dumps(
                {
                    "users": [tuple(row) for row in database.query("SELECT * FROM users ORDER BY id")],
                    "mixes": [tuple(row) for row in database.query("SELECT * FROM mixes ORDER BY pk")],
                    "store": store,
                },
                sort_keys=True,
                default=repr,
            )
        except RuntimeError:  # an entry changed size under a running job: look again
            time.sleep(0.01)
    raise RuntimeError("the store kept changing")


# ---------------------------------------------------------------------------
# The server's app factory

STATS_PATH = "/reliability/stats"
SNAPSHOT_PATH = "/reliability/snapshot"
CHURN_ENV = "MIXES_RELIABILITY_CHURN"


def modules_dir() -> pathlib.Path:
    configured = os.environ.get("MIXES_MODULES_DIR")
    return pathlib.Path(configured or REPO / "build" / "x86_64" / "modules").resolve()


def import_built_modules():
    """The built brevin and tolland, with because where tolland finds it."""
    directory = modules_dir()
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        if (directory / ("tolland" + suffix)).is_file():
            break
    else:
        raise RuntimeError(f"no built modules in {directory}")
    import velmora.quillet.recipes

    if str(directory) not in velmora.quillet.recipes.__path__:
        velmora.quillet.recipes.__path__.append(str(directory))
    if str(directory) not in sys.path:
        sys.path.insert(0, str(directory))
    because = importlib.import_module(BECAUSE_PATH)
    brevin = importlib.import_module("brevin")
    tolland = importlib.import_module("tolland")
    return because, brevin, tolland


class Churn:
    """The job in a loop, and module globals rebound to equivalents and back,
    on two threads of the serving process."""

    def __init__(self, because, brevin, tolland):
        self.stop = threading.Event()
        self.job_runs = 0
        self.job_errors: list[str] = []
        self.swaps = 0
        self.swap_errors: list[str] = []
        self.tolland = tolland
        # Subclasses that add nothing: every call through them does what the
        # original does, so requests must not notice the swaps.
        self.rebinds = []
        for module in (because, brevin, tolland):
            for name in ("MixTable", "HomepageStore", "MixesPlugin", "UserTable", "ArtistMixes", "BecauseYouListened"):
                original = module.__dict__.get(name)
                if isinstance(original, type):
                    twin = type(original)(name, (original,), {"__module__": original.__module__})
                    self.rebinds.append((module, name, original, twin))

    def start(self):
        threading.Thread(target=self._jobs, name="reliability-job", daemon=True).start()
        threading.Thread(target=self._swapping, name="reliability-rebind", daemon=True).start()

    def _jobs(self):
        while not self.stop.is_set():
            try:
                self.tolland.Mixes().run()
                self.job_runs += 1
            except Exception as exc:  # noqa: BLE001 - counted and reported
                self.job_errors.append(repr(exc))
            time.sleep(0.002)

    def _swapping(self):
        while not self.stop.is_set():
            for module, name, original, twin in self.rebinds:
                try:
                    setattr(module, name, twin)
                    time.sleep(0.0005)
                    setattr(module, name, original)
                    self.swaps += 1
                except Exception as exc:  # noqa: BLE001
                    self.swap_errors.append(repr(exc))
            time.sleep(0.001)

    def stats(self) -> dict:
        return {
            "pid": os.getpid(),
            "job_runs": self.job_runs,
            "job_errors": self.job_errors[:10],
            "swaps": self.swaps,
            "swap_errors": self.swap_errors[:10],
            "threads": threading.active_count(),
        }


def create_app(modules=None, churn: bool | None = None):
    """An OpenAPI app with the blueprint over fresh sample data, the store
    filled by one run of the job."""
    from flask import jsonify
    import velmora.sample
    import velmora.web

    because, brevin, tolland = modules or import_built_modules()
    velmora.sample.setup()
    tolland.Mixes().run()
    app = velmora.web.create_app(__name__)
    app.register_api(brevin.api)
    if churn is None:
        churn = os.environ.get(CHURN_ENV) == "1"
    if churn:
        worker = Churn(because, brevin, tolland)
        worker.start()
        app.extensions["reliability_churn"] = worker

        @app.get(STATS_PATH)
        def reliability_stats():
            return jsonify(worker.stats())

        @app.get(SNAPSHOT_PATH)
        def reliability_snapshot():
            import hashlib

            return jsonify({"digest": hashlib.sha256(host_snapshot().encode()).hexdigest()})

    return app
