"""A host for benchmarking: the `velmora` names the modules import, made cheap.

The real stand-in (host/velmora) keeps its data in SQLite and builds a fresh
dict for every mix; timed against it, the modules' own work would drown in
the host's.  Here the host is made of the interpreter's own containers and
of callables written in C wherever a call sits inside a measured loop, so
that what a benchmark measures is the module code around the host calls:
the same host, at the same cost, for the compiled and the plain modules.

``install()`` puts the modules into sys.modules under the `velmora.*` names
the modules import (it must run before they are imported, in a fresh
process; nothing of host/velmora is imported then).  The data lives on the
classes; the ``*_data`` functions build it and the benchmark puts it in place
before an operation's measured calls.  The module code reads it through the
host classes at every call, as it reads the real host's.

What stands behind each host name:

- users: `types.SimpleNamespace(id=...)`; `UserTable.get_all()` hands back a
  prebuilt list.
- `HomepageStore.entries`: a dict of store key -> SimpleNamespace whose
  `items` is a dict of user id -> item (itself a dict of mix id -> value).
- `MixesPlugin`: no `__init__`, so `MixesPlugin()` is the bare object
  construction; `get_because_items(values)` returns one prebuilt pair of true
  values whatever it is given; `get_track_mix(mix)` is a dict lookup that
  gives the mix's track mix or None.
- mixes (`Mix`): `to_dict(convert_timestamp=True)` is `dict(prebuilt,
  convert_timestamp=True)`, a new small dict per call; `to_full_dict()` is
  the prebuilt dict's `copy`.
- `MixTable.get_by_sourcehash`, `save_artist_mix`, `save_track_mix` and
  `HomepageStore.find_mix` are bound `dict.get` of prebuilt dicts.
  `MixTable.get_all(with_userid=True)` and `HomepageStore.get_mix(key, id)`
  are two-line Python functions (no C callable takes those arguments); each
  is called once per view call, never per element of a loop.
- `HomepageRoutine`, `CronJob` and `ArtistMixes` are empty classes, so their
  construction (and `super().__init__()` in the job) is the interpreter's
  own `object` construction and the routine does not run itself on
  construction.
"""

from __future__ import annotations

import functools
import itertools
import sys
import types

BECAUSE = "because_you_listened_to_artist"
MIGHT = "artists_you_might_like"
ARTIST_MIXES = "artist_mixes"
CUSTOM_MIXES = "custom_mixes"


def constant(value):
    """A C callable that returns `value`, given no argument or one ignored one.

    `next(repeat(value), default)` never reaches its default; wrapped as a
    staticmethod so reading it from a class or an instance gives it as is.
    """
    return staticmethod(functools.partial(next, itertools.repeat(value)))


class Value:
    """A true, hashable object with nothing else to it."""

    __slots__ = ()


class Mix:
    """A host mix: an id and the two dict-making methods the views call."""

    __slots__ = ("id", "sourcehash", "to_dict", "to_full_dict", "saved")

    def __init__(self, mixid, sourcehash):
        self.id = mixid
        self.sourcehash = sourcehash
        self.saved = False
        prebuilt = {"id": mixid, "title": f"Mix {mixid}", "sourcehash": sourcehash, "saved": False}
        self.to_dict = functools.partial(dict, prebuilt)
        self.to_full_dict = prebuilt.copy


class StoredMix:
    """A stored copy of a mix: what `find_mix` returns, with a writable `saved`."""

    __slots__ = ("saved",)

    def __init__(self):
        self.saved = False


class UserTable:
    get_all = constant([])


class MixTable:
    mixes: list = []
    by_sourcehash: dict = {}
    saved: dict = {}

    @staticmethod
    def get_all(with_userid=False):
        return MixTable.mixes

    get_by_sourcehash = staticmethod({}.get)
    save_artist_mix = staticmethod({}.get)
    save_track_mix = staticmethod({}.get)


class HomepageStore:
    entries: dict = {}
    stored: dict = {ARTIST_MIXES: {}, CUSTOM_MIXES: {}}

    @staticmethod
    def get_mix(store_key, mixid):
        return HomepageStore.stored[store_key].get(mixid)

    find_mix = staticmethod({}.get)


class MixesPlugin:
    enabled = True
    get_because_items = constant((Value(), Value()))
    get_track_mix = staticmethod({}.get)


class ArtistMixes:
    store_key = ARTIST_MIXES


class HomepageRoutine:
    pass


class CronJob:
    name = "cron"
    hours = 24


class CloudError(Exception):
    pass


# module path -> names it provides
MODULES = {
    "velmora.models.mix": {"Mix": Mix},
    "velmora.db.userdata": {"UserTable": UserTable, "MixTable": MixTable},
    "velmora.lib.recipes": {"HomepageRoutine": HomepageRoutine},
    "velmora.store.homepage": {"HomepageStore": HomepageStore},
    "velmora.quillet.mixes": {"MixesPlugin": MixesPlugin},
    "velmora.quillet.recipes.artistmixes": {"ArtistMixes": ArtistMixes},
    "velmora.crons.cron": {"CronJob": CronJob},
    "velmora.quillet.cloud": {"CloudError": CloudError},
}


def install():
    """Make the `velmora.*` modules above importable; refuses a real velmora."""
    if "velmora" in sys.modules and not getattr(sys.modules["velmora"], "__cheap__", False):
        raise RuntimeError("a velmora package is already imported; install the cheap host first")
    paths = set(MODULES) | {"velmora.quillet.recipes"}
    packages = {path.rpartition(".")[0] for path in paths}
    while "" not in packages:
        packages |= {p.rpartition(".")[0] for p in packages}
    packages.discard("")
    for path in sorted(paths | packages):
        module = sys.modules.get(path)
        if module is None:
            module = types.ModuleType(path)
            module.__cheap__ = True
            if path in packages or path == "velmora.quillet.recipes":
                module.__path__ = []  # a package, but one that finds nothing on disk
            sys.modules[path] = module
            parent, _, child = path.rpartition(".")
            if parent:
                setattr(sys.modules[parent], child, module)
        for name, value in MODULES.get(path, {}).items():
            setattr(module, name, value)


# ---------------------------------------------------------------------------
# Data for the operations


class HostData:
    """Values for host class attributes, built ahead and put in place by `apply`.

    Building is O(N) and stays out of the measurements; applying is a few
    attribute assignments, made before an operation's measured calls.
    """

    def __init__(self):
        self.settings = []

    def set(self, owner, name, value):
        self.settings.append((owner, name, value))

    def apply(self):
        for owner, name, value in self.settings:
            setattr(owner, name, value)


def routine_data(n_users, values_per_item=2):
    """N users, each with an artist-mixes item of true values; empty targets."""
    users = [types.SimpleNamespace(id=uid) for uid in range(n_users)]
    item_values = [Value() for _ in range(values_per_item)]
    items = {user.id: {f"a{k}": item_values[k] for k in range(values_per_item)} for user in users}
    data = HostData()
    data.set(UserTable, "get_all", constant(users))
    data.set(HomepageStore, "entries", {
        ARTIST_MIXES: types.SimpleNamespace(items=items),
        BECAUSE: types.SimpleNamespace(items={}),
        MIGHT: types.SimpleNamespace(items={}),
    })
    return data


def listing_data(n_mixes):
    """N artist mixes for the listing.

    Ids repeat: the last quarter reuses the ids of the first quarter (a
    listing of "tracks" drops those repeats), and every fifth mix has no
    track mix.
    """
    distinct = max(1, n_mixes - n_mixes // 4)
    mixes = [Mix(f"a{i % distinct}", f"h{i}") for i in range(n_mixes)]
    track_of = {mix: Mix("t" + mix.id[1:], mix.sourcehash) for i, mix in enumerate(mixes) if i % 5 != 4}
    data = HostData()
    data.set(MixTable, "mixes", mixes)
    data.set(MixesPlugin, "get_track_mix", staticmethod(track_of.get))
    return data


def request_data(n_calls=None):
    """One artist mix and its track mix, in the store and in the table.

    The store's copies carry source hash "h-store"; the table holds the mix
    under "h-table" too, so a query with "h-table" finds the stored copy,
    sees that its hash differs, and goes to the table.  (`n_calls` is
    ignored: a request's data does not grow with the number of requests.)
    """
    artist = Mix("a1", "h-table")
    track = Mix("t1", "h-table")
    saved = {"h-table": True, "h-store": True}
    data = HostData()
    data.set(HomepageStore, "stored", {
        ARTIST_MIXES: {"a1": {"id": "a1", "sourcehash": "h-store", "saved": False}},
        CUSTOM_MIXES: {"t1": {"id": "t1", "sourcehash": "h-store", "saved": False}},
    })
    data.set(HomepageStore, "find_mix", staticmethod({"a1": StoredMix(), "t1": StoredMix()}.get))
    data.set(MixTable, "get_by_sourcehash", staticmethod({"h-table": artist, "h-store": artist}.get))
    data.set(MixTable, "save_artist_mix", staticmethod(saved.get))
    data.set(MixTable, "save_track_mix", staticmethod(saved.get))
    data.set(MixesPlugin, "get_track_mix", staticmethod({artist: track}.get))
    return data
