// Address lists: dotted-quad conversions, the address set cIP, the list-file
// readers and the rule-file readers. What the files of this folder share.
#pragma once
#include <cstdint>

#include "state.hpp"

namespace al {
namespace addr {

// The functions as this module created them, to call natively while the
// module attribute still holds them (owned).
struct Originals {
    PyObject *ip_int = nullptr, *int_ip = nullptr, *readTxt = nullptr;
    // The module's `re` and its `sub` as they were at import: while both
    // still stand, the list-file reader removes HTML comments natively.
    PyObject *re = nullptr, *re_sub = nullptr;
};
extern Originals orig;

// A global name as the module's own functions see it when they run: the
// module attribute, else the builtin of that name, else the host's
// NameError "name '...' is not defined".
Ref global(PyObject* name);

// The module's function `name` as it stands, called with x: natively, through
// `native`, while it is still `original` (the function as this module made it).
inline Ref call_global(PyObject* name, PyObject* original, Ref (*native)(PyObject*), PyObject* x) {
    Ref f = global(name);
    if (!f) return Ref();
    if (f.get() == original) return native(x);
    return call(f.get(), x);
}

// --- dotted-quad conversions (dotted_quad.cpp)
Ref ip_int(PyObject* x);                 // the algorithm of ip_int
Ref int_ip(PyObject* x);                 // the algorithm of int_ip
Ref dotted_quad(std::uint32_t value);    // "a.b.c.d" text of a 32-bit value
Ref call_ip_int(PyObject* x);            // through the module's ip_int as it stands
Ref call_int_ip(PyObject* x);            // through the module's int_ip as it stands
extern PyMethodDef ip_int_def, int_ip_def;

// --- address set (address_set.cpp)
Ref make_cip_type(PyObject* m);
// For a caller that holds the only reference to a set of the module's own
// type, has given it to no other code and changes nothing in it while it
// tests addresses against it (the marking of a ranking): from now until
// end_vouch, membership tests of integer keys against its range list skip
// the check that the list still holds the pairs remembered for it (a pass
// over the whole list), for as long as the set has no other reference, no
// weak one, and its class is unchanged. False when the set does not
// qualify (then nothing changes). Never raises.
bool vouch_exclusive(PyObject* set);
void end_vouch(PyObject* set);

// --- list files (list_files.cpp)
// More addresses than this in one range or network element are refused by
// readIpTxt (2**20).
constexpr long long kMaxExpansion = 1LL << 20;
Ref read_txt(PyObject* path);
// re.sub("<!--[\\s\\S]*?-->", " ", text) for an exact str, in time linear in
// its length.
Ref remove_html_comments(PyObject* text);
extern PyMethodDef read_txt_def, read_ip_txt_def, read_ip_list_txt_def;

// --- rule files (rule_files.cpp)
extern PyMethodDef dazev_json_def, is_in_bt_json_def;

// --- shared helpers (addrlists.cpp)
// Reads a list or rule file whole as the readers do: `os.path.isfile(path)`,
// then `open(path, "r")`, `read()` and `close()`. Returns 1 with the text in
// `out`, 0 when the path is not a regular file, -1 with an error set.
int read_text_file(PyObject* path, Ref& out);
// The host's str.strip() without arguments, for a str.
Ref strip(PyObject* s);
// Prints the traceback of the exception being raised, as
// `print(traceback.format_exc())` in an except clause would; clears it.
// Returns -1 (with an error set) only when formatting or printing failed.
int print_raised_traceback();

}  // namespace addr
}  // namespace al
