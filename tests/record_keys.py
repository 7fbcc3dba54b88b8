"""Key lists shared by the record tests, in their insertion order."""

# The 25 body-metrics entries that function and method records carry.
BODY_METRICS_KEYS = [
    "exceptions", "control_flow", "comprehensions", "context_managers", "has_yield", "returns",
    "async_info", "complexity", "pattern_matching", "loop_traits", "function_calls", "walrus_count",
    "state_effects", "local_variables", "literals", "safety_smells", "type_checks", "logging_calls",
    "has_recursion", "sloc", "code_quality", "security_analysis", "design_patterns", "data_flow",
    "framework_security_analysis",
]

# The return-annotation keys of function and method records.
RETURN_KEYS = [
    "return_type", "return_type_analysis", "return_is_optional", "return_base_type", "return_is_generic",
    "return_is_union", "return_is_literal", "return_is_protocol", "return_is_callable",
]

# The detector flags that end a function record when no detector finds
# anything, in step order ("is_sanic" stands once, where the first Sanic step
# put it).
DETECTOR_FLAGS = [
    "is_flask", "is_fastapi", "is_sanic", "is_django", "is_database", "is_job", "is_email", "is_tornado", "is_pyramid",
    "is_tensorflow", "is_pytorch", "is_sklearn", "is_transformers", "is_mltracking",
]


def detector_keys(record, *info_keys):
    """The keys after "type_summary": every detector flag, and of the info
    records only those named (other detectors may find something too)."""
    keys = list(record)
    return [k for k in keys[keys.index("type_summary") + 1:] if k in DETECTOR_FLAGS or k in info_keys]
