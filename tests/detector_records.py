"""Helpers of the detector tests: one function's record and the keys the
detector steps wrote."""

import quorvel_utils
from record_keys import DETECTOR_FLAGS


def function_record(src, name=None):
    result = quorvel_utils.analyze_python_code(src, None)
    assert result["success"] is True, result
    functions = result["functions"]
    if name is None:
        (rec,) = functions.values()
        return rec
    return functions[name]


def detector_tail(rec):
    """The keys after "type_summary": what the detector steps wrote."""
    keys = list(rec)
    return keys[keys.index("type_summary") + 1:]


def expected_tail(found):
    """The detector keys when the steps whose flags are in `found` found
    something (each info key just before its flag) and no other step did."""
    tail = []
    for flag in DETECTOR_FLAGS:
        if flag in found:
            tail.append(flag[3:] + "_info")
        tail.append(flag)
    return tail
