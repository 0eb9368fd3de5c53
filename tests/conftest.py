"""Shared test machinery.

Every test that needs one of the modules gets a fresh copy of it, imported
through the ordinary import system under the name the test asks for, and
thrown away afterwards.  The built extension modules come from
MIXES_MODULES_DIR; the same module bodies written as plain Python come from
bench/plain/.  Tests about behaviour that CPython's own semantics define run
against both (the ``impl`` fixture), which shows that what they expect is
what the interpreter itself does.
"""

from __future__ import annotations

import builtins
import importlib
import importlib.abc
import importlib.machinery
import importlib.util
import os
import pathlib
import platform
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent
HOST_DIR = REPO / "host"
PLAIN_DIR = REPO / "bench" / "plain"

if str(HOST_DIR) not in sys.path:
    sys.path.insert(0, str(HOST_DIR))

MODULES_DIR = pathlib.Path(
    os.environ.get("MIXES_MODULES_DIR") or REPO / "build" / "x86_64" / "modules"
).resolve()
ARCH = os.environ.get("MIXES_ARCH") or platform.machine()

# The dotted path under which tolland imports the routine class.
BECAUSE_PATH = "velmora.quillet.recipes.because"

KINDS = ("compiled", "plain")


def compiled_file(stem: str) -> pathlib.Path | None:
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        candidate = MODULES_DIR / (stem + suffix)
        if candidate.is_file():
            return candidate
    return None


def plain_file(stem: str) -> pathlib.Path:
    return PLAIN_DIR / f"{stem}.py"


class _Redirects(importlib.abc.MetaPathFinder):
    """Sends chosen module names to chosen files, ahead of every other finder."""

    def __init__(self):
        self.files: dict[str, pathlib.Path] = {}

    def find_spec(self, fullname, path=None, target=None):
        origin = self.files.get(fullname)
        if origin is None:
            return None
        if origin.suffix == ".py":
            loader = importlib.machinery.SourceFileLoader(fullname, str(origin))
        else:
            loader = importlib.machinery.ExtensionFileLoader(fullname, str(origin))
        return importlib.util.spec_from_file_location(fullname, str(origin), loader=loader)


REDIRECTS = _Redirects()
sys.meta_path.insert(0, REDIRECTS)

_MISSING = object()


class Impl:
    """One implementation of the modules: the compiled one or the plain one.

    ``load(stem, name)`` imports a fresh copy of module ``stem`` under
    ``name`` (default: ``stem``) with importlib, so a failing module body is
    reported, and cleaned out of sys.modules, exactly as the interpreter
    does it.  ``provide`` only makes the name importable.  Everything is
    undone by ``close``: the names leave sys.modules and their parent
    packages, and whatever held them before comes back.
    """

    def __init__(self, kind: str):
        self.kind = kind
        self._saved: dict[str, tuple[object, object]] = {}

    @property
    def compiled(self) -> bool:
        return self.kind == "compiled"

    def __repr__(self):
        return f"<Impl {self.kind}>"

    def file(self, stem: str) -> pathlib.Path:
        if self.compiled:
            found = compiled_file(stem)
            if found is None:
                pytest.skip(f"no built {stem} module in {MODULES_DIR} (run ./dev build)")
            return found
        return plain_file(stem)

    def provide(self, stem: str, name: str | None = None) -> str:
        name = name or stem
        origin = self.file(stem)
        if name not in self._saved:
            parent, _, child = name.rpartition(".")
            parent_mod = sys.modules.get(parent) if parent else None
            self._saved[name] = (
                sys.modules.get(name, _MISSING),
                getattr(parent_mod, child, _MISSING) if parent_mod is not None else _MISSING,
            )
        REDIRECTS.files[name] = origin
        sys.modules.pop(name, None)
        return name

    def load(self, stem: str, name: str | None = None):
        name = self.provide(stem, name)
        return importlib.import_module(name)

    def close(self):
        for name, (module, attr) in self._saved.items():
            REDIRECTS.files.pop(name, None)
            if module is _MISSING:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = module
            parent, _, child = name.rpartition(".")
            parent_mod = sys.modules.get(parent) if parent else None
            if parent_mod is not None:
                if attr is _MISSING:
                    if child in vars(parent_mod):
                        delattr(parent_mod, child)
                else:
                    setattr(parent_mod, child, attr)
        self._saved.clear()


def _make_impl(kind):
    impl = Impl(kind)
    # tolland takes the routine class from this path; let it find the
    # implementation under test rather than whatever lies on disk.
    if kind == "plain" or compiled_file("because") is not None:
        impl.provide("because", BECAUSE_PATH)
    return impl


@pytest.fixture(params=KINDS)
def impl(request):
    """Both implementations in turn, for behaviour that Python source defines."""
    made = _make_impl(request.param)
    yield made
    made.close()


@pytest.fixture
def compiled():
    """The compiled implementation alone, for where it deliberately differs."""
    made = _make_impl("compiled")
    yield made
    made.close()


# ---------------------------------------------------------------------------
# Recording the built-in __import__


class ImportRecorder:
    """Stands in for builtins.__import__, logging each call and passing it on.

    ``hooks[path]`` is called with the arguments before the real import of
    that module path, for calls made on behalf of a watched module; it may
    raise, change the importer's namespace, or return a value to be used in
    place of the real result.
    """

    def __init__(self, real):
        self.real = real
        self.calls: list[tuple[tuple, dict]] = []
        self.hooks: dict[str, object] = {}

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        hook = self.hooks.get(args[0]) if args else None
        if hook is not None:
            answer = hook(*args, **kwargs)
            if answer is not None:
                return answer
        return self.real(*args, **kwargs)

    def made_by(self, module_name: str) -> list[tuple[tuple, dict]]:
        """The calls whose globals are the namespace of the module so named."""
        return [
            (args, kwargs)
            for args, kwargs in self.calls
            if len(args) > 1 and isinstance(args[1], dict) and args[1].get("__name__") == module_name
        ]

    def namespace_of(self, module_name: str) -> dict:
        """The namespace that the module so named handed to __import__."""
        calls = self.made_by(module_name)
        assert calls, f"{module_name} made no import"
        return calls[-1][0][1]


@pytest.fixture
def import_recorder(monkeypatch):
    recorder = ImportRecorder(builtins.__import__)
    monkeypatch.setattr(builtins, "__import__", recorder)
    return recorder


# ---------------------------------------------------------------------------
# Expected behaviour taken from CPython itself


def raised_by(source: str, namespace: dict | None = None) -> BaseException:
    """Run Python source that must fail and hand back what it raised."""
    try:
        exec(source, {} if namespace is None else namespace)
    except BaseException as exc:  # noqa: BLE001 - any failure is the point
        return exc
    raise AssertionError(f"{source!r} did not raise")


def assert_same_error(actual: BaseException, expected: BaseException, *attrs: str):
    assert type(actual) is type(expected)
    assert str(actual) == str(expected)
    for attr in attrs:
        assert getattr(actual, attr) == getattr(expected, attr), attr


# ---------------------------------------------------------------------------
# Reporting


def pytest_report_header(config):
    found = {stem: compiled_file(stem) for stem in ("because", "brevin", "tolland")}
    listed = ", ".join(f"{stem}: {'built' if path else 'missing'}" for stem, path in found.items())
    return [
        f"mixes: architecture {ARCH} (MIXES_ARCH={os.environ.get('MIXES_ARCH', '<unset>')}), "
        f"interpreter {platform.python_version()} on {platform.machine()}",
        f"mixes: modules from {MODULES_DIR} ({listed})",
    ]


# The attributes an imported extension module carries before its body runs.
STANDARD_NAMES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def assert_extension_namespace(compiled: Impl, stem: str, mod, name: str, own_names: list[str]):
    """The standard attributes of an imported extension module, then exactly
    the module's own names, in the order its body binds them."""
    keys = list(vars(mod))
    assert set(keys[: len(STANDARD_NAMES)]) == STANDARD_NAMES
    assert keys[len(STANDARD_NAMES) :] == own_names
    assert mod.__doc__ is None
    assert mod.__name__ == name
    assert mod.__package__ == name.rpartition(".")[0]
    assert mod.__spec__.name == name
    assert mod.__file__ == str(compiled.file(stem))
    assert isinstance(mod.__loader__, importlib.machinery.ExtensionFileLoader)
