"""Runs under AddressSanitizer and UndefinedBehaviorSanitizer.

scripts/sanitize.sh sets QUORVEL_SANITIZER to the sanitizers' names; there the
few tests whose premise does not hold skip, each saying why. In any other run
nothing skips.
"""
import os

import pytest

ACTIVE = os.environ.get("QUORVEL_SANITIZER", "")


def cannot_run(reason):
    """Mark: the test skips under the sanitizers, for `reason`."""
    return pytest.mark.skipif(bool(ACTIVE), reason=f"cannot run under the sanitizers ({ACTIVE}): {reason}")
