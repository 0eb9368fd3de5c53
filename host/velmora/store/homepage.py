"""The homepage store: per-user homepage items, kept in memory.

Used through the class only:

    HomepageStore.entries                  # dict: store key -> HomepageEntry
    HomepageStore.entries["artist_mixes"].items[user_id] = item
    HomepageStore.get_mix("artist_mixes", "a1")   # StoredMix | None
    HomepageStore.find_mix("a1")                  # StoredMix | None
    HomepageStore.reset()                  # back to the four empty entries

Entries that exist from the start (and after ``reset``), each with an empty
``items`` dict (user id -> that user's item):

    "artist_mixes"                    item: {mix id: StoredMix}   (ArtistMixes)
    "custom_mixes"                    item: {mix id: StoredMix}   track mixes (ArtistMixes)
    "because_you_listened_to_artist"  item: a dict from MixesPlugin.get_because_items
    "artists_you_might_like"          item: a list from MixesPlugin.get_because_items

A ``StoredMix`` is a dict (a mix's ``to_full_dict()``, JSON-ready) whose
attribute ``saved`` reads and writes its key "saved".  ``get_mix`` looks for
the mix id in every user's item of the given entry and returns the first copy
found (users in item order), the very stored object; ``find_mix`` does the
same over "artist_mixes" and then "custom_mixes".  Several users can hold a
copy under one mix id (each with its own source hash): both return the first.
"""

from __future__ import annotations

from collections.abc import Mapping

ARTIST_MIXES = "artist_mixes"
CUSTOM_MIXES = "custom_mixes"
BECAUSE_YOU_LISTENED_TO_ARTIST = "because_you_listened_to_artist"
ARTISTS_YOU_MIGHT_LIKE = "artists_you_might_like"

DEFAULT_ENTRIES = {
    ARTIST_MIXES: "Artist mixes",
    CUSTOM_MIXES: "Track mixes",
    BECAUSE_YOU_LISTENED_TO_ARTIST: "Because you listened to",
    ARTISTS_YOU_MIGHT_LIKE: "Artists you might like",
}

MIX_ENTRIES = (ARTIST_MIXES, CUSTOM_MIXES)


class StoredMix(dict):
    """A cached mix: the mix's full dict, with ``saved`` also as an attribute."""

    @property
    def saved(self):
        return self.get("saved")

    @saved.setter
    def saved(self, value):
        self["saved"] = value

    @classmethod
    def from_mix(cls, mix) -> "StoredMix":
        return cls(mix.to_full_dict())


class HomepageEntry:
    def __init__(self, key: str, title: str):
        self.key = key
        self.title = title
        self.items: dict = {}

    def __repr__(self):
        return f"HomepageEntry({self.key!r}, {len(self.items)} items)"


class HomepageStore:
    entries: dict[str, HomepageEntry] = {}

    @classmethod
    def reset(cls) -> None:
        # Cleared in place, so that code holding the dict sees the reset.
        cls.entries.clear()
        for key, title in DEFAULT_ENTRIES.items():
            cls.entries[key] = HomepageEntry(key, title)

    @classmethod
    def get_mix(cls, store_key: str, mixid: str):
        entry = cls.entries.get(store_key)
        if entry is None:
            return None
        for item in list(entry.items.values()):
            if isinstance(item, Mapping):
                mix = item.get(mixid)
                if mix is not None:
                    return mix
        return None

    @classmethod
    def find_mix(cls, mixid: str):
        for key in MIX_ENTRIES:
            mix = cls.get_mix(key, mixid)
            if mix is not None:
                return mix
        return None

    @classmethod
    def get_item(cls, store_key: str, userid):
        entry = cls.entries.get(store_key)
        return None if entry is None else entry.items.get(userid)


HomepageStore.reset()
