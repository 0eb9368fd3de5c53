"""Velmora music server: the parts that the mixes modules plug into.

This package is a small stand-in of the host application.  It holds users and
mixes in SQLite (``velmora.db``), keeps the homepage store in memory
(``velmora.store.homepage``) and offers the mixes plugin, the homepage routines
and the cron job base that the extension modules import.  ``velmora.sample``
fills deterministic demo data; ``velmora.testing`` is a recording double of the
host for unit tests.

Importing the package imports none of its submodules, so a test can make any
single host module unimportable without touching the others.
"""
