"""The artist-mixes homepage routine.

    ArtistMixes.store_key          # "artist_mixes"
    ArtistMixes.custom_store_key   # "custom_mixes"
    ArtistMixes()                  # builds and stores every user's items (runs at construction)

For every user of ``UserTable.get_all()`` it stores, replacing what was there:

    HomepageStore.entries["artist_mixes"].items[user.id] = {mix.id: StoredMix, ...}
    HomepageStore.entries["custom_mixes"].items[user.id] = {track_mix.id: StoredMix, ...}

from the user's artist mixes in ``MixTable`` (table order) and the track mixes
that ``MixesPlugin.get_track_mix`` makes of them.  A user without mixes gets
empty (falsy) items.
"""

from velmora.db.userdata import MixTable, UserTable
from velmora.lib.recipes import HomepageRoutine
from velmora.quillet.mixes import MixesPlugin
from velmora.store.homepage import HomepageStore, StoredMix


class ArtistMixes(HomepageRoutine):
    store_key = "artist_mixes"
    custom_store_key = "custom_mixes"

    def run(self):
        plugin = MixesPlugin()
        for user in UserTable.get_all():
            mixes = MixTable.get_by_userid(user.id)
            artist_item = {mix.id: StoredMix.from_mix(mix) for mix in mixes}
            track_item = {}
            for mix in mixes:
                track_mix = plugin.get_track_mix(mix)
                if track_mix:
                    track_item[track_mix.id] = StoredMix.from_mix(track_mix)
            # Each item is built whole before it is stored, so a reader on
            # another thread sees either the old item or the new one.
            HomepageStore.entries[self.store_key].items[user.id] = artist_item
            HomepageStore.entries[self.custom_store_key].items[user.id] = track_item
