#include "host/host.hpp"

#include <pthread.h>

#include <array>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace qv {

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw_host_error();
}

// ---------------------------------------------------------------------------
// Host errors

#if PY_VERSION_HEX >= 0x030C0000

HostError::HostError() noexcept : exception_(PyErr_GetRaisedException()) {}

HostError::HostError(const HostError& other) noexcept : exception_(Py_XNewRef(other.exception_)) {}

HostError::~HostError() { Py_XDECREF(exception_); }

PyObject* HostError::type() const noexcept {
    return exception_ ? reinterpret_cast<PyObject*>(Py_TYPE(exception_)) : nullptr;
}

PyObject* HostError::traceback() const noexcept {
    return exception_ ? reinterpret_cast<PyBaseExceptionObject*>(exception_)->traceback : nullptr;
}

void HostError::restore() noexcept {
    if (!exception_) {
        PyErr_SetString(PyExc_SystemError, "quorvel_utils: an error was reported without an exception");
        return;
    }
    PyErr_SetRaisedException(std::exchange(exception_, nullptr));
}

#else

// Taken as the host keeps it, not normalized: making the exception object
// would run its class's own code.
HostError::HostError() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }

HostError::HostError(const HostError& other) noexcept
    : type_(Py_XNewRef(other.type_)), value_(Py_XNewRef(other.value_)), traceback_(Py_XNewRef(other.traceback_)) {}

HostError::~HostError() {
    Py_XDECREF(traceback_);
    Py_XDECREF(value_);
    Py_XDECREF(type_);
}

PyObject* HostError::type() const noexcept { return type_; }

PyObject* HostError::traceback() const noexcept { return traceback_; }

void HostError::restore() noexcept {
    if (!type_) {
        PyErr_SetString(PyExc_SystemError, "quorvel_utils: an error was reported without an exception");
        return;
    }
    PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr), std::exchange(traceback_, nullptr));
}

#endif

namespace {

// The one discard test: ordinary Exceptions may be discarded; MemoryError,
// the depth guard's RecursionError and whatever is not an Exception
// (KeyboardInterrupt, SystemExit) never are.
bool discardable_type(PyObject* type) {
    return PyErr_GivenExceptionMatches(type, PyExc_Exception) &&
           !PyErr_GivenExceptionMatches(type, PyExc_MemoryError) &&
           !PyErr_GivenExceptionMatches(type, PyExc_RecursionError);
}

}  // namespace

bool is_discardable(const HostError& e) {
    return discardable_type(e.type()) && !error_from_signal_handler(e.traceback());
}

void answer_signals() {
    if (host_code([] { return PyErr_CheckSignals(); }) < 0) throw_host_error();
}

void clear_discardable_error() {
    if (!discardable_type(PyErr_Occurred()) || pending_error_from_signal_handler()) throw_host_error();
    PyErr_Clear();
}

void clear_object_code_error() {
    // An object's own code may simply recurse without end: its RecursionError
    // moves the rule on like any other ordinary failure.
    PyObject* type = PyErr_Occurred();
    if (!PyErr_GivenExceptionMatches(type, PyExc_Exception) || PyErr_GivenExceptionMatches(type, PyExc_MemoryError) ||
        pending_error_from_signal_handler())
        throw_host_error();
    PyErr_Clear();
}

std::string str_of(py::handle obj) {
    py::object s = steal_or_throw(under_stack_budget([&] { return PyObject_Str(obj.ptr()); }));
    auto t = lossless_text(s);
    if (!t) raise(PyExc_TypeError, "__str__ returned a non-string");
    return std::string(t->view);
}

// ---------------------------------------------------------------------------
// One-time setup

namespace {

// Filled at load time, before any code of the module runs; read at import.
detail::InternedName* listed_names = nullptr;
RecordTemplate* listed_templates = nullptr;
ImportStep* listed_steps = nullptr;

}  // namespace

detail::InternedName* detail::list_name(InternedName* name) noexcept {
    name->next = listed_names;
    listed_names = name;
    return name;
}

ImportStep::ImportStep(bool (*run)()) noexcept : run_(run), next_(listed_steps) { listed_steps = this; }

RecordTemplate::RecordTemplate(Entries (*entries)()) noexcept : entries_(entries), next_(listed_templates) {
    listed_templates = this;
}

void RecordTemplate::build() {
    const Entries entries = entries_();
    py::object d = new_record(static_cast<Py_ssize_t>(entries.size()));
    for (const Entry& e : entries) set(d, e.key, e.value);
    dict_ = d.release().ptr();
}

bool prepare_at_import() {
    // Names first: the templates and the steps use them. Each part is made
    // once; a second import after a failed one makes only what is missing.
    try {
        for (detail::InternedName* n = listed_names; n; n = n->next) {
            if (n->object) continue;
            PyObject* s = PyUnicode_FromStringAndSize(n->text.data(), static_cast<Py_ssize_t>(n->text.size()));
            if (!s) return false;
            PyUnicode_InternInPlace(&s);
            n->object = s;  // kept for the life of the process
        }
        for (RecordTemplate* t = listed_templates; t; t = t->next_)
            if (!t->dict_) t->build();
        for (ImportStep* step = listed_steps; step; step = step->next_)
            if (!step->run_()) return false;
    } catch (HostError& e) {
        e.restore();
        return false;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Node kinds

namespace {

const std::unordered_map<std::string_view, Kind>& kind_names() {
    static const std::unordered_map<std::string_view, Kind> table = {
        {"Module", Kind::Module}, {"FunctionDef", Kind::FunctionDef},
        {"AsyncFunctionDef", Kind::AsyncFunctionDef}, {"ClassDef", Kind::ClassDef},
        {"Return", Kind::Return}, {"Delete", Kind::Delete}, {"Assign", Kind::Assign},
        {"AugAssign", Kind::AugAssign}, {"AnnAssign", Kind::AnnAssign}, {"For", Kind::For},
        {"AsyncFor", Kind::AsyncFor}, {"While", Kind::While}, {"If", Kind::If},
        {"With", Kind::With}, {"AsyncWith", Kind::AsyncWith}, {"Match", Kind::Match},
        {"Raise", Kind::Raise}, {"Try", Kind::Try}, {"TryStar", Kind::TryStar},
        {"Assert", Kind::Assert}, {"Import", Kind::Import}, {"ImportFrom", Kind::ImportFrom},
        {"Global", Kind::Global}, {"Nonlocal", Kind::Nonlocal}, {"Expr", Kind::Expr},
        {"Pass", Kind::Pass}, {"Break", Kind::Break}, {"Continue", Kind::Continue},
        {"BoolOp", Kind::BoolOp}, {"NamedExpr", Kind::NamedExpr}, {"BinOp", Kind::BinOp},
        {"UnaryOp", Kind::UnaryOp}, {"Lambda", Kind::Lambda}, {"IfExp", Kind::IfExp},
        {"Dict", Kind::Dict}, {"Set", Kind::Set}, {"ListComp", Kind::ListComp},
        {"SetComp", Kind::SetComp}, {"DictComp", Kind::DictComp},
        {"GeneratorExp", Kind::GeneratorExp}, {"Await", Kind::Await}, {"Yield", Kind::Yield},
        {"YieldFrom", Kind::YieldFrom}, {"Compare", Kind::Compare}, {"Call", Kind::Call},
        {"FormattedValue", Kind::FormattedValue}, {"JoinedStr", Kind::JoinedStr},
        {"Constant", Kind::Constant}, {"Attribute", Kind::Attribute},
        {"Subscript", Kind::Subscript}, {"Starred", Kind::Starred}, {"Name", Kind::Name},
        {"List", Kind::List}, {"Tuple", Kind::Tuple}, {"Slice", Kind::Slice},
        {"Num", Kind::Num}, {"Str", Kind::Str}, {"Bytes", Kind::Bytes},
        {"NameConstant", Kind::NameConstant}, {"Ellipsis", Kind::Ellipsis},
        {"Index", Kind::Index}, {"BitOr", Kind::BitOr}, {"BitAnd", Kind::BitAnd},
        {"BitXor", Kind::BitXor}, {"LShift", Kind::LShift}, {"RShift", Kind::RShift},
        {"Add", Kind::Add}, {"Sub", Kind::Sub}, {"Mult", Kind::Mult}, {"Div", Kind::Div},
        {"FloorDiv", Kind::FloorDiv}, {"Mod", Kind::Mod}, {"Pow", Kind::Pow},
        {"MatMult", Kind::MatMult}, {"ExceptHandler", Kind::ExceptHandler},
    };
    return table;
}

// Made at import: a lookup never builds it.
const ImportStep fill_kind_names([] {
    kind_names();
    return true;
});

// The __name__ of a type: ht_name for heap types (it follows assignments to
// __name__), the part of tp_name after the last dot for static types. A name
// that cannot be viewed (a lone surrogate) reads as empty.
std::string_view type_name_view(PyTypeObject* tp, PyObject** name_obj) {
    if (PyType_HasFeature(tp, Py_TPFLAGS_HEAPTYPE)) {
        PyObject* n = reinterpret_cast<PyHeapTypeObject*>(tp)->ht_name;
        *name_obj = n;
        Py_ssize_t len = 0;
        const char* s = n ? PyUnicode_AsUTF8AndSize(n, &len) : nullptr;
        if (!s) {
            if (n) clear_discardable_error();
            return {};
        }
        return std::string_view(s, static_cast<std::size_t>(len));
    }
    *name_obj = nullptr;
    const char* full = tp->tp_name;
    const char* dot = std::strrchr(full, '.');
    return dot ? std::string_view(dot + 1) : std::string_view(full);
}

Kind kind_named(std::string_view name) {
    auto it = kind_names().find(name);
    return it == kind_names().end() ? Kind::Other : it->second;
}

// Nodes of the host's own ast module keep their fields in the instance dict
// and define no descriptors for them, so a dict lookup is what getattr does.
bool plain_ast_type(PyTypeObject* tp) {
    if (tp->tp_getattro != PyObject_GenericGetAttr || tp->tp_dictoffset <= 0) return false;
    PyObject* mod = host_code([tp] { return PyObject_GetAttrString(reinterpret_cast<PyObject*>(tp), "__module__"); });
    if (!mod) {
        clear_discardable_error();
        return false;
    }
    bool plain = PyUnicode_Check(mod) && PyUnicode_CompareWithASCIIString(mod, "ast") == 0;
    Py_DECREF(mod);
    return plain;
}

}  // namespace

namespace detail {

std::array<KindSlot, kKindSlots> kind_cache;

TypeFacts type_facts_slow(PyTypeObject* tp) {
    // Reading the type's __module__ runs its metaclass's code, which may move
    // the only node off the type; dropping what that code returned may then
    // free the type. Held until it is described and cached.
    const py::object held = borrow(reinterpret_cast<PyObject*>(tp));
    const std::size_t first = slot_of(tp);
    bool room = false;
    for (std::size_t probe = 0; probe < 8; ++probe) {
        KindSlot& s = kind_cache[(first + probe) & (kKindSlots - 1)];
        if (s.type == tp) {
            if (s.name && reinterpret_cast<PyHeapTypeObject*>(tp)->ht_name != s.name) {
                // __name__ was reassigned: refresh the entry.
                PyObject* name_obj = nullptr;
                s.kind = kind_named(type_name_view(tp, &name_obj));
                Py_XINCREF(name_obj);
                PyObject* old_name = s.name;
                s.name = name_obj;
                Py_DECREF(old_name);
            }
            return {s.kind, s.dict_offset};
        }
        if (!s.type) {
            room = true;
            break;
        }
    }
    // Describe the type first: reading its __module__ may run the type's own
    // code, which may itself have filled a slot meanwhile, or renamed the
    // type, so its name is read after that.
    KindSlot fresh;
    fresh.dict_offset = room && plain_ast_type(tp) ? tp->tp_dictoffset : 0;
    fresh.kind = kind_named(type_name_view(tp, &fresh.name));
    if (!room) return {fresh.kind, 0};  // cache region full: described, not cached
    for (std::size_t probe = 0; probe < 8; ++probe) {
        KindSlot& s = kind_cache[(first + probe) & (kKindSlots - 1)];
        if (s.type == tp) return {s.kind, s.dict_offset};
        if (!s.type) {
            Py_INCREF(tp);
            Py_XINCREF(fresh.name);
            fresh.type = tp;
            s = fresh;
            return {s.kind, s.dict_offset};
        }
    }
    return {fresh.kind, 0};
}

}  // namespace detail

std::string value_type_name(py::handle value) {
    PyObject* v = value.ptr();
    if (PyLong_CheckExact(v)) return "int";
    if (PyUnicode_CheckExact(v)) return "str";
    if (v == Py_None) return "NoneType";
    if (PyBool_Check(v)) return "bool";
    if (PyFloat_CheckExact(v)) return "float";
    if (PyBytes_CheckExact(v)) return "bytes";
    if (PyComplex_CheckExact(v)) return "complex";
    if (v == Py_Ellipsis) return "ellipsis";
    return kind_name(v);
}

std::string kind_name(PyObject* node) {
    PyObject* name_obj = nullptr;
    return std::string(type_name_view(Py_TYPE(node), &name_obj));
}

PyObject* field_new_ref(PyObject* node, Py_ssize_t dict_offset, PyObject* name) {
    if (dict_offset > 0) {
        PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(node) + dict_offset);
        if (dict) {
            // Held for the lookup, as the host's own attribute read holds it:
            // a key's own __eq__ may give the node a new dict and free this one.
            Py_INCREF(dict);
            PyObject* v = host_code([&] { return PyDict_GetItemWithError(dict, name); });
            Py_XINCREF(v);
            host_code([dict] { Py_DECREF(dict); });
            if (v) return v;
            if (PyErr_Occurred()) return nullptr;
        }
        // A class default: no code of the node's own.
        return host_code([&] { return PyObject_GetAttr(node, name); });
    }
    // A hand-built node's own code (a property) may recurse.
    return under_stack_budget([&] { return PyObject_GetAttr(node, name); });
}

// ---------------------------------------------------------------------------
// Text

void require_text(py::handle s) {
    if (s.ptr() && PyUnicode_Check(s.ptr())) return;
    PyErr_Format(PyExc_TypeError, "expected str, got %.200s", s.ptr() ? Py_TYPE(s.ptr())->tp_name : "nothing");
    throw_host_error();
}

std::string_view text_of(py::handle s) {
    require_text(s);
    Py_ssize_t len = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &len);
    if (!p) throw_host_error();
    return std::string_view(p, static_cast<std::size_t>(len));
}

std::optional<std::string_view> text_view(py::handle s) {
    if (!s.ptr() || !PyUnicode_Check(s.ptr())) return std::nullopt;
    Py_ssize_t len = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &len);
    if (!p) {
        clear_discardable_error();
        return std::nullopt;
    }
    return std::string_view(p, static_cast<std::size_t>(len));
}

std::optional<LosslessText> lossless_text(py::handle s) {
    if (!s.ptr() || !PyUnicode_Check(s.ptr())) return std::nullopt;
    Py_ssize_t len = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &len);
    if (p) return LosslessText{std::string_view(p, static_cast<std::size_t>(len)), py::object()};
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_host_error();
    PyErr_Clear();
    PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
    if (!b) throw_host_error();
    LosslessText out;
    out.keep = py::reinterpret_steal<py::object>(b);
    out.view = std::string_view(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
    return out;
}

std::optional<std::size_t> utf8_size(py::handle s) {
    if (!is_text(s)) return std::nullopt;
    if (PyUnicode_IS_ASCII(s.ptr())) return static_cast<std::size_t>(PyUnicode_GET_LENGTH(s.ptr()));
    auto t = lossless_text(s);
    if (!t) return std::nullopt;
    return t->view.size();
}

std::string_view attr_text(py::handle node, PyObject* name, py::object& keep) {
    keep = attr(node, name);
    return text_of(keep);
}

std::optional<long long> to_int64(py::handle v) {
    if (!v.ptr() || !PyLong_Check(v.ptr())) return std::nullopt;
    int overflow = 0;
    long long out = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow) return std::nullopt;
    if (out == -1 && PyErr_Occurred()) {
        clear_discardable_error();
        return std::nullopt;
    }
    return out;
}

unsigned long long line_number_of(py::handle node) {
    py::object v = attr(node, key<"lineno">());
    unsigned long long n = PyLong_AsUnsignedLongLong(v.ptr());
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_host_error();
    return n;
}

std::string_view bytes_view(py::handle b) {
    PyObject* o = b.ptr();
    if (PyByteArray_Check(o))
        return std::string_view(PyByteArray_AS_STRING(o), static_cast<std::size_t>(PyByteArray_GET_SIZE(o)));
    return std::string_view(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
}

std::optional<bool> truth_slot_value(py::handle o) {
    PyNumberMethods* nb = Py_TYPE(o.ptr())->tp_as_number;
    if (!nb || !nb->nb_bool) return std::nullopt;
    int v = under_stack_budget([&] { return nb->nb_bool(o.ptr()); });
    if (v < 0) {
        clear_object_code_error();
        return std::nullopt;
    }
    return v != 0;
}

std::optional<long long> index_int64(py::handle o) {
    if (!PyIndex_Check(o.ptr())) return std::nullopt;
    if (PyLong_CheckExact(o.ptr())) return to_int64(o);
    PyObject* i = under_stack_budget([&] { return PyNumber_Index(o.ptr()); });
    if (!i) {
        clear_object_code_error();
        return std::nullopt;
    }
    return to_int64(py::reinterpret_steal<py::object>(i));
}

std::optional<double> float_value(py::handle o) {
    // The host's own test for "no way to a float", without building the
    // TypeError it would raise for every str, list or dict.
    PyNumberMethods* nb = Py_TYPE(o.ptr())->tp_as_number;
    if (!PyFloat_Check(o.ptr()) && (!nb || (!nb->nb_float && !nb->nb_index))) return std::nullopt;
    if (PyFloat_CheckExact(o.ptr())) return PyFloat_AS_DOUBLE(o.ptr());
    double v = under_stack_budget([&] { return PyFloat_AsDouble(o.ptr()); });
    if (v == -1.0 && PyErr_Occurred()) {
        clear_object_code_error();
        return std::nullopt;
    }
    return v;
}

std::optional<std::string> type_module(py::handle o) {
    // Held while read: its metaclass's code may move `o` to another class.
    const py::object type = borrow(reinterpret_cast<PyObject*>(Py_TYPE(o.ptr())));
    py::object m = attr_or_null(type, key<"__module__">());
    std::optional<std::string_view> t = text_view(m);
    if (!t) return std::nullopt;
    return std::string(*t);
}

// ---------------------------------------------------------------------------
// Calls into an object's own code

namespace {

py::object object_code_result(PyObject* r) {
    if (!r) clear_object_code_error();
    return py::reinterpret_steal<py::object>(r);
}

py::object viewable_text(py::object t) {
    if (t && !text_view(t)) return py::object();
    return t;
}

// Each runs the object's own code under the stack budget.
template <class Call>
py::object object_code_call(Call&& call) {
    return object_code_result(under_stack_budget(std::forward<Call>(call)));
}

}  // namespace

py::object str_or_null(py::handle o) {
    return viewable_text(object_code_call([&] { return PyObject_Str(o.ptr()); }));
}

py::object repr_or_null(py::handle o) {
    return viewable_text(object_code_call([&] { return PyObject_Repr(o.ptr()); }));
}

py::object attr_or_null(py::handle o, PyObject* name) {
    return object_code_call([&] { return PyObject_GetAttr(o.ptr(), name); });
}

py::object call_method_or_null(py::handle o, PyObject* name) {
    return object_code_call([&] { return PyObject_CallMethodNoArgs(o.ptr(), name); });
}

py::object import_or_null(const char* dotted_name) {
    // A package's import runs its own code, to any depth.
    return with_stack_room([&] { return object_code_result(PyImport_ImportModule(dotted_name)); });
}

std::optional<std::vector<py::object>> sequence_items_or_null(py::handle o) {
    if (!PySequence_Check(o.ptr())) return std::nullopt;
    py::object it = object_code_call([&] { return PyObject_GetIter(o.ptr()); });
    if (!it) return std::nullopt;
    std::vector<py::object> items;
    HostStackBudget budget;
    while (PyObject* item = host_code([&] { return PyIter_Next(it.ptr()); }))
        items.push_back(py::reinterpret_steal<py::object>(item));
    if (PyErr_Occurred()) {
        clear_object_code_error();
        return std::nullopt;
    }
    return items;
}

// ---------------------------------------------------------------------------
// Snapshots

std::vector<std::pair<py::object, py::object>> dict_items_snapshot(py::handle dict) {
    std::vector<std::pair<py::object, py::object>> out;
    out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict.ptr())));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict.ptr(), &pos, &k, &v)) out.emplace_back(borrow(k), borrow(v));
    return out;
}

std::vector<py::object> sequence_snapshot(py::handle seq) {
    // The list's or tuple's own storage, so that a subclass's __iter__ does not run.
    PyObject* o = seq.ptr();
    const bool list = PyList_Check(o);
    const Py_ssize_t n = list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
    std::vector<py::object> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(borrow(list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i)));
    return out;
}

std::vector<py::object> set_snapshot(py::handle set) {
    // The set type's own iterator, so that a subclass's __iter__ does not run.
    py::object it = steal_or_throw(PySet_Type.tp_iter(set.ptr()));
    std::vector<py::object> out;
    out.reserve(static_cast<std::size_t>(PySet_GET_SIZE(set.ptr())));
    while (PyObject* item = PyIter_Next(it.ptr())) out.push_back(py::reinterpret_steal<py::object>(item));
    if (PyErr_Occurred()) throw_host_error();
    return out;
}

py::object list_from(std::vector<py::object>& items) {
    py::object list = steal_or_throw(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), items[i].release().ptr());
    return list;
}

long long get_count(py::handle d, PyObject* k, long long fallback) {
    return to_int64(py::handle(get(d, k))).value_or(fallback);
}

py::object new_record(Py_ssize_t keys) {
#if PY_VERSION_HEX < 0x030F0000
    return steal_or_throw(_PyDict_NewPresized(keys));
#else
    (void)keys;
    return new_dict();
#endif
}

void write_flag_summary(py::handle record, std::initializer_list<NamedFlag> flags, PyObject* list_key,
                        PyObject* count_key, bool over_template) {
    py::object names = new_list();
    for (const NamedFlag& f : flags) {
        if (!over_template || f.on) set_bool(record, f.flag_key, f.on);
        if (f.on) append(names, f.name);
    }
    set(record, list_key, names);
    if (!over_template || PyList_GET_SIZE(names.ptr()) > 0) set_int(record, count_key, PyList_GET_SIZE(names.ptr()));
}

// ---------------------------------------------------------------------------
// Collector pause

namespace {

// Changed with the lock held only.
int gc_pauses = 0;
bool gc_restore = false;  // whether the collector is on once the last pause ends

}  // namespace

GcPause::GcPause() {
    const bool was_on = PyGC_Disable();
    if (gc_pauses++ == 0) gc_restore = was_on;
    else if (was_on) gc_restore = true;  // the program turned it on meanwhile
}

GcPause::~GcPause() {
    if (PyGC_Disable()) gc_restore = true;
    if (--gc_pauses == 0 && gc_restore) PyGC_Enable();
}

// ---------------------------------------------------------------------------
// Stack guard

namespace {

constexpr std::size_t kAssumedStack = 8u << 20;    // when the thread reports none
constexpr std::size_t kLargestStack = 256u << 20;  // "unlimited" main-thread stacks
constexpr std::size_t kMargin = 256u << 10;        // left for the host's own calls

// The host's own recursion: one level of its repr of a nested container, or
// of an object's __repr__ calling the next one, was measured at 150 to 600
// bytes of stack on the supported versions, counting one to three calls
// against its bound; twice the worst case per call counted.
constexpr std::size_t kBytesPerHostCall = 512;
constexpr std::size_t kHostReserve = 8u << 10;  // for raising the RecursionError itself

struct StackBounds {
    std::uintptr_t low = 0;    // lowest usable address of this thread's stack
    std::uintptr_t limit = 0;  // where the depth guard stops the walkers
    std::size_t size = 0;      // of the whole stack
};

StackBounds compute_stack_bounds() {
    char here = 0;
    auto top_guess = reinterpret_cast<std::uintptr_t>(&here);
    std::uintptr_t low = 0;
    std::size_t size = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* addr = nullptr;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = reinterpret_cast<std::uintptr_t>(addr);
        pthread_attr_destroy(&attr);
    }
    if (low == 0 || size == 0) {
        low = top_guess > kAssumedStack ? top_guess - kAssumedStack : 0;
        size = kAssumedStack;
    }
    if (size > kLargestStack) {
        std::uintptr_t high = low + size;
        low = high - kLargestStack;
        size = kLargestStack;
    }
    std::size_t margin = std::min(kMargin, size / 4);
    return {low, low + margin, size};
}

thread_local StackBounds stack_bounds;

const StackBounds& bounds() {
    if (stack_bounds.limit == 0) stack_bounds = compute_stack_bounds();
    return stack_bounds;
}

// The thread state's count of calls left before the host raises
// RecursionError, for calls that use the native stack.
int* host_call_counter(PyThreadState* ts) {
#if PY_VERSION_HEX >= 0x030E0000
    static_cast<void>(ts);
    return nullptr;  // the host measures its stack itself
#elif PY_VERSION_HEX >= 0x030C0000
    return &ts->c_recursion_remaining;
#else
    return &ts->recursion_remaining;
#endif
}

}  // namespace

bool stack_nearly_exhausted() {
    char probe = 0;
    return reinterpret_cast<std::uintptr_t>(&probe) < bounds().limit;
}

namespace {

constexpr std::size_t kRoomForHost = 4u << 20;   // the parser of a text nested as deeply as it accepts
constexpr std::size_t kRoomyStack = 16u << 20;  // the helper thread's
// Freeing nested objects: the host defers a dealloc nested more than 50
// deep, but each of those levels may take several frames of its own.
constexpr std::size_t kRoomToFree = 256u << 10;

// The bytes of this thread's stack left below the caller.
std::size_t stack_left() {
    char probe = 0;
    const auto here = reinterpret_cast<std::uintptr_t>(&probe);
    return here > bounds().low ? here - bounds().low : 0;
}

}  // namespace

bool stack_has_room(std::size_t host_calls) {
    // A few calls more than asked for: the budget that counts them is set
    // some frames further down.
    constexpr std::size_t kSlackCalls = 32;
    return stack_left() >= std::max(kRoomForHost, kHostReserve + (host_calls + kSlackCalls) * kBytesPerHostCall);
}

void release_with_stack_room(py::object& object) noexcept {
    if (!object) return;
    // Another holder keeps it alive, or there is room: nothing deep is freed here.
    if (Py_REFCNT(object.ptr()) > 1 || stack_left() >= kRoomToFree) {
        object = py::object();
        return;
    }
    try {
        run_on_roomy_stack([](void* o) { *static_cast<py::object*>(o) = py::object(); }, &object);
    } catch (...) {
        // Kept (see above); the error that says why is dropped with it.
    }
    if (object) object.release();
}

std::size_t longest_parsed_chain() {
    // The host's parser allows up to three links per call its recursion bound
    // counts (3.11; later versions refuse far shorter chains), and the stack
    // budget allows one call per kBytesPerHostCall; twice that, for room.
    return 2 * 3 * (std::max(bounds().size, kRoomyStack) / kBytesPerHostCall);
}

namespace {

// Setting the recursion limit keeps each thread's depth of Python frames
// as its count shows it (on 3.11 the one count of Python frames and calls
// through C). Code that the module runs where that count does not show the
// caller's real depth (on a helper thread, whose depth starts anew, or on
// 3.11 under a count raised to the top level's) may set a limit that the
// host would have refused the caller, below the depth the caller is at;
// the caller would then go on past its limit, where every call fails, and
// where 3.11 aborts the process. Such a limit is put back.
RecursionLimitWatch watch_limit() {
    PyThreadState* ts = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030C0000
    return {ts->py_recursion_limit, ts->py_recursion_limit - ts->py_recursion_remaining};
#else
    return {ts->recursion_limit, ts->recursion_limit - ts->recursion_remaining};
#endif
}

// Puts back the limit when it was set at or below the watched depth, as
// this thread's count now shows the depth; gives the refused limit then.
std::optional<int> put_back_refused_limit(const RecursionLimitWatch& watch) {
    if (!watch.limit) return std::nullopt;
#if PY_VERSION_HEX >= 0x030C0000
    const int now = PyThreadState_Get()->py_recursion_limit;
#else
    const int now = PyThreadState_Get()->recursion_limit;
#endif
    if (now == watch.limit || now > watch.depth) return std::nullopt;
    Py_SetRecursionLimit(watch.limit);
    return now;
}

// The host's own refusal, raised from the call.
[[noreturn]] void raise_refused_limit(int refused, int depth) {
    PyErr_Format(PyExc_RecursionError,
                 "cannot set the recursion limit to %i at the recursion depth %i: the limit is too low", refused,
                 depth);
    throw_host_error();
}

// How many helper threads wait, one inside the other, below this thread's
// work (0 on a thread of the program's own). One is all that a parse needs;
// more come only from calls nested in calls (a replaced parser that calls
// the module again), each on a fresh thread state whose recursion count
// starts anew, so that only this bound ends such a chain before memory does.
thread_local int roomy_nesting = 0;
constexpr int kMostRoomyNesting = 4;

}  // namespace

void run_on_roomy_stack(void (*body)(void*), void* data) {
    struct Job {
        void (*body)(void*);
        void* data;
        int nesting;
    } job{body, data, roomy_nesting + 1};
    if (job.nesting > kMostRoomyNesting)
        raise(PyExc_RecursionError,
              "maximum recursion depth exceeded: calls of quorvel_utils nested within its own calls use up the "
              "stack");
    pthread_attr_t attr;
    pthread_t thread;
    RecursionLimitWatch watch;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attr, kRoomyStack);
        const bool signal_thread = is_signal_thread();
        // The helper's code runs on a thread state of its own, whose depth
        // starts anew; a limit it sets is checked against this one's.
        watch = watch_limit();
        PyThreadState* caller = PyEval_SaveThread();
        if (rc == 0)
            rc = pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                    auto* j = static_cast<Job*>(p);
                    roomy_nesting = j->nesting;
                    // A new thread state is no use to an interpreter that is ending.
                    if (interpreter_ending()) park_thread();
                    PyGILState_STATE state = host_code([] { return PyGILState_Ensure(); });
                    j->body(j->data);
                    PyGILState_Release(state);
                    return nullptr;
                },
                &job);
        if (rc == 0) pthread_join(thread, nullptr);
        take_interpreter_lock(caller, signal_thread);
        pthread_attr_destroy(&attr);
        if (std::optional<int> refused = put_back_refused_limit(watch)) raise_refused_limit(*refused, watch.depth);
    }
    if (rc != 0) {
        // The work needs more stack than this thread has left; tried here
        // anyway, deep text would overflow it and crash the process.
        char reason[128];
        const char* why = strerror_r(rc, reason, sizeof reason);
        PyErr_Format(PyExc_MemoryError,
                     "this thread's stack is too small to parse on (less than %zu MiB left), and no helper "
                     "thread with a %zu MiB stack could be started: %s",
                     kRoomForHost >> 20, kRoomyStack >> 20, why);
        throw_host_error();
    }
}

namespace {

// What the count has left when a program calls ast.parse from its main
// module's top level and the parser starts: the calls that lead there from
// the host's start are spent.
#if PY_VERSION_HEX >= 0x030E0000
#elif PY_VERSION_HEX >= 0x030D0000
constexpr int kTopLevelCalls = 2;
#else
constexpr int kTopLevelCalls = 1;
#endif

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000
// The bound of the count of calls through C, as the interpreter itself was
// built: a new thread state starts with it. The headers' value may differ
// (3.13's follow the sanitizer the module is built with), and the host's
// parser measures its depth against its own.
int c_recursion_bound = 0;

const ImportStep read_c_recursion_bound([] {
    PyThreadState* fresh = PyThreadState_New(PyInterpreterState_Get());
    if (!fresh) return false;
    c_recursion_bound = fresh->c_recursion_remaining;
    PyThreadState_Clear(fresh);
    PyThreadState_Delete(fresh);
    return true;
});
#endif

// The host's calls that this thread's stack holds from here on.
int host_calls_left() {
    const std::size_t left = stack_left();
    const std::size_t calls = left > kHostReserve ? (left - kHostReserve) / kBytesPerHostCall : 0;
    return static_cast<int>(std::min<std::size_t>(calls, std::numeric_limits<int>::max()));
}

}  // namespace

HostStackBudget::HostStackBudget() {
    counter_ = host_call_counter(PyThreadState_Get());
    if (counter_) hold_to(*counter_);
}

std::size_t HostStackBudget::top_level_calls() {
#if PY_VERSION_HEX >= 0x030E0000
    return 0;
#elif PY_VERSION_HEX >= 0x030C0000
    return static_cast<std::size_t>(std::max(0, c_recursion_bound - kTopLevelCalls));
#else
    return static_cast<std::size_t>(std::max(0, PyThreadState_Get()->recursion_limit - kTopLevelCalls));
#endif
}

HostStackBudget::HostStackBudget(TopLevel) {
    [[maybe_unused]] PyThreadState* ts = PyThreadState_Get();
    counter_ = host_call_counter(ts);
    if (!counter_) return;
#if PY_VERSION_HEX < 0x030C0000
    // Only 3.11's limit moves the count raised here.
    watch_ = watch_limit();
#endif
    hold_to(static_cast<int>(std::min<std::size_t>(top_level_calls(), std::numeric_limits<int>::max())));
}

void HostStackBudget::hold_to(int count) {
    shift_ = *counter_ - std::min(count, host_calls_left());
    *counter_ -= shift_;
}

std::optional<int> HostStackBudget::restore() {
    if (restored_ || !counter_) return std::nullopt;
    restored_ = true;
    // Put back while the count is raised still: the limit keeps the depth
    // that the raised count shows, and the count then comes back to where
    // it was.
    std::optional<int> refused = put_back_refused_limit(watch_);
    if (shift_) *counter_ += shift_;
    return refused;
}

void HostStackBudget::end() {
    // The count is given back before the error is made: making it counts calls.
    if (std::optional<int> refused = restore()) raise_refused_limit(*refused, watch_.depth);
}

HostStackBudget::~HostStackBudget() { restore(); }

void raise_too_deep() {
    raise(PyExc_RecursionError,
          "maximum analysis depth exceeded: the syntax tree is nested too deeply to analyse");
}

}  // namespace qv
