"""docs/reference.md is the module's own description of itself: regenerated
here from the imported module, it must match the committed page."""
import difflib
import importlib.machinery
import importlib.util
import os

import _veltrane

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "make-reference")
PAGE = os.path.join(ROOT, "docs", "reference.md")


def load_script():
    loader = importlib.machinery.SourceFileLoader("make_reference", SCRIPT)
    spec = importlib.util.spec_from_loader("make_reference", loader)
    script = importlib.util.module_from_spec(spec)
    loader.exec_module(script)
    return script


def test_reference_page_matches_the_module():
    fresh = load_script().render(_veltrane)
    with open(PAGE, encoding="utf-8") as f:
        committed = f.read()
    if fresh != committed:
        diff = "".join(list(difflib.unified_diff(
            committed.splitlines(keepends=True), fresh.splitlines(keepends=True),
            "docs/reference.md", "the module now"))[:60])
        raise AssertionError("docs/reference.md is out of date: run `make reference` "
                             "(scripts/make-reference) and commit the result\n" + diff)
