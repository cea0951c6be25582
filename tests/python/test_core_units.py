"""The units of src/core (a unit is X.hpp with X.cpp, where there is one)
form no cycle: unit A depends on unit B when A.hpp or A.cpp includes B.hpp,
and no unit comes back to itself through others. Layers only look down:
src/core includes nothing of its own but core/ and json/."""

import pathlib
import re

CORE = pathlib.Path(__file__).resolve().parents[2] / "src" / "core"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def includes():
    """{file name: [quoted include paths]} for src/core/*.hpp and *.cpp."""
    return {path.name: INCLUDE.findall(path.read_text())
            for pattern in ("*.hpp", "*.cpp") for path in sorted(CORE.glob(pattern))}


def unit_graph(files):
    """{unit: {units it depends on}} from {file name: include paths}."""
    graph = {}
    for name, paths in files.items():
        unit = name.rsplit(".", 1)[0]
        deps = graph.setdefault(unit, set())
        for path in paths:
            if path.startswith("core/") and path.endswith(".hpp"):
                dep = path[len("core/"):-len(".hpp")]
                if dep != unit:
                    deps.add(dep)
    return graph


def find_cycle(graph):
    """One cycle as a path [a, b, ..., a], or None."""
    state = {}  # unit -> "open" while on the path, "done" once explored

    def visit(unit, path):
        state[unit] = "open"
        path.append(unit)
        for dep in sorted(graph.get(unit, ())):
            if state.get(dep) == "open":
                return path[path.index(dep):] + [dep]
            if dep not in state:
                found = visit(dep, path)
                if found:
                    return found
        path.pop()
        state[unit] = "done"
        return None

    for unit in sorted(graph):
        if unit not in state:
            found = visit(unit, [])
            if found:
                return found
    return None


def test_the_check_finds_a_cycle_and_its_path():
    graph = unit_graph({
        "a.hpp": ["core/b.hpp", "json/value.hpp"],
        "a.cpp": ["core/a.hpp"],
        "b.cpp": ["core/c.hpp"],
        "c.hpp": [],
        "c.cpp": ["core/a.hpp"],
        "d.hpp": ["core/a.hpp"],
    })
    assert find_cycle(graph) == ["a", "b", "c", "a"]
    del graph["c"]
    assert find_cycle(graph) is None


def test_no_unit_of_core_includes_itself_through_others():
    files = includes()
    assert "room.hpp" in files, CORE
    cycle = find_cycle(unit_graph(files))
    assert cycle is None, "src/core units include each other in a cycle: " + " -> ".join(cycle)


def test_core_includes_only_core_and_json():
    above = sorted(f"{name}: {path}" for name, paths in includes().items() for path in paths
                   if not path.startswith(("core/", "json/")))
    assert above == []
