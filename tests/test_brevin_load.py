"""Loading the module `brevin`: its namespace, imports, tag, blueprint, models and routes."""

from __future__ import annotations

import builtins
import sys
import types
import typing
from typing import Literal

import pytest

import flask_openapi3
import pydantic
import velmora.db.userdata
import velmora.quillet
import velmora.quillet.mixes
import velmora.store.homepage
from brevin_support import IMPORTS, MODELS, OWN_NAMES, VIEWS, FakeLibraries, Wrapper, expected_class_body
from conftest import assert_extension_namespace, assert_same_error, raised_by

DOTTED = "velmora.quillet.brevin"
HOST = {
    "MixTable": velmora.db.userdata,
    "MixesPlugin": velmora.quillet.mixes,
    "HomepageStore": velmora.store.homepage,
}


class Boom(Exception):
    pass


@pytest.fixture
def libs(monkeypatch):
    return FakeLibraries().install(monkeypatch)


# ---------------------------------------------------------------------------
# With the real libraries


@pytest.mark.parametrize("name", ["brevin", DOTTED])
def test_own_names_in_body_order_and_no_all(impl, name):
    mod = impl.load("brevin", name)
    own = [key for key in vars(mod) if not (key.startswith("__") and key.endswith("__"))]
    assert own == OWN_NAMES
    assert "__all__" not in vars(mod)
    assert "__annotations__" not in vars(mod)
    assert mod.Literal is typing.Literal
    assert mod.Tag is flask_openapi3.Tag and mod.APIBlueprint is flask_openapi3.APIBlueprint
    assert mod.BaseModel is pydantic.BaseModel and mod.Field is pydantic.Field
    for host_name, host_module in HOST.items():
        assert getattr(mod, host_name) is getattr(host_module, host_name)


@pytest.mark.parametrize("name", ["brevin", DOTTED])
def test_compiled_namespace_is_the_standard_attributes_then_the_sixteen(compiled, name):
    mod = compiled.load("brevin", name)
    assert_extension_namespace(compiled, "brevin", mod, name, OWN_NAMES)


@pytest.mark.parametrize("name", ["brevin", DOTTED])
def test_tag_and_blueprint(impl, name):
    mod = impl.load("brevin", name)
    assert isinstance(mod.bp_tag, flask_openapi3.Tag)
    assert (mod.bp_tag.name, mod.bp_tag.description) == ("Mixes Plugin", "Mixes plugin hehe")
    api = mod.api
    assert type(api) is flask_openapi3.APIBlueprint
    assert api.name == "mixesplugin"
    assert api.import_name == name
    assert api.url_prefix == "/plugins/mixes"
    assert type(api.abp_tags) is list and len(api.abp_tags) == 1 and api.abp_tags[0] is mod.bp_tag


@pytest.mark.parametrize("name", ["brevin", DOTTED])
def test_request_models(impl, name):
    mod = impl.load("brevin", name)
    for model_name, fields in MODELS:
        model = getattr(mod, model_name)
        assert type(model) is type(pydantic.BaseModel)
        assert model.__bases__ == (pydantic.BaseModel,)
        assert model.__module__ == name
        assert model.__qualname__ == model.__name__ == model_name
        assert model.__doc__ is None
        assert list(model.model_fields) == [field for field, _ in fields]
        for field, description in fields:
            info = model.model_fields[field]
            assert info.description == description
            assert info.is_required()
            expected = Literal["artists", "tracks"] if field == "mixtype" else str
            assert info.annotation == expected
        assert list(vars(model)["__annotations__"]) == [field for field, _ in fields]
    assert mod.MixQuery.__annotations__["mixid"] is str


@pytest.mark.parametrize("name", ["brevin", DOTTED])
def test_views_registered_under_their_names(impl, name):
    mod = impl.load("brevin", name)
    # flask-openapi3 hands the view back from its decorator
    for view_name, parameter, model_name, _, _ in VIEWS:
        view = getattr(mod, view_name)
        assert view.__name__ == view_name
        assert view.__module__ == name
        assert view.__annotations__ == {parameter: getattr(mod, model_name)}


def test_each_load_runs_the_body_again(impl):
    first = impl.load("brevin")
    second = impl.load("brevin")
    assert first is not second
    assert first.api is not second.api and first.bp_tag is not second.bp_tag
    assert first.MixQuery is not second.MixQuery
    assert first.get_mix is not second.get_mix


# ---------------------------------------------------------------------------
# The imports


def test_six_import_calls_in_body_order(impl, import_recorder):
    mod = impl.load("brevin")
    # the plain rendering's `from typing import Literal` goes through an
    # overridden __import__ too; only the compiled module's is checked below
    calls = [c for c in import_recorder.made_by("brevin") if c[0][0] != "typing"]
    assert [(args[0], args[3]) for args, _ in calls] == IMPORTS
    for args, kwargs in calls:
        assert kwargs == {}
        assert len(args) == 5
        assert args[1] is vars(mod)
        assert type(args[3]) is tuple
        assert args[4] == 0


def test_compiled_typing_import_bypasses_builtin_import(compiled, import_recorder):
    mod = compiled.load("brevin")
    calls = import_recorder.made_by("brevin")
    assert [args[0] for args, _ in calls] == [path for path, _ in IMPORTS]
    assert all(args[2] is None for args, _ in calls)
    assert mod.Literal is typing.Literal


def test_literal_comes_from_the_loaded_typing_module(impl, libs, monkeypatch):
    class StandIn:
        def __getitem__(self, key):
            return ("subscripted", key)

    stand_in = StandIn()
    fake_typing = types.ModuleType("typing")
    fake_typing.Literal = stand_in
    monkeypatch.setitem(sys.modules, "typing", fake_typing)
    mod = impl.load("brevin")
    assert mod.Literal is stand_in
    assert mod.GetMixesBody.__annotations__ == {"mixtype": ("subscripted", ("artists", "tracks"))}


def test_names_taken_from_what_import_returns(impl, import_recorder):
    stand_in = object()
    import_recorder.hooks["velmora.quillet.mixes"] = lambda *args: types.SimpleNamespace(MixesPlugin=stand_in)
    mod = impl.load("brevin")
    assert mod.MixesPlugin is stand_in


def _missing_name(monkeypatch):
    monkeypatch.delattr(velmora.store.homepage, "HomepageStore")


def _unimportable(monkeypatch):
    monkeypatch.setitem(sys.modules, "velmora.store.homepage", None)


@pytest.mark.parametrize("breakage", [_missing_name, _unimportable], ids=["missing-name", "unimportable"])
def test_failed_host_import_fails_the_load_before_tag_and_blueprint(
    impl, libs, import_recorder, monkeypatch, breakage
):
    breakage(monkeypatch)
    expected = raised_by("from velmora.store.homepage import HomepageStore", {"__name__": "probe"})
    with pytest.raises(ImportError) as info:
        impl.load("brevin")
    assert_same_error(info.value, expected, "name")
    assert "brevin" not in sys.modules
    assert libs.outline() == []
    ns = import_recorder.namespace_of("brevin")
    own = [key for key in ns if not key.startswith("__")]
    assert own == OWN_NAMES[: OWN_NAMES.index("MixesPlugin") + 1]


def test_base_model_missing_leaves_field_untaken(impl, libs, import_recorder):
    del libs.pydantic.BaseModel
    expected = raised_by("from pydantic import BaseModel, Field", {"__name__": "probe"})
    with pytest.raises(ImportError) as info:
        impl.load("brevin")
    assert_same_error(info.value, expected, "name", "name_from")
    ns = import_recorder.namespace_of("brevin")
    assert "APIBlueprint" in ns and "BaseModel" not in ns and "Field" not in ns
    assert "brevin" not in sys.modules


# ---------------------------------------------------------------------------
# What the body does with the libraries (recorded through stand-ins)


BODY_OUTLINE = [
    "Tag",
    "APIBlueprint",
    "class GetMixesBody",
    "Field",
    "made GetMixesBody",
    "get /<mixtype>",
    "decorate get_artist_mixes",
    "class MixQuery",
    "Field",
    "Field",
    "made MixQuery",
    "get /",
    "decorate get_mix",
    "class SaveMixRequest",
    "Field",
    "Field",
    "Field",
    "made SaveMixRequest",
    "post /save",
    "decorate save_mix",
]


@pytest.mark.parametrize("name", ["brevin", DOTTED])
def test_library_calls_in_body_order(impl, libs, name):
    libs.module_name = name
    mod = impl.load("brevin", name)
    assert libs.outline() == BODY_OUTLINE

    (tag_event,) = [e for e in libs.log if e[0] == "Tag"]
    assert tag_event[1:] == ((), [("name", "Mixes Plugin"), ("description", "Mixes plugin hehe")])
    assert mod.bp_tag is libs.tags[0]

    (bp_event,) = [e for e in libs.log if e[0] == "APIBlueprint"]
    args, kwargs = bp_event[1], bp_event[2]
    assert args == ("mixesplugin", name)
    assert [key for key, _ in kwargs] == ["url_prefix", "abp_tags"]
    assert kwargs[0][1] == "/plugins/mixes"
    tags = kwargs[1][1]
    assert type(tags) is list and len(tags) == 1 and tags[0] is libs.tags[0]
    assert mod.api is libs.blueprints[0]

    routes = [e for e in libs.log if e[0] in ("get", "post") and isinstance(e[1], libs.FakeBlueprint)]
    assert [(e[0], e[1], e[2], e[3]) for e in routes] == [
        (method, mod.api, (rule,), {}) for _, _, _, method, rule in VIEWS
    ]
    decorations = [e for e in libs.log if e[0] == "decorate"]
    assert [len(e[2]) for e in decorations] == [1, 1, 1]
    assert all(e[3] == {} for e in decorations)

    field_events = [e for e in libs.log if e[0] == "Field"]
    assert [(e[1], e[2]) for e in field_events] == [
        ((), [("description", description)]) for _, fields in MODELS for _, description in fields
    ]


def test_views_as_the_decorator_receives_them(impl, libs):
    mod = impl.load("brevin")
    for view_name, parameter, model_name, _, _ in VIEWS:
        view = libs.views[view_name]
        assert getattr(mod, view_name) is view
        assert view.__annotations__ == {parameter: getattr(mod, model_name)}
        assert view.__annotations__[parameter] is getattr(mod, model_name)
        assert view.__module__ == "brevin"
        assert view.__globals__ is vars(mod)


def _is_wrapper_of(bound, view):
    assert type(bound) is Wrapper and bound.view is view


def _is_none(bound, view):
    assert bound is None


def _is_text(bound, view):
    assert bound == "registered"


DECORATOR_RESULTS = [
    (Wrapper, _is_wrapper_of),
    (lambda view: None, _is_none),
    (lambda view: "registered", _is_text),
]


@pytest.mark.parametrize("decorate,check", DECORATOR_RESULTS, ids=["wrapper", "none", "a-string"])
def test_name_binds_whatever_the_decorator_returns(impl, libs, decorate, check):
    libs.decorate = decorate
    mod = impl.load("brevin")
    for view_name, parameter, model_name, _, _ in VIEWS:
        view = libs.views[view_name]
        check(vars(mod)[view_name], view)
        assert view.__name__ == view_name
        assert view.__annotations__[parameter] is getattr(mod, model_name)


@pytest.mark.parametrize("name,fields", MODELS, ids=[m for m, _ in MODELS])
def test_model_namespace_as_the_metaclass_receives_it(impl, libs, name, fields):
    mod = impl.load("brevin")
    (event,) = [e for e in libs.log if e[0] == "metaclass" and e[1] == name]
    assert event[2:] == ((libs.BaseModel,), 3, {})
    (prepare,) = [e for e in libs.log if e[0] == "prepare" and e[1] == name]
    assert prepare[2:] == ((libs.BaseModel,), {})

    keys, namespace = libs.received[name]
    field_names = [field for field, _ in fields]
    assert keys == ["__module__", "__qualname__", "__firstlineno__", "__annotations__", *field_names,
                    "__static_attributes__"]
    assert namespace["__module__"] == "brevin"
    assert namespace["__qualname__"] == name
    assert type(namespace["__firstlineno__"]) is int
    assert namespace["__static_attributes__"] == ()
    annotations = namespace["__annotations__"]
    assert type(annotations) is dict and list(annotations) == field_names
    for field, description in fields:
        value = namespace[field]
        assert value in libs.fields and value.kwargs == {"description": description}
        if field == "mixtype":
            assert annotations[field] == Literal["artists", "tracks"]
        else:
            assert annotations[field] is str
    assert isinstance(getattr(mod, name), libs.ModelMeta)

    assert libs.class_body(name) == expected_class_body(name, fields, literal=name == "GetMixesBody")


def test_bases_resolved_through_mro_entries(impl, libs):
    class Alias:
        def __mro_entries__(self, bases):
            return (libs.BaseModel,)

    alias = Alias()
    libs.pydantic.BaseModel = alias
    mod = impl.load("brevin")
    for name, fields in MODELS:
        (prepare,) = [e for e in libs.log if e[0] == "prepare" and e[1] == name]
        assert prepare[2] == (libs.BaseModel,)
        keys, namespace = libs.received[name]
        assert keys[-2:] == ["__static_attributes__", "__orig_bases__"]
        assert namespace["__orig_bases__"] == (alias,)
        assert getattr(mod, name).__bases__ == (libs.BaseModel,)


def test_field_and_literal_found_in_the_class_namespace_first(impl, libs):
    class NamespaceLiteral:
        def __getitem__(self, key):
            return ("namespace literal", key)

    field_calls = []
    libs.class_names["Field"] = lambda **kwargs: field_calls.append(kwargs) or ("namespace field", kwargs)
    libs.class_names["Literal"] = NamespaceLiteral()
    mod = impl.load("brevin")
    assert [e for e in libs.log if e[0] == "Field"] == []
    assert [kw["description"] for kw in field_calls] == [d for _, fields in MODELS for _, d in fields]
    assert libs.received["MixQuery"][1]["mixid"] == ("namespace field", {"description": "The mix id"})
    assert mod.GetMixesBody.__annotations__ == {"mixtype": ("namespace literal", ("artists", "tracks"))}


def test_field_found_among_builtins_when_the_module_lacks_it(impl, libs, import_recorder, monkeypatch):
    def drop_field(name, globals_=None, *rest):
        if globals_ is not None and globals_.get("__name__") == "brevin":
            del globals_["Field"]

    import_recorder.hooks["velmora.db.userdata"] = drop_field
    monkeypatch.setattr(builtins, "Field", libs.Field, raising=False)
    mod = impl.load("brevin")
    assert "Field" not in vars(mod)
    assert len(libs.fields) == 6


def test_field_nowhere_is_the_interpreters_name_error(impl, libs, import_recorder):
    def drop_field(name, globals_=None, *rest):
        if globals_ is not None and globals_.get("__name__") == "brevin":
            del globals_["Field"]

    import_recorder.hooks["velmora.db.userdata"] = drop_field
    with pytest.raises(NameError) as info:
        impl.load("brevin")
    assert_same_error(info.value, raised_by("Field"), "name")
    assert "brevin" not in sys.modules
    assert [e for e in libs.log if e[0] == "metaclass"] == []


@pytest.mark.parametrize(
    "index,model,stored",
    [(0, "GetMixesBody", []), (2, "MixQuery", ["mixid"]), (4, "SaveMixRequest", ["mixid"])],
    ids=["GetMixesBody.mixtype", "MixQuery.sourcehash", "SaveMixRequest.type"],
)
def test_field_raising_stops_the_class_body(impl, libs, import_recorder, index, model, stored):
    boom = Boom(f"Field {index}")
    libs.fail[f"Field {index}"] = boom
    with pytest.raises(Boom) as info:
        impl.load("brevin")
    assert info.value is boom
    namespace = libs.namespaces[model]
    assert list(namespace) == ["__module__", "__qualname__", "__firstlineno__", "__annotations__", *stored]
    assert list(dict.__getitem__(namespace, "__annotations__")) == stored
    assert not any(e[:3] == ("get", model, "Literal") for e in libs.log)
    assert [e for e in libs.log if e[0] == "metaclass" and e[1] == model] == []
    # nothing after the failing field: no later Field, no class, no route
    assert libs.outline()[-1] == "Field"
    ns = import_recorder.namespace_of("brevin")
    assert model not in ns
    assert "brevin" not in sys.modules


def test_literal_subscript_raising_leaves_the_value_unannotated(impl, libs):
    boom = Boom("subscript")

    class Refusing:
        def __getitem__(self, key):
            raise boom

    libs.class_names["Literal"] = Refusing()
    with pytest.raises(Boom) as info:
        impl.load("brevin")
    assert info.value is boom
    namespace = libs.namespaces["GetMixesBody"]
    assert "mixtype" in namespace
    assert dict.__getitem__(namespace, "__annotations__") == {}


def test_namespace_lookup_error_other_than_key_error_propagates(impl, libs):
    odd = IndexError("odd namespace")
    libs.class_names["Field"] = odd
    with pytest.raises(IndexError) as info:
        impl.load("brevin")
    assert info.value is odd
    assert list(libs.namespaces["GetMixesBody"]) == [
        "__module__", "__qualname__", "__firstlineno__", "__annotations__"]


def test_annotations_missing_from_the_namespace_is_a_name_error(impl, libs):
    libs.class_names["__annotations__"] = KeyError("__annotations__")
    with pytest.raises(NameError) as info:
        impl.load("brevin")
    assert_same_error(info.value, raised_by("__annotations__"), "name")
    assert "mixtype" in libs.namespaces["GetMixesBody"]


def test_prepare_that_gives_no_mapping(impl, libs):
    libs.prepare = lambda name, bases: 5
    with pytest.raises(TypeError) as info:
        impl.load("brevin")
    assert libs.outline() == ["Tag", "APIBlueprint", "class GetMixesBody"]
    expected = raised_by("class GetMixesBody(BaseModel): pass", {"BaseModel": libs.BaseModel, "__name__": "p"})
    assert_same_error(info.value, expected)


FAILURE_POINTS = [
    # (event that raises, the last own name bound)
    ("Tag", "HomepageStore"),
    ("APIBlueprint", "bp_tag"),
    ("metaclass GetMixesBody", "api"),
    ("get /<mixtype>", "GetMixesBody"),
    ("decorate /<mixtype>", "GetMixesBody"),
    ("metaclass MixQuery", "get_artist_mixes"),
    ("get /", "MixQuery"),
    ("decorate /", "MixQuery"),
    ("Field 3", "get_mix"),
    ("post /save", "SaveMixRequest"),
    ("decorate /save", "SaveMixRequest"),
]


@pytest.mark.parametrize("event,last", FAILURE_POINTS, ids=[e for e, _ in FAILURE_POINTS])
def test_failing_step_ends_the_body(impl, libs, import_recorder, event, last):
    boom = Boom(event)
    libs.fail[event] = boom
    with pytest.raises(Boom) as info:
        impl.load("brevin")
    assert info.value is boom
    assert "brevin" not in sys.modules
    ns = import_recorder.namespace_of("brevin")
    own = [key for key in ns if not key.startswith("__")]
    assert own == OWN_NAMES[: OWN_NAMES.index(last) + 1]
    # the failing step is the last thing the body did with the libraries
    outline = libs.outline()
    assert outline == BODY_OUTLINE[: len(outline)]
    if event.startswith("get ") or event.startswith("post "):
        # no view made for a route whose decorator could not be had
        rule = event.split(" ", 1)[1]
        assert not any(e[0] == "decorate" and e[1] == rule for e in libs.log)


# Names the body reads are looked up when used: each case rebinds one in the
# module namespace at an earlier step and shows where the new value went.
def _renamed(mod, libs):
    assert libs.blueprints[0].args == ("mixesplugin", "renamed")
    for model_name, _ in MODELS:
        assert getattr(mod, model_name).__module__ == "renamed"
    for view_name, *_ in VIEWS:
        assert libs.views[view_name].__module__ == "renamed"


def _literal(mod, libs):
    assert mod.GetMixesBody.__annotations__ == {"mixtype": ("module literal", ("artists", "tracks"))}


def _base(mod, libs):
    assert mod.GetMixesBody.__bases__ == (libs.BaseModel,)
    assert mod.MixQuery.__bases__ == (libs.other_base,)
    assert mod.SaveMixRequest.__bases__ == (libs.other_base,)


def _api(mod, libs):
    (first,) = libs.blueprints
    assert [r[1] for r in first.routes] == ["/<mixtype>"]
    assert [r[1] for r in libs.other_api.routes] == ["/", "/save"]


def _model(mod, libs):
    assert libs.views["get_mix"].__annotations__ == {"query": libs.other_model}


def _field(mod, libs):
    assert libs.received["GetMixesBody"][1]["mixtype"] in libs.fields
    assert libs.received["MixQuery"][1]["mixid"] == ("other field", "The mix id")


class _ModuleLiteral:
    def __getitem__(self, key):
        return ("module literal", key)


REBINDINGS = [
    ("Tag", "__name__", lambda libs: "renamed", _renamed),
    ("APIBlueprint", "Literal", lambda libs: _ModuleLiteral(), _literal),
    ("decorate /<mixtype>", "BaseModel", lambda libs: libs.other_base, _base),
    ("decorate /<mixtype>", "api", lambda libs: libs.other_api, _api),
    ("get /", "MixQuery", lambda libs: libs.other_model, _model),
    ("metaclass GetMixesBody", "Field", lambda libs: lambda **kw: ("other field", kw["description"]), _field),
]


@pytest.mark.parametrize(
    "event,name,make,check", REBINDINGS, ids=[f"{n}-after-{e}" for e, n, _, _ in REBINDINGS]
)
def test_body_looks_names_up_when_it_uses_them(impl, libs, event, name, make, check):
    libs.other_base = libs.ModelMeta("OtherBase", (), {})
    libs.other_model = type("OtherModel", (), {})
    libs.other_api = libs.FakeBlueprint(("second",), {})
    value = make(libs)
    libs.hooks[event] = lambda ns: ns.__setitem__(name, value)
    mod = impl.load("brevin")
    check(mod, libs)
