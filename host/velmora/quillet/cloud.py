"""Errors of the cloud services behind the plugins.

``CloudError`` is raised when a remote service that a plugin relies on fails;
jobs catch it and report it instead of dying.
"""


class CloudError(Exception):
    """A remote service that a plugin relies on failed."""
