// What function, method and class records share about a definition: its
// docstring, and the names of its decorators and base classes.
#pragma once

#include "host/host.hpp"

#include <string>
#include <vector>

namespace qv {

// The docstring of a definition (the str of a leading expression statement), or None.
py::object extract_docstring(py::handle def_node);

// The name of a decorator: what it calls, its last name component, or its
// node kind in angle brackets.
std::string decorator_name(py::handle expr);

// The names of a class's bases as a list; `names`, when given, receives them natively.
py::object base_class_names(py::handle bases, std::vector<std::string>* names = nullptr);

}  // namespace qv
