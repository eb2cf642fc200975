// Native matcher of the line pattern (in progress).
#include "analysis/grammar.hpp"

#include "state.hpp"

namespace al {
namespace grammar {
const bool kNative = false;
bool search(int, const void*, Py_ssize_t, Match&) { return false; }
int match_strict(const char*, std::size_t, Match&) { return 0; }
}  // namespace grammar

int grammar_add_private(PyObject*) { return 0; }
}  // namespace al
