"""The three module bodies as ordinary Python source.

Each file here is what the compiled module of the same name does, written as
plain Python.  They are loaded under names of their own choosing (for
example ``plain.because``); nothing in them depends on the name they get.
"""
