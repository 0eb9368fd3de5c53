"""Plugins and their homepage routines."""
