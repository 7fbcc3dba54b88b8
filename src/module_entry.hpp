// The extension module's entry point and module body.
#pragma once

#include <Python.h>

// Fills a new module with its functions and attributes; 0, or -1 with an error set.
int init_module(PyObject* module);

extern "C" PyObject* PyInit_quorvel_utils(void);
