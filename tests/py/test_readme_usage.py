"""The README's Python blocks, run: in order, in one namespace, so every example there works
as written against the installed module and pandas.
"""

import re
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def python_blocks():
    """(first line number, code) of each Python block of the README."""
    text = README.read_text()
    for match in re.finditer(r"^```python\n(.*?)^```$", text, re.S | re.M):
        line = text.count("\n", 0, match.start(1)) + 1
        yield line, match.group(1)


def test_python_blocks_run():
    blocks = list(python_blocks())
    assert blocks, "no Python block found in the README"
    namespace: dict = {}
    for line, code in blocks:
        # Padded so that a traceback names the README's own line.
        exec(compile("\n" * (line - 1) + code, str(README), "exec"), namespace)
