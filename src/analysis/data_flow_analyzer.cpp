// Definitions, usages and mutations of variable names in a body, by the line
// of the statement that records them, and the names nested functions read.
#include "analysis/data_flow_analyzer.hpp"

#include <optional>

namespace qv {

namespace {

// The host's own hash of a str; for a subclass too, without running its code.
inline Py_hash_t str_hash(PyObject* s) { return PyUnicode_Type.tp_hash(s); }

inline bool same_str(PyObject* a, PyObject* b) { return a == b || PyUnicode_Compare(a, b) == 0; }

}  // namespace

std::ptrdiff_t VariableLines::find(PyObject* name, Py_hash_t hash) const {
    if (slots_.empty()) return -1;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
        const std::uint32_t slot = slots_[i];
        if (slot == 0) return -1;
        const Entry& e = entries_[slot - 1];
        if (e.hash == hash && same_str(e.name.ptr(), name)) return slot - 1;
    }
}

void VariableLines::grow() {
    std::vector<std::uint32_t> slots(slots_.empty() ? 16 : slots_.size() * 2, 0);
    const std::size_t mask = slots.size() - 1;
    for (std::uint32_t k = 0; k < entries_.size(); ++k) {
        std::size_t i = static_cast<std::size_t>(entries_[k].hash) & mask;
        while (slots[i]) i = (i + 1) & mask;
        slots[i] = k + 1;
    }
    slots_.swap(slots);
}

void VariableLines::add(py::handle name, PyObject* line) {
    if (!is_text(name)) return;  // not a variable name
    const Py_hash_t hash = str_hash(name.ptr());
    if (hash == -1) throw_host_error();
    std::ptrdiff_t at = find(name.ptr(), hash);
    if (at < 0) {
        if (entries_.empty()) {
            // Most bodies use a handful of names: one allocation each to start.
            entries_.reserve(8);
            lines_.reserve(16);
        }
        if ((entries_.size() + 1) * 2 > slots_.size()) {
            entries_.push_back({borrow(name.ptr()), hash, 0});
            grow();
        } else {
            entries_.push_back({borrow(name.ptr()), hash, 0});
            std::size_t mask = slots_.size() - 1;
            std::size_t i = static_cast<std::size_t>(hash) & mask;
            while (slots_[i]) i = (i + 1) & mask;
            slots_[i] = static_cast<std::uint32_t>(entries_.size());
        }
        at = static_cast<std::ptrdiff_t>(entries_.size() - 1);
    }
    Entry& e = entries_[static_cast<std::size_t>(at)];
    const auto index = static_cast<std::uint32_t>(lines_.size());
    if (e.lines++ == 0) e.first = index;
    else lines_[e.last].first = index;
    e.last = index;
    lines_.emplace_back(0, borrow(line));
}

bool VariableLines::contains(py::handle name) const {
    if (!is_text(name)) return false;
    const Py_hash_t hash = str_hash(name.ptr());
    if (hash == -1) throw_host_error();
    return find(name.ptr(), hash) >= 0;
}

py::object VariableLines::to_dict() const {
    // Each name's list is filled as soon as it is made, from its chain of
    // lines, before anything else is allocated: a collection that an
    // allocation sets off runs Python code (its callbacks, finalizers) that
    // can reach every list, and must never find one with empty slots.
    py::object d = new_record(static_cast<Py_ssize_t>(entries_.size()));
    for (const Entry& e : entries_) {
        py::object list = steal_or_throw(PyList_New(e.lines));
        std::uint32_t at = e.first;
        for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(e.lines); ++i) {
            const auto& [next, line] = lines_[at];
            Py_INCREF(line.ptr());
            PyList_SET_ITEM(list.ptr(), i, line.ptr());
            at = next;
        }
        // The name may be a str subclass whose hash runs its own code.
        set(d, e.name, list);
    }
    return d;
}

// Every name recorded while handling a statement gets its header line; a
// "lineno" that is not a 32-bit integer reads as 0. The statement's own int
// serves every entry when it is a plain int: no int is made per name.
py::object statement_line(const Node& stmt) {
    py::object v = stmt.field(key<"lineno">());
    std::optional<long long> n = to_int64(v);
    if (!n || *n < INT32_MIN || *n > INT32_MAX) return integer(0);
    if (PyLong_CheckExact(v.ptr())) return v;
    return integer(*n);
}

namespace {

// The names an assignment target binds.
void collect_assigned_names(py::handle target, VariableLines& map, PyObject* line) {
    DepthGuard guard;
    const Node node(target);
    switch (node.kind) {
        case Kind::Name:
            if (py::object id = node.field_opt(key<"id">())) map.add(id, line);
            return;
        case Kind::Tuple:
        case Kind::List:
            for (py::object e : items(node.field_opt(key<"elts">()))) collect_assigned_names(e, map, line);
            return;
        case Kind::Starred:
            if (py::object value = node.field_opt(key<"value">())) collect_assigned_names(value, map, line);
            return;
        default:
            return;  // attributes and subscripts bind no variable
    }
}

}  // namespace

void flow_name(DataFlowMaps& maps, const Node& name, PyObject* line) {
    if (py::object id = name.field_opt(key<"id">())) maps.usages.add(id, line);
}

void flow_assign_targets(DataFlowMaps& maps, py::handle targets, PyObject* line) {
    for (py::object target : items(targets)) {
        // Rebinding a plain name that already has a definition is a
        // mutation; elements of tuple or list targets never are. Only a name
        // node has an "id".
        py::object id = kind_of(target) == Kind::Name ? attr_opt(target, key<"id">()) : py::object();
        const bool redefined = id && maps.definitions.contains(id);
        collect_assigned_names(target, maps.definitions, line);
        if (redefined) maps.mutations.add(id, line);
    }
}

void flow_bind(DataFlowMaps& maps, py::handle target, PyObject* line) {
    if (target) collect_assigned_names(target, maps.definitions, line);
}

void flow_aug_target(DataFlowMaps& maps, py::handle target, PyObject* line) {
    if (!target || kind_of(target) != Kind::Name) return;
    if (py::object id = attr_opt(target, key<"id">())) {
        maps.usages.add(id, line);
        maps.mutations.add(id, line);
    }
}

void flow_nested_function(DataFlowMaps& maps, const DataFlowMaps& inner) {
    for (const VariableLines::Entry& e : inner.usages.entries()) {
        PyObject* name = e.name.ptr();
        if (PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '_') continue;
        if (PyUnicode_CompareWithASCIIString(name, "self") == 0) continue;
        maps.closure_captures.push_back(e.name);
    }
}

}  // namespace qv
