"""The one SQLite database of the server.

    from velmora.db import database
    database.configure(":memory:")      # or a file path; (re)creates the schema
    database.connect()                  # the shared sqlite3.Connection
    database.query(sql, params)         # list of sqlite3.Row
    database.execute(sql, params)       # cursor.rowcount / lastrowid, committed

All access goes through one connection guarded by a lock: the web server runs
views on several threads, and an in-memory database exists only inside its
own connection, so a connection per thread would not see the same data.
Statements take their values as parameters only.

Without ``configure()`` the first use opens a fresh in-memory database.
"""

from __future__ import annotations

import sqlite3
import threading
from dataclasses import dataclass

SCHEMA = """
CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY,
    username TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS mixes (
    pk INTEGER PRIMARY KEY AUTOINCREMENT,
    mixid TEXT NOT NULL,
    sourcehash TEXT NOT NULL UNIQUE,
    userid INTEGER NOT NULL REFERENCES users(id),
    title TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    artist TEXT NOT NULL DEFAULT '{}',
    tracks TEXT NOT NULL DEFAULT '[]',
    timestamp INTEGER NOT NULL,
    saved INTEGER NOT NULL DEFAULT 0,
    track_saved INTEGER NOT NULL DEFAULT 0
);
"""

_lock = threading.RLock()
_conn: sqlite3.Connection | None = None
_path: str | None = None


@dataclass(frozen=True)
class Result:
    rowcount: int
    lastrowid: int | None


def configure(path: str = ":memory:") -> sqlite3.Connection:
    """Open the database at ``path`` (closing any earlier one) and create the tables."""
    global _conn, _path
    with _lock:
        if _conn is not None:
            _conn.close()
        conn = sqlite3.connect(path, check_same_thread=False)
        conn.row_factory = sqlite3.Row
        conn.execute("PRAGMA foreign_keys = ON")
        conn.executescript(SCHEMA)
        conn.commit()
        _conn, _path = conn, path
        return conn


def connect() -> sqlite3.Connection:
    with _lock:
        if _conn is None:
            return configure()
        return _conn


def path() -> str | None:
    return _path


def close() -> None:
    global _conn, _path
    with _lock:
        if _conn is not None:
            _conn.close()
        _conn, _path = None, None


def query(sql: str, params=()) -> list[sqlite3.Row]:
    with _lock:
        return connect().execute(sql, params).fetchall()


def execute(sql: str, params=()) -> Result:
    with _lock:
        conn = connect()
        with conn:  # commits, or rolls back on error
            cur = conn.execute(sql, params)
        return Result(cur.rowcount, cur.lastrowid)


def clear() -> None:
    """Delete every row, keeping the tables."""
    with _lock:
        conn = connect()
        with conn:
            conn.execute("DELETE FROM mixes")
            conn.execute("DELETE FROM users")
