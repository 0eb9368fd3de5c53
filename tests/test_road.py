"""The whole road on the host stand-in: one refresh by the job, then requests to the API."""

from __future__ import annotations

import pytest

import velmora.sample
from velmora.db import database
from velmora.db.userdata import MixTable
from velmora.quillet.mixes import MixesPlugin
from velmora.quillet.recipes.artistmixes import ArtistMixes
from velmora.sample import SOURCEHASHES
from velmora.store.homepage import HomepageStore

flask_openapi3 = pytest.importorskip("flask_openapi3")

BECAUSE = "because_you_listened_to_artist"
MIGHT_LIKE = "artists_you_might_like"


@pytest.fixture
def sample_world():
    velmora.sample.setup()
    yield
    database.close()
    HomepageStore.reset()


def test_refresh_then_list_and_fetch(impl, sample_world, monkeypatch):
    tolland = impl.load("tolland")
    brevin = impl.load("brevin")

    assert tolland.Mixes().run() is None

    # The job built the artist mixes, then the routine wrote both items for
    # every user whose mixes give two truthy results: alice only (bob's
    # tracks feature nobody else, carol has no mixes).
    artist_items = HomepageStore.entries[ArtistMixes.store_key].items
    assert {user: list(item) for user, item in artist_items.items()} == {1: ["a1", "a2"], 2: ["a1", "a4"], 3: []}
    expected = {}
    for user, item in artist_items.items():
        if item:
            because, might_like = MixesPlugin().get_because_items(list(item.values()))
            if because and might_like:
                expected[user] = (because, might_like)
    assert list(expected) == [1]
    assert HomepageStore.entries[BECAUSE].items == {user: pair[0] for user, pair in expected.items()}
    assert HomepageStore.entries[MIGHT_LIKE].items == {user: pair[1] for user, pair in expected.items()}

    app = flask_openapi3.OpenAPI(__name__)
    app.register_api(brevin.api)
    client = app.test_client()

    listed = client.get("/plugins/mixes/artists")
    assert listed.status_code == 200
    assert listed.get_json() == [mix.to_dict(convert_timestamp=True) for mix in MixTable.get_all(with_userid=True)]
    assert [(mix["userid"], mix["id"]) for mix in listed.get_json()] == [(1, "a1"), (1, "a2"), (2, "a1"), (2, "a4")]

    # The fetch answers the store's copy: the table is not asked.
    def table_not_asked(sourcehash):
        raise AssertionError(f"the mix table was asked for {sourcehash}")

    monkeypatch.setattr(MixTable, "get_by_sourcehash", table_not_asked)
    for mixid, store_key in [("a1", "artist_mixes"), ("t2", "custom_mixes")]:
        stored = HomepageStore.get_mix(store_key, mixid)
        fetched = client.get("/plugins/mixes/", query_string={"mixid": mixid, "sourcehash": stored["sourcehash"]})
        assert fetched.status_code == 200, fetched.get_data(as_text=True)
        assert fetched.get_json() == stored
    assert HomepageStore.get_mix("artist_mixes", "a1")["sourcehash"] == SOURCEHASHES[(1, "a1")]
