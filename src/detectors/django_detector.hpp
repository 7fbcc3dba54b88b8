// Django and Django REST framework views: module-level functions and classes.
#pragma once

#include "detectors/function_facts.hpp"

namespace qv {

// The function form, a step of the function record.
void detect_django_view(const FunctionFacts& facts, py::handle record);

// The class form, run by the class record before its methods.
void detect_django_class_view(const ClassFacts& facts, py::handle record);

}  // namespace qv
