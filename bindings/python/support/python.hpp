// The one include of Python.h for the binding layer: CPython's stable interface at the 3.9 level.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x03090000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
