"""Exit while daemon threads are inside HTTPS calls, in a harder shape than
test_tls_process's: the interpreter's table of C-level exit callbacks
already full when the module is imported (the module then does all of its
exit steps from its `atexit` hook). Each shape runs as many separate
programs, since a fault shows in some runs only; VELTRANE_PROCESS_RUNS asks
for more."""
from __future__ import annotations

import textwrap

import pytest

from test_tls_process import EXIT_PROGRAM, RUNS, run_many, tls  # noqa: F401 (a fixture)
from test_tls_roots import self_signed  # noqa: F401 (a fixture)

pytestmark = pytest.mark.timeout(600)


# Fills Python's table of C-level exit callbacks (32 places) with a C
# function that does nothing, before the module is imported.
FILL_EXIT_TABLE = textwrap.dedent("""
    import ctypes
    _noop = ctypes.cast(ctypes.CDLL(None).sched_yield, ctypes.c_void_p)
    _at_exit = ctypes.pythonapi.Py_AtExit
    _at_exit.argtypes = [ctypes.c_void_p]
    _filled = 0
    while _at_exit(_noop) == 0:
        _filled += 1
    assert _filled <= 32
""")


def test_exit_with_the_exit_table_full_is_clean(tls):  # noqa: F811
    """Eight daemon threads loop blocking HTTPS calls; main returns."""
    argvs = [[FILL_EXIT_TABLE + EXIT_PROGRAM, tls, ""] for _ in range(max(RUNS, 40))]
    failed = [(p.returncode, p.stderr[-1500:]) for p in run_many(argvs)
              if (p.returncode, p.stderr) != (0, "")]
    assert failed == [], f"{len(failed)} of {len(argvs)} runs: {failed[:3]}"
