#!/usr/bin/env python3
"""The modules' own cost, compiled beside plain Python.

Runs each operation of the three modules with the compiled implementation
(the built extension modules from MIXES_MODULES_DIR) and with the plain one
(bench/plain/*.py), both loaded in one process over the cheap host of
cheaphost.py, and measures it two ways:

1. time per element: interleaved samples, compiled and plain taking turns;
   the minimum and the median of the samples, and compiled/plain;
2. instructions per element under callgrind: each operation and
   implementation runs in a subprocess of its own, over N elements and then
   over 2N, and callgrind counts each of the two calls apart; the
   difference of the two counts, divided by N, is the cost of N elements
   with the interpreter's start-up, the set-up and each call's fixed cost
   taken out.

Prints a table and writes it as JSON (build/bench/results.json).  See
bench/README.md for how to run it and how to read it.

    bench/run.py                 the full benchmark
    bench/run.py --quick         a short run (small N, no callgrind)
    bench/run.py --only get_mix  the operations whose name contains a word
"""

from __future__ import annotations

import argparse
import dataclasses
import functools
import gc
import importlib
import importlib.abc
import importlib.machinery
import importlib.util
import itertools
import json
import os
import pathlib
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import time
import types
from concurrent.futures import ThreadPoolExecutor

BENCH = pathlib.Path(__file__).resolve().parent
REPO = BENCH.parent
PLAIN_DIR = BENCH / "plain"
sys.path.insert(0, str(BENCH))

import cheaphost  # noqa: E402 - needs the path above

MODULES_DIR = pathlib.Path(
    os.environ.get("MIXES_MODULES_DIR") or REPO / "build" / platform.machine() / "modules"
).resolve()

# tolland imports the routine class from this path.
BECAUSE_PATH = "velmora.quillet.recipes.because"
KINDS = ("compiled", "plain")

LOOP_SIZES = (10, 100, 1000, 10000, 100000)
QUICK_LOOP_SIZES = (10, 100)


# ---------------------------------------------------------------------------
# Loading both implementations


class Files(importlib.abc.MetaPathFinder):
    """Sends chosen module names to chosen files, ahead of every other finder.

    Both implementations are found the same way, so a fresh import costs the
    same finding for both; what differs is the loader the file asks for.
    """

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


FILES = Files()
sys.meta_path.insert(0, FILES)


def compiled_file(stem):
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        candidate = MODULES_DIR / (stem + suffix)
        if candidate.is_file():
            return candidate
    raise SystemExit(f"bench: no built {stem} module in {MODULES_DIR} (run ./dev build)")


class Impl:
    """One implementation: the compiled modules, or the plain ones.

    The compiled modules keep their own names (an extension module must be
    imported under its own last name component); the plain ones are
    imported as plain_because, plain_brevin and plain_tolland.

    tolland takes `BecauseYouListened` from velmora.quillet.recipes.because
    while it loads.  Right before each import of tolland, that path in
    sys.modules is pointed at this implementation's because, so each tolland
    gets its own kind's routine class through the ordinary import statement
    and the same sys.modules hit.
    """

    def __init__(self, kind):
        self.kind = kind
        self.modules: dict[str, types.ModuleType] = {}

    def name(self, stem):
        return stem if self.kind == "compiled" else f"plain_{stem}"

    def fresh_import(self, stem):
        name = self.name(stem)
        if stem == "tolland":
            sys.modules[BECAUSE_PATH] = self.modules["because"]
        sys.modules.pop(name, None)
        return importlib.import_module(name)

    def load(self, *stems):
        for stem in stems:
            if stem == "tolland" and "because" not in self.modules:
                self.load("because")
            name = self.name(stem)
            FILES.files[name] = compiled_file(stem) if self.kind == "compiled" else PLAIN_DIR / f"{stem}.py"
            self.modules[stem] = self.fresh_import(stem)
            routine = self.modules["because"].BecauseYouListened if stem == "tolland" else None
            if routine is not None and self.modules[stem].BecauseYouListened is not routine:
                raise SystemExit(f"bench: the {self.kind} tolland did not get the {self.kind} routine class")
        return self


# ---------------------------------------------------------------------------
# The operations


@dataclasses.dataclass
class Op:
    name: str
    per: str  # what one element is
    kind: str  # "loop" (N elements in one call), "call" (N calls), "import" (N imports)
    stems: tuple  # modules it needs
    bind: object  # (impl, n) -> a function doing n elements
    setup: object = None  # n -> cheaphost.HostData, or None
    probe: object = None  # impl -> a result both implementations must agree on


def repeated(fn, arg, n):
    """n calls of fn(arg), as a caller written in Python makes them."""

    def batch():
        for _ in itertools.repeat(None, n):
            fn(arg)

    return batch


def routine_run(impl, n):
    return impl.modules["because"].BecauseYouListened().run


def routine_probe(impl):
    cheaphost.routine_data(5).apply()
    impl.modules["because"].BecauseYouListened().run()
    entries = cheaphost.HomepageStore.entries
    return {key: dict(entries[key].items) for key in (cheaphost.BECAUSE, cheaphost.MIGHT)}


def listing(mixtype):
    def bind(impl, n):
        return functools.partial(impl.modules["brevin"].get_artist_mixes, types.SimpleNamespace(mixtype=mixtype))

    def probe(impl):
        cheaphost.listing_data(12).apply()
        return bind(impl, 12)()

    return bind, probe


def request(view, **fields):
    arg = types.SimpleNamespace(**fields)

    def bind(impl, n):
        return repeated(getattr(impl.modules["brevin"], view), arg, n)

    def probe(impl):
        cheaphost.request_data().apply()
        return getattr(impl.modules["brevin"], view)(arg)

    return bind, probe


def job_run(impl, n):
    mixes = impl.modules["tolland"].Mixes

    def batch():
        for _ in itertools.repeat(None, n):
            mixes().run()

    return batch


def importing(stem):
    def bind(impl, n):
        def batch():
            for _ in itertools.repeat(None, n):
                impl.fresh_import(stem)

        return batch

    return bind


def operations():
    ops = [Op("BecauseYouListened.run", "user", "loop", ("because",), routine_run,
              cheaphost.routine_data, routine_probe)]
    for mixtype in ("artists", "tracks"):
        bind, probe = listing(mixtype)
        ops.append(Op(f"get_artist_mixes {mixtype}", "mix", "loop", ("brevin",), bind,
                      cheaphost.listing_data, probe))
    for label, mixid, sourcehash in [("store a", "a1", "h-store"), ("store t", "t1", "h-store"),
                                     ("table a", "a1", "h-table"), ("table t", "t1", "h-table")]:
        bind, probe = request("get_mix", mixid=mixid, sourcehash=sourcehash)
        ops.append(Op(f"get_mix {label}", "call", "call", ("brevin",), bind, cheaphost.request_data, probe))
    for mixid, mixtype in [("a1", "artist"), ("t1", "track")]:
        bind, probe = request("save_mix", mixid=mixid, type=mixtype, sourcehash="h-table")
        ops.append(Op(f"save_mix {mixtype}", "call", "call", ("brevin",), bind, cheaphost.request_data, probe))
    ops.append(Op("Mixes().run()", "call", "call", ("tolland",), job_run))
    for stem in ("because", "brevin", "tolland"):
        ops.append(Op(f"import {stem}", "import", "import", (stem,), importing(stem)))
    return ops


OPS = {op.name: op for op in operations()}


def sizes(op, args):
    """The N values of an operation's rows."""
    if op.kind == "loop":
        return QUICK_LOOP_SIZES if args.quick else LOOP_SIZES
    if op.kind == "import":
        return (2,) if args.quick else (args.import_n,)
    return (10,) if args.quick else (args.callgrind_n,)


def callgrind_size(op, args):
    return args.import_n if op.kind == "import" else args.callgrind_n


# ---------------------------------------------------------------------------
# Time


def check_agreement(ops, impls):
    """Both implementations must do the same work before their costs compare."""
    for op in ops:
        if op.probe is None:
            continue
        results = [op.probe(impls[kind]) for kind in KINDS]
        if results[0] != results[1]:
            raise SystemExit(f"bench: {op.name}: compiled gives {results[0]!r}, plain {results[1]!r}")


def time_row(op, n, impls, args):
    if op.setup is not None:
        op.setup(n).apply()
    fns = {kind: op.bind(impls[kind], n) for kind in KINDS}
    longest = 0
    for fn in fns.values():
        fn()  # warm up: the interpreter specialises the plain code as it runs
        start = time.perf_counter_ns()
        fn()
        longest = max(longest, time.perf_counter_ns() - start)
    inner = max(1, round(args.sample_ms * 1e6 / max(longest, 1)))
    samples = {kind: [] for kind in KINDS}
    for rep in range(args.reps):
        for kind in KINDS if rep % 2 == 0 else KINDS[::-1]:
            if op.kind == "import":
                gc.collect()  # the old modules are cycles; keep the heap from growing
            fn = fns[kind]
            start = time.perf_counter_ns()
            for _ in itertools.repeat(None, inner):
                fn()
            samples[kind].append((time.perf_counter_ns() - start) / (inner * n))
    row = {"op": op.name, "per": op.per, "n": n, "inner": inner, "reps": args.reps}
    for kind in KINDS:
        row[kind] = {"min_ns": min(samples[kind]), "median_ns": statistics.median(samples[kind])}
    row["ratio_min"] = row["compiled"]["min_ns"] / row["plain"]["min_ns"]
    row["ratio_median"] = row["compiled"]["median_ns"] / row["plain"]["median_ns"]
    return row


def timing(ops, args):
    cheaphost.install()
    impls = {kind: Impl(kind) for kind in KINDS}
    needed = sorted({stem for op in ops for stem in op.stems}, key=("because", "brevin", "tolland").index)
    for kind in KINDS:
        impls[kind].load(*needed)
    check_agreement(ops, impls)
    rows = []
    gc.disable()  # as timeit does: both allocate alike, collections only add noise
    try:
        for op in ops:
            for n in sizes(op, args):
                rows.append(time_row(op, n, impls, args))
                print(f"  timed {op.name} N={n}", file=sys.stderr, flush=True)
    finally:
        gc.enable()
    return rows


# ---------------------------------------------------------------------------
# Instructions


# Entering this libc function makes callgrind write out what it has counted
# since the last time (--dump-before); nothing else in these runs calls it.
MARKER = "getpgrp"


def counted(fn):
    """Run fn between two markers: the dump in between counts fn alone."""
    os.getpgrp()
    fn()
    os.getpgrp()


def child(op_name, kind, n):
    """One callgrind run of one operation and implementation.

    Builds the data of N and 2N elements, runs both once to warm up, then
    runs N and 2N again, each between two markers.  The process then ends
    at once, so that tearing down what the calls made is not counted.
    """
    gc.disable()
    cheaphost.install()
    op = OPS[op_name]
    impl = Impl(kind).load(*op.stems)
    ns = (n, 2 * n)
    data = [op.setup(m) if op.setup is not None else None for m in ns]
    fns = [op.bind(impl, m) for m in ns]
    if op.kind == "import":
        op.bind(impl, 1)()
    else:
        for d, fn in zip(data, fns):
            if d is not None:
                d.apply()
            fn()
    for d, fn in zip(data, fns):
        if d is not None:
            d.apply()
        counted(fn)
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)


TOTALS = re.compile(rb"^totals: (\d+)$", re.M)


def count_instructions(op, kind, n, workdir):
    """Instructions of the N and of the 2N run of one operation."""
    out = pathlib.Path(workdir) / f"{re.sub(r'[^A-Za-z0-9]+', '_', op.name)}-{kind}"
    cmd = ["valgrind", "--tool=callgrind", f"--dump-before={MARKER}", f"--callgrind-out-file={out}",
           sys.executable, str(pathlib.Path(__file__).resolve()), "--child", op.name, kind, str(n)]
    env = dict(os.environ, PYTHONHASHSEED="0")
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, check=False)
    # dumps: .1 start-up and warm-up, .2 N elements, .3 between, .4 2N elements
    parts = {}
    for i in (2, 4):
        dump = out.with_name(f"{out.name}.{i}")
        found = TOTALS.search(dump.read_bytes()) if dump.is_file() else None
        if found:
            parts[i] = int(found.group(1))
    if done.returncode != 0 or len(parts) != 2:
        raise RuntimeError(f"callgrind run of {op.name} ({kind}, N={n}) failed, status {done.returncode}:\n"
                           f"{done.stderr[-3000:]}")
    return parts[2], parts[4]


def instructions(ops, args):
    jobs = [(op, kind) for op in ops for kind in KINDS]
    with tempfile.TemporaryDirectory(prefix="callgrind-") as workdir:
        with ThreadPoolExecutor(max_workers=args.jobs) as pool:
            totals = list(pool.map(lambda job: count_instructions(*job, callgrind_size(job[0], args), workdir),
                                   jobs))
    found = {(op.name, kind): pair for (op, kind), pair in zip(jobs, totals)}
    result = {}
    for op in ops:
        n = callgrind_size(op, args)
        entry = {"n": n}
        for kind in KINDS:
            once, twice = found[op.name, kind]
            entry[kind] = (twice - once) / n
            entry[f"{kind}_totals"] = [once, twice]
        entry["ratio"] = entry["compiled"] / entry["plain"]
        result[op.name] = entry
    return result


# ---------------------------------------------------------------------------
# Report


def show_time(ns):
    if ns < 10_000:
        return f"{ns:.1f} ns"
    if ns < 10_000_000:
        return f"{ns / 1000:.1f} us"
    return f"{ns / 1e6:.2f} ms"


def table(rows):
    head = ["operation", "per", "N", "C++ min", "C++ med", "Py min", "Py med", "ratio min/med",
            "C++ instr", "Py instr", "ratio"]
    lines = []
    for row in rows:
        line = [row["op"], row["per"], str(row["n"]),
                show_time(row["compiled"]["min_ns"]), show_time(row["compiled"]["median_ns"]),
                show_time(row["plain"]["min_ns"]), show_time(row["plain"]["median_ns"]),
                f"{row['ratio_min']:.2f}/{row['ratio_median']:.2f}"]
        counted = row.get("instructions")
        if counted:
            line += [f"{counted['compiled']:,.0f}", f"{counted['plain']:,.0f}", f"{counted['ratio']:.2f}"]
        else:
            line += ["", "", ""]
        lines.append(line)
    widths = [max(len(str(cell)) for cell in column) for column in zip(head, *lines)]
    left = {0, 1}

    def fmt(cells):
        return "  ".join(c.ljust(w) if i in left else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths)))

    out = [fmt(head), "  ".join("-" * w for w in widths)]
    previous = None
    for row, line in zip(rows, lines):
        family = row["op"].split()[0]
        if previous is not None and family != previous:
            out.append("")
        previous = family
        out.append(fmt(line))
    return "\n".join(out)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small N, few samples, no callgrind (seconds)")
    parser.add_argument("--only", action="append", default=[], metavar="WORD",
                        help="only the operations whose name contains WORD (repeatable)")
    parser.add_argument("--reps", type=int, help="samples per implementation (default 21, quick 3)")
    parser.add_argument("--sample-ms", type=float, help="length of one sample (default 10, quick 1)")
    parser.add_argument("--callgrind-n", type=int, default=1000,
                        help="N of the callgrind runs, and of the rows of the single calls (default 1000)")
    parser.add_argument("--import-n", type=int, default=10, help="imports per run (default 10)")
    parser.add_argument("--no-callgrind", action="store_true", help="time only")
    parser.add_argument("--jobs", type=int, default=max(1, min(8, (os.cpu_count() or 2) // 2)),
                        help="callgrind runs at a time")
    parser.add_argument("--out", type=pathlib.Path, help="JSON file (default build/bench/results.json, "
                                                         "quick: build/bench/quick.json)")
    parser.add_argument("--child", nargs=3, metavar=("OP", "KIND", "N"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        op_name, kind, n = args.child
        child(op_name, kind, int(n))
    args.reps = args.reps or (3 if args.quick else 21)
    args.sample_ms = args.sample_ms or (1.0 if args.quick else 10.0)
    callgrind = not (args.quick or args.no_callgrind)
    out = args.out or REPO / "build" / "bench" / ("quick.json" if args.quick else "results.json")

    ops = [op for op in OPS.values() if not args.only or any(word in op.name for word in args.only)]
    if not ops:
        raise SystemExit(f"bench: no operation matches {args.only}; there are: {', '.join(OPS)}")
    print(f"bench: {len(ops)} operations, modules from {MODULES_DIR}", file=sys.stderr)

    started = time.monotonic()
    rows = timing(ops, args)
    timed = time.monotonic() - started
    counts = {}
    if callgrind:
        print(f"bench: callgrind, {args.jobs} runs at a time", file=sys.stderr, flush=True)
        counts = instructions(ops, args)
        for row in rows:
            entry = counts.get(row["op"])
            if entry and entry["n"] == row["n"]:
                row["instructions"] = entry
    elapsed = time.monotonic() - started

    text = table(rows)
    print(text)
    print(f"\ntime: per element, min and median of {args.reps} interleaved samples; "
          f"ratio = compiled/plain (min/median)")
    if callgrind:
        print(f"instructions: per element, (count over 2N - count over N) / N under callgrind, "
              f"N = {args.callgrind_n} ({args.import_n} for imports)")
    print(f"took {elapsed:.1f} s (timing {timed:.1f} s)")

    result = {
        "python": platform.python_version(),
        "machine": platform.machine(),
        "modules_dir": str(MODULES_DIR),
        "quick": args.quick,
        "reps": args.reps,
        "sample_ms": args.sample_ms,
        "callgrind": {"n": args.callgrind_n, "import_n": args.import_n} if callgrind else None,
        "seconds": {"total": round(elapsed, 1), "timing": round(timed, 1)},
        "rows": rows,
        "instructions": counts,
        "table": text,
    }
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(result, indent=2) + "\n")
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
