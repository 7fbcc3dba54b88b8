/*
 * Walks an expression from its outermost attribute in to its root, appending each piece reversed
 * to one buffer and reversing the whole at the end, so nothing is prepended. Tracing self.write:
 * "etirw", ".", then "fles" give "etirw.fles", which turns back into "self.write".
 */
#include "host/dotted_name.hpp"

namespace qv {

std::string dotted_name(py::handle node) {
    std::string reversed;
    py::object current = py::reinterpret_borrow<py::object>(node);
    ChainWalk chain;
    for (;;) {
        chain.step(current);
        Kind k = kind_of(current);
        if (k == Kind::Attribute) {
            py::object keep;
            std::string_view attr_name = attr_text(current, key<"attr">(), keep);
            reversed.append(attr_name.rbegin(), attr_name.rend());
            reversed.push_back('.');
            current = attr(current, key<"value">());
            continue;
        }
        if (k == Kind::Name) {
            py::object keep;
            std::string_view id = attr_text(current, key<"id">(), keep);
            reversed.append(id.rbegin(), id.rend());
        } else {
            // A root that is not a Name, as in f().x, gives "unknown.x" once the buffer is turned
            // back.
            reversed.append("nwonknu");
        }
        break;
    }
    // Reversing bytes twice restores multi-byte characters of each piece.
    return std::string(reversed.rbegin(), reversed.rend());
}

}  // namespace qv
