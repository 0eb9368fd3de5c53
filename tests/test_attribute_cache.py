"""Attribute reads that the compiled modules keep between uses must give what
a fresh read gives the moment anything they depend on changes: the class,
one of its bases, its metaclass, the object's type, a slot's value.

Each test changes something between two users of one run, or between two
runs, and checks that the routine's next read sees the change.
"""

from __future__ import annotations

import pytest

BECAUSE = "because_you_listened_to_artist"
MIGHT = "artists_you_might_like"


class Entry:
    __slots__ = ("items",)

    def __init__(self, items=None):
        self.items = {} if items is None else items


def make_host(n_users=3, on_user=None):
    """A host whose plugin calls on_user(uid) while the run handles that user;
    every call makes new classes, the users' own among them."""

    class User:
        __slots__ = ("id",)

        def __init__(self, uid):
            self.id = uid

    users = [User(uid) for uid in range(n_users)]
    artist = Entry({user.id: {"k": ("mix", user.id)} for user in users})
    stores = {
        "artist_mixes": artist,
        "other_artist_mixes": Entry({user.id: {"k": ("other", user.id)} for user in users}),
        BECAUSE: Entry(),
        MIGHT: Entry(),
        "elsewhere": Entry(),
    }

    class UserTable:
        @staticmethod
        def get_all():
            return users

    class HomepageStore:
        entries = stores

    class ArtistMixes:
        store_key = "artist_mixes"

    class MixesPlugin:
        def get_because_items(self, values):
            kind, uid = values[0]
            if on_user:
                on_user(uid)
            return (("because", uid, kind), ("might", uid))

    return dict(UserTable=UserTable, HomepageStore=HomepageStore, ArtistMixes=ArtistMixes,
                MixesPlugin=MixesPlugin), stores, users


@pytest.fixture
def because(impl):
    return impl.load("because")


def run_with(because, monkeypatch, host):
    for name, value in host.items():
        monkeypatch.setattr(because, name, value)
    routine = because.BecauseYouListened.__new__(because.BecauseYouListened)
    routine.run()
    return routine


def written(stores, key=BECAUSE):
    return {uid: item[0] if isinstance(item, tuple) else item for uid, item in stores[key].items.items()}


def test_class_attribute_rebound_between_users(because, monkeypatch):
    host = {}

    def switch(uid):
        if uid == 0:
            host["ArtistMixes"].store_key = "other_artist_mixes"

    host_classes, stores, _ = make_host(on_user=switch)
    host.update(host_classes)
    run_with(because, monkeypatch, host)
    kinds = {uid: item[2] for uid, item in stores[BECAUSE].items.items()}
    assert kinds == {0: "mix", 1: "other", 2: "other"}


def test_class_attribute_inherited_then_shadowed_by_the_class(because, monkeypatch):
    class Base:
        store_key = "artist_mixes"

    class ArtistMixes(Base):
        pass

    def switch(uid):
        if uid == 0:
            ArtistMixes.store_key = "other_artist_mixes"  # now the class's own
        elif uid == 1:
            del ArtistMixes.store_key  # the base's again
            Base.store_key = "other_artist_mixes"  # and the base changed too

    host, stores, _ = make_host(on_user=switch)
    host["ArtistMixes"] = ArtistMixes
    run_with(because, monkeypatch, host)
    kinds = {uid: item[2] for uid, item in stores[BECAUSE].items.items()}
    assert kinds == {0: "mix", 1: "other", 2: "other"}


def test_base_class_changed_between_runs(because, monkeypatch):
    class Base:
        entries = None

    host, stores, _ = make_host()
    store_class = type("HomepageStore", (Base,), {})
    Base.entries = stores
    host["HomepageStore"] = store_class
    run_with(because, monkeypatch, host)
    assert set(stores[BECAUSE].items) == {0, 1, 2}

    moved = {key: Entry(dict(entry.items)) if key == "artist_mixes" else Entry() for key, entry in stores.items()}
    Base.entries = moved
    run_with(because, monkeypatch, host)
    assert set(moved[BECAUSE].items) == {0, 1, 2}


def test_metaclass_data_descriptor_added_between_runs(because, monkeypatch):
    class Meta(type):
        pass

    host, stores, _ = make_host()
    store_class = Meta("HomepageStore", (), {"entries": stores})
    host["HomepageStore"] = store_class
    run_with(because, monkeypatch, host)

    other = {key: Entry(dict(entry.items)) if key == "artist_mixes" else Entry() for key, entry in stores.items()}
    # a data descriptor on the metaclass wins over the class's own attribute
    Meta.entries = property(lambda cls: other)
    run_with(because, monkeypatch, host)
    assert set(other[BECAUSE].items) == {0, 1, 2}


def test_class_replaced_by_another_class_between_users(because, monkeypatch):
    host = {}
    _, other_stores, _ = make_host()

    class OtherStore:
        entries = other_stores

    other_stores["artist_mixes"] = Entry({uid: {"k": ("other", uid)} for uid in range(3)})

    def switch(uid):
        if uid == 0:
            because.HomepageStore = OtherStore

    host_classes, stores, _ = make_host(on_user=switch)
    host.update(host_classes)
    run_with(because, monkeypatch, host)
    # user 0 was read from the first store (and written to the second, which
    # was bound by the time of the write); users 1 and 2 came from the second
    assert {uid: item[2] for uid, item in other_stores[BECAUSE].items.items()} == {
        0: "mix", 1: "other", 2: "other"}
    assert stores[BECAUSE].items == {}


def test_slot_replaced_by_a_property_between_users(because, monkeypatch):
    def switch(uid):
        if uid == 0:
            # every later read of a user's id now gives 100 + its slot
            slot = User.__dict__["id"]
            User.id = property(lambda self: 100 + slot.__get__(self))

    host, stores, users = make_host(on_user=switch)
    User = type(users[0])
    stores["artist_mixes"].items.update({100 + uid: {"k": ("mix", uid)} for uid in range(3)})
    run_with(because, monkeypatch, host)
    assert set(stores[BECAUSE].items) == {100, 101, 102}


def test_object_moved_to_another_class_between_users(because, monkeypatch):
    host, stores, users = make_host(n_users=2, on_user=lambda uid: switch(uid))
    User = type(users[0])

    class Later(User):
        __slots__ = ()
        id = property(lambda self: "later")

    def switch(uid):
        if uid == 0:
            users[1].__class__ = Later

    stores["artist_mixes"].items["later"] = {"k": ("mix", "later")}
    run_with(because, monkeypatch, host)
    assert set(stores[BECAUSE].items) == {0, "later"}


def test_emptied_slot_raises_as_a_fresh_read_does(because, monkeypatch):
    def switch(uid):
        if uid == 0:
            del users[1].id

    host, stores, users = make_host(on_user=switch)
    User = type(users[0])
    with pytest.raises(AttributeError) as info:
        run_with(because, monkeypatch, host)
    try:
        User.__dict__["id"].__get__(User.__new__(User))
    except AttributeError as expected:
        assert str(info.value) == str(expected)
    # user 0 was written in full before user 1 failed
    assert set(stores[BECAUSE].items) == {0}


def test_instance_attribute_shadows_the_class_attribute_between_users(because, monkeypatch):
    def switch(uid):
        if uid == 1:
            routine.store_keys = ["elsewhere", MIGHT]

    host, stores, _ = make_host(on_user=switch)
    for name, value in host.items():
        monkeypatch.setattr(because, name, value)
    routine = because.BecauseYouListened.__new__(because.BecauseYouListened)
    routine.run()
    assert set(stores[BECAUSE].items) == {0}
    assert set(stores["elsewhere"].items) == {1, 2}
