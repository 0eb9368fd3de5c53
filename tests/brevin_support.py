"""Helpers for the brevin tests, and the app factory of the server test.

``create_app()`` is what gunicorn loads (``brevin_support:create_app()``):
the built module from MIXES_MODULES_DIR, registered on a fresh OpenAPI app
over the host stand-in's sample data.  The tests in this process hand it the
module they loaded themselves.

``FakeLibraries`` stands in for flask_openapi3 and pydantic while brevin's
module body runs, and logs, in one list and in order, every call the body
makes on them and every read and write of the model namespaces.
"""

from __future__ import annotations

import importlib
import importlib.machinery
import os
import pathlib
import sys
import types

TESTS_DIR = pathlib.Path(__file__).resolve().parent
REPO = TESTS_DIR.parent
HOST_DIR = REPO / "host"

if str(HOST_DIR) not in sys.path:
    sys.path.insert(0, str(HOST_DIR))

# (class name, [(field, description)]), in the order of the module body.
MODELS = [
    ("GetMixesBody", [("mixtype", "The type of mix")]),
    ("MixQuery", [("mixid", "The mix id"), ("sourcehash", "The sourcehash of the mix")]),
    (
        "SaveMixRequest",
        [
            ("mixid", "The id of the mix"),
            ("type", "The type of mix"),
            ("sourcehash", "The sourcehash of the mix"),
        ],
    ),
]

# (view, parameter, model, blueprint method, rule), in the order of the module body.
VIEWS = [
    ("get_artist_mixes", "path", "GetMixesBody", "get", "/<mixtype>"),
    ("get_mix", "query", "MixQuery", "get", "/"),
    ("save_mix", "body", "SaveMixRequest", "post", "/save"),
]

OWN_NAMES = [
    "Literal",
    "Tag",
    "APIBlueprint",
    "BaseModel",
    "Field",
    "MixTable",
    "MixesPlugin",
    "HomepageStore",
    "bp_tag",
    "api",
    "GetMixesBody",
    "get_artist_mixes",
    "MixQuery",
    "get_mix",
    "SaveMixRequest",
    "save_mix",
]

# (module path, names), the body's __import__ calls in order.
IMPORTS = [
    ("flask_openapi3", ("Tag",)),
    ("flask_openapi3", ("APIBlueprint",)),
    ("pydantic", ("BaseModel", "Field")),
    ("velmora.db.userdata", ("MixTable",)),
    ("velmora.quillet.mixes", ("MixesPlugin",)),
    ("velmora.store.homepage", ("HomepageStore",)),
]


# ---------------------------------------------------------------------------
# The web app


def load_built_brevin():
    """The compiled module from MIXES_MODULES_DIR, imported as ``brevin``."""
    modules_dir = pathlib.Path(
        os.environ.get("MIXES_MODULES_DIR") or REPO / "build" / "x86_64" / "modules"
    ).resolve()
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        if (modules_dir / ("brevin" + suffix)).is_file():
            break
    else:
        raise RuntimeError(f"no built brevin module in {modules_dir}")
    if str(modules_dir) not in sys.path:
        sys.path.insert(0, str(modules_dir))
    return importlib.import_module("brevin")


def create_app(module=None):
    """An OpenAPI app serving ``module.api`` over fresh sample data."""
    import velmora.sample
    import velmora.web
    from velmora.quillet.recipes.artistmixes import ArtistMixes

    if module is None:
        module = load_built_brevin()
    velmora.sample.setup()
    ArtistMixes()
    app = velmora.web.create_app(__name__)
    app.register_api(module.api)
    return app


# ---------------------------------------------------------------------------
# Stand-ins for the libraries


class FakeTag:
    def __init__(self, kwargs):
        self.kwargs = kwargs

    def __repr__(self):
        return f"<tag {self.kwargs.get('name')!r}>"


class FieldValue:
    def __init__(self, index, args, kwargs):
        self.index, self.args, self.kwargs = index, args, kwargs

    def __repr__(self):
        return f"<field {self.index} {self.kwargs}>"


class Wrapper:
    """What a decorator that does not hand the view back may return."""

    def __init__(self, view):
        self.view = view


class FakeLibraries:
    """flask_openapi3 and pydantic as far as brevin's body uses them.

    Events in ``log``, as tuples:
      ("Tag", args, kwargs items)          ("APIBlueprint", args, kwargs items)
      ("get"|"post", blueprint, args, kwargs)  ("decorate", rule, args, kwargs)
      ("prepare", name, bases, kwargs)     ("metaclass", name, bases, nargs, kwargs)
      ("get", name, key) / ("set", name, key, annotated so far)   on a model namespace
      ("Field", args, kwargs items)

    ``fail[event]`` makes that event raise the given exception after it is
    logged; ``hooks[event]`` is called with the importing module's
    namespace at that moment.  Event keys: "Tag", "APIBlueprint",
    "get /<mixtype>", "get /", "post /save", "decorate /<mixtype>",
    "decorate /", "decorate /save", "metaclass <Name>", "Field <n>" (n
    counts the Field calls from 0).  ``class_names[key]`` is answered by
    every model namespace for ``key`` (an exception instance is raised).
    """

    def __init__(self, module_name="brevin"):
        self.module_name = module_name
        self.log: list[tuple] = []
        self.fail: dict[str, BaseException] = {}
        self.hooks: dict[str, object] = {}
        self.class_names: dict[str, object] = {}
        self.prepare = None
        self.decorate = lambda view: view
        self.namespaces: dict[str, dict] = {}
        self.received: dict[str, tuple[list, dict]] = {}
        self.tags: list[FakeTag] = []
        self.blueprints: list[FakeBlueprint] = []
        self.fields: list[FieldValue] = []
        self.views: dict[str, object] = {}
        libs = self

        class RecordingNamespace(dict):
            def __getitem__(self, key):
                libs.log.append(("get", self.cls_name, key))
                if key in libs.class_names:
                    value = libs.class_names[key]
                    if isinstance(value, BaseException):
                        raise value
                    return value
                return super().__getitem__(key)

            def __setitem__(self, key, value):
                annotated = tuple(dict.get(self, "__annotations__", ()))
                libs.log.append(("set", self.cls_name, key, annotated))
                super().__setitem__(key, value)

        class ModelMeta(type):
            @classmethod
            def __prepare__(mcs, name, bases, **kwargs):
                libs.log.append(("prepare", name, bases, kwargs))
                if libs.prepare is not None:
                    return libs.prepare(name, bases)
                namespace = RecordingNamespace()
                namespace.cls_name = name
                libs.namespaces[name] = namespace
                return namespace

            def __new__(mcs, *args, **kwargs):
                name, bases, namespace = args
                libs.log.append(("metaclass", name, bases, len(args), dict(kwargs)))
                libs.received[name] = (list(namespace.keys()), dict(namespace))
                libs.event(f"metaclass {name}")
                return super().__new__(mcs, name, bases, dict(namespace))

        class FakeBlueprint:
            def __init__(self, args, kwargs):
                self.args, self.kwargs = args, kwargs
                self.routes: list[tuple] = []

            def __repr__(self):
                return f"<blueprint {len(libs.blueprints)}>"

            def get(self, *args, **kwargs):
                return self._route("get", args, kwargs)

            def post(self, *args, **kwargs):
                return self._route("post", args, kwargs)

            def _route(self, method, args, kwargs):
                libs.log.append((method, self, args, kwargs))
                rule = args[0] if args else None
                libs.event(f"{method} {rule}")

                def decorator(*dargs, **dkwargs):
                    libs.log.append(("decorate", rule, dargs, dkwargs))
                    view = dargs[0]
                    libs.views[getattr(view, "__name__", "?")] = view
                    self.routes.append((method, rule, view))
                    libs.event(f"decorate {rule}")
                    return libs.decorate(view)

                return decorator

        def Tag(*args, **kwargs):
            libs.log.append(("Tag", args, list(kwargs.items())))
            libs.event("Tag")
            tag = FakeTag(kwargs)
            libs.tags.append(tag)
            return tag

        def APIBlueprint(*args, **kwargs):
            libs.log.append(("APIBlueprint", args, list(kwargs.items())))
            libs.event("APIBlueprint")
            blueprint = FakeBlueprint(args, kwargs)
            libs.blueprints.append(blueprint)
            return blueprint

        def Field(*args, **kwargs):
            index = len([e for e in libs.log if e[0] == "Field"])
            libs.log.append(("Field", args, list(kwargs.items())))
            libs.event(f"Field {index}")
            value = FieldValue(index, args, kwargs)
            libs.fields.append(value)
            return value

        self.ModelMeta = ModelMeta
        self.BaseModel = ModelMeta("BaseModel", (), {"__module__": "pydantic"})
        self.Field = Field
        self.Tag = Tag
        self.APIBlueprint = APIBlueprint
        self.FakeBlueprint = FakeBlueprint

        self.flask_openapi3 = types.ModuleType("flask_openapi3")
        self.flask_openapi3.Tag = Tag
        self.flask_openapi3.APIBlueprint = APIBlueprint
        self.pydantic = types.ModuleType("pydantic")
        self.pydantic.BaseModel = self.BaseModel
        self.pydantic.Field = Field
        self.log.clear()  # making BaseModel itself is no part of any body

    def install(self, monkeypatch):
        monkeypatch.setitem(sys.modules, "flask_openapi3", self.flask_openapi3)
        monkeypatch.setitem(sys.modules, "pydantic", self.pydantic)
        return self

    def event(self, key):
        hook = self.hooks.get(key)
        if hook is not None:
            hook(vars(sys.modules[self.module_name]))
        exc = self.fail.get(key)
        if exc is not None:
            raise exc

    def outline(self) -> list[str]:
        """The body's library calls and class statements, one word each."""
        out = []
        for event in self.log:
            kind = event[0]
            if kind in ("Tag", "APIBlueprint", "Field"):
                out.append(kind)
            elif kind == "prepare":
                out.append(f"class {event[1]}")
            elif kind == "metaclass":
                out.append(f"made {event[1]}")
            elif kind in ("get", "post") and isinstance(event[1], self.FakeBlueprint):
                out.append(f"{kind} {event[2][0]}")
            elif kind == "decorate":
                out.append(f"decorate {getattr(event[2][0], '__name__', '?')}")
        return out

    def class_body(self, name) -> list[tuple]:
        """What happened in one model's namespace, with the Field calls.

        Only the reads that the class body makes by name are kept (Field,
        Literal, __annotations__): whether `__module__` or `str` is first
        sought in the namespace is no part of what is checked here, and the
        interpreter's probe for an existing `__annotations__` before making
        one is dropped too.
        """
        out = []
        inside = False
        for event in self.log:
            if event[0] == "prepare":
                inside = event[1] == name
                continue
            if event[0] == "metaclass":
                inside = False
                continue
            if not inside:
                continue
            if event[0] == "Field":
                out.append(("Field", dict(event[2])["description"] if event[2] else None))
            elif event[0] == "get" and event[1] == name:
                key = event[2]
                if key not in ("Field", "Literal", "__annotations__"):
                    continue
                if key == "__annotations__" and not any(e[:3] == ("set", name, key) for e in out):
                    continue
                out.append(("get", name, key))
            elif event[0] == "set" and event[1] == name:
                out.append(event)
        return out


def expected_class_body(name, fields, literal=False) -> list[tuple]:
    """The namespace events of a model's class statement, field by field."""
    out = [
        ("set", name, "__module__", ()),
        ("set", name, "__qualname__", ()),
        ("set", name, "__firstlineno__", ()),
        ("set", name, "__annotations__", ()),
    ]
    done: list[str] = []
    for field, description in fields:
        out.append(("get", name, "Field"))
        out.append(("Field", description))
        out.append(("set", name, field, tuple(done)))
        if literal:
            out.append(("get", name, "Literal"))
        out.append(("get", name, "__annotations__"))
        done.append(field)
    out.append(("set", name, "__static_attributes__", tuple(done)))
    return out
