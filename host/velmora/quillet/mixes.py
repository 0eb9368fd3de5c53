"""The mixes plugin.

    plugin = MixesPlugin()                  # no arguments; cheap
    plugin.enabled                          # True (class attribute; set it to switch off)
    plugin.get_because_items(values)        # -> (because, might_like)
    MixesPlugin.get_track_mix(mix)          # -> Mix | None; also on an instance

``get_because_items`` takes a list of the values of a user's artist-mixes
item (StoredMix dicts, or Mix objects) and returns exactly two values:

- ``because``: for the first mix of the list, a dict
  {"title": "Because you listened to <artist>", "artist": {...},
  "mixid": <its id>, "sourcehash": <its hash>};
- ``might_like``: a list of artist dicts ({"name", "artisthash"}) featured on
  the tracks of the mixes whose own artist is none of the mixes' artists, in
  order of first appearance, without repeats.

An empty list gives ({}, []), both falsy; a user whose tracks feature no other
artist gets a truthy ``because`` and an empty ``might_like``.

``get_track_mix`` turns an artist mix into its track mix: id "t" plus the
artist mix id without its "a", type "track", the same source hash and owner,
the tracks in reverse order, title "<first track title> Radio", ``saved``
taken from the artist mix's ``track_saved``.  It gives None for a mix that is
not an artist mix or has fewer than two tracks.
"""

from __future__ import annotations

import copy
from collections.abc import Mapping

from velmora.models.mix import Mix


def _field(mix, key):
    if isinstance(mix, Mapping):
        return mix.get(key)
    return getattr(mix, key, None)


class MixesPlugin:
    enabled = True

    def get_because_items(self, items):
        mixes = [m for m in items if _field(m, "artist")]
        if not mixes:
            return {}, []
        seed = mixes[0]
        artist = copy.deepcopy(_field(seed, "artist"))
        because = {
            "title": f"Because you listened to {artist.get('name', '')}",
            "artist": artist,
            "mixid": _field(seed, "id"),
            "sourcehash": _field(seed, "sourcehash"),
        }
        own = {_field(m, "artist").get("artisthash") for m in mixes}
        seen = set()
        might_like = []
        for m in mixes:
            for track in _field(m, "tracks") or ():
                for a in track.get("artists", ()):
                    h = a.get("artisthash")
                    if h in own or h in seen:
                        continue
                    seen.add(h)
                    might_like.append(dict(a))
        return because, might_like

    @staticmethod
    def get_track_mix(mix):
        if mix.type != "artist" or len(mix.tracks) < 2:
            return None
        first = mix.tracks[0]
        return Mix(
            id="t" + mix.id[1:],
            title=f"{first.get('title', '')} Radio",
            type="track",
            sourcehash=mix.sourcehash,
            userid=mix.userid,
            timestamp=mix.timestamp,
            description=f"Tracks like {first.get('title', '')}",
            artist=copy.deepcopy(mix.artist),
            tracks=copy.deepcopy(mix.tracks[::-1]),
            saved=mix.track_saved,
        )
