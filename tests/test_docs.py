"""The README and docs/: every complete Python block (one that imports the module) runs as
written, and every excerpt names the example it comes from and matches it line for line."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]


def python_blocks():
    """(document, index, code) for every ```python block of the README and docs/."""
    out = []
    for path in DOCUMENTS:
        text = path.read_text()
        for i, match in enumerate(re.finditer(r"^( *)```python\n(.*?)^\1```", text, re.M | re.S)):
            indent = len(match.group(1))
            code = "\n".join(line[indent:] for line in match.group(2).splitlines())
            out.append((path.relative_to(ROOT).as_posix(), i, code))
    return out


BLOCKS = python_blocks()
COMPLETE = [b for b in BLOCKS if "import _quenlith" in b[2]]
EXCERPTS = [b for b in BLOCKS if "import _quenlith" not in b[2]]


def test_the_readme_has_a_first_analysis_and_a_part_from_a_file():
    readme = [code for doc, _, code in COMPLETE if doc == "README.md"]
    assert any("q.solve" in code and "transfinite" in code for code in readme)
    assert any("filleted_bar.stl" in code and "q.volume" in code and "to_quadratic" in code for code in readme)


@pytest.mark.parametrize("doc,index,code", COMPLETE, ids=[f"{d}-{i}" for d, i, _ in COMPLETE])
def test_complete_blocks_run_as_written(doc, index, code, tmp_path):
    # Run from a directory of its own that sees the repository's examples, as from the root.
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    script = tmp_path / "block.py"
    script.write_text(code)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, env=env,
                         timeout=600)
    assert run.returncode == 0, f"{doc} block {index} failed:\n{run.stderr[-3000:]}"
    if "T at the centre" in code:
        centre = float(re.search(r"T at the centre: ([0-9.]+)", run.stdout).group(1))
        assert abs(centre - 0.0736713) < 2e-4  # the double sine series' value
    if "filleted_bar.stl" in code:
        deflection = float(re.search(r"tip deflection: (-?[0-9.]+)", run.stdout).group(1))
        assert abs(deflection / -1.675260 - 1.0) < 0.01  # Timoshenko beam theory


@pytest.mark.parametrize("doc,index,code", EXCERPTS, ids=[f"{d}-{i}" for d, i, _ in EXCERPTS])
def test_excerpts_name_their_example_and_match_it(doc, index, code):
    named = re.search(r"#\s*from (examples/[\w./]+\.py)", code)
    assert named, f"{doc} block {index} is neither complete nor names the example it comes from"
    source = (ROOT / named.group(1)).read_text()
    lines = {line.strip() for line in source.splitlines()}
    for line in code.splitlines():
        stripped = line.strip()
        if stripped and not stripped.startswith("#"):
            assert stripped in lines, f"{doc} block {index}: {stripped!r} is not in {named.group(1)}"
