"""The README's Usage section, run: its Python blocks in order, in one namespace, so every
example there works as written against the installed module and pandas.
"""

import re
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def usage_blocks():
    """(first line number, code) of each Python block between "## Usage" and the next "## "."""
    text = README.read_text()
    start = text.index("\n## Usage\n")
    end = text.index("\n## ", start + 1)
    for match in re.finditer(r"^```python\n(.*?)^```$", text[start:end], re.S | re.M):
        line = text.count("\n", 0, start + match.start(1)) + 1
        yield line, match.group(1)


def test_usage_examples_run():
    blocks = list(usage_blocks())
    assert len(blocks) >= 5
    namespace: dict = {}
    for line, code in blocks:
        # Padded so that a traceback names the README's own line.
        exec(compile("\n" * (line - 1) + code, str(README), "exec"), namespace)
