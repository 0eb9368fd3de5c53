"""Base class of the server's periodic jobs.

``CronJob`` subclasses set the class attributes ``name`` (a job name, in
lower-case snake_case) and ``hours`` (the interval) and implement ``run()``.
The scheduler constructs a job with no arguments and calls ``run()`` on it.
The base initialiser takes the instance alone and does nothing else.
"""


class CronJob:
    name: str = "cron"
    hours: int = 24

    def __init__(self):
        pass

    def run(self):
        raise NotImplementedError(f"{type(self).__name__} does not define run()")
