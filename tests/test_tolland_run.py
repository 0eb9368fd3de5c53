"""One run of the job `Mixes`: the two constructions and the report of a cloud failure."""

from __future__ import annotations

import builtins
import gc
import io
import sys
import types

import pytest

from conftest import assert_same_error, raised_by
from tolland_support import FAILURE_LINE, Boom, Halt, Step, tb_chain, tb_frames
from velmora.quillet.cloud import CloudError


class QuotaCloudError(CloudError):
    pass


class TalkativeCloudError(CloudError):
    def __str__(self):
        return "the cloud says 503"


class UnprintableCloudError(CloudError):
    def __str__(self):
        raise Boom("cannot show this error")


class SiblingError(Exception):
    """Looks like a cloud failure to a reader, but is none."""


class TrackedKeyError(KeyError):
    """A KeyError that takes weak references."""


class Job(types.SimpleNamespace):
    def steps(self):
        return [name for name, _, _ in self.log]

    def run(self):
        """One run with sys.stdout set to `self.stdout` (pytest resets it between phases)."""
        saved = sys.stdout
        sys.stdout = self.stdout
        try:
            return self.instance.run()
        finally:
            sys.stdout = saved


@pytest.fixture
def job(impl, monkeypatch):
    """A Mixes instance whose two steps are Steps, printing into a StringIO."""
    mod = impl.load("tolland")
    log = []
    artist_mixes = Step("ArtistMixes", log)
    because = Step("BecauseYouListened", log)
    monkeypatch.setattr(mod, "ArtistMixes", artist_mixes)
    monkeypatch.setattr(mod, "BecauseYouListened", because)
    out = io.StringIO()
    return Job(
        mod=mod, instance=mod.Mixes(), log=log, artist_mixes=artist_mixes, because=because, out=out, stdout=out
    )


def expected_handler_error(caught: BaseException, **names) -> BaseException:
    """What CPython's own `except CloudError as e:` raises instead, given these module names."""
    return raised_by(
        "try:\n    raise caught\nexcept CloudError as e:\n    pass\n",
        {"caught": caught, **names},
    )


# ---------------------------------------------------------------------------
# The road without failures


def test_both_steps_run_in_order_and_nothing_is_printed(job):
    assert job.run() is None
    assert job.log == [("ArtistMixes", (), {}), ("BecauseYouListened", (), {})]
    assert job.out.getvalue() == ""


def test_each_product_is_dropped_at_once(job):
    gc.collect()
    gc.disable()
    try:
        seen = []
        job.because.on_call = lambda: seen.append(job.artist_mixes.alive())
        job.run()
        assert seen == [[]]  # gone before the second step starts
        assert job.artist_mixes.alive() == [] and job.because.alive() == []
    finally:
        gc.enable()


def test_success_needs_no_cloud_error(job, monkeypatch):
    monkeypatch.delattr(job.mod, "CloudError")
    assert job.run() is None
    assert job.steps() == ["ArtistMixes", "BecauseYouListened"]


def test_names_are_looked_up_afresh_at_each_call(job, monkeypatch):
    job.run()
    other = Step("OtherArtistMixes", job.log)
    monkeypatch.setattr(job.mod, "ArtistMixes", other)
    job.run()
    assert job.steps() == ["ArtistMixes", "BecauseYouListened", "OtherArtistMixes", "BecauseYouListened"]


@pytest.mark.parametrize("name", ["ArtistMixes", "BecauseYouListened", "CloudError"])
def test_module_names_fall_back_to_the_builtins(job, monkeypatch, name):
    stand_in = Step(name, job.log) if name != "CloudError" else CloudError
    monkeypatch.delattr(job.mod, name)
    monkeypatch.setattr(builtins, name, stand_in, raising=False)
    if name == "CloudError":
        job.artist_mixes.outcomes = [CloudError("from the builtins")]
        assert job.run() is None
        assert job.out.getvalue() == f"{FAILURE_LINE}\nfrom the builtins\n"
    else:
        job.run()
        assert job.steps() == ["ArtistMixes", "BecauseYouListened"]


@pytest.mark.parametrize("name", ["ArtistMixes", "BecauseYouListened"])
def test_undefined_step_is_a_name_error_out_of_run(job, monkeypatch, name):
    monkeypatch.delattr(job.mod, name)
    expected = raised_by(f"{name}()")
    with pytest.raises(NameError) as info:
        job.run()
    assert_same_error(info.value, expected, "name")
    assert job.steps() == ([] if name == "ArtistMixes" else ["ArtistMixes"])
    assert job.out.getvalue() == ""


# ---------------------------------------------------------------------------
# A cloud failure is reported


@pytest.mark.parametrize(
    "step, error, second_line",
    [
        ("ArtistMixes", CloudError("cloud down"), "cloud down"),
        ("BecauseYouListened", QuotaCloudError("quota used up"), "quota used up"),
        ("ArtistMixes", TalkativeCloudError(), "the cloud says 503"),
        ("BecauseYouListened", CloudError(), ""),
        ("ArtistMixes", CloudError("code", 503), "('code', 503)"),
    ],
    ids=["first-step", "subclass-second-step", "own-str", "no-args", "two-args"],
)
def test_cloud_error_is_reported_in_two_lines_and_run_returns(job, step, error, second_line):
    getattr(job, "artist_mixes" if step == "ArtistMixes" else "because").outcomes = [error]
    assert job.run() is None
    assert job.out.getvalue() == f"{FAILURE_LINE}\n{second_line}\n"
    assert job.steps() == ["ArtistMixes"] + (["BecauseYouListened"] if step != "ArtistMixes" else [])


def test_report_goes_to_the_stdout_of_the_moment(job):
    job.artist_mixes.outcomes = [CloudError("one"), CloudError("two")]
    job.run()
    later = job.stdout = io.StringIO()
    job.run()
    assert job.out.getvalue() == f"{FAILURE_LINE}\none\n"
    assert later.getvalue() == f"{FAILURE_LINE}\ntwo\n"


def test_report_is_two_plain_print_calls_while_the_error_is_handled(job, monkeypatch):
    error = CloudError("cloud down")
    job.artist_mixes.outcomes = [error]
    calls = []

    def recording_print(*args, **kwargs):
        calls.append((args, kwargs, sys.exception()))

    monkeypatch.setattr(builtins, "print", recording_print)
    assert job.run() is None
    assert calls == [((FAILURE_LINE,), {}, error), ((error,), {}, error)]
    assert calls[1][0][0] is error


def test_a_reported_failure_does_not_carry_over(job):
    job.artist_mixes.outcomes = [CloudError("once")]
    job.run()
    job.run()
    assert job.steps() == ["ArtistMixes", "ArtistMixes", "BecauseYouListened"]
    assert job.out.getvalue() == f"{FAILURE_LINE}\nonce\n"


class LooseMeta(type):
    """Claims every class and instance; an except clause must not ask it."""

    def __subclasscheck__(cls, sub):
        return True

    def __instancecheck__(cls, obj):
        return True


class StrictMeta(type):
    def __subclasscheck__(cls, sub):
        return False

    def __instancecheck__(cls, obj):
        return False


class LooseCloudError(Exception, metaclass=LooseMeta):
    pass


class StrictCloudError(Exception, metaclass=StrictMeta):
    pass


class StrictSubError(StrictCloudError):
    pass


@pytest.mark.parametrize(
    "cloud_error, raised, reported",
    [(LooseCloudError, KeyError("k"), False), (StrictCloudError, StrictSubError("s"), True)],
    ids=["hook-says-yes", "hook-says-no"],
)
def test_match_walks_the_mro_and_asks_no_hook(job, monkeypatch, cloud_error, raised, reported):
    monkeypatch.setattr(job.mod, "CloudError", cloud_error)
    job.artist_mixes.outcomes = [raised]
    if reported:
        assert job.run() is None
        assert job.out.getvalue() == f"{FAILURE_LINE}\ns\n"
    else:
        with pytest.raises(KeyError) as info:
            job.run()
        assert info.value is raised
        assert job.out.getvalue() == ""


# ---------------------------------------------------------------------------
# Every other exception passes through the handler unchanged


PASSING = [
    lambda: KeyError("k"),
    lambda: SiblingError("not from the cloud"),
    lambda: NotImplementedError(),
    lambda: KeyboardInterrupt(),
    lambda: SystemExit(3),
    lambda: GeneratorExit(),
    lambda: Halt("stop"),
]
PASSING_IDS = ["KeyError", "sibling", "NotImplementedError", "KeyboardInterrupt", "SystemExit",
               "GeneratorExit", "BaseException-subclass"]


def raised_once(make):
    """An exception that already carries a traceback (and a context) of its own."""
    marker = ValueError("earlier")
    try:
        try:
            raise marker
        except ValueError:
            raise make()
    except BaseException as exc:  # noqa: BLE001 - any class is the point
        return exc


@pytest.mark.parametrize("step", ["ArtistMixes", "BecauseYouListened"])
@pytest.mark.parametrize("make", PASSING, ids=PASSING_IDS)
def test_other_exceptions_propagate_as_the_same_object(job, make, step):
    error = raised_once(make)
    original_tb, original_context = error.__traceback__, error.__context__
    getattr(job, "artist_mixes" if step == "ArtistMixes" else "because").outcomes = [error]
    with pytest.raises(type(error)) as info:
        job.run()
    assert info.value is error
    assert error.__context__ is original_context and error.__cause__ is None
    chain = tb_chain(error.__traceback__)
    # what was there stays, as the innermost part; the step's frame comes just before
    assert chain[-1] is original_tb
    assert tb_frames(error.__traceback__)[-2:] == ["__call__", "raised_once"]
    assert job.out.getvalue() == ""
    assert job.steps() == (["ArtistMixes"] if step == "ArtistMixes" else ["ArtistMixes", "BecauseYouListened"])


def _cloud_error_deleted(job, monkeypatch):
    monkeypatch.delattr(job.mod, "CloudError")
    return {}


def _binding(value):
    def bind(job, monkeypatch):
        monkeypatch.setattr(job.mod, "CloudError", value)
        return {"CloudError": value}

    return bind


@pytest.mark.parametrize(
    "make_binding",
    [_cloud_error_deleted, _binding(5), _binding("CloudError"), _binding(object), _binding(None)],
    ids=["deleted", "int", "str", "class-not-exception", "None"],
)
@pytest.mark.parametrize("make", [lambda: CloudError("down"), *PASSING], ids=["CloudError", *PASSING_IDS])
def test_handler_looks_up_and_tests_cloud_error_for_every_exception(job, monkeypatch, make_binding, make):
    caught = make()
    names = make_binding(job, monkeypatch)
    expected = expected_handler_error(make(), **names)
    job.artist_mixes.outcomes = [caught]
    with pytest.raises(type(expected)) as info:
        job.run()
    assert_same_error(info.value, expected)
    assert info.value.__context__ is caught
    assert job.steps() == ["ArtistMixes"]
    assert job.out.getvalue() == ""


def test_compiled_handler_takes_no_tuple_for_a_class(compiled, monkeypatch):
    # An except clause would take a tuple; the job catches one class only.
    mod = compiled.load("tolland")
    caught = CloudError("down")
    monkeypatch.setattr(mod, "ArtistMixes", Step("ArtistMixes", [], caught))
    monkeypatch.setattr(mod, "CloudError", (CloudError,))
    expected = expected_handler_error(CloudError(), CloudError=5)
    with pytest.raises(TypeError) as info:
        mod.Mixes().run()
    assert_same_error(info.value, expected)
    assert info.value.__context__ is caught


# ---------------------------------------------------------------------------
# A report that fails


@pytest.mark.parametrize("failing_call", [1, 2])
def test_failing_print_propagates_with_the_cloud_error_as_context(job, monkeypatch, failing_call):
    error = CloudError("down")
    job.artist_mixes.outcomes = [error]
    boom = Boom("stdout is gone")
    calls = []

    def print_(*args, **kwargs):
        calls.append(args)
        if len(calls) == failing_call:
            raise boom

    monkeypatch.setattr(builtins, "print", print_)
    with pytest.raises(Boom) as info:
        job.run()
    assert info.value is boom
    assert boom.__context__ is error
    assert calls == [(FAILURE_LINE,), (error,)][:failing_call]


def test_unprintable_error_fails_after_the_first_line(job):
    error = UnprintableCloudError()
    job.artist_mixes.outcomes = [error]
    with pytest.raises(Boom, match="cannot show this error") as info:
        job.run()
    assert info.value.__context__ is error
    assert job.out.getvalue() == f"{FAILURE_LINE}\n"


class BrokenStdout:
    def write(self, text):
        raise Boom("disk full")

    def flush(self):
        pass


def test_unwritable_stdout_fails_the_first_line(job):
    error = CloudError("down")
    job.artist_mixes.outcomes = [error]
    job.stdout = BrokenStdout()
    with pytest.raises(Boom, match="disk full") as info:
        job.run()
    assert info.value.__context__ is error


# ---------------------------------------------------------------------------
# What run leaves behind


def _path_returns(job, monkeypatch):
    pass


def _path_reported(job, monkeypatch):
    job.artist_mixes.outcomes = [CloudError("down")]


def _path_propagates(job, monkeypatch):
    job.because.outcomes = [TrackedKeyError("k")]


def _path_cloud_error_deleted(job, monkeypatch):
    job.artist_mixes.outcomes = [TrackedKeyError("k")]
    monkeypatch.delattr(job.mod, "CloudError")


def _path_cloud_error_not_a_class(job, monkeypatch):
    job.artist_mixes.outcomes = [CloudError("down")]
    monkeypatch.setattr(job.mod, "CloudError", 5)


def _path_print_fails(job, monkeypatch):
    job.artist_mixes.outcomes = [CloudError("down")]
    job.stdout = BrokenStdout()


PATHS = [
    _path_returns,
    _path_reported,
    _path_propagates,
    _path_cloud_error_deleted,
    _path_cloud_error_not_a_class,
    _path_print_fails,
]
PATH_IDS = ["returns", "reported", "propagates", "no-CloudError", "CloudError-not-a-class", "print-fails"]


@pytest.mark.parametrize("outer", [None, ValueError("the caller's own")], ids=["no-outer", "outer"])
@pytest.mark.parametrize("path", PATHS, ids=PATH_IDS)
def test_callers_handled_exception_is_back_after_run(job, monkeypatch, path, outer):
    path(job, monkeypatch)
    seen = []

    def call_run():
        try:
            job.run()
        except BaseException:  # noqa: BLE001 - every path ends here or returns
            pass
        seen.append(sys.exception())

    if outer is None:
        call_run()
    else:
        try:
            raise outer
        except ValueError:
            call_run()
            seen.append(sys.exception())
    assert seen == [outer] * len(seen) and all(s is outer for s in seen)
    assert sys.exception() is None


@pytest.mark.parametrize("path", PATHS[1:], ids=PATH_IDS[1:])
def test_no_reference_to_the_caught_exception_is_left(job, monkeypatch, path):
    path(job, monkeypatch)
    gc.collect()
    gc.disable()
    try:
        try:
            job.run()
        except BaseException:  # noqa: BLE001 - dropped at the end of the clause
            pass
        made = job.artist_mixes.made + job.because.made
        assert made and all(ref() is None for ref in made), [ref() for ref in made]
    finally:
        gc.enable()
