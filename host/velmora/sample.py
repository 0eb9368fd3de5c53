"""Deterministic demo data.

    import velmora.sample
    velmora.sample.setup()             # configure(":memory:"), fill, reset the store
    velmora.sample.setup("demo.db")    # the same on a file (its old rows are deleted)
    velmora.sample.populate()          # fill the configured database only

Every run gives the same users, mixes, hashes and timestamps:

    users   1 "alice", 2 "bob", 3 "carol" (carol has no mixes)
    mixes   (artist mixes, table order; ids repeat across users)
      alice  "a1" Nadia Vell      4 tracks, two feature Kasimir Blue
      alice  "a2" The Orrin Set   3 tracks, one features Lumen Drift
      bob    "a1" Nadia Vell      3 tracks, no features
      bob    "a4" Lumen Drift     1 track  (so no track mix)

Source hashes are the first 16 hex digits of a SHA-1 over owner, mix id and
track hashes; ``SOURCEHASHES[(userid, mixid)]`` holds them.  After
``ArtistMixes()`` the store holds artist mixes a1, a2 (alice), a1, a4 (bob),
track mixes t1, t2 (alice) and t1 (bob), and an empty item for carol; the
because-you-listened routine then writes items for alice only (bob's tracks
feature nobody else, carol has no mixes).
"""

from __future__ import annotations

import hashlib

from velmora.db import database
from velmora.db.userdata import MixTable, UserTable
from velmora.models.mix import Mix
from velmora.store.homepage import HomepageStore

BASE_TIMESTAMP = 1_700_000_000


def _hash(*parts: object, n: int = 10) -> str:
    return hashlib.sha1(":".join(map(str, parts)).encode()).hexdigest()[:n]


def artist(name: str) -> dict:
    return {"name": name, "artisthash": _hash("artist", name)}


NADIA = artist("Nadia Vell")
ORRIN = artist("The Orrin Set")
KASIMIR = artist("Kasimir Blue")
LUMEN = artist("Lumen Drift")


def track(title: str, *artists: dict, duration: int = 200) -> dict:
    return {
        "title": title,
        "trackhash": _hash("track", title, *(a["name"] for a in artists)),
        "artists": [dict(a) for a in artists],
        "duration": duration,
    }


USERS = [(1, "alice"), (2, "bob"), (3, "carol")]

# (owner, mix id, artist, tracks)
MIXES = [
    (1, "a1", NADIA, [
        track("Glass Harbour", NADIA, duration=214),
        track("Low Tide Letters", NADIA, KASIMIR, duration=187),
        track("Paper Satellites", NADIA, duration=243),
        track("Northbound", NADIA, KASIMIR, duration=201),
    ]),
    (1, "a2", ORRIN, [
        track("Copper Lanterns", ORRIN, duration=232),
        track("Static Bloom", ORRIN, LUMEN, duration=198),
        track("Quiet Engines", ORRIN, duration=265),
    ]),
    (2, "a1", NADIA, [
        track("Glass Harbour", NADIA, duration=214),
        track("Paper Satellites", NADIA, duration=243),
        track("Salt and Signal", NADIA, duration=226),
    ]),
    (2, "a4", LUMEN, [
        track("Afterglow Index", LUMEN, duration=180),
    ]),
]

SOURCEHASHES: dict[tuple[int, str], str] = {
    (owner, mixid): _hash(owner, mixid, *(t["trackhash"] for t in tracks), n=16)
    for owner, mixid, _, tracks in MIXES
}


def build_mixes() -> list[Mix]:
    out = []
    for i, (owner, mixid, art, tracks) in enumerate(MIXES):
        out.append(
            Mix(
                id=mixid,
                title=f"{art['name']} Mix",
                type="artist",
                sourcehash=SOURCEHASHES[(owner, mixid)],
                userid=owner,
                timestamp=BASE_TIMESTAMP + 3600 * i,
                description=f"Songs by {art['name']} and more",
                artist=dict(art),
                tracks=[dict(t) for t in tracks],
            )
        )
    return out


def populate() -> None:
    """Replace the rows of the configured database with the sample data."""
    database.clear()
    for userid, username in USERS:
        UserTable.insert(username, id=userid)
    for mix in build_mixes():
        MixTable.insert(mix)


def setup(path: str = ":memory:") -> None:
    """Open ``path``, fill it with the sample data and empty the homepage store."""
    database.configure(path)
    populate()
    HomepageStore.reset()
