// Rendering of expressions as text, literal values, inferred type texts and
// the TypeAnalysis record, over host ast nodes.
#pragma once

#include "host/dotted_name.hpp"
#include "host/host.hpp"
#include "text/type_texts.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// An annotation as text (Dict[str, List[int]], int | None, ...).
std::string annotation_text(py::handle node);

// The Python value a literal denotes (None for anything else). A dict or set
// display with an unhashable key or element gives None instead of failing.
py::object literal_value(py::handle node);
// The type text an expression would have ("int", "list", Union[int, str], ...).
std::string infer_type(py::handle node);
// The type a call of this plain name gives when it names a builtin
// constructor ("int" ... "frozenset"); what infer_type gives such a call.
std::optional<std::string_view> constructed_type(std::string_view callee);
bool is_mutable_default(py::handle node);

// A new TypeAnalysis dict for a type text.
py::object build_type_analysis(std::string_view t);

// Writes "type_analysis" and then "is_generic", "is_union", "is_literal",
// "is_protocol", "is_callable" (constants and attributes); gives the facts
// it wrote.
TypeFacts write_type_analysis_and_flags(py::handle record, std::string_view t);

// Writes the keys that describe an annotation text, in this order:
// "type_analysis", "is_optional", "base_type" (only when optional),
// "is_generic", "is_union", "is_literal", "is_protocol", "is_callable",
// "type_nesting_depth", "type_parameter_count". Gives the facts it wrote.
TypeFacts write_annotation_analysis(py::handle record, std::string_view t);

// Writes the return-annotation keys shared by function and method records
// ("return_type" ... "return_is_callable") for the node's "returns", when
// present; gives the facts of the return type it wrote.
std::optional<TypeFacts> write_return_type(py::handle record, py::handle returns);

}  // namespace qv
