// Address lists (in progress).
#include "state.hpp"

namespace al {
int addrlists_add(PyObject*) { return 0; }
}  // namespace al
