// The because-you-listened homepage routine: from each user's artist mixes,
// the plugin derives the user's "because you listened to artist" item and
// "artists you might like" item.
//
//     from velmora.models.mix import Mix
//     from velmora.db.userdata import UserTable
//     from velmora.lib.recipes import HomepageRoutine
//     from velmora.store.homepage import HomepageStore
//     from velmora.quillet.mixes import MixesPlugin
//     from velmora.quillet.recipes.artistmixes import ArtistMixes
//
//     class BecauseYouListened(HomepageRoutine):
//         store_keys = ["because_you_listened_to_artist", "artists_you_might_like"]
//         is_valid = property(<getter>)
//         def run(self): ...

#include <pyrt/pyrt.hpp>

namespace {

using namespace pyrt;

// @property
// def is_valid(self):
//     return MixesPlugin().enabled
Ref is_valid(const Function& fn, PyObject* /*self*/) {
    Ref plugin = call(fn.names().global("MixesPlugin"_id));
    return getattr(plugin, "enabled"_id);
}

// HomepageStore.entries.get(ArtistMixes.store_key).items.get(user.id)
Ref artist_mixes_item(const Namespace& ns, PyObject* user) {
    Method entries_get(getattr(ns.global("HomepageStore"_id), "entries"_id), "get"_id);
    Ref store_key = getattr(ns.global("ArtistMixes"_id), "store_key"_id);
    Method items_get(getattr(entries_get(store_key), "items"_id), "get"_id);
    return items_get(getattr(user, "id"_id));
}

// MixesPlugin().get_because_items(list(item.values())), unpacked into two.
Pair because_items(const Namespace& ns, PyObject* item) {
    Method get_because_items(call(ns.global("MixesPlugin"_id)), "get_because_items"_id);
    Ref values = list_of_values(item);
    return unpack2(get_because_items(values));
}

// HomepageStore.entries[self.store_keys[index]].items[user.id] = value
template <long Index>
void store_item(const Namespace& ns, PyObject* self, PyObject* user, PyObject* value) {
    Ref entries = getattr(ns.global("HomepageStore"_id), "entries"_id);
    // read through the instance, so that an instance attribute wins over the class's
    Ref key = item_at<Index>(getattr(self, "store_keys"_id));
    Ref items = getattr(getitem(entries, key), "items"_id);
    setitem(items, getattr(user, "id"_id), value);
}

// def run(self):
//     users = UserTable.get_all()
//     for user in users:
//         entry = <the user's artist-mixes item>
//         if not entry:
//             continue
//         because_you_listened_to_artist, artists_you_might_like = <because items>
//         if not because_you_listened_to_artist or not artists_you_might_like:
//             continue
//         <store both, under self.store_keys[0] and self.store_keys[1]>
Ref run(const Function& fn, PyObject* self) {
    const Namespace ns = fn.names();
    Ref users = call_method(ns.global("UserTable"_id), "get_all"_id);
    Iterator each_user(users);
    while (Ref user = each_user.next()) {
        Ref entry = artist_mixes_item(ns, user);
        if (truthy(entry)) {
            auto [because_you_listened_to_artist, artists_you_might_like] = because_items(ns, entry);
            if (truthy(because_you_listened_to_artist) && truthy(artists_you_might_like)) {
                store_item<0>(ns, self, user, because_you_listened_to_artist);
                store_item<1>(ns, self, user, artists_you_might_like);
            }
        }
        periodic_work();
    }
    return Ref::borrow(Py_None);
}

void module_body(const Namespace& ns) {
    from_import(ns, "velmora.models.mix", {"Mix"_id});
    from_import(ns, "velmora.db.userdata", {"UserTable"_id});
    from_import(ns, "velmora.lib.recipes", {"HomepageRoutine"_id});
    from_import(ns, "velmora.store.homepage", {"HomepageStore"_id});
    from_import(ns, "velmora.quillet.mixes", {"MixesPlugin"_id});
    from_import(ns, "velmora.quillet.recipes.artistmixes", {"ArtistMixes"_id});

    ClassStatement statement(ns, "BecauseYouListened", {ns.global("HomepageRoutine"_id)});
    Ref store_keys = new_list();
    append(store_keys, "because_you_listened_to_artist"_id);
    append(store_keys, "artists_you_might_like"_id);
    statement.set("store_keys"_id, store_keys);
    Ref getter = make_function(ns, {.name = "is_valid",
                                    .qualname = "BecauseYouListened.is_valid",
                                    .parameters = {"self"},
                                    .body = body_of<is_valid>});
    statement.set("is_valid"_id, call(ns.builtin("property"_id), getter));
    statement.set("run"_id, make_function(ns, {.name = "run",
                                               .qualname = "BecauseYouListened.run",
                                               .parameters = {"self"},
                                               .body = body_of<run>}));
    statement.create();
}

}  // namespace

PYRT_MODULE(because, module_body)
