"""Helpers for the tests of the job module `tolland`.

The job class is created by a class statement whose base the tests replace
(through the host module, before the load) to watch what the statement hands
the metaclass and what the initialiser calls.  Behaviour that CPython defines
is compared with an equivalent class written in Python (``equivalent_mixes``).
"""

from __future__ import annotations

import weakref

import velmora.crons.cron

# What `tolland` binds besides the standard module attributes, in order.
OWN_NAMES = ["CronJob", "CloudError", "ArtistMixes", "BecauseYouListened", "Mixes"]

# (module path, name) of the four imports, in the order of the module body.
IMPORTS = [
    ("velmora.crons.cron", "CronJob"),
    ("velmora.quillet.cloud", "CloudError"),
    ("velmora.quillet.recipes.artistmixes", "ArtistMixes"),
    ("velmora.quillet.recipes.because", "BecauseYouListened"),
]

# The keys of the job's class namespace, in the order the metaclass gets them.
NAMESPACE_KEYS = [
    "__module__",
    "__qualname__",
    "__firstlineno__",
    "__annotations__",
    "name",
    "hours",
    "__init__",
    "run",
    "__static_attributes__",
    "__classcell__",
]

FAILURE_LINE = "Failed to run mixes cron job"

EQUIVALENT_SOURCE = """\
class Mixes(CronJob):
    name: str = "mixes"
    hours: int = 12

    def __init__(self):
        super().__init__()

    def run(self):
        try:
            ArtistMixes()
            BecauseYouListened()
        except CloudError as e:
            print("Failed to run mixes cron job")
            print(e)
"""


def equivalent_mixes(base, **names):
    """The job class written in Python, on `base`, in a namespace of its own."""
    namespace = {"__name__": "equivalent", "CronJob": base, **names}
    exec(EQUIVALENT_SOURCE, namespace)
    return namespace["Mixes"]


class Boom(Exception):
    pass


class Halt(BaseException):
    """Derives from BaseException alone, like KeyboardInterrupt."""


def recording_cron_job(log, *, new=None, init=None):
    """A CronJob whose metaclass records the class statement of each subclass.

    The namespace records each store, and each successful read (with a copy
    of `__annotations__` as it stood then), into `log`.  `new(mcls, name,
    bases, namespace)` may replace the metaclass's own creation; `init` runs
    as the base initialiser and is recorded too.
    """

    class RecordingNamespace(dict):
        def __setitem__(self, key, value):
            log.append(("set", key, value, dict(dict.get(self, "__annotations__", {}))))
            super().__setitem__(key, value)

        def __getitem__(self, key):
            value = super().__getitem__(key)  # a miss is no read worth logging
            log.append(("get", key))
            return value

    class RecordingMeta(type):
        recording = False

        @classmethod
        def __prepare__(mcls, *args, **kwargs):
            if not mcls.recording:
                return {}
            log.append(("prepare", args, kwargs))
            return RecordingNamespace()

        def __new__(mcls, *args, **kwargs):
            if not mcls.recording:
                return super().__new__(mcls, *args, **kwargs)
            log.append(("new", args, kwargs))
            if new is not None:
                return new(mcls, *args)
            name, bases, namespace = args
            return super().__new__(mcls, name, bases, dict(namespace))

    class CronJob(velmora.crons.cron.CronJob, metaclass=RecordingMeta):
        def __init__(self, *args, **kwargs):
            log.append(("init", self, args, kwargs))
            if init is not None:
                init(self)

    RecordingMeta.recording = True
    return CronJob


class Step:
    """Stands in for ArtistMixes or BecauseYouListened inside the job's run.

    Each call is logged as (name, args, kwargs).  `outcomes` lists what the
    successive calls do: an exception (instance, or a callable making one) to
    raise, or None to return a new object.  Weak references to everything
    made or raised (that takes one) are kept in `made`, so a test can tell whether the job
    let go of it.  No frame of this class keeps the exception in a local, so
    that a traceback does not hold it alive.
    """

    def __init__(self, name, log, *outcomes):
        self.name = name
        self.log = log
        self.outcomes = list(outcomes)
        self.made = []
        self.on_call = None

    def __call__(self, *args, **kwargs):
        self.log.append((self.name, args, kwargs))
        if self.on_call is not None:
            self.on_call()
        if self.outcomes and self.outcomes[0] is not None:
            raise self._next_exception()
        if self.outcomes:
            self.outcomes.pop(0)
        return self._track(Product(self.name))

    def _next_exception(self):
        outcome = self.outcomes.pop(0)
        return self._track(outcome if isinstance(outcome, BaseException) else outcome())

    def _track(self, obj):
        try:
            self.made.append(weakref.ref(obj))
        except TypeError:  # the built-in exception classes take no weak references
            pass
        return obj

    def alive(self):
        return [ref() for ref in self.made if ref() is not None]


class Product:
    """What a Step returns: something the job must drop at once."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"<{self.name} instance>"


def tb_frames(tb):
    """The code names along a traceback, outermost first."""
    names = []
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def tb_chain(tb):
    chain = []
    while tb is not None:
        chain.append(tb)
        tb = tb.tb_next
    return chain
