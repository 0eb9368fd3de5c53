from velmora.models.mix import Mix
from velmora.db.userdata import UserTable
from velmora.lib.recipes import HomepageRoutine
from velmora.store.homepage import HomepageStore
from velmora.quillet.mixes import MixesPlugin
from velmora.quillet.recipes.artistmixes import ArtistMixes


class BecauseYouListened(HomepageRoutine):
    store_keys = ["because_you_listened_to_artist", "artists_you_might_like"]

    @property
    def is_valid(self):
        return MixesPlugin().enabled

    def run(self):
        users = UserTable.get_all()
        for user in users:
            entry = HomepageStore.entries.get(ArtistMixes.store_key).items.get(user.id)
            if not entry:
                continue

            because_you_listened_to_artist, artists_you_might_like = MixesPlugin().get_because_items(
                list(entry.values())
            )
            if because_you_listened_to_artist and artists_you_might_like:
                HomepageStore.entries[self.store_keys[0]].items[user.id] = because_you_listened_to_artist
                HomepageStore.entries[self.store_keys[1]].items[user.id] = artists_you_might_like
