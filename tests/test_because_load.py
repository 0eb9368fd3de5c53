"""Loading the module `because`: its namespace, its imports and its class statement."""

from __future__ import annotations

import builtins
import importlib.machinery
import sys
import types

import pytest

import velmora.db.userdata
import velmora.lib.recipes
import velmora.models.mix
import velmora.quillet.mixes
import velmora.quillet.recipes
import velmora.quillet.recipes.artistmixes
import velmora.store.homepage
from conftest import BECAUSE_PATH, assert_extension_namespace, assert_same_error, raised_by

OWN_NAMES = [
    "Mix",
    "UserTable",
    "HomepageRoutine",
    "HomepageStore",
    "MixesPlugin",
    "ArtistMixes",
    "BecauseYouListened",
]

# (module path, name), in the order of the module body.
IMPORTS = [
    ("velmora.models.mix", "Mix"),
    ("velmora.db.userdata", "UserTable"),
    ("velmora.lib.recipes", "HomepageRoutine"),
    ("velmora.store.homepage", "HomepageStore"),
    ("velmora.quillet.mixes", "MixesPlugin"),
    ("velmora.quillet.recipes.artistmixes", "ArtistMixes"),
]
HOST_MODULES = {path: sys.modules[path] for path, _ in IMPORTS}

MODULE_NAMES = ["because", BECAUSE_PATH]


class Boom(Exception):
    pass


# ---------------------------------------------------------------------------
# The namespace after a load


@pytest.mark.parametrize("name", MODULE_NAMES)
def test_names_are_the_imports_then_the_class(impl, name):
    mod = impl.load("because", name)
    own = [key for key in vars(mod) if not (key.startswith("__") and key.endswith("__"))]
    assert own == OWN_NAMES
    assert "__all__" not in vars(mod)
    for path, attr in IMPORTS:
        assert getattr(mod, attr) is getattr(HOST_MODULES[path], attr)
    assert mod.BecauseYouListened.__bases__ == (velmora.lib.recipes.HomepageRoutine,)


@pytest.mark.parametrize("name", MODULE_NAMES)
def test_compiled_namespace_is_exactly_the_standard_attributes_and_seven_names(compiled, name):
    mod = compiled.load("because", name)
    assert_extension_namespace(compiled, "because", mod, name, OWN_NAMES)


@pytest.mark.parametrize("name", MODULE_NAMES)
def test_import_name_reaches_class_and_functions(impl, name):
    mod = impl.load("because", name)
    cls = mod.BecauseYouListened
    assert sys.modules[name] is mod
    assert cls.__module__ == name
    assert cls.__qualname__ == cls.__name__ == "BecauseYouListened"
    assert cls.__static_attributes__ == ()
    assert isinstance(cls.__firstlineno__, int)
    assert vars(cls)["run"].__module__ == name
    assert vars(cls)["is_valid"].fget.__module__ == name


def test_dotted_import_binds_the_module_in_its_package(impl):
    mod = impl.load("because", BECAUSE_PATH)
    assert velmora.quillet.recipes.because is mod
    from velmora.quillet.recipes.because import BecauseYouListened

    assert BecauseYouListened is mod.BecauseYouListened


def test_each_load_runs_the_body_again(impl):
    first = impl.load("because")
    second = impl.load("because")
    assert first is not second
    assert first.BecauseYouListened is not second.BecauseYouListened
    assert first.BecauseYouListened.store_keys is not second.BecauseYouListened.store_keys


# ---------------------------------------------------------------------------
# The six calls of __import__


def test_six_import_calls_in_body_order(impl, import_recorder):
    mod = impl.load("because")
    calls = import_recorder.made_by("because")
    assert [args[0] for args, _ in calls] == [path for path, _ in IMPORTS]
    for (args, kwargs), (path, attr) in zip(calls, IMPORTS):
        assert kwargs == {}
        assert len(args) == 5
        name, globals_, _locals, fromlist, level = args
        assert globals_ is vars(mod)
        assert type(fromlist) is tuple and fromlist == (attr,)
        assert level == 0


def test_compiled_imports_pass_none_as_locals(compiled, import_recorder):
    compiled.load("because")
    calls = import_recorder.made_by("because")
    assert len(calls) == len(IMPORTS)
    assert all(args[2] is None for args, _ in calls)


def test_import_made_again_for_a_module_already_loaded(impl, import_recorder):
    # Every host module is in sys.modules already; each still gets its call.
    assert all(path in sys.modules for path, _ in IMPORTS)
    impl.load("because")
    assert len(import_recorder.made_by("because")) == len(IMPORTS)


def test_name_taken_from_what_import_returns(impl, import_recorder):
    stand_in = object()
    import_recorder.hooks["velmora.models.mix"] = lambda *args: types.SimpleNamespace(Mix=stand_in)
    mod = impl.load("because")
    assert mod.Mix is stand_in


def test_name_falls_back_to_submodule_in_sys_modules(impl, monkeypatch):
    submodule = types.ModuleType("velmora.models.mix.Mix")
    monkeypatch.delattr(velmora.models.mix, "Mix")
    monkeypatch.setitem(sys.modules, "velmora.models.mix.Mix", submodule)
    mod = impl.load("because")
    assert mod.Mix is submodule


def _no_location(module, monkeypatch):
    monkeypatch.setattr(module, "__spec__", importlib.machinery.ModuleSpec(module.__name__, None))
    monkeypatch.delattr(module, "__file__")


def _initializing(module, monkeypatch):
    monkeypatch.setattr(module.__spec__, "_initializing", True, raising=False)


@pytest.mark.parametrize(
    "shape",
    [None, _no_location, _initializing],
    ids=["located", "unknown-location", "partially-initialised"],
)
@pytest.mark.parametrize("path,attr", [IMPORTS[0], IMPORTS[4]], ids=["Mix", "MixesPlugin"])
def test_missing_name_raises_cpythons_import_error(impl, monkeypatch, shape, path, attr):
    module = HOST_MODULES[path]
    monkeypatch.delattr(module, attr)
    if shape is not None:
        shape(module, monkeypatch)
    expected = raised_by(f"from {path} import {attr}", {"__name__": "probe"})
    with pytest.raises(ImportError) as info:
        impl.load("because")
    assert_same_error(info.value, expected, "name", "path", "name_from")
    assert "because" not in sys.modules


def test_unimportable_module_fails_the_load_though_mix_is_unused(impl, monkeypatch, import_recorder):
    monkeypatch.setitem(sys.modules, "velmora.models.mix", None)
    expected = raised_by("from velmora.models.mix import Mix", {"__name__": "probe"})
    with pytest.raises(ImportError) as info:
        impl.load("because")
    assert_same_error(info.value, expected, "name")
    assert "because" not in sys.modules
    ns = import_recorder.namespace_of("because")
    assert "Mix" not in ns and "BecauseYouListened" not in ns


@pytest.mark.parametrize("failing", range(len(IMPORTS)), ids=[attr for _, attr in IMPORTS])
def test_failed_import_ends_the_load_with_names_bound_so_far(impl, import_recorder, failing):
    boom = Boom(f"cannot load {IMPORTS[failing][0]}")

    def hook(name, globals_=None, *rest):
        if globals_ is not None and globals_.get("__name__") == "because":
            raise boom

    import_recorder.hooks[IMPORTS[failing][0]] = hook
    with pytest.raises(Boom) as info:
        impl.load("because")
    assert info.value is boom
    assert "because" not in sys.modules
    ns = import_recorder.namespace_of("because")
    own = [key for key in ns if not (key.startswith("__") and key.endswith("__"))]
    assert own == [attr for _, attr in IMPORTS[:failing]]
    assert len(import_recorder.made_by("because")) == failing + 1


def test_load_after_a_failed_load_starts_afresh(impl, monkeypatch):
    monkeypatch.setitem(sys.modules, "velmora.quillet.mixes", None)
    with pytest.raises(ImportError):
        impl.load("because")
    monkeypatch.setitem(sys.modules, "velmora.quillet.mixes", HOST_MODULES["velmora.quillet.mixes"])
    mod = impl.load("because")
    assert mod.MixesPlugin is velmora.quillet.mixes.MixesPlugin


# ---------------------------------------------------------------------------
# The class statement, as the metaclass sees it


def recording_base(log, *, prepare_result=None, new_result=None):
    """A HomepageRoutine whose metaclass records everything the class statement hands it."""

    class RecordingNamespace(dict):
        def __setitem__(self, key, value):
            log.append(("set", key, value))
            super().__setitem__(key, value)

        def __delitem__(self, key):
            log.append(("del", key))
            super().__delitem__(key)

    class RecordingMeta(type):
        recording = False

        @classmethod
        def __prepare__(mcls, *args, **kwargs):
            if not mcls.recording:
                return {}
            log.append(("prepare", args, kwargs))
            if prepare_result is not None:
                return prepare_result()
            return RecordingNamespace()

        def __new__(mcls, *args, **kwargs):
            if not mcls.recording:
                return super().__new__(mcls, *args, **kwargs)
            log.append(("new", args, kwargs))
            if new_result is not None:
                return new_result()
            name, bases, ns = args
            cls = super().__new__(mcls, name, bases, dict(ns))
            log.append(("made", cls))
            return cls

        def __getattribute__(cls, name):
            if name == "__mro_entries__":
                log.append(("lookup", name))
            return super().__getattribute__(name)

        def __mro_entries__(cls, bases):
            log.append(("mro_entries", bases))
            return (object,)

    class HomepageRoutine(velmora.lib.recipes.HomepageRoutine, metaclass=RecordingMeta):
        pass

    RecordingMeta.recording = True
    return HomepageRoutine


def test_namespace_reaches_the_metaclass_in_order(impl, monkeypatch):
    log = []
    base = recording_base(log)
    monkeypatch.setattr(velmora.lib.recipes, "HomepageRoutine", base)
    mod = impl.load("because", BECAUSE_PATH)

    (prepare, *sets, new, made) = log
    assert prepare == ("prepare", ("BecauseYouListened", (base,)), {})
    assert [entry[0] for entry in sets] == ["set"] * len(sets)
    assert [key for _, key, _ in sets] == [
        "__module__",
        "__qualname__",
        "__firstlineno__",
        "store_keys",
        "is_valid",
        "run",
        "__static_attributes__",
    ]
    values = {key: value for _, key, value in sets}
    assert values["__module__"] == BECAUSE_PATH
    assert values["__qualname__"] == "BecauseYouListened"
    assert type(values["__firstlineno__"]) is int
    assert type(values["store_keys"]) is list
    assert values["store_keys"] == ["because_you_listened_to_artist", "artists_you_might_like"]
    assert type(values["is_valid"]) is property
    assert values["__static_attributes__"] == ()

    tag, args, kwargs = new
    assert tag == "new" and kwargs == {}
    assert args[:2] == ("BecauseYouListened", (base,))
    assert list(args[2]) == [key for _, key, _ in sets]

    cls = made[1]
    assert mod.BecauseYouListened is cls
    assert "__init__" not in vars(cls) and "__doc__" not in values
    assert "__orig_bases__" not in vars(cls)
    assert cls.store_keys is values["store_keys"]
    assert vars(cls)["run"] is values["run"]


def test_namespace_is_the_very_mapping_prepare_returned(impl, monkeypatch):
    log = []
    made = []

    class Namespace(dict):
        pass

    def prepare():
        made.append(Namespace())
        return made[-1]

    monkeypatch.setattr(velmora.lib.recipes, "HomepageRoutine", recording_base(log, prepare_result=prepare))
    impl.load("because")
    news = [entry for entry in log if entry[0] == "new"]
    assert len(news) == 1 and news[0][1][2] is made[0]


def test_mro_entries_never_consulted_for_a_class_base(impl, monkeypatch):
    log = []
    base = recording_base(log)
    monkeypatch.setattr(velmora.lib.recipes, "HomepageRoutine", base)
    mod = impl.load("because")
    assert not [entry for entry in log if entry[0] in ("lookup", "mro_entries")]
    assert mod.BecauseYouListened.__bases__ == (base,)
    assert "__orig_bases__" not in vars(mod.BecauseYouListened)


def test_metaclass_result_is_bound_whatever_it_is(impl, monkeypatch):
    result = types.SimpleNamespace(kind="not a class")
    monkeypatch.setattr(
        velmora.lib.recipes, "HomepageRoutine", recording_base([], new_result=lambda: result)
    )
    mod = impl.load("because")
    assert mod.BecauseYouListened is result


@pytest.mark.parametrize("answer", [42, None, object()], ids=["int", "None", "object"])
def test_prepare_returning_no_mapping_is_a_type_error(impl, monkeypatch, import_recorder, answer):
    base = recording_base([], prepare_result=lambda: answer)
    monkeypatch.setattr(velmora.lib.recipes, "HomepageRoutine", base)
    expected = raised_by("class BecauseYouListened(HomepageRoutine): pass", {"HomepageRoutine": base})
    with pytest.raises(TypeError) as info:
        impl.load("because")
    assert_same_error(info.value, expected)
    assert "because" not in sys.modules
    assert "BecauseYouListened" not in import_recorder.namespace_of("because")


@pytest.mark.parametrize("where", ["prepare", "metaclass", "init_subclass"])
def test_class_creation_failure_propagates_unchanged(impl, monkeypatch, import_recorder, where):
    boom = Boom(where)

    def fail():
        raise boom

    if where == "prepare":
        base = recording_base([], prepare_result=fail)
    elif where == "metaclass":
        base = recording_base([], new_result=fail)
    else:

        class base(velmora.lib.recipes.HomepageRoutine):
            def __init_subclass__(cls, **kwargs):
                raise boom

    monkeypatch.setattr(velmora.lib.recipes, "HomepageRoutine", base)
    with pytest.raises(Boom) as info:
        impl.load("because")
    assert info.value is boom
    assert "because" not in sys.modules
    assert "BecauseYouListened" not in import_recorder.namespace_of("because")


def _drop_homepage_routine(name, globals_=None, *rest):
    # Runs while HomepageStore is imported, after HomepageRoutine was bound.
    if globals_ is not None and globals_.get("__name__") == "because":
        del globals_["HomepageRoutine"]


def test_base_removed_after_its_import_is_a_name_error(impl, import_recorder):
    import_recorder.hooks["velmora.store.homepage"] = _drop_homepage_routine
    expected = raised_by("class BecauseYouListened(HomepageRoutine): pass")
    with pytest.raises(NameError) as info:
        impl.load("because")
    assert_same_error(info.value, expected, "name")
    ns = import_recorder.namespace_of("because")
    assert "BecauseYouListened" not in ns and "ArtistMixes" in ns


def test_base_removed_after_its_import_falls_back_to_builtins(impl, import_recorder, monkeypatch):
    class BuiltinRoutine:
        pass

    monkeypatch.setattr(builtins, "HomepageRoutine", BuiltinRoutine, raising=False)
    import_recorder.hooks["velmora.store.homepage"] = _drop_homepage_routine
    mod = impl.load("because")
    assert mod.BecauseYouListened.__bases__ == (BuiltinRoutine,)
    assert "HomepageRoutine" not in vars(mod)


def test_compiled_class_body_takes_property_from_the_interpreter(compiled, import_recorder):
    # Python source would pick up a module global named property; the
    # compiled class body uses the built-in whatever the module holds.
    def shadow(name, globals_=None, *rest):
        if globals_ is not None and globals_.get("__name__") == "because":
            globals_["property"] = lambda fget: ("shadowed", fget)

    import_recorder.hooks["velmora.quillet.recipes.artistmixes"] = shadow
    mod = compiled.load("because")
    assert type(vars(mod.BecauseYouListened)["is_valid"]) is property
    assert vars(mod)["property"] is not property
