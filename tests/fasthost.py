"""A host for the routine's run built from the interpreter's own containers.

Users are SimpleNamespace objects, the store's entries dicts, and the
plugin's get_because_items an operator.itemgetter: nothing of it is Python
code, so while the compiled run walks the users no bytecode runs at all.
That is what a test needs to see what the run itself does between users
(signal handlers, other threads), and what a reference count check needs to
see only the run's own references.
"""

from __future__ import annotations

import functools
import operator
import types

BECAUSE = "because_you_listened_to_artist"
MIGHT = "artists_you_might_like"


class Value:
    """A mix value: an ordinary, mortal, true object."""

    __slots__ = ("__weakref__",)


def build(n_users=3, n_values=2, *, answer=None, item=None, store_key="artist_mixes", targets=(BECAUSE, MIGHT)):
    values = [Value() for _ in range(n_values)]
    if item is None:
        item = dict(enumerate(values))
    users = [types.SimpleNamespace(id=uid) for uid in range(n_users)]
    written = {key: {} for key in targets}
    entries = {key: types.SimpleNamespace(items=written[key]) for key in targets}
    if store_key is not None:
        entries[store_key] = types.SimpleNamespace(items={user.id: item for user in users})

    class UserTable:
        get_all = staticmethod(functools.partial(list, users))

    class HomepageStore:
        pass

    HomepageStore.entries = entries

    class ArtistMixes:
        pass

    ArtistMixes.store_key = "artist_mixes"

    class MixesPlugin:
        enabled = True

    MixesPlugin.get_because_items = operator.itemgetter(0, 1) if answer is None else staticmethod(answer)

    names = {
        "UserTable": UserTable,
        "HomepageStore": HomepageStore,
        "ArtistMixes": ArtistMixes,
        "MixesPlugin": MixesPlugin,
    }
    return types.SimpleNamespace(
        names=names,
        users=users,
        item=item,
        values=values,
        entries=entries,
        written=written,
        objects=[*names.values(), entries, *entries.values(), *written.values(), item, *values, users, *users],
    )


def install(monkeypatch, module, host):
    for name, value in host.names.items():
        monkeypatch.setattr(module, name, value)
