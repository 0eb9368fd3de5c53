"""Shared building blocks of the server."""
