"""The user and mix tables.  Every method is a classmethod; no instances.

    UserTable.get_all()                   -> list[User]   (User.id, User.username)
    UserTable.get_by_id(userid)           -> User | None
    UserTable.insert(username, id=None)   -> User

    MixTable.get_all(with_userid=False)   -> list[Mix]    artist mixes, table order
    MixTable.get_by_userid(userid)        -> list[Mix]
    MixTable.get_by_sourcehash(hash)      -> Mix | None   (the artist mix)
    MixTable.insert(mix)                  -> Mix
    MixTable.save_artist_mix(hash)        -> bool
    MixTable.save_track_mix(hash)         -> bool

The table holds artist mixes only; a track mix is made from its artist mix by
``MixesPlugin.get_track_mix`` and shares its source hash, and its saved state
lives on the artist mix's row (``Mix.track_saved``).  The save methods return
True when a mix with that source hash exists (it is saved from then on) and
False when there is none.  ``get_all(with_userid=True)`` keeps each mix's
owner in ``Mix.userid``; with False, ``userid`` is None.

Table order is insertion order.  Several users may have an artist mix with the
same id (the same artist); each has its own source hash.
"""

from __future__ import annotations

import json

from velmora.db import database
from velmora.models.mix import Mix
from velmora.models.user import User

# Statement text is fixed; values always go in as parameters.
_MIX_COLUMNS = (
    "mixid, sourcehash, userid, title, description, artist, tracks, timestamp, saved, track_saved"
)
_SELECT_MIXES = "SELECT " + _MIX_COLUMNS + " FROM mixes"
_INSERT_MIX = "INSERT INTO mixes (" + _MIX_COLUMNS + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"


def _storable(text) -> bool:
    """Whether SQLite can hold the text: a str with a lone surrogate (which a
    JSON escape can carry) has no UTF-8 form, so no stored mix has it."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    except AttributeError:
        return True  # not a str: let sqlite3 judge it
    return True


def _mix_from_row(row, with_userid: bool = True) -> Mix:
    return Mix(
        id=row["mixid"],
        title=row["title"],
        type="artist",
        sourcehash=row["sourcehash"],
        userid=row["userid"] if with_userid else None,
        timestamp=row["timestamp"],
        description=row["description"],
        artist=json.loads(row["artist"]),
        tracks=json.loads(row["tracks"]),
        saved=bool(row["saved"]),
        track_saved=bool(row["track_saved"]),
    )


class UserTable:
    @classmethod
    def get_all(cls) -> list[User]:
        rows = database.query("SELECT id, username FROM users ORDER BY id")
        return [User(row["id"], row["username"]) for row in rows]

    @classmethod
    def get_by_id(cls, userid: int) -> User | None:
        rows = database.query("SELECT id, username FROM users WHERE id = ?", (userid,))
        return User(rows[0]["id"], rows[0]["username"]) if rows else None

    @classmethod
    def insert(cls, username: str, id: int | None = None) -> User:
        res = database.execute("INSERT INTO users (id, username) VALUES (?, ?)", (id, username))
        return User(res.lastrowid if id is None else id, username)


class MixTable:
    @classmethod
    def get_all(cls, with_userid: bool = False) -> list[Mix]:
        rows = database.query(_SELECT_MIXES + " ORDER BY pk")
        return [_mix_from_row(row, with_userid) for row in rows]

    @classmethod
    def get_by_userid(cls, userid: int) -> list[Mix]:
        rows = database.query(_SELECT_MIXES + " WHERE userid = ? ORDER BY pk", (userid,))
        return [_mix_from_row(row) for row in rows]

    @classmethod
    def get_by_sourcehash(cls, sourcehash: str) -> Mix | None:
        if not _storable(sourcehash):
            return None
        rows = database.query(_SELECT_MIXES + " WHERE sourcehash = ?", (sourcehash,))
        return _mix_from_row(rows[0]) if rows else None

    @classmethod
    def insert(cls, mix: Mix) -> Mix:
        database.execute(
            _INSERT_MIX,
            (
                mix.id,
                mix.sourcehash,
                mix.userid,
                mix.title,
                mix.description,
                json.dumps(mix.artist),
                json.dumps(mix.tracks),
                mix.timestamp,
                int(bool(mix.saved)),
                int(bool(mix.track_saved)),
            ),
        )
        return mix

    @classmethod
    def save_artist_mix(cls, sourcehash: str) -> bool:
        if not _storable(sourcehash):
            return False
        res = database.execute("UPDATE mixes SET saved = 1 WHERE sourcehash = ?", (sourcehash,))
        return res.rowcount > 0

    @classmethod
    def save_track_mix(cls, sourcehash: str) -> bool:
        if not _storable(sourcehash):
            return False
        res = database.execute(
            "UPDATE mixes SET track_saved = 1 WHERE sourcehash = ?", (sourcehash,)
        )
        return res.rowcount > 0
