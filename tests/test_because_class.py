"""`BecauseYouListened`: its function objects, `is_valid`, `store_keys` and construction."""

from __future__ import annotations

import builtins
import gc
import inspect
import typing
import weakref

import pytest

import velmora.lib.recipes
from conftest import BECAUSE_PATH, assert_same_error, raised_by

STORE_KEYS = ["because_you_listened_to_artist", "artists_you_might_like"]

# The same class written as Python source, for the interpreter's own answers
# to wrong calls and to writes of a read-only property.
_REFERENCE = {}
exec(
    "class BecauseYouListened:\n"
    "    @property\n"
    "    def is_valid(self):\n"
    "        pass\n"
    "    def run(self):\n"
    "        pass\n",
    _REFERENCE,
)
REFERENCE = _REFERENCE["BecauseYouListened"]


@pytest.fixture
def because(impl):
    return impl.load("because", BECAUSE_PATH)


@pytest.fixture
def instance(because):
    # Made without the host's initialiser, which would read is_valid and run.
    cls = because.BecauseYouListened
    return cls.__new__(cls)


def functions(mod):
    cls = mod.BecauseYouListened
    return {"run": vars(cls)["run"], "is_valid": vars(cls)["is_valid"].fget}


def reference_functions():
    return {"run": vars(REFERENCE)["run"], "is_valid": vars(REFERENCE)["is_valid"].fget}


# ---------------------------------------------------------------------------
# Function objects


@pytest.mark.parametrize("which", ["run", "is_valid"])
def test_function_introspection(because, which):
    fn = functions(because)[which]
    assert fn.__name__ == which
    assert fn.__qualname__ == f"BecauseYouListened.{which}"
    assert fn.__module__ == BECAUSE_PATH
    assert fn.__doc__ is None
    assert fn.__defaults__ is None
    assert fn.__kwdefaults__ is None
    assert fn.__annotations__ == {}
    assert typing.get_type_hints(fn) == {}
    assert fn.__globals__ is vars(because)
    signature = inspect.signature(fn)
    assert str(signature) == "(self)"
    (param,) = signature.parameters.values()
    assert param.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert param.default is inspect.Parameter.empty
    assert param.annotation is inspect.Parameter.empty


def test_run_binds_as_a_method(because, instance):
    cls = because.BecauseYouListened
    run = vars(cls)["run"]
    assert cls.run is run
    bound = instance.run
    assert bound.__func__ is run and bound.__self__ is instance
    assert str(inspect.signature(bound)) == "()"


WRONG_CALLS = [
    pytest.param((), {}, id="no-args"),
    pytest.param((1, 2), {}, id="two-positional"),
    pytest.param((), {"other": 1}, id="unknown-keyword"),
    pytest.param((1,), {"self": 2}, id="self-twice"),
    pytest.param((), {"self": 1, "other": 2}, id="self-and-unknown"),
]


@pytest.mark.parametrize("args,kwargs", WRONG_CALLS)
@pytest.mark.parametrize("which", ["run", "is_valid"])
def test_wrong_call_is_cpythons_type_error(because, which, args, kwargs):
    expected = raised_by("fn(*args, **kwargs)", {"fn": reference_functions()[which], "args": args, "kwargs": kwargs})
    actual = raised_by("fn(*args, **kwargs)", {"fn": functions(because)[which], "args": args, "kwargs": kwargs})
    assert_same_error(actual, expected)


def test_bound_run_with_an_argument_is_cpythons_type_error(instance):
    expected = raised_by("REFERENCE().run(1)", {"REFERENCE": REFERENCE})
    actual = raised_by("instance.run(1)", {"instance": instance})
    assert_same_error(actual, expected)


def test_functions_accept_self_by_keyword(because, monkeypatch):
    class Plugin:
        enabled = "yes"

    monkeypatch.setattr(because, "MixesPlugin", Plugin)
    assert functions(because)["is_valid"](self=None) == "yes"


# ---------------------------------------------------------------------------
# is_valid


class PluginSpy:
    """Replaces MixesPlugin: remembers each instance weakly, hands out `enabled`."""

    def __init__(self, values):
        self.values = list(values)
        self.made = []
        spy = self

        class MixesPlugin:
            def __init__(self, *args, **kwargs):
                assert (args, kwargs) == ((), {})
                self.enabled = spy.values.pop(0)
                spy.made.append(weakref.ref(self))

        self.cls = MixesPlugin


def test_each_read_makes_a_new_plugin_and_keeps_none(because, instance, monkeypatch):
    first, second = object(), object()
    spy = PluginSpy([first, second])
    monkeypatch.setattr(because, "MixesPlugin", spy.cls)
    assert instance.is_valid is first
    assert instance.is_valid is second
    assert len(spy.made) == 2
    gc.collect()
    assert [ref() for ref in spy.made] == [None, None]


@pytest.mark.parametrize("value", [0, "", None, False, 2, [], "no"], ids=repr)
def test_enabled_comes_back_as_the_same_object(because, instance, monkeypatch, value):
    spy = PluginSpy([value])
    monkeypatch.setattr(because, "MixesPlugin", spy.cls)
    assert instance.is_valid is value


def test_rebinding_the_module_global_takes_effect_at_next_read(because, instance, monkeypatch):
    spy = PluginSpy(["first"])
    monkeypatch.setattr(because, "MixesPlugin", spy.cls)
    assert instance.is_valid == "first"
    other = PluginSpy(["second"])
    because.MixesPlugin = other.cls
    assert instance.is_valid == "second"
    assert len(spy.made) == 1 and len(other.made) == 1


def test_deleted_module_global_is_cpythons_name_error(because, instance, monkeypatch):
    monkeypatch.delattr(because, "MixesPlugin")
    expected = raised_by("MixesPlugin")
    with pytest.raises(NameError) as info:
        instance.is_valid
    assert_same_error(info.value, expected, "name")


def test_deleted_module_global_falls_back_to_builtins(because, instance, monkeypatch):
    spy = PluginSpy(["from builtins"])
    monkeypatch.delattr(because, "MixesPlugin")
    monkeypatch.setattr(builtins, "MixesPlugin", spy.cls, raising=False)
    assert instance.is_valid == "from builtins"
    spy2 = PluginSpy(["module again"])
    monkeypatch.setattr(because, "MixesPlugin", spy2.cls, raising=False)
    assert instance.is_valid == "module again"


class Refused(Exception):
    pass


def test_failing_construction_propagates(because, instance, monkeypatch):
    refused = Refused()

    class MixesPlugin:
        def __init__(self):
            raise refused

        @property
        def enabled(self):  # pragma: no cover - never reached
            raise AssertionError("enabled read after a failed construction")

    monkeypatch.setattr(because, "MixesPlugin", MixesPlugin)
    with pytest.raises(Refused) as info:
        instance.is_valid
    assert info.value is refused


def test_plugin_without_enabled_propagates_its_attribute_error(because, instance, monkeypatch):
    missing = AttributeError("no enabled here")
    reads = []

    class MixesPlugin:
        def __getattr__(self, name):
            reads.append(name)
            raise missing

    monkeypatch.setattr(because, "MixesPlugin", MixesPlugin)
    with pytest.raises(AttributeError) as info:
        instance.is_valid
    assert info.value is missing
    assert reads == ["enabled"]


def test_is_valid_reads_enabled_once(because, instance, monkeypatch):
    reads = []

    class MixesPlugin:
        def __getattribute__(self, name):
            reads.append(name)
            return object.__getattribute__(self, name)

        enabled = True

    monkeypatch.setattr(because, "MixesPlugin", MixesPlugin)
    assert instance.is_valid is True
    assert reads == ["enabled"]


def test_is_valid_on_the_class_is_a_bare_property(because):
    cls = because.BecauseYouListened
    prop = vars(cls)["is_valid"]
    assert type(prop) is property
    assert cls.is_valid is prop
    assert prop.fset is None and prop.fdel is None
    assert prop.__doc__ is None
    assert callable(prop.fget)


@pytest.mark.parametrize("statement", ["obj.is_valid = True", "del obj.is_valid"], ids=["set", "delete"])
def test_writing_is_valid_is_cpythons_attribute_error(instance, statement):
    expected = raised_by(statement, {"obj": REFERENCE()})
    actual = raised_by(statement, {"obj": instance})
    assert_same_error(actual, expected, "name")
    assert "is_valid" not in vars(instance)


# ---------------------------------------------------------------------------
# store_keys


def test_store_keys_is_one_list_for_the_class_and_all_instances(because):
    cls = because.BecauseYouListened
    keys = cls.store_keys
    assert type(keys) is list and keys == STORE_KEYS
    assert all(type(key) is str for key in keys)
    first, second = cls.__new__(cls), cls.__new__(cls)
    assert first.store_keys is keys and second.store_keys is keys
    first.store_keys.append("extra")
    assert cls.store_keys[-1] == "extra" and second.store_keys is keys
    assert "store_keys" not in vars(first)


# ---------------------------------------------------------------------------
# Construction


def test_construction_is_wholly_the_bases(impl, monkeypatch):
    seen = []

    class HomepageRoutine(velmora.lib.recipes.HomepageRoutine):
        def __new__(cls, *args, **kwargs):
            seen.append(("new", cls, args, kwargs))
            return super().__new__(cls)

        def __init__(self, *args, **kwargs):
            seen.append(("init", self, args, kwargs))

    monkeypatch.setattr(velmora.lib.recipes, "HomepageRoutine", HomepageRoutine)
    mod = impl.load("because")
    cls = mod.BecauseYouListened
    assert "__init__" not in vars(cls) and "__new__" not in vars(cls)
    made = cls()
    assert type(made) is cls
    assert seen == [("new", cls, (), {}), ("init", made, (), {})]


def test_construction_with_the_hosts_base_runs_the_routine(because, monkeypatch):
    # The host's base reads is_valid and, when true, calls run.
    calls = []
    spy = PluginSpy([True])
    monkeypatch.setattr(because, "MixesPlugin", spy.cls)

    class UserTable:
        @staticmethod
        def get_all():
            calls.append("get_all")
            return []

    monkeypatch.setattr(because, "UserTable", UserTable)
    made = because.BecauseYouListened()
    assert type(made) is because.BecauseYouListened
    assert calls == ["get_all"] and len(spy.made) == 1


def test_construction_arguments_go_to_the_base(because):
    expected = raised_by("Base(1)", {"Base": velmora.lib.recipes.HomepageRoutine})
    actual = raised_by("cls(1)", {"cls": because.BecauseYouListened})
    assert_same_error(actual, expected)
