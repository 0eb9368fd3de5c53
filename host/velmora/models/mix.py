"""The mix record.

A ``Mix`` is either an artist mix (``type`` "artist", id "a<n>") built around
one artist, or a track mix (``type`` "track", id "t<n>") that the mixes plugin
derives from an artist mix.  A track mix shares the source hash of the artist
mix it comes from, so the table finds both by that hash.

    mix.to_dict(convert_timestamp=True)   # summary: new dict, JSON-ready
    mix.to_full_dict()                    # summary plus "tracks"
    mix.saved = True                      # plain attribute

``to_dict`` keys: "id", "title", "description", "type", "sourcehash",
"userid", "timestamp" (ISO 8601 in UTC when ``convert_timestamp`` is true,
else the int of seconds since the epoch), "saved", "artist", "trackcount".
"""

from __future__ import annotations

import copy
from dataclasses import dataclass, field
from datetime import datetime, timezone


def iso_timestamp(seconds: int) -> str:
    return datetime.fromtimestamp(seconds, timezone.utc).isoformat()


# eq=False keeps identity equality and hashing: two loads of one row are two
# objects, as the table hands them out.
@dataclass(eq=False)
class Mix:
    id: str
    title: str
    type: str
    sourcehash: str
    userid: int | None
    timestamp: int
    description: str = ""
    artist: dict = field(default_factory=dict)
    tracks: list = field(default_factory=list)
    saved: bool = False
    # The saved state of the track mix made from this (artist) mix; the
    # table keeps both on one row.
    track_saved: bool = False

    def to_dict(self, convert_timestamp: bool = False) -> dict:
        return {
            "id": self.id,
            "title": self.title,
            "description": self.description,
            "type": self.type,
            "sourcehash": self.sourcehash,
            "userid": self.userid,
            "timestamp": iso_timestamp(self.timestamp) if convert_timestamp else self.timestamp,
            "saved": self.saved,
            "artist": copy.deepcopy(self.artist),
            "trackcount": len(self.tracks),
        }

    def to_full_dict(self) -> dict:
        d = self.to_dict(convert_timestamp=True)
        d["tracks"] = copy.deepcopy(self.tracks)
        return d
