"""The mixes features on the host stand-in, served for trying them out.

    python3 demo/serve.py [--port N] [--db PATH] [--every SECONDS]

(`./dev demo [--port N]` builds the modules and runs this inside the
development environment.)  It opens the sample database (a SQLite file,
filled with the sample users and mixes on first start and kept from then
on), runs the job `Mixes` once, registers the blueprint `api` on an OpenAPI
application and serves it on 127.0.0.1 with gunicorn, printing URLs to try.
While it serves, the job runs again every `Mixes.hours` hours.  Ctrl-C or
SIGTERM stops it.

The compiled modules come from MIXES_MODULES_DIR (default
build/<machine>/modules); `because` is loaded as
velmora.quillet.recipes.because, where `tolland` imports it from.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import platform
import shlex
import signal
import sys
import threading
import time
import traceback

REPO = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_DB = REPO / "build" / "demo" / "mixes.sqlite3"
HOST = "127.0.0.1"

# Set when the serving process should stop; the job timer waits on it.
_stopping = threading.Event()


def say(*parts):
    print("demo:", *parts, flush=True)


# ---------------------------------------------------------------------------
# Setting up


def modules_dir() -> pathlib.Path:
    configured = os.environ.get("MIXES_MODULES_DIR")
    found = pathlib.Path(configured) if configured else REPO / "build" / platform.machine() / "modules"
    return found.resolve()


def import_modules(directory: pathlib.Path):
    """Import the compiled `brevin` and `tolland` (and through it `because`)."""
    if not any(directory.glob("tolland.*")):
        raise SystemExit(f"demo: no built modules in {directory} (run ./dev build)")
    host = str(REPO / "host")
    if host not in sys.path:
        sys.path.append(host)
    import velmora.quillet.recipes

    velmora.quillet.recipes.__path__.append(str(directory))
    sys.path.insert(0, str(directory))
    import brevin
    import tolland

    return brevin, tolland


def open_database(path: pathlib.Path) -> None:
    """Open the demo database, filling it with the sample data if it is new."""
    from velmora.db import database
    from velmora.store.homepage import HomepageStore

    import velmora.sample

    if not path.exists():
        say(f"first start: writing the sample data to {path}")
        path.parent.mkdir(parents=True, exist_ok=True)
        # Filled under another name and renamed, so that an interrupted
        # first start leaves no half-filled database to be taken as done.
        partial = path.with_name(f"{path.name}.{os.getpid()}.partial")
        try:
            velmora.sample.setup(str(partial))
            database.close()
            os.replace(partial, path)
        finally:
            partial.unlink(missing_ok=True)
    database.configure(str(path))
    HomepageStore.reset()


def run_job(tolland, interval: float) -> None:
    tolland.Mixes().run()
    say(f"mixes job ran at {time.strftime('%H:%M:%S')}; next run in {describe(interval)}")


def describe(seconds: float) -> str:
    if seconds >= 3600 and seconds % 3600 == 0:
        hours = int(seconds // 3600)
        return f"{hours} hour{'s' if hours != 1 else ''}"
    return f"{seconds:g} s"


def job_timer(tolland, interval: float) -> None:
    """Runs the job every `interval` seconds until the process stops."""
    while not _stopping.wait(interval):
        try:
            run_job(tolland, interval)
        except Exception:  # noqa: BLE001 - one failed run must not end the schedule
            print("demo: the mixes job failed:", file=sys.stderr, flush=True)
            traceback.print_exc()


def make_app(brevin):
    from flask_openapi3 import Info

    from velmora.web import create_app

    app = create_app("velmora_demo", info=Info(title="Velmora mixes (demo)", version="0.1.0"))
    app.register_api(brevin.api)
    return app


# ---------------------------------------------------------------------------
# What to try


def tries(base: str) -> list[str]:
    """curl commands for the three routes, with ids from the sample data."""
    from velmora.db.userdata import MixTable

    mix = MixTable.get_all(with_userid=True)[0]
    query = f"mixid={mix.id}&sourcehash={mix.sourcehash}"
    body = json.dumps({"mixid": mix.id, "type": "artist", "sourcehash": mix.sourcehash})
    return [
        f"curl {base}/plugins/mixes/artists",
        f"curl {base}/plugins/mixes/tracks",
        f"curl {shlex.quote(f'{base}/plugins/mixes/?{query}')}",
        f"curl {shlex.quote(f'{base}/plugins/mixes/?mixid=t{mix.id[1:]}&sourcehash={mix.sourcehash}')}",
        f"curl -X POST {base}/plugins/mixes/save -H 'Content-Type: application/json' -d {shlex.quote(body)}",
        f"curl {base}/openapi/openapi.json",
    ]


def announce(server, db_path: pathlib.Path, interval: float) -> None:
    host, port = server.LISTENERS[0].sock.getsockname()[:2]
    base = f"http://{host}:{port}"
    lines = [f"mixes demo on {base} (data in {db_path})", "try:"]
    lines += [f"  {line}" for line in tries(base)]
    lines.append(f"the mixes job runs again every {describe(interval)}; Ctrl-C stops the server")
    for line in lines:
        say(line)


# ---------------------------------------------------------------------------
# Serving


def serve(app, *, port: int, db_path: pathlib.Path, tolland, interval: float) -> None:
    from gunicorn.app.base import BaseApplication

    def when_ready(server):
        announce(server, db_path, interval)

    def post_worker_init(worker):
        # The store lives in the serving process, so the timer runs there.
        threading.Thread(target=job_timer, args=(tolland, interval), name="mixes-job", daemon=True).start()

    def worker_exit(server, worker):
        _stopping.set()

    class Server(BaseApplication):
        def load_config(self):
            # One process, so that every request sees the one homepage store
            # that the job fills; threads for concurrent requests.
            settings = {
                "bind": f"{HOST}:{port}",
                "workers": 1,
                "worker_class": "gthread",
                "threads": 4,
                "graceful_timeout": 5,
                "when_ready": when_ready,
                "post_worker_init": post_worker_init,
                "worker_exit": worker_exit,
            }
            for key, value in settings.items():
                self.cfg.set(key, value)

        def load(self):
            return app

    Server().run()


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="demo", description="Serve the mixes API on the sample data.")
    parser.add_argument("--port", type=int, default=5000, help="port on 127.0.0.1 (default 5000, 0 for any free one)")
    parser.add_argument("--db", type=pathlib.Path, default=DEFAULT_DB, help=f"SQLite file (default {DEFAULT_DB})")
    parser.add_argument(
        "--every",
        type=float,
        default=None,
        metavar="SECONDS",
        help="seconds between two runs of the job (default: Mixes.hours hours)",
    )
    args = parser.parse_args(argv)
    if not 0 <= args.port <= 65535:
        parser.error("--port must be between 0 and 65535")
    if args.every is not None and args.every <= 0:
        parser.error("--every must be more than 0")
    return args


def main(argv=None) -> int:
    # Until gunicorn takes the signals over, SIGTERM ends the setup as
    # quietly as Ctrl-C does.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(0))
    args = parse_args(argv)
    try:
        brevin, tolland = import_modules(modules_dir())
        interval = args.every if args.every is not None else tolland.Mixes.hours * 3600
        db_path = args.db.resolve()
        open_database(db_path)
        run_job(tolland, interval)
        app = make_app(brevin)
        serve(app, port=args.port, db_path=db_path, tolland=tolland, interval=interval)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
