"""Code the tests share: names, data, references, result checks and process helpers."""
