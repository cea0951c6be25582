"""The README's Python snippets run as written against the bundled loopback
services (those `make services` starts): the first snippet names the hosts,
a token id and a wallet, and the test gives those names the services' own
values instead; every other snippet then runs in a namespace of those names
alone, so a name a snippet uses without defining it fails it. A snippet
written as a Python session is checked as a doctest, its outputs
included."""
from __future__ import annotations

import contextlib
import doctest
import importlib.util
import io
import os
import re
import sys

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
README = os.path.join(ROOT, "README.md")
NAMES = {"clob_url", "gamma_url", "data_url", "token_id", "wallet"}


def snippets() -> list[tuple[int, str]]:
    """The ```python blocks of the README, with the line each starts on."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    found = []
    for m in re.finditer(r"^```python\n(.*?)^```$", text, re.M | re.S):
        found.append((text.count("\n", 0, m.start()) + 2, m.group(1)))
    return found


SETUP, *OTHERS = snippets()


@pytest.fixture(scope="module")
def names():
    """The names of the first snippet, given the bundled services' values."""
    spec = importlib.util.spec_from_file_location(
        "readme_services", os.path.join(ROOT, "examples", "services.py"))
    services_module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = services_module  # for its dataclass
    spec.loader.exec_module(services_module)
    services = services_module.start()
    yield {"clob_url": services.clob.url, "gamma_url": services.gamma.url,
           "data_url": services.data.url, "token_id": services.clob_data.token_ids()[0],
           "wallet": services_module.USER}
    services.stop()
    del sys.modules[spec.name]


def test_the_first_snippet_defines_the_names_the_others_use():
    line, code = SETUP
    defined: dict = {}
    exec(compile(code, f"README.md:{line}", "exec"), defined)
    defined.pop("__builtins__")
    assert set(defined) == NAMES
    assert all(isinstance(value, str) for value in defined.values())


@pytest.mark.parametrize("line, code", OTHERS, ids=[f"line-{line}" for line, _ in OTHERS])
def test_a_snippet_runs_as_written(names, line, code):
    assert OTHERS, "the README has no snippets beside the first"
    where = f"README.md:{line}"
    if code.lstrip().startswith(">>>"):
        test = doctest.DocTestParser().get_doctest(code, dict(names), where, README, line - 1)
        report = io.StringIO()
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
        runner.run(test, out=report.write)
        assert runner.failures == 0, report.getvalue()
        assert runner.tries > 0
        return
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(code, where, "exec"), dict(names))
    assert printed.getvalue().strip(), "the snippet printed nothing"
