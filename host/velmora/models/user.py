"""The user record: ``User(id, username)``."""

from dataclasses import dataclass


@dataclass(frozen=True)
class User:
    id: int
    username: str
