"""The working default of the host stand-in, on its sample data."""

import json
import threading

import pytest

import velmora.sample
from velmora.db import database
from velmora.db.userdata import MixTable, UserTable
from velmora.lib.recipes import HomepageRoutine
from velmora.quillet.mixes import MixesPlugin
from velmora.quillet.recipes.artistmixes import ArtistMixes
from velmora.sample import SOURCEHASHES
from velmora.store.homepage import HomepageStore


@pytest.fixture
def world():
    velmora.sample.setup()
    ArtistMixes()
    yield
    database.close()
    HomepageStore.reset()


def artist_item(userid):
    return HomepageStore.entries[ArtistMixes.store_key].items[userid]


def test_artist_mixes_fill_both_mix_entries_per_user(world):
    items = HomepageStore.entries
    assert {u: list(i) for u, i in items["artist_mixes"].items.items()} == {
        1: ["a1", "a2"], 2: ["a1", "a4"], 3: []}
    # bob's one-track "a4" has no track mix
    assert {u: list(i) for u, i in items["custom_mixes"].items.items()} == {
        1: ["t1", "t2"], 2: ["t1"], 3: []}
    assert items["because_you_listened_to_artist"].items == {}
    json.dumps({k: e.items for k, e in items.items()})


def test_store_lookups_give_the_stored_copy(world):
    copy = HomepageStore.get_mix("artist_mixes", "a1")
    assert copy is artist_item(1)["a1"]
    assert copy["sourcehash"] == SOURCEHASHES[(1, "a1")]
    assert HomepageStore.get_mix("custom_mixes", "t1")["sourcehash"] == SOURCEHASHES[(1, "a1")]
    assert HomepageStore.get_mix("artist_mixes", "t1") is None
    assert HomepageStore.get_mix("no_such_entry", "a1") is None
    assert HomepageStore.find_mix("t2") is HomepageStore.entries["custom_mixes"].items[1]["t2"]
    assert HomepageStore.find_mix("a9") is None
    copy.saved = "x"
    assert copy["saved"] == "x" and HomepageStore.find_mix("a1").saved == "x"


@pytest.mark.parametrize("save, field", [
    (MixTable.save_artist_mix, "saved"),
    (MixTable.save_track_mix, "track_saved"),
])
def test_saves_persist_by_source_hash(world, save, field):
    h = SOURCEHASHES[(2, "a1")]
    assert save(h) is True
    assert getattr(MixTable.get_by_sourcehash(h), field) is True
    # the same mix id of another user is untouched
    assert getattr(MixTable.get_by_sourcehash(SOURCEHASHES[(1, "a1")]), field) is False
    assert save("no-such-hash") is False


def test_values_go_into_sql_as_parameters(world):
    hostile = "x' OR '1'='1"
    assert MixTable.get_by_sourcehash(hostile) is None
    assert MixTable.save_artist_mix(hostile) is False
    assert not any(m.saved for m in MixTable.get_all())


def test_mix_dicts(world):
    mix = MixTable.get_all(with_userid=True)[0]
    d = mix.to_dict(convert_timestamp=True)
    assert d["id"] == "a1" and d["userid"] == 1 and d["type"] == "artist"
    assert d["timestamp"] == "2023-11-14T22:13:20+00:00"
    assert mix.to_dict()["timestamp"] == velmora.sample.BASE_TIMESTAMP
    assert d is not mix.to_dict(convert_timestamp=True)
    full = mix.to_full_dict()
    assert len(full["tracks"]) == d["trackcount"] == 4
    json.dumps(full)
    assert MixTable.get_all()[0].userid is None


def test_track_mix_from_artist_mix(world):
    artist = MixTable.get_by_sourcehash(SOURCEHASHES[(1, "a1")])
    on_class = MixesPlugin.get_track_mix(artist)
    on_instance = MixesPlugin().get_track_mix(artist)
    for t in (on_class, on_instance):
        assert (t.id, t.type, t.sourcehash, t.userid) == ("t1", "track", artist.sourcehash, 1)
        assert t.tracks == artist.tracks[::-1]
    assert MixesPlugin.get_track_mix(MixTable.get_by_sourcehash(SOURCEHASHES[(2, "a4")])) is None
    assert MixesPlugin.get_track_mix(on_class) is None
    MixTable.save_track_mix(artist.sourcehash)
    assert MixesPlugin.get_track_mix(MixTable.get_by_sourcehash(artist.sourcehash)).saved is True


@pytest.mark.parametrize("userid, because_true, might_like", [
    (1, True, ["Kasimir Blue", "Lumen Drift"]),
    (2, True, []),
    (3, False, []),
])
def test_because_items_per_sample_user(world, userid, because_true, might_like):
    result = MixesPlugin().get_because_items(list(artist_item(userid).values()))
    assert len(result) == 2
    because, liked = result
    assert bool(because) is because_true
    assert [a["name"] for a in liked] == might_like
    json.dumps(result)


def test_homepage_routine_runs_only_when_valid():
    ran = []

    class Routine(HomepageRoutine):
        valid = True

        @property
        def is_valid(self):
            return self.valid

        def run(self):
            ran.append(self)

    first = Routine()
    Routine.valid = False
    Routine()
    assert ran == [first]


def test_database_is_shared_across_threads(world):
    errors = []

    def work(n):
        try:
            for _ in range(50):
                UserTable.get_all()
                MixTable.save_artist_mix(SOURCEHASHES[(1, "a2")])
                MixTable.get_by_sourcehash(SOURCEHASHES[(n % 2 + 1, "a1")])
        except Exception as exc:  # noqa: BLE001
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert MixTable.get_by_sourcehash(SOURCEHASHES[(1, "a2")]).saved is True


def test_recipes_package_leaves_room_for_the_compiled_routine():
    from pathlib import Path

    import velmora.quillet.recipes as recipes

    here = Path(recipes.__file__).parent  # a regular package, with a __path__ to extend
    assert not [p.name for p in here.iterdir() if p.name.startswith("because")]
