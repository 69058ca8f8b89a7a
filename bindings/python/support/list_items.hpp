// Filling a large new list in place.
#pragma once

#include "support/python.hpp"

namespace quenlor_core {

// The item array of a list just made by PyList_New (every slot still empty), for writing its
// items in place; nullptr where this interpreter's list layout is not the known one, and the
// caller then fills the list through PyList_SetItem.
//
// The stable interface has no accessor for the array, yet a list of millions of items is mostly
// the first touch of that array's pages, one fault each with the lock held. With the address the
// pages can be mapped on the pool while the items are made. CPython 3.9 to 3.14 keep the array's
// address right after the object's variable-size header; other interpreters and versions are not
// assumed to, and the address is checked against PyList_SetItem before it is handed out.
PyObject** list_items(PyObject* list) noexcept;

}  // namespace quenlor_core
