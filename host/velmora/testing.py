"""Recording double of the host, for unit tests of code that calls into it.

Every operation that code under test makes on a double is appended to one
log, in order, and every double can be told what to give back or raise.  The
double knows nothing about the callers: it only records and answers.

    from velmora.testing import Recorder

    rec = Recorder()
    user = rec.obj("user1", id=1)                       # attribute reads recorded
    UserTable = rec.cls("UserTable", get_all=rec.func(returns=rec.iterable("users", [user])))
    entries = rec.mapping("entries", {"artist_mixes": rec.obj(None, items=rec.mapping(None, {}))})
    HomepageStore = rec.cls("HomepageStore", entries=entries)

    rec.install(monkeypatch, UserTable=UserTable, HomepageStore=HomepageStore)
    ...                                                 # import / call the code under test
    assert rec.lines() == [
        "getattr UserTable.get_all",
        "call UserTable.get_all()",
        "iter users",
        "next users",
        ...
    ]

Log records are ``Op(op, target, args, kwargs)`` named tuples (so they compare
equal to plain tuples); ``str(op)`` is the compact form used by ``lines()``:

    getattr T.name            setattr T.name = v        delattr T.name
    call T(a, k=v)            bool T                    len T
    iter T                    next T                    contains k in T
    getitem T[k]              setitem T[k] = v          delitem T[k]
    eq T == other             hash T
    class Name(Base, ...)     prepare Name(Base, ...)

For getattr/setattr/delattr ``args`` is ``(name,)`` / ``(name, value)``; for
call it is the call's positional arguments; for getitem/setitem/contains the
key (and value); for eq the other operand; for "class" ``(name, bases,
namespace_keys)`` (the keys in the order the metaclass received them; the
namespace itself is kept in ``rec.namespaces[name]``).  Values are shown by
``repr``; doubles show their name.

Doubles (``name`` may be None: a double stored inside another one, unnamed,
takes the name of where it is stored: "owner.attr", "owner[key]", "owner[i]"):

- ``rec.obj(name, **attrs)``: reads of configured attributes are recorded and
  give the configured value; any other attribute read is recorded and raises
  AttributeError as a plain object would.  Assignments are recorded and
  stored; deletions recorded.  ``attrs={...}`` passes attribute names that
  clash with the options below.
- ``rec.func(name=None, returns=..., raises=..., side_effect=...)``: a callable
  that records ``call``.  ``raises``: an exception instance, class or factory
  (a class or factory gives a fresh object per call).  ``side_effect``: a
  callable (called with the same arguments; its result is returned) or a
  list of successive results (exception instances and ``rec.raises(...)``
  markers in it are raised).  Not a descriptor: stored on a class it is the
  same object when read through the class or an instance, and gets exactly
  the caller's arguments.
- ``rec.mapping(name, data)``: a mapping over ``data`` (the very dict passed,
  so writes show there).  ``m[k]`` (KeyError when missing), ``m[k] = v``,
  ``del m[k]``, ``k in m``, ``len(m)``, ``iter(m)`` are recorded; so are reads
  of its methods ``get``, ``keys``, ``values``, ``items`` and their calls
  (``get`` gives None or the default when missing; ``keys()``/``values()``/
  ``items()`` give a recording iterable named "m.values()" etc.).  Its truth
  test is recorded and follows ``data`` unless ``truth=`` is given.
- ``rec.iterable(name, items)``: ``iter`` and each ``next`` (the last one,
  which raises StopIteration, included) are recorded; each ``iter`` starts
  again from the first item.  No ``__len__``, so ``list(x)`` does no extra
  operation.  ``rec.iterator(name, items)``: the same, but a one-pass iterator.
- ``rec.cls(name, **class_attrs)``: a real class (metaclass ``RecMeta``).
  Reads of non-dunder attributes on it (and on its subclasses) are recorded;
  a missing one raises the interpreter's AttributeError.  Calling it records
  ``call Name(...)`` and gives ``returns=`` if given, else a fresh
  ``rec.obj("Name()", **instance_attrs)`` per call (``raises=`` and
  ``side_effect=`` as for ``func``; ``construct=True`` constructs a real
  instance instead).  The objects it gave are in ``Name._rec_state.instances``.
  It can serve as a base class: the class statement of a subclass is recorded
  as "class" (with the namespace keys); calling a subclass records the call
  and constructs for real; the base ``__init__`` records
  ``call Name.__init__(<Sub instance>, ...)`` and then runs ``init=`` (a
  callable taking the instance and the arguments) if given; attribute reads,
  assignments and deletions on instances of subclasses are recorded under
  "<Sub instance>".  ``prepare=callable(name, bases)`` gives the metaclass a
  recorded ``__prepare__`` that returns what the callable returns.  ``bases=``
  gives the recording class bases of its own (e.g. ``(Exception,)``).
- ``rec.raises(exc)``: a marker that, stored as an attribute value, a
  mapping value, an iterable item or a func result, raises ``exc`` (instance,
  class or factory) when the code under test reaches it.

Opt-in operations: ``truth=``, ``eq=`` and ``hash=`` on ``obj``, ``mapping``,
``iterable`` and ``func`` make truth tests, ``==`` and ``hash()`` of that
double recorded (each a value, or a callable: ``truth()``, ``eq(other)``,
``hash()``).  Unconfigured, those behave as for a plain object and record
nothing (mappings excepted, for truth).

Reading the log:

    rec.log                       list of Op
    rec.lines(*ops)               compact strings, optionally only those ops
    rec.ops(*ops, target=None)    Op records filtered by kind (and target)
    rec.calls(target=None)        the "call" records
    rec.count(*ops)               how many
    rec.dump()                    numbered multi-line text for assertion messages
    rec.clear()                   forget the log
    with rec.paused(): ...        operations inside are neither recorded nor counted

Failure injection:

    rec.fail_at(k, exc_factory=None, ops=None)

makes the k-th operation recorded from now on (counting only the kinds in
``ops`` when given) raise a fresh exception from ``exc_factory()`` (default: a
RuntimeError naming the operation) instead of doing its work.  The operation
is still logged; ``rec.injected`` is the exception object raised and
``rec.injected_op`` its record.  One shot.  To try every point of a call:

    for inj in each_failure(build, action):      # build(rec) -> world; action(world)
        assert inj.raised is inj.injected, inj.rec.dump()

``each_failure`` runs ``action`` once on a fresh world to count its
operations, then once per operation k = 1..n on a fresh world with
``fail_at(k)``, yielding ``Injection(k, total, rec, world, raised, injected,
injected_op)``; ``raised`` is what escaped ``action`` (None when nothing did).

Installing doubles as the host:

    rec.install(monkeypatch, UserTable=d1, MixTable=d2, ...)   # pytest monkeypatch
    with installed(UserTable=d1): ...                          # restores on exit

replace the attributes of the stand-in's modules (``velmora.db.userdata``
etc., see ``HOST_MODULES``), so that a module imported afterwards takes the
doubles.  A module imported before keeps its own bindings: rebind those with
``monkeypatch.setattr(module, "UserTable", d1)``.
"""

from __future__ import annotations

import contextlib
import importlib
import itertools
import threading
from typing import Any, Callable, Iterator, NamedTuple


class _Missing:
    def __repr__(self):
        return "MISSING"


MISSING: Any = _Missing()

HOST_MODULES = {
    "UserTable": "velmora.db.userdata",
    "MixTable": "velmora.db.userdata",
    "HomepageStore": "velmora.store.homepage",
    "MixesPlugin": "velmora.quillet.mixes",
    "ArtistMixes": "velmora.quillet.recipes.artistmixes",
    "HomepageRoutine": "velmora.lib.recipes",
    "CronJob": "velmora.crons.cron",
    "CloudError": "velmora.quillet.cloud",
    "Mix": "velmora.models.mix",
}


# ----------------------------------------------------------------- records


def _r(value) -> str:
    """Readable form of a value in a log line."""
    if isinstance(value, type):
        return value.__name__
    if isinstance(value, tuple):
        inner = ", ".join(_r(v) for v in value)
        return f"({inner},)" if len(value) == 1 else f"({inner})"
    if isinstance(value, list):
        return "[" + ", ".join(_r(v) for v in value) + "]"
    if type(value) is dict:
        return "{" + ", ".join(f"{_r(k)}: {_r(v)}" for k, v in value.items()) + "}"
    return repr(value)


def _call_args(args, kwargs) -> str:
    parts = [_r(a) for a in args] + [f"{k}={_r(v)}" for k, v in kwargs.items()]
    return ", ".join(parts)


class Op(NamedTuple):
    op: str
    target: str
    args: tuple
    kwargs: dict

    def __str__(self) -> str:
        op, t, a = self.op, self.target, self.args
        if op == "getattr" or op == "delattr":
            return f"{op} {t}.{a[0]}"
        if op == "setattr":
            return f"setattr {t}.{a[0]} = {_r(a[1])}"
        if op == "call":
            return f"call {t}({_call_args(a, self.kwargs)})"
        if op in ("getitem", "delitem"):
            return f"{op} {t}[{_r(a[0])}]"
        if op == "setitem":
            return f"setitem {t}[{_r(a[0])}] = {_r(a[1])}"
        if op == "contains":
            return f"contains {_r(a[0])} in {t}"
        if op == "eq":
            return f"eq {t} == {_r(a[0])}"
        if op in ("class", "prepare"):
            bases = ", ".join(_r(b) for b in a[1])
            return f"{op} {t}({bases})"
        if a or self.kwargs:
            return f"{op} {t} {_call_args(a, self.kwargs)}"
        return f"{op} {t}"


class Raise:
    """Marker: raise ``exc`` where this value would be given out."""

    def __init__(self, exc):
        self.exc = exc

    def make(self) -> BaseException:
        return _make_exc(self.exc)

    def __repr__(self):
        return f"raises({self.exc!r})"


def raises(exc) -> Raise:
    return Raise(exc)


def _make_exc(exc) -> BaseException:
    if isinstance(exc, BaseException):
        return exc
    made = exc()
    if not isinstance(made, BaseException):
        raise TypeError(f"exception factory gave {made!r}, not an exception")
    return made


def _deliver(value):
    if isinstance(value, Raise):
        raise value.make()
    return value


def _internal(name: str) -> bool:
    return name.startswith("_rec_") or (name.startswith("__") and name.endswith("__"))


class Injection(NamedTuple):
    k: int
    total: int
    rec: "Recorder"
    world: Any
    raised: BaseException | None
    injected: BaseException | None
    injected_op: Op | None


# ----------------------------------------------------------------- doubles


class _Named:
    """Common base: a name, a recorder, and the opt-in truth/eq/hash."""

    __slots__ = (
        "_rec_recorder", "_rec_name", "_rec_kind", "_rec_truth", "_rec_eq", "_rec_hash",
        "_rec_children",
    )

    def _rec_init(self, recorder, name, kind, truth=MISSING, eq=MISSING, hash=MISSING):
        s = object.__setattr__
        s(self, "_rec_recorder", recorder)
        s(self, "_rec_name", name)
        s(self, "_rec_kind", kind)
        s(self, "_rec_truth", truth)
        s(self, "_rec_eq", eq)
        s(self, "_rec_hash", hash)
        s(self, "_rec_children", None)

    def _rec_name_children(self, children: dict, fmt: str):
        """Name unnamed doubles stored in this one, now or once it has a name."""
        name = object.__getattribute__(self, "_rec_name")
        if name is None:
            # Built inside-out: the children get their names when this one does.
            object.__setattr__(self, "_rec_children", (children, fmt))
            return
        for key, child in children.items():
            _adopt(child, name + fmt.format(key))

    def _rec_label(self) -> str:
        name = object.__getattribute__(self, "_rec_name")
        if name is None:
            rec = object.__getattribute__(self, "_rec_recorder")
            kind = object.__getattribute__(self, "_rec_kind")
            name = f"{kind}#{next(rec._anon)}"
            object.__setattr__(self, "_rec_name", name)
        return name

    def _rec_record(self, op, args=(), kwargs=None):
        object.__getattribute__(self, "_rec_recorder")._record(
            op, object.__getattribute__(self, "_rec_label")(), args, kwargs
        )

    def _rec_default_truth(self):
        return MISSING

    def __bool__(self):
        truth = object.__getattribute__(self, "_rec_truth")
        if truth is MISSING:
            truth = object.__getattribute__(self, "_rec_default_truth")()
            if truth is MISSING:
                return True
        self._rec_record("bool")
        return bool(truth() if callable(truth) else _deliver(truth))

    def __eq__(self, other):
        eq = object.__getattribute__(self, "_rec_eq")
        if eq is MISSING:
            return object.__eq__(self, other)
        self._rec_record("eq", (other,))
        return eq(other) if callable(eq) else _deliver(eq)

    def __ne__(self, other):
        result = self.__eq__(other)
        if result is NotImplemented:
            return result
        return not result

    def __hash__(self):
        h = object.__getattribute__(self, "_rec_hash")
        if h is MISSING:
            return object.__hash__(self)
        self._rec_record("hash")
        return h() if callable(h) else _deliver(h)

    def __repr__(self):
        return object.__getattribute__(self, "_rec_label")()


def _adopt(value, name: str):
    """Give an unnamed double the name of the place it is stored in."""
    if isinstance(value, _Named) and object.__getattribute__(value, "_rec_name") is None:
        object.__setattr__(value, "_rec_name", name)
        pending = object.__getattribute__(value, "_rec_children")
        if pending is not None:
            object.__setattr__(value, "_rec_children", None)
            value._rec_name_children(*pending)
    return value


class RecFunc(_Named):
    __slots__ = ("_rec_returns", "_rec_raises", "_rec_side_effect")

    def __call__(self, *args, **kwargs):
        self._rec_record("call", args, kwargs)
        return object.__getattribute__(self, "_rec_result")(args, kwargs)

    def _rec_result(self, args, kwargs):
        get = object.__getattribute__
        exc = get(self, "_rec_raises")
        if exc is not MISSING:
            raise _make_exc(exc)
        effect = get(self, "_rec_side_effect")
        if effect is MISSING:
            return _deliver(get(self, "_rec_returns"))
        if callable(effect):
            return effect(*args, **kwargs)
        return _next_result(effect, self)


def _next_result(results, owner):
    try:
        result = next(results)
    except StopIteration:
        raise AssertionError(f"{owner!r} called more often than it has results") from None
    if isinstance(result, BaseException):
        raise result
    return _deliver(result)


class _AttrDouble(_Named):
    """A double whose non-dunder attribute reads are recorded."""

    __slots__ = ("_rec_attrs",)

    def _rec_lookup(self, name):
        attrs = object.__getattribute__(self, "_rec_attrs")
        try:
            return attrs[name]
        except KeyError:
            raise AttributeError(
                f"'{type(self).__name__}' object has no attribute '{name}'", name=name, obj=self
            ) from None

    def __getattribute__(self, name):
        if _internal(name):
            return object.__getattribute__(self, name)
        self._rec_record("getattr", (name,))
        return _deliver(object.__getattribute__(self, "_rec_lookup")(name))

    def __setattr__(self, name, value):
        if _internal(name):
            return object.__setattr__(self, name, value)
        self._rec_record("setattr", (name, value))
        object.__getattribute__(self, "_rec_attrs")[name] = value

    def __delattr__(self, name):
        if _internal(name):
            return object.__delattr__(self, name)
        self._rec_record("delattr", (name,))
        attrs = object.__getattribute__(self, "_rec_attrs")
        if name not in attrs:
            raise AttributeError(
                f"'{type(self).__name__}' object has no attribute '{name}'", name=name, obj=self
            )
        del attrs[name]

    def __dir__(self):
        return list(object.__getattribute__(self, "_rec_attrs"))


class RecObject(_AttrDouble):
    __slots__ = ()


class RecIterator(_AttrDouble):
    __slots__ = ("_rec_items", "_rec_pos")

    def __iter__(self):
        self._rec_record("iter")
        return self

    def __next__(self):
        self._rec_record("next")
        items = object.__getattribute__(self, "_rec_items")
        pos = object.__getattribute__(self, "_rec_pos")
        if pos >= len(items):
            raise StopIteration
        object.__setattr__(self, "_rec_pos", pos + 1)
        return _deliver(items[pos])


class RecIterable(_AttrDouble):
    __slots__ = ("_rec_items",)

    def __iter__(self):
        self._rec_record("iter")
        it = RecIterator.__new__(RecIterator)
        recorder = object.__getattribute__(self, "_rec_recorder")
        it._rec_init(recorder, self._rec_label(), "iterator")
        object.__setattr__(it, "_rec_attrs", {})
        object.__setattr__(it, "_rec_items", object.__getattribute__(self, "_rec_items"))
        object.__setattr__(it, "_rec_pos", 0)
        # The iterator logs under the iterable's name: "iter users", "next users".
        return it


class RecMapping(_AttrDouble):
    __slots__ = ("_rec_data",)

    _METHODS = ("get", "keys", "values", "items")

    def _rec_default_truth(self):
        return bool(object.__getattribute__(self, "_rec_data"))

    def _rec_lookup(self, name):
        if name in RecMapping._METHODS:
            return self._rec_method(name)
        return _AttrDouble._rec_lookup(self, name)

    def _rec_method(self, name):
        data = object.__getattribute__(self, "_rec_data")
        recorder = object.__getattribute__(self, "_rec_recorder")
        label = self._rec_label()
        if name == "get":

            def effect(key, default=None):
                return _deliver(data[key]) if key in data else default

        else:

            def effect():
                if name == "keys":
                    items = list(data)
                elif name == "values":
                    items = list(data.values())
                else:
                    items = list(data.items())
                return recorder.iterable(f"{label}.{name}()", items)

        return recorder.func(f"{label}.{name}", side_effect=effect)

    def __getitem__(self, key):
        self._rec_record("getitem", (key,))
        data = object.__getattribute__(self, "_rec_data")
        if key not in data:
            raise KeyError(key)
        return _deliver(data[key])

    def __setitem__(self, key, value):
        self._rec_record("setitem", (key, value))
        object.__getattribute__(self, "_rec_data")[key] = value

    def __delitem__(self, key):
        self._rec_record("delitem", (key,))
        del object.__getattribute__(self, "_rec_data")[key]

    def __contains__(self, key):
        self._rec_record("contains", (key,))
        return key in object.__getattribute__(self, "_rec_data")

    def __len__(self):
        self._rec_record("len")
        return len(object.__getattribute__(self, "_rec_data"))

    def __iter__(self):
        self._rec_record("iter")
        recorder = object.__getattribute__(self, "_rec_recorder")
        keys = list(object.__getattribute__(self, "_rec_data"))
        return iter(recorder.iterator(self._rec_label(), keys))


# ----------------------------------------------------------------- classes


class _ClassState:
    def __init__(self, recorder, name, call, construct, init, prepare, instance_attrs):
        self.recorder = recorder
        self.name = name
        self.cls = None
        self.call = call  # a RecFunc-like result maker, unrecorded
        self.construct = construct
        self.init = init
        self.prepare = prepare
        self.instance_attrs = instance_attrs
        self.instances: list = []


def _state_of(bases):
    for base in bases:
        if isinstance(base, RecMeta):
            return type.__getattribute__(base, "_rec_state")
    return None


class RecMeta(type):
    """Metaclass of the recording classes and of classes derived from them."""

    @classmethod
    def __prepare__(mcs, name, bases, **kwargs):
        state = _state_of(bases)
        if state is None or state.prepare is None:
            return {}
        state.recorder._record("prepare", name, (name, bases), kwargs)
        return state.prepare(name, bases, **kwargs)

    def __new__(mcs, name, bases, namespace, **kwargs):
        state = _state_of(bases)
        if state is not None:
            keys = tuple(namespace.keys())
            state.recorder.namespaces[name] = dict(namespace)
            state.recorder._record("class", name, (name, bases, keys), kwargs)
        return super().__new__(mcs, name, bases, namespace, **kwargs)

    def __getattribute__(cls, name):
        # "mro" is the type machinery's own, not an attribute anyone configured.
        if _internal(name) or name == "mro":
            return type.__getattribute__(cls, name)
        state = type.__getattribute__(cls, "_rec_state")
        state.recorder._record("getattr", type.__getattribute__(cls, "__name__"), (name,), None)
        return _deliver(type.__getattribute__(cls, name))

    def __call__(cls, *args, **kwargs):
        state = type.__getattribute__(cls, "_rec_state")
        state.recorder._record("call", type.__getattribute__(cls, "__name__"), args, kwargs)
        if cls is state.cls and not state.construct:
            result = state.call(args, kwargs)
        else:
            result = type.__call__(cls, *args, **kwargs)
        if cls is state.cls:
            state.instances.append(result)
        return result


def _instance_methods(state: _ClassState) -> dict:
    def label(self):
        return f"<{type(self).__name__} instance>"

    def __init__(self, *args, **kwargs):
        state.recorder._record("call", f"{state.name}.__init__", (self,) + args, kwargs)
        if state.init is not None:
            state.init(self, *args, **kwargs)

    def __getattribute__(self, name):
        if _internal(name):
            return object.__getattribute__(self, name)
        state.recorder._record("getattr", label(self), (name,), None)
        return _deliver(object.__getattribute__(self, name))

    def __setattr__(self, name, value):
        if not _internal(name):
            state.recorder._record("setattr", label(self), (name, value), None)
        object.__setattr__(self, name, value)

    def __delattr__(self, name):
        if not _internal(name):
            state.recorder._record("delattr", label(self), (name,), None)
        object.__delattr__(self, name)

    def __repr__(self):
        return label(self)

    return {
        "__init__": __init__,
        "__getattribute__": __getattribute__,
        "__setattr__": __setattr__,
        "__delattr__": __delattr__,
        "__repr__": __repr__,
    }


# ----------------------------------------------------------------- recorder


class Recorder:
    def __init__(self):
        self.log: list[Op] = []
        self.namespaces: dict[str, dict] = {}
        self.injected: BaseException | None = None
        self.injected_op: Op | None = None
        self._lock = threading.Lock()
        self._paused = 0
        self._arm = None  # [k, counted so far, exc_factory, kinds]
        self._anon = itertools.count(1)

    # -- recording

    def _record(self, op, target, args=(), kwargs=None):
        entry = Op(op, target, tuple(args), dict(kwargs or {}))
        with self._lock:
            if self._paused:
                return
            self.log.append(entry)
            arm = self._arm
            if arm is None or (arm[3] is not None and op not in arm[3]):
                return
            arm[1] += 1
            if arm[1] != arm[0]:
                return
            self._arm = None
        factory = arm[2]
        exc = factory() if factory is not None else RuntimeError(f"injected at {arm[0]}: {entry}")
        self.injected, self.injected_op = exc, entry
        raise exc

    @contextlib.contextmanager
    def paused(self):
        with self._lock:
            self._paused += 1
        try:
            yield self
        finally:
            with self._lock:
                self._paused -= 1

    def fail_at(self, k: int, exc_factory: Callable[[], BaseException] | None = None, ops=None):
        if k < 1:
            raise ValueError("operations are counted from 1")
        kinds = None if ops is None else frozenset([ops] if isinstance(ops, str) else ops)
        with self._lock:
            self.injected = self.injected_op = None
            self._arm = [k, 0, exc_factory, kinds]

    def disarm(self):
        with self._lock:
            self._arm = None

    # -- reading the log

    def ops(self, *kinds: str, target: str | None = None) -> list[Op]:
        return [
            o
            for o in list(self.log)
            if (not kinds or o.op in kinds) and (target is None or o.target == target)
        ]

    def calls(self, target: str | None = None) -> list[Op]:
        return self.ops("call", target=target)

    def lines(self, *kinds: str) -> list[str]:
        return [str(o) for o in self.ops(*kinds)]

    def count(self, *kinds: str) -> int:
        return len(self.ops(*kinds))

    def dump(self) -> str:
        return "\n".join(f"{i:3}: {o}" for i, o in enumerate(list(self.log), 1)) or "(no operations)"

    def clear(self):
        with self._lock:
            self.log.clear()

    def __len__(self):
        return len(self.log)

    def __repr__(self):
        return f"<Recorder: {len(self.log)} operations>"

    # -- factories

    def raises(self, exc) -> Raise:
        return Raise(exc)

    def func(self, name=None, *, returns=None, raises=MISSING, side_effect=MISSING,
             truth=MISSING, eq=MISSING, hash=MISSING) -> RecFunc:
        f = RecFunc.__new__(RecFunc)
        f._rec_init(self, name, "func", truth, eq, hash)
        if side_effect is not MISSING and not callable(side_effect):
            side_effect = iter(list(side_effect))
        object.__setattr__(f, "_rec_returns", returns)
        object.__setattr__(f, "_rec_raises", raises)
        object.__setattr__(f, "_rec_side_effect", side_effect)
        return f

    def obj(self, name=None, /, *, attrs=None, truth=MISSING, eq=MISSING, hash=MISSING,
            **kwattrs) -> RecObject:
        o = RecObject.__new__(RecObject)
        o._rec_init(self, name, "obj", truth, eq, hash)
        values = {**(attrs or {}), **kwattrs}
        object.__setattr__(o, "_rec_attrs", values)
        o._rec_name_children(values, ".{}")
        return o

    def mapping(self, name=None, data=None, /, *, truth=MISSING, eq=MISSING, hash=MISSING) -> RecMapping:
        m = RecMapping.__new__(RecMapping)
        m._rec_init(self, name, "mapping", truth, eq, hash)
        data = {} if data is None else data
        object.__setattr__(m, "_rec_attrs", {})
        object.__setattr__(m, "_rec_data", data)
        m._rec_name_children(dict(data), "[{!r}]")
        return m

    def iterable(self, name=None, items=(), /, *, truth=MISSING, eq=MISSING, hash=MISSING) -> RecIterable:
        it = RecIterable.__new__(RecIterable)
        it._rec_init(self, name, "iterable", truth, eq, hash)
        items = list(items)
        object.__setattr__(it, "_rec_attrs", {})
        object.__setattr__(it, "_rec_items", items)
        it._rec_name_children(dict(enumerate(items)), "[{}]")
        return it

    def iterator(self, name=None, items=(), /) -> RecIterator:
        it = RecIterator.__new__(RecIterator)
        it._rec_init(self, name, "iterator")
        items = list(items)
        object.__setattr__(it, "_rec_attrs", {})
        object.__setattr__(it, "_rec_items", items)
        object.__setattr__(it, "_rec_pos", 0)
        it._rec_name_children(dict(enumerate(items)), "[{}]")
        return it

    def cls(self, name: str, /, *, returns=MISSING, instance_attrs=None, raises=MISSING,
            side_effect=MISSING, construct=False, init=None, prepare=None, bases=(),
            attrs=None, **kwattrs) -> type:
        template = dict(instance_attrs or {})
        for key, value in template.items():
            _adopt(value, f"{name}().{key}")
        if side_effect is not MISSING and not callable(side_effect):
            side_effect = iter(list(side_effect))

        def call(args, kwargs):
            if raises is not MISSING:
                raise _make_exc(raises)
            if side_effect is not MISSING:
                if callable(side_effect):
                    return side_effect(*args, **kwargs)
                return _next_result(side_effect, name)
            if returns is not MISSING:
                return _deliver(returns)
            return self.obj(f"{name}()", **template)

        state = _ClassState(self, name, call, construct, init, prepare, template)
        namespace = {"__module__": __name__, "__qualname__": name, "_rec_state": state}
        namespace.update(_instance_methods(state))
        class_attrs = {**(attrs or {}), **kwattrs}
        for key, value in class_attrs.items():
            namespace[key] = _adopt(value, f"{name}.{key}")
        klass = RecMeta(name, tuple(bases), namespace)
        state.cls = klass
        return klass

    # -- installing

    def install(self, monkeypatch, **doubles):
        install(monkeypatch, **doubles)


# ----------------------------------------------------------------- helpers


def _resolve(name):
    try:
        path = HOST_MODULES[name]
    except KeyError:
        raise ValueError(f"{name!r} is no host name; known: {', '.join(HOST_MODULES)}") from None
    return importlib.import_module(path)


def install(monkeypatch, **doubles):
    """Put ``doubles`` in place of the host names, undone by ``monkeypatch``."""
    for name, value in doubles.items():
        monkeypatch.setattr(_resolve(name), name, value)


@contextlib.contextmanager
def installed(**doubles):
    """``install`` without pytest: the old values come back on exit."""
    saved = []
    try:
        for name, value in doubles.items():
            module = _resolve(name)
            saved.append((module, name, module.__dict__.get(name, MISSING)))
            setattr(module, name, value)
        yield
    finally:
        for module, name, old in reversed(saved):
            if old is MISSING:
                module.__dict__.pop(name, None)
            else:
                setattr(module, name, old)


def each_failure(build: Callable[[Recorder], Any], action: Callable[[Any], Any],
                 exc_factory: Callable[[], BaseException] | None = None,
                 ops=None) -> Iterator[Injection]:
    """Inject a failure at every operation that ``action`` makes, one run each."""
    rec = Recorder()
    world = build(rec)
    mark = len(rec.log)
    action(world)
    kinds = None if ops is None else ({ops} if isinstance(ops, str) else set(ops))
    total = sum(1 for o in rec.log[mark:] if kinds is None or o.op in kinds)
    for k in range(1, total + 1):
        rec = Recorder()
        world = build(rec)
        rec.fail_at(k, exc_factory, ops)
        raised = None
        try:
            action(world)
        except BaseException as exc:  # noqa: BLE001 - the point is to see what escapes
            raised = exc
        yield Injection(k, total, rec, world, raised, rec.injected, rec.injected_op)
