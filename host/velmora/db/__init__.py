"""Storage of users and mixes (SQLite)."""
