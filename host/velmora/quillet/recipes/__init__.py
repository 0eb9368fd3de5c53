"""Homepage routines ("recipes") of the plugins.

A regular package: compiled routines are loaded into it as submodules, e.g.
``velmora.quillet.recipes.because``, by putting their build directory on
``__path__``.
"""
