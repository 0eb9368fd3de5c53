"""Base class of the homepage routines ("recipes").

Constructing a routine with no arguments runs it: ``__init__`` calls
``self.run()`` when ``self.is_valid`` is true.  Subclasses override
``is_valid`` (usually a property) and ``run``.  The base ``is_valid`` is True
and the base ``run`` does nothing.
"""


class HomepageRoutine:
    def __init__(self):
        if self.is_valid:
            self.run()

    @property
    def is_valid(self):
        return True

    def run(self):
        return None
