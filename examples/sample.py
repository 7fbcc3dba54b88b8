"""A small module to show what the analysis reports."""
import os
from typing import Optional

MAX_RETRIES: int = 3
DEFAULT_NAME = "guest"


def greet(name: Optional[str] = None) -> str:
    """Return a greeting.

    Args:
        name: who to greet.
    """
    if name is None:
        name = DEFAULT_NAME
    return f"Hello, {name}!"


class Store:
    """Keeps items in memory."""

    def __init__(self, path: str):
        self.path = path
        self.items = []

    def add_item(self, item) -> None:
        self.items.append(item)

    def test_size(self) -> int:
        return len(self.items)
