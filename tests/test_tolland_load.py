"""Loading the job module `tolland`: its imports, its class statement, `Mixes` and its initialiser."""

from __future__ import annotations

import builtins
import inspect
import pathlib
import sys
import types

import pytest

import velmora.crons.cron
import velmora.quillet.cloud
import velmora.quillet.recipes
import velmora.quillet.recipes.artistmixes
from conftest import BECAUSE_PATH, REDIRECTS, assert_extension_namespace, assert_same_error, raised_by
from tolland_support import (
    IMPORTS,
    NAMESPACE_KEYS,
    OWN_NAMES,
    Boom,
    equivalent_mixes,
    recording_cron_job,
)

HOST_VALUES = {
    "CronJob": lambda: velmora.crons.cron.CronJob,
    "CloudError": lambda: velmora.quillet.cloud.CloudError,
    "ArtistMixes": lambda: velmora.quillet.recipes.artistmixes.ArtistMixes,
    "BecauseYouListened": lambda: sys.modules[BECAUSE_PATH].BecauseYouListened,
}


def own_names(namespace):
    return [key for key in namespace if not (key.startswith("__") and key.endswith("__"))]


def by_importer(recorder, *names):
    """(importer, path) of each recorded __import__ call made by one of the named modules."""
    return [
        (args[1]["__name__"], args[0])
        for args, _ in recorder.calls
        if len(args) > 1 and isinstance(args[1], dict) and args[1].get("__name__") in names
    ]


# ---------------------------------------------------------------------------
# The namespace after a load


def test_names_are_the_four_imports_then_the_class(impl):
    mod = impl.load("tolland")
    assert own_names(vars(mod)) == OWN_NAMES
    for name, host_value in HOST_VALUES.items():
        assert getattr(mod, name) is host_value(), name
    assert "__all__" not in vars(mod)


def test_compiled_namespace_holds_only_the_standard_attributes_besides(compiled):
    mod = compiled.load("tolland")
    assert_extension_namespace(compiled, "tolland", mod, "tolland", OWN_NAMES)


def test_each_load_makes_a_new_class_and_new_functions(impl):
    first = impl.load("tolland")
    second = impl.load("tolland")
    assert first.Mixes is not second.Mixes
    for attr in ("__init__", "run"):
        assert vars(first.Mixes)[attr] is not vars(second.Mixes)[attr]
    assert vars(first.Mixes)["__init__"].__closure__[0].cell_contents is first.Mixes
    assert vars(second.Mixes)["__init__"].__closure__[0].cell_contents is second.Mixes


# ---------------------------------------------------------------------------
# The four calls of __import__


def test_four_import_calls_in_body_order(impl, import_recorder):
    mod = impl.load("tolland")
    calls = import_recorder.made_by("tolland")
    assert [args[0] for args, _ in calls] == [path for path, _ in IMPORTS]
    for (args, kwargs), (path, name) in zip(calls, IMPORTS):
        assert kwargs == {}
        assert len(args) == 5
        _path, globals_, _locals, fromlist, level = args
        assert globals_ is vars(mod)
        assert type(fromlist) is tuple and fromlist == (name,)
        assert type(level) is int and level == 0


def test_compiled_imports_pass_none_as_locals(compiled, import_recorder):
    compiled.load("tolland")
    calls = import_recorder.made_by("tolland")
    assert len(calls) == len(IMPORTS)
    assert all(args[2] is None for args, _ in calls)


def test_loading_tolland_loads_because_inside_the_fourth_import(impl, import_recorder):
    assert BECAUSE_PATH not in sys.modules
    mod = impl.load("tolland")
    because = sys.modules[BECAUSE_PATH]
    assert velmora.quillet.recipes.because is because
    assert mod.BecauseYouListened is because.BecauseYouListened
    assert because.BecauseYouListened.__module__ == BECAUSE_PATH
    order = by_importer(import_recorder, "tolland", BECAUSE_PATH)
    # tolland's fourth call runs the body of because, with its six imports
    assert [who for who, _ in order] == ["tolland"] * 4 + [BECAUSE_PATH] * 6
    assert order[3] == ("tolland", BECAUSE_PATH)


def test_because_already_loaded_is_not_loaded_again(impl, import_recorder):
    because = impl.load("because", BECAUSE_PATH)
    import_recorder.calls.clear()
    mod = impl.load("tolland")
    assert sys.modules[BECAUSE_PATH] is because
    assert mod.BecauseYouListened is because.BecauseYouListened
    assert by_importer(import_recorder, "tolland", BECAUSE_PATH) == [
        ("tolland", path) for path, _ in IMPORTS
    ]


@pytest.mark.parametrize("failing", range(len(IMPORTS)), ids=[name for _, name in IMPORTS])
def test_failed_import_ends_the_load_with_the_names_bound_so_far(impl, import_recorder, failing):
    boom = Boom(f"cannot load {IMPORTS[failing][0]}")

    def hook(path, globals_=None, *rest):
        if globals_ is not None and globals_.get("__name__") == "tolland":
            raise boom

    import_recorder.hooks[IMPORTS[failing][0]] = hook
    with pytest.raises(Boom) as info:
        impl.load("tolland")
    assert info.value is boom
    assert "tolland" not in sys.modules
    assert own_names(import_recorder.namespace_of("tolland")) == [name for _, name in IMPORTS[:failing]]
    assert len(import_recorder.made_by("tolland")) == failing + 1


def _because_missing(monkeypatch):
    # Nothing by that name anywhere: no redirect, no file on the package path.
    REDIRECTS.files.pop(BECAUSE_PATH, None)
    recipes_dir = pathlib.Path(velmora.quillet.recipes.__file__).parent
    monkeypatch.setattr(velmora.quillet.recipes, "__path__", [str(recipes_dir)])


def _because_without_the_class(monkeypatch):
    monkeypatch.setitem(sys.modules, BECAUSE_PATH, types.ModuleType(BECAUSE_PATH))


@pytest.mark.parametrize(
    "make_it_so, attrs",
    [(_because_missing, ("name",)), (_because_without_the_class, ("name", "name_from"))],
    ids=["module-missing", "class-missing"],
)
def test_unimportable_because_fails_the_load(impl, monkeypatch, import_recorder, make_it_so, attrs):
    make_it_so(monkeypatch)
    expected = raised_by(
        f"from {BECAUSE_PATH} import BecauseYouListened", {"__name__": "probe"}
    )
    with pytest.raises(ImportError) as info:
        impl.load("tolland")
    assert_same_error(info.value, expected, *attrs)
    assert "tolland" not in sys.modules
    assert own_names(import_recorder.namespace_of("tolland")) == ["CronJob", "CloudError", "ArtistMixes"]


def test_failing_body_of_because_fails_the_load_of_both(impl, import_recorder):
    boom = Boom("the mixes plugin is broken")

    def hook(path, globals_=None, *rest):
        if globals_ is not None and globals_.get("__name__") == BECAUSE_PATH:
            raise boom

    import_recorder.hooks["velmora.quillet.mixes"] = hook
    with pytest.raises(Boom) as info:
        impl.load("tolland")
    assert info.value is boom
    assert "tolland" not in sys.modules and BECAUSE_PATH not in sys.modules
    assert "Mixes" not in import_recorder.namespace_of("tolland")


def _drop_cron_job(path, globals_=None, *rest):
    if globals_ is not None and globals_.get("__name__") == "tolland":
        del globals_["CronJob"]


def test_base_removed_after_its_import_is_a_name_error(impl, import_recorder):
    import_recorder.hooks["velmora.quillet.cloud"] = _drop_cron_job
    expected = raised_by("class Mixes(CronJob): pass")
    with pytest.raises(NameError) as info:
        impl.load("tolland")
    assert_same_error(info.value, expected, "name")
    assert "tolland" not in sys.modules


def test_base_found_among_the_builtins(impl, import_recorder, monkeypatch):
    import_recorder.hooks["velmora.quillet.cloud"] = _drop_cron_job
    monkeypatch.setattr(builtins, "CronJob", velmora.crons.cron.CronJob, raising=False)
    mod = impl.load("tolland")
    assert mod.Mixes.__bases__ == (velmora.crons.cron.CronJob,)
    assert "CronJob" not in vars(mod)


def test_metaclass_failure_fails_the_load(impl, monkeypatch, import_recorder):
    boom = Boom("no classes today")

    def new(*args):
        raise boom

    monkeypatch.setattr(velmora.crons.cron, "CronJob", recording_cron_job([], new=new))
    with pytest.raises(Boom) as info:
        impl.load("tolland")
    assert info.value is boom
    assert "tolland" not in sys.modules
    assert "Mixes" not in import_recorder.namespace_of("tolland")


# ---------------------------------------------------------------------------
# The class statement, as the metaclass sees it


@pytest.fixture
def recorded(impl, monkeypatch):
    """tolland loaded on a CronJob whose metaclass records the class statement."""
    log = []
    base = recording_cron_job(log)
    monkeypatch.setattr(velmora.crons.cron, "CronJob", base)
    mod = impl.load("tolland")
    return types.SimpleNamespace(mod=mod, log=log, base=base)


def test_namespace_reaches_the_metaclass_in_order(recorded):
    mod, log, base = recorded.mod, recorded.log, recorded.base
    prepare, *body, new = log
    assert prepare == ("prepare", ("Mixes", (base,)), {})
    sets = [entry for entry in body if entry[0] == "set"]
    assert [key for _, key, _, _ in sets] == NAMESPACE_KEYS
    tag, args, kwargs = new
    assert tag == "new" and kwargs == {}
    assert args[:2] == ("Mixes", (base,))
    assert list(args[2]) == NAMESPACE_KEYS
    assert "__orig_bases__" not in args[2] and "__doc__" not in args[2]

    values = {key: value for _, key, value, _ in sets}
    assert values["__module__"] == "tolland"
    assert values["__qualname__"] == "Mixes"
    assert type(values["__firstlineno__"]) is int
    assert values["name"] == "mixes" and type(values["name"]) is str
    assert values["hours"] == 12 and type(values["hours"]) is int
    assert values["__static_attributes__"] == ()
    assert values["__init__"] is vars(mod.Mixes)["__init__"]
    assert values["run"] is vars(mod.Mixes)["run"]
    cell = values["__classcell__"]
    assert type(cell) is types.CellType
    assert vars(mod.Mixes)["__init__"].__closure__ == (cell,)
    assert cell.cell_contents is mod.Mixes


def test_each_value_is_stored_before_its_annotation(recorded):
    body = recorded.log[1:-1]
    steps = [(entry[0], entry[1]) for entry in body]
    start = steps.index(("set", "__annotations__"))
    assert steps[start : start + 5] == [
        ("set", "__annotations__"),
        ("set", "name"),
        ("get", "__annotations__"),
        ("set", "hours"),
        ("get", "__annotations__"),
    ]
    annotations_then = {entry[1]: entry[3] for entry in body if entry[0] == "set"}
    assert annotations_then["name"] == {}
    assert annotations_then["hours"] == {"name": str}
    assert annotations_then["__init__"] == {"name": str, "hours": int}


def test_annotations_go_to_whatever_dict_the_namespace_holds(impl, monkeypatch):
    replacement = {}

    class CronJob(velmora.crons.cron.CronJob):
        pass

    class Namespace(dict):
        def __setitem__(self, key, value):
            super().__setitem__(key, value)
            if key == "hours":
                super().__setitem__("__annotations__", replacement)

    class Meta(type):
        @classmethod
        def __prepare__(mcls, name, bases):
            return Namespace() if name == "Mixes" else {}

    base = Meta("CronJob", (CronJob,), {})
    monkeypatch.setattr(velmora.crons.cron, "CronJob", base)
    mod = impl.load("tolland")
    assert mod.Mixes.__annotations__ is replacement
    assert replacement == {"hours": int}


def test_mixes_after_the_class_statement(impl):
    mod = impl.load("tolland")
    Mixes = mod.Mixes
    assert Mixes.name == "mixes" and type(Mixes.name) is str
    assert Mixes.hours == 12 and type(Mixes.hours) is int
    assert list(Mixes.__annotations__) == ["name", "hours"]
    assert Mixes.__annotations__["name"] is str
    assert Mixes.__annotations__["hours"] is int
    assert Mixes.__name__ == Mixes.__qualname__ == "Mixes"
    assert Mixes.__module__ == "tolland"
    assert Mixes.__static_attributes__ == ()
    assert Mixes.__doc__ is None
    assert Mixes.__bases__ == (velmora.crons.cron.CronJob,)
    assert type(Mixes) is type(velmora.crons.cron.CronJob)
    assert "__classcell__" not in vars(Mixes) and "__orig_bases__" not in vars(Mixes)
    assert vars(Mixes()) == {}


def test_module_name_follows_the_import_name(impl):
    mod = impl.load("tolland", "velmora.tolland")
    assert mod.Mixes.__module__ == "velmora.tolland"
    assert vars(mod.Mixes)["__init__"].__module__ == "velmora.tolland"
    assert vars(mod.Mixes)["run"].__module__ == "velmora.tolland"


# ---------------------------------------------------------------------------
# The two function objects


@pytest.mark.parametrize(
    "attr, qualname, freevars",
    [("__init__", "Mixes.__init__", ("__class__",)), ("run", "Mixes.run", ())],
)
def test_function_introspection(impl, attr, qualname, freevars):
    mod = impl.load("tolland")
    fn = vars(mod.Mixes)[attr]
    assert fn.__name__ == attr
    assert fn.__qualname__ == qualname
    assert fn.__module__ == "tolland"
    assert fn.__doc__ is None
    assert fn.__defaults__ is None and fn.__kwdefaults__ is None
    assert fn.__annotations__ == {}
    assert fn.__globals__ is vars(mod)
    assert fn.__code__.co_freevars == freevars
    if freevars:
        (cell,) = fn.__closure__
        assert cell.cell_contents is mod.Mixes
    else:
        assert fn.__closure__ is None
    signature = inspect.signature(fn)
    assert str(signature) == "(self)"
    (param,) = signature.parameters.values()
    assert param.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert param.default is inspect.Parameter.empty
    assert param.annotation is inspect.Parameter.empty
    job = mod.Mixes()
    method = getattr(job, attr)
    assert isinstance(method, types.MethodType)
    assert method.__func__ is fn and method.__self__ is job


# ---------------------------------------------------------------------------
# Constructing the job


def make_job_class(impl, monkeypatch):
    log = []
    base = recording_cron_job(log)
    monkeypatch.setattr(velmora.crons.cron, "CronJob", base)
    mod = impl.load("tolland")
    equivalent = equivalent_mixes(base)
    log.clear()
    return types.SimpleNamespace(mod=mod, Mixes=mod.Mixes, equivalent=equivalent, log=log)


@pytest.fixture
def job_class(impl, monkeypatch):
    """Mixes on a recording CronJob, with the same class written in Python beside it."""
    return make_job_class(impl, monkeypatch)


def test_construction_runs_the_base_initialiser_once_with_the_instance(job_class):
    job = job_class.Mixes()
    assert type(job) is job_class.Mixes
    assert job_class.log == [("init", job, (), {})]
    assert vars(job) == {}


@pytest.mark.parametrize(
    "call",
    [
        lambda cls: cls(1),
        lambda cls: cls(1, 2),
        lambda cls: cls(name="mixes"),
        lambda cls: cls(slef=None),
        lambda cls: cls.__init__(),
        lambda cls: cls.__init__(cls.__new__(cls), self=None),
        lambda cls: cls.run(),
        lambda cls: cls.run(None, None),
        lambda cls: cls.run(None, job=1),
        lambda cls: cls.run(slef=None),
        lambda cls: cls.run(None, self=None),
        lambda cls: cls.run(**{1: 2}),
    ],
    ids=[
        "init-positional",
        "init-two-positional",
        "init-keyword",
        "init-near-keyword",
        "init-no-self",
        "init-self-twice",
        "run-no-self",
        "run-positional",
        "run-keyword",
        "run-near-keyword",
        "run-self-twice",
        "run-non-str-keyword",
    ],
)
def test_wrong_calls_fail_before_the_body_runs(job_class, monkeypatch, call):
    expected = raised_by("call(cls)", {"call": call, "cls": job_class.equivalent})
    job_class.log.clear()
    steps = []
    monkeypatch.setattr(job_class.mod, "ArtistMixes", lambda: steps.append("ran"))
    with pytest.raises(TypeError) as info:
        call(job_class.Mixes)
    assert_same_error(info.value, expected)
    assert job_class.log == [] and steps == []


def test_run_binds_self_by_keyword_and_never_reads_it(job_class, monkeypatch):
    steps = []
    monkeypatch.setattr(job_class.mod, "ArtistMixes", lambda: steps.append("ArtistMixes"))
    monkeypatch.setattr(job_class.mod, "BecauseYouListened", lambda: steps.append("BecauseYouListened"))
    assert job_class.Mixes.run(self=None) is None
    assert vars(job_class.Mixes)["run"](object()) is None
    assert steps == ["ArtistMixes", "BecauseYouListened"] * 2


def test_super_follows_the_instances_mro(job_class):
    log = job_class.log

    class Second(job_class.mod.CronJob):
        def __init__(self):
            log.append(("second", self))
            super().__init__()

    class Sub(job_class.Mixes, Second):
        pass

    log.clear()
    job = Sub()
    assert [entry[:2] for entry in log] == [("second", job), ("init", job)]


@pytest.mark.parametrize("refill", [False, True], ids=["cell-left-empty", "cell-filled-elsewise"])
def test_metaclass_that_keeps_the_class_cell_gets_super_working_anyway(compiled, monkeypatch, refill):
    # CPython's own class statement would raise here; the job's fills the
    # cell itself, so that construction still works.
    log = []
    stand_in = type("StandIn", (), {})

    def new(mcls, name, bases, namespace):
        namespace = dict(namespace)
        cell = namespace.pop("__classcell__")
        if refill:
            cell.cell_contents = stand_in
        return type.__new__(mcls, name, bases, namespace)

    base = recording_cron_job(log, new=new)
    monkeypatch.setattr(velmora.crons.cron, "CronJob", base)
    mod = compiled.load("tolland")
    assert vars(mod.Mixes)["__init__"].__closure__[0].cell_contents is mod.Mixes
    job = mod.Mixes()
    assert log[-1] == ("init", job, (), {})


def test_empty_class_cell_is_cpythons_name_error(impl, monkeypatch):
    errors = []

    class Meta(type):
        def __new__(mcls, name, bases, namespace, **kwargs):
            if name == "Mixes":
                # The cell is still empty: the class does not exist yet.
                try:
                    namespace["__init__"](None)
                except NameError as exc:
                    errors.append(exc)
            return super().__new__(mcls, name, bases, namespace, **kwargs)

    class CronJob(velmora.crons.cron.CronJob, metaclass=Meta):
        pass

    monkeypatch.setattr(velmora.crons.cron, "CronJob", CronJob)
    mod = impl.load("tolland")
    equivalent_mixes(CronJob)
    actual, expected = errors
    assert_same_error(actual, expected, "name")
    assert "__class__" in str(actual)
    mod.Mixes()  # once the class exists, the cell holds it


def test_super_is_looked_up_at_each_call_module_first(job_class, monkeypatch):
    mod, Mixes = job_class.mod, job_class.Mixes
    log = []
    fake_super = lambda *args: Proxy(log)  # noqa: E731
    monkeypatch.setattr(mod, "super", fake_super, raising=False)
    Mixes()
    assert log == [("getattr", "__init__"), ("call", (), {})]
    assert job_class.log == []

    monkeypatch.delattr(mod, "super")
    job = Mixes()
    assert len(log) == 2 and job_class.log == [("init", job, (), {})]

    real_super = builtins.super
    builtins.super = fake_super  # only for the one construction: everyone else uses it too
    try:
        Mixes()
    finally:
        builtins.super = real_super
    assert len(log) == 4 and len(job_class.log) == 1


def test_compiled_super_gets_the_class_and_the_instance(compiled, monkeypatch):
    # Python code would call a replaced `super` with no arguments at all.
    job_class = make_job_class(compiled, monkeypatch)
    calls = []

    def recording_super(*args, **kwargs):
        calls.append((args, kwargs))
        return builtins.super(*args, **kwargs)

    monkeypatch.setattr(job_class.mod, "super", recording_super, raising=False)

    class Sub(job_class.Mixes):
        pass

    job, sub = job_class.Mixes(), Sub()
    assert calls == [((job_class.Mixes, job), {}), ((job_class.Mixes, sub), {})]
    assert [entry[1] for entry in job_class.log if entry[0] == "init"] == [job, sub]


def test_super_missing_everywhere_is_a_name_error(job_class):
    real_super = builtins.super
    del builtins.super
    try:
        actual = raised_by("Mixes()", {"Mixes": job_class.Mixes})
        expected = raised_by("Mixes()", {"Mixes": job_class.equivalent})
    finally:
        builtins.super = real_super
    assert_same_error(actual, expected, "name")
    assert job_class.log == []


class Proxy:
    """What a replacement super() hands back: an `__init__` answering 42."""

    def __init__(self, log):
        self.log = log

    def __getattribute__(self, name):
        log = object.__getattribute__(self, "log")
        log.append(("getattr", name))
        if name != "__init__":
            raise AttributeError(name)
        return lambda *args, **kwargs: log.append(("call", args, kwargs)) or 42


def test_base_initialiser_is_what_super_answers_and_its_result_dropped(job_class, monkeypatch):
    log = []
    monkeypatch.setattr(job_class.mod, "super", lambda *args: Proxy(log), raising=False)
    job = job_class.Mixes()  # an __init__ answering 42 would fail the construction
    assert type(job) is job_class.Mixes
    assert log == [("getattr", "__init__"), ("call", (), {})]
    assert job_class.Mixes.__init__(job) is None


class NoInit:
    """A super() answer whose `__init__` cannot be read."""

    def __init__(self, boom):
        object.__setattr__(self, "boom", boom)

    def __getattribute__(self, name):
        raise object.__getattribute__(self, "boom")


@pytest.mark.parametrize("where", ["super", "init-attribute", "base-initialiser"])
def test_initialiser_failures_propagate_unchanged(job_class, monkeypatch, where):
    mod = job_class.mod
    boom = Boom(where)

    def raising(*args):
        raise boom

    if where == "super":
        monkeypatch.setattr(mod, "super", raising, raising=False)
    elif where == "init-attribute":
        monkeypatch.setattr(mod, "super", lambda *args: NoInit(boom), raising=False)
    else:
        monkeypatch.setattr(mod.CronJob, "__init__", raising)
    with pytest.raises(Boom) as info:
        job_class.Mixes()
    assert info.value is boom
    assert info.value.__context__ is None
