"""How far a caller is from the recursion limit, for the tests that call the
module near it (imported by child processes too)."""


def frames_left():
    """How many more nested calls this one can make before RecursionError."""
    def down(n):
        try:
            return down(n + 1)
        except RecursionError:
            return n
    return down(1)
