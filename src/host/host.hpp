// The one layer that touches the CPython API directly for the analyses:
// owning references, node kinds, interned names, attribute reads (strict and
// tolerant), the one discard test, list and dict iteration, list building,
// text views, the native-stack guard and error plumbing. Every walker goes
// through it.
#pragma once

// First: it reroutes the release of references before pybind11 sees it.
#include "host/interpreter_exit.hpp"

#include <pybind11/pytypes.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <type_traits>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

namespace py = pybind11;

namespace qv {

// ---------------------------------------------------------------------------
// Errors
//
// A host error is the Python exception currently set; in C++ it travels as
// a HostError, which takes the exception from the thread's error indicator
// when thrown, and the call layer restores it. Taking, holding and sharing
// it run no code and need no one-time setup: it is thrown in the middle of a
// failing call, at the recursion limit, under an audit hook that refuses
// everything, where a failure would have nowhere to go. Letting go of it
// releases the exception, and with its traceback the frames' locals, whose
// finalizers (__del__) may run the program's code; what that code raises is
// reported as unraisable by the host and never reaches the module. The
// interpreter lock is held wherever one is made, copied or destroyed.

class HostError {
public:
    // Takes the error currently set (none: restore() raises SystemError).
    HostError() noexcept;
    // Shares the exception: std::exception_ptr and catch by value may copy.
    HostError(const HostError& other) noexcept;
    HostError& operator=(const HostError&) = delete;
    ~HostError();

    // The exception's type and traceback, borrowed (null when there is none).
    PyObject* type() const noexcept;
    PyObject* traceback() const noexcept;
    // Sets the exception as the thread's error again, handing it over: what
    // is left holds nothing.
    void restore() noexcept;

private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exception_ = nullptr;
#else
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
};

[[noreturn]] inline void throw_host_error() { throw HostError(); }

// Runs `test(type, traceback)` on the error currently set, taken out
// meanwhile (the test may run code, which needs no error set), and sets it
// again; gives the test's answer.
template <class Test>
bool test_pending_error(Test&& test) {
    HostError pending;
    const bool answer = test(pending.type(), pending.traceback());
    pending.restore();
    return answer;
}

// A new reference from the C API as an owned object; null is a host error.
inline py::object steal_or_throw(PyObject* o) {
    if (!o) throw_host_error();
    return py::reinterpret_steal<py::object>(o);
}

// Raises `type` with `message` as a host error.
[[noreturn]] void raise(PyObject* type, const char* message);

// The one discard test, for errors that a "discard and go on" rule may
// swallow: ordinary Exceptions, but never MemoryError or the stack guard's
// RecursionError, and never what is no Exception (KeyboardInterrupt,
// SystemExit). Every tolerant read goes through it.
bool is_discardable(const HostError& e);

// For the error currently set: clears it when it may be discarded (as above),
// else raises it as a host error, so that KeyboardInterrupt, SystemExit and
// MemoryError always reach the caller.
void clear_discardable_error();

// For an error raised by an object's own Python code (its __str__, __repr__,
// a property) where a rule only moves on: clears every ordinary Exception,
// RecursionError included, since such code may simply recurse without end;
// MemoryError and the non-Exception errors are raised as a host error.
void clear_object_code_error();

// Whether the error currently set (or the one whose traceback is given) was
// raised by a signal handler: a deadline's exception, say, which the caller
// set up to end the call. Such an error is never discarded or taken for a
// parse failure, whatever its type. Handlers run in Python code that the
// call ran (the parser's, a node's property) at the moments the host checks
// for signals, so the error's traceback passes through the handler's frame.
bool pending_error_from_signal_handler();
bool error_from_signal_handler(PyObject* traceback);

// A handler that puts its signal back and rebinds its own parameters before
// it raises leaves no trace of having been called for a signal; only its
// code tells it, once it is no longer installed. So where a call is about to
// run code of the program's own that may be interrupted and whose errors it
// would pass over (a replaced parser and the nodes it makes, a job's
// user_config), it notes the handlers installed then: every call has a
// watch, which the call layer makes and which holds nothing until
// `watch_signal_handlers` is asked for it, on the signal thread only; the
// test above then also knows the noted handlers' code.
class SignalHandlerWatch {
public:
    SignalHandlerWatch() noexcept;
    ~SignalHandlerWatch();
    SignalHandlerWatch(const SignalHandlerWatch&) = delete;
    SignalHandlerWatch& operator=(const SignalHandlerWatch&) = delete;

private:
    friend void watch_signal_handlers();
    friend bool error_from_signal_handler(PyObject* traceback);
    SignalHandlerWatch* outer_;
    std::vector<py::object> codes_;
    bool noted_ = false;
};
void watch_signal_handlers();

// Runs the signal handlers of signals that have come (the lock held); what
// they raise (KeyboardInterrupt from Ctrl-C, a deadline) is a host error.
void answer_signals();

// ---------------------------------------------------------------------------
// One-time setup, done at import.
//
// Everything the module makes once per process (its interned names, record
// templates, the modules and functions it holds) is made by
// `prepare_at_import`, called by the module's init function: a failure there
// reaches the importer as an ordinary exception. After import no call makes
// any of it, so no call, destructor or error path ever runs a first-use
// setup, which could fail where nothing can take the failure.

// Runs the setup: false, with the error set, when part of it failed.
bool prepare_at_import();

// A setup step of its own (holding a module, filling a table): registered at
// load time by a namespace-scope object, run by prepare_at_import after the
// names are interned and the templates built; false with the error set on
// failure.
class ImportStep {
public:
    explicit ImportStep(bool (*run)()) noexcept;
    ImportStep(const ImportStep&) = delete;
    ImportStep& operator=(const ImportStep&) = delete;

private:
    friend bool prepare_at_import();
    bool (*run_)();
    ImportStep* next_ = nullptr;
};

// ---------------------------------------------------------------------------
// Interned names and record keys: `key<"line_number">()` is a process-wide
// interned str, made at import and never released.

template <std::size_t N>
struct Lit {
    char s[N];
    constexpr Lit(const char (&a)[N]) { std::copy_n(a, N, s); }
    constexpr std::string_view view() const { return std::string_view(s, N - 1); }
};

namespace detail {

// Each name the code uses is listed at load time, when its slot is
// initialised, and interned at import.
struct InternedName {
    std::string_view text;
    PyObject* object = nullptr;
    InternedName* next = nullptr;
};
InternedName* list_name(InternedName* name) noexcept;

template <Lit L>
struct NameSlot {
    static inline InternedName name{L.view()};
    static inline InternedName* const listed = list_name(&name);
};

}  // namespace detail

template <Lit L>
inline PyObject* key() {
    static_cast<void>(detail::NameSlot<L>::listed);  // lists the name, at load time
    return detail::NameSlot<L>::name.object;
}

// ---------------------------------------------------------------------------
// Node kinds: the type's __name__, mapped once per type to a small enum.

enum class Kind : std::uint8_t {
    Other,
    // module and statements
    Module, FunctionDef, AsyncFunctionDef, ClassDef, Return, Delete, Assign, AugAssign,
    AnnAssign, For, AsyncFor, While, If, With, AsyncWith, Match, Raise, Try, TryStar,
    Assert, Import, ImportFrom, Global, Nonlocal, Expr, Pass, Break, Continue,
    // expressions
    BoolOp, NamedExpr, BinOp, UnaryOp, Lambda, IfExp, Dict, Set, ListComp, SetComp,
    DictComp, GeneratorExp, Await, Yield, YieldFrom, Compare, Call, FormattedValue,
    JoinedStr, Constant, Attribute, Subscript, Starred, Name, List, Tuple, Slice,
    // legacy nodes of older hosts
    Num, Str, Bytes, NameConstant, Ellipsis, Index,
    // operators
    BitOr, BitAnd, BitXor, LShift, RShift, Add, Sub, Mult, Div, FloorDiv, Mod, Pow, MatMult,
    // others that rules name
    ExceptHandler,
};

namespace detail {

// The kind cache holds a strong reference to each type it has seen (up to
// kKindSlots types for the life of the process), so a cached type can never
// be freed and its address reused by another.
struct KindSlot {
    PyTypeObject* type = nullptr;  // strong reference while cached
    PyObject* name = nullptr;      // ht_name seen when cached (a strong reference, so that
                                   // its address names it until the entry is refreshed)
    Py_ssize_t dict_offset = 0;    // > 0: attributes may be read from the instance dict
    Kind kind = Kind::Other;
};

constexpr std::size_t kKindSlots = 1024;
extern std::array<KindSlot, kKindSlots> kind_cache;

inline std::size_t slot_of(PyTypeObject* tp) {
    auto v = reinterpret_cast<std::uintptr_t>(tp);
    return static_cast<std::size_t>((v >> 4) ^ (v >> 14)) & (kKindSlots - 1);
}

// What one lookup tells of a type: the kind of its instances, and where
// their fields may be read from.
struct TypeFacts {
    Kind kind;
    Py_ssize_t dict_offset;
};

// Probes further, refreshes an entry whose type was renamed, or describes
// the type and fills a free slot; the description alone when the type's
// region of the cache is full.
TypeFacts type_facts_slow(PyTypeObject* tp);

// Every node read asks this, so the usual case, a type found in its first
// slot under the name it was cached with, takes no call.
inline TypeFacts type_facts(PyTypeObject* tp) {
    const KindSlot& s = kind_cache[slot_of(tp)];
    if (s.type == tp && (!s.name || reinterpret_cast<PyHeapTypeObject*>(tp)->ht_name == s.name))
        return {s.kind, s.dict_offset};
    return type_facts_slow(tp);
}

}  // namespace detail

// Kind of any object by its type's __name__ (Kind::Other when the name is
// not one the analyses name). Cached per type; O(1) on the hot path.
inline Kind kind_of(PyObject* node) { return detail::type_facts(Py_TYPE(node)).kind; }
inline Kind kind_of(py::handle node) { return kind_of(node.ptr()); }

// The type's __name__ as text, for renderings such as "<Subscript>".
std::string kind_name(PyObject* node);

// ---------------------------------------------------------------------------
// Attribute reads. `attr` is strict (a failure is a host error); `attr_opt`
// is tolerant (a failure is cleared and gives a null object). Plain nodes of
// the host's ast module are read straight from their instance dict.

// `name` of `node`, from the instance dict at `dict_offset` when that is
// positive; NULL with the error set on failure.
PyObject* field_new_ref(PyObject* node, Py_ssize_t dict_offset, PyObject* name);

inline PyObject* attr_new_ref(PyObject* node, PyObject* name) {
    return field_new_ref(node, detail::type_facts(Py_TYPE(node)).dict_offset, name);
}

inline py::object attr(py::handle node, PyObject* name) {
    PyObject* v = attr_new_ref(node.ptr(), name);
    if (!v) throw_host_error();
    return py::reinterpret_steal<py::object>(v);
}

inline py::object attr_opt(py::handle node, PyObject* name) {
    PyObject* v = attr_new_ref(node.ptr(), name);
    if (!v) clear_discardable_error();
    return py::reinterpret_steal<py::object>(v);
}

// A node with what one kind lookup tells of its type: the kind, and where
// its fields may be read from, so that each of its fields a walker reads
// takes no second lookup of the type.
struct Node {
    PyObject* ptr = nullptr;  // borrowed: the holder keeps the node alive
    Kind kind = Kind::Other;
    Py_ssize_t dict_offset = 0;

    Node() = default;
    explicit Node(py::handle h) : ptr(h.ptr()) {
        const detail::TypeFacts facts = detail::type_facts(Py_TYPE(ptr));
        kind = facts.kind;
        dict_offset = facts.dict_offset;
    }
    // Strict: a failed read is a host error.
    py::object field(PyObject* name) const {
        PyObject* v = field_new_ref(ptr, dict_offset, name);
        if (!v) throw_host_error();
        return py::reinterpret_steal<py::object>(v);
    }
    // Tolerant: a failed read gives a null object.
    py::object field_opt(PyObject* name) const {
        PyObject* v = field_new_ref(ptr, dict_offset, name);
        if (!v) clear_discardable_error();
        return py::reinterpret_steal<py::object>(v);
    }
};

// hasattr semantics: an AttributeError reads as "no such attribute"; any
// other failure is a host error, and so is what a signal handler raised,
// whatever its type.
inline bool has_attr(py::handle node, PyObject* name) {
    PyObject* v = attr_new_ref(node.ptr(), name);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError) || pending_error_from_signal_handler()) throw_host_error();
        PyErr_Clear();
        return false;
    }
    Py_DECREF(v);
    return true;
}

// ---------------------------------------------------------------------------
// Borrowed items as owned references.

inline py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }
inline Py_ssize_t list_size(py::handle list) { return PyList_GET_SIZE(list.ptr()); }
// A strong reference, so the item outlives any change to the list.
inline py::object list_item(py::handle list, Py_ssize_t i) { return borrow(PyList_GET_ITEM(list.ptr(), i)); }

// The items of a list, for a range-for: each item is a strong reference and
// the size is read again before every step, so that code run while an item
// is in use (a node's own attribute read) may change or empty the list
// without freeing the item. Anything that is not a list has no items.
class ListItems {
public:
    explicit ListItems(py::handle list) {
        if (list.ptr() && PyList_Check(list.ptr())) list_ = borrow(list.ptr());
    }
    class iterator {
    public:
        explicit iterator(PyObject* list) : list_(list) {}
        py::object operator*() const { return borrow(PyList_GET_ITEM(list_, i_)); }
        iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator!=(std::default_sentinel_t) const { return list_ && i_ < PyList_GET_SIZE(list_); }

    private:
        PyObject* list_;  // kept alive by the ListItems
        Py_ssize_t i_ = 0;
    };
    iterator begin() const { return iterator(list_.ptr()); }
    std::default_sentinel_t end() const { return {}; }

private:
    py::object list_;
};
inline ListItems items(py::handle list) { return ListItems(list); }

// The entries of a dict as strong (key, value) references, in the dict's order.
class DictItems {
public:
    explicit DictItems(py::handle dict) {
        if (dict.ptr() && PyDict_Check(dict.ptr())) dict_ = borrow(dict.ptr());
    }
    class iterator {
    public:
        explicit iterator(PyObject* dict) : dict_(dict) { advance(); }
        const std::pair<py::object, py::object>& operator*() const { return entry_; }
        iterator& operator++() {
            advance();
            return *this;
        }
        bool operator!=(std::default_sentinel_t) const { return !done_; }

    private:
        void advance() {
            PyObject *k, *v;
            done_ = !dict_ || !PyDict_Next(dict_, &pos_, &k, &v);
            if (!done_) entry_ = {borrow(k), borrow(v)};
        }
        PyObject* dict_;  // kept alive by the DictItems
        Py_ssize_t pos_ = 0;
        bool done_ = false;
        std::pair<py::object, py::object> entry_;
    };
    iterator begin() const { return iterator(dict_.ptr()); }
    std::default_sentinel_t end() const { return {}; }

private:
    py::object dict_;
};
inline DictItems dict_items(py::handle dict) { return DictItems(dict); }

// ---------------------------------------------------------------------------
// Type tests on values.

inline bool is_none(py::handle h) { return h.ptr() == Py_None; }
inline bool is_list(py::handle h) { return h.ptr() && PyList_Check(h.ptr()); }
inline bool is_dict(py::handle h) { return h.ptr() && PyDict_Check(h.ptr()); }
inline bool is_text(py::handle h) { return h.ptr() && PyUnicode_Check(h.ptr()); }
inline Py_ssize_t dict_size(py::handle d) { return is_dict(d) ? PyDict_GET_SIZE(d.ptr()) : 0; }
inline bool is_int(py::handle h) { return h.ptr() && PyLong_Check(h.ptr()); }
inline bool is_tuple(py::handle h) { return h.ptr() && PyTuple_Check(h.ptr()); }
// A set or a subclass of set; frozensets are not.
inline bool is_set(py::handle h) { return h.ptr() && PySet_Check(h.ptr()); }
inline bool is_bytes(py::handle h) { return h.ptr() && PyBytes_Check(h.ptr()); }
inline bool is_bytearray(py::handle h) { return h.ptr() && PyByteArray_Check(h.ptr()); }

// The contents of a bytes or bytearray object (or subclass), without a copy;
// valid while the object is alive and unchanged.
std::string_view bytes_view(py::handle b);
inline bool is_exact_int(py::handle h) { return h.ptr() && PyLong_CheckExact(h.ptr()); }
inline bool is_exact_text(py::handle h) { return h.ptr() && PyUnicode_CheckExact(h.ptr()); }

// The __name__ of a value's type ("NoneType" for None), the common constant
// types without a lookup.
std::string value_type_name(py::handle v);

// The value of an int (a bool included) as a signed 64-bit integer; nullopt
// for anything else and for an int wider than 64 bits.
std::optional<long long> to_int64(py::handle v);

// A node's "lineno" as a non-negative integer: a failed read, a value that is
// not an int and a negative or too large one are host errors.
unsigned long long line_number_of(py::handle node);

// Conversions through an object's own number methods. Each gives nullopt when
// the object has no such method, when the method fails (the error cleared as
// clear_object_code_error does) or when the value does not fit.
// The truth value, for a type that defines the truth-value slot.
std::optional<bool> truth_slot_value(py::handle o);
// The value through __index__ as a signed 64-bit integer.
std::optional<long long> index_int64(py::handle o);
// The value as a double, as the host converts it: a float's own value, else
// __float__, else __index__.
std::optional<double> float_value(py::handle o);

// The __module__ of an object's type as text; nullopt when the read fails
// (error cleared as clear_object_code_error does) or gives no text.
std::optional<std::string> type_module(py::handle o);

// ---------------------------------------------------------------------------
// Text views (UTF-8, no copy).

// TypeError ("expected str, got ...") when `s` is not a str.
void require_text(py::handle s);

// Strict: TypeError when not a str; the host's UnicodeEncodeError for a
// str holding a lone surrogate.
std::string_view text_of(py::handle s);

// Whether a str equals an ASCII text (false for anything else).
inline bool equals_ascii(py::handle s, const char* ascii) {
    return is_text(s) && PyUnicode_CompareWithASCIIString(s.ptr(), ascii) == 0;
}

// The number of code points of a str.
inline Py_ssize_t text_length(py::handle s) { return PyUnicode_GET_LENGTH(s.ptr()); }

// The size in bytes of a str's UTF-8 form, a lone surrogate counting three
// bytes; nullopt for anything but a str.
std::optional<std::size_t> utf8_size(py::handle s);

// prefix + name, for two str objects (any code point kept).
inline py::object concat_text(PyObject* prefix, py::handle name) {
    return steal_or_throw(PyUnicode_Concat(prefix, name.ptr()));
}

// Tolerant: nullopt (error cleared) when not a str or not encodable.
std::optional<std::string_view> text_view(py::handle s);

// Always succeeds for a str: lone surrogates are carried through as their
// three-byte form so that a string literal never fails an analysis. The
// holder keeps any temporary encoding alive.
struct LosslessText {
    std::string_view view;
    py::object keep;
};
std::optional<LosslessText> lossless_text(py::handle s);

// The host's str() of an object as text (strict: a failing __str__ is a host
// error). Detectors that test words in an annotation read it through here.
std::string str_of(py::handle obj);

// Reads `name` of `node` and views it as text (strict on both).
std::string_view attr_text(py::handle node, PyObject* name, py::object& keep);

// ---------------------------------------------------------------------------
// Calls into an object's own Python code for rules that pass over a failure:
// a null object when the call fails (error cleared as clear_object_code_error
// does) and, for the text forms, when the result is not a str that can be
// viewed as UTF-8.

py::object str_or_null(py::handle o);
py::object repr_or_null(py::handle o);
py::object attr_or_null(py::handle o, PyObject* name);
py::object call_method_or_null(py::handle o, PyObject* name);
// The module of that dotted name, imported.
py::object import_or_null(const char* dotted_name);
// The items of an object that passes the host's sequence check, collected by
// iterating it; nullopt when it is no sequence or iterating it fails.
std::optional<std::vector<py::object>> sequence_items_or_null(py::handle o);

// ---------------------------------------------------------------------------
// Snapshots of containers, taken from the container's own storage without
// running any Python code and held in native storage, where no Python code
// can reach them: code run while the items are visited cannot change what is
// visited.

std::vector<std::pair<py::object, py::object>> dict_items_snapshot(py::handle dict);  // in the dict's order
std::vector<py::object> sequence_snapshot(py::handle seq);  // items of a list or a tuple
std::vector<py::object> set_snapshot(py::handle set);       // elements in the set's iteration order

// ---------------------------------------------------------------------------
// Building records.

inline py::object new_dict() { return steal_or_throw(PyDict_New()); }
inline py::object new_list() { return steal_or_throw(PyList_New(0)); }

// A record that will hold about `keys` entries, sized for them at once so
// that it does not grow key by key.
py::object new_record(Py_ssize_t keys);

// A record whose keys are always the same, in the same order: each one is a
// copy of a dict of those keys built once per process, over whose values the
// caller then stores its own with set(). A copy takes the keys as a block,
// where inserting them one by one would grow the dict again and again. The
// template's values must be immutable (None, bools, small ints, interned
// texts); a record that holds a list gets its own list stored over it.
// Templates are namespace-scope objects, listed at load time and built at
// import from their `entries` function (the keys are interned by then).
class RecordTemplate {
public:
    struct Entry {
        PyObject* key;
        PyObject* value = Py_None;  // borrowed, immortal or kept alive by its owner
    };
    using Entries = std::vector<Entry>;
    explicit RecordTemplate(Entries (*entries)()) noexcept;
    RecordTemplate(const RecordTemplate&) = delete;
    RecordTemplate& operator=(const RecordTemplate&) = delete;
    py::object make() const { return steal_or_throw(PyDict_Copy(dict_)); }

private:
    friend bool prepare_at_import();
    void build();  // host errors thrown
    Entries (*entries_)();
    PyObject* dict_ = nullptr;  // made at import, kept for the life of the process
    RecordTemplate* next_ = nullptr;
};
// Text views of source strings carry lone surrogates in their three-byte
// form (see lossless_text); decoding them back gives the same str.
inline py::object text(std::string_view s) {
    return steal_or_throw(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass"));
}
inline py::object boolean(bool b) { return py::reinterpret_borrow<py::object>(b ? Py_True : Py_False); }
inline py::object integer(long long v) { return steal_or_throw(PyLong_FromLongLong(v)); }
inline py::object uinteger(unsigned long long v) { return steal_or_throw(PyLong_FromUnsignedLongLong(v)); }
inline py::object real(double v) { return steal_or_throw(PyFloat_FromDouble(v)); }
inline py::object none() { return py::none(); }
inline py::object ellipsis() { return borrow(Py_Ellipsis); }
inline py::object new_set() { return steal_or_throw(PySet_New(nullptr)); }
inline py::object as_tuple(py::handle list) { return steal_or_throw(PyList_AsTuple(list.ptr())); }
// A plain str equal to `s` (the object itself when it is exactly a str).
inline py::object plain_text(py::handle s) {
    if (PyUnicode_CheckExact(s.ptr())) return borrow(s.ptr());
    return steal_or_throw(PyUnicode_FromObject(s.ptr()));
}

// A value stored over another releases it, which may run the program's code.
[[gnu::always_inline]] inline void set(py::handle d, PyObject* k, py::handle v) {
    if (host_code([&] { return PyDict_SetItem(d.ptr(), k, v.ptr()); }) < 0) throw_host_error();
}
// A key that is not an interned name may be a str subclass of a hand-built
// tree, whose own __hash__ and __eq__ run.
inline void set(py::handle d, py::handle k, py::handle v) {
    if (host_code([&] { return PyDict_SetItem(d.ptr(), k.ptr(), v.ptr()); }) < 0) throw_host_error();
}
inline void set_bool(py::handle d, PyObject* k, bool b) { set(d, k, b ? Py_True : Py_False); }
inline void set_int(py::handle d, PyObject* k, long long v) { set(d, k, integer(v)); }
inline void set_text(py::handle d, PyObject* k, std::string_view s) { set(d, k, text(s)); }

// Stores a value whose key may not hash (an ordinary error, cleared): false then.
inline bool set_if_hashable(py::handle d, py::handle k, py::handle v) {
    if (host_code([&] { return PyDict_SetItem(d.ptr(), k.ptr(), v.ptr()); }) == 0) return true;
    clear_discardable_error();
    return false;
}
inline bool add_if_hashable(py::handle set, py::handle v) {
    if (host_code([&] { return PySet_Add(set.ptr(), v.ptr()); }) == 0) return true;
    clear_discardable_error();
    return false;
}

inline void append(py::handle list, py::handle v) {
    if (PyList_Append(list.ptr(), v.ptr()) < 0) throw_host_error();
}

// A new list of `items`, moved into it. Made once its items are made and
// filled before anything else is allocated: a collection that an allocation
// sets off runs Python code that may reach the list, and must never find
// its slots empty.
py::object list_from(std::vector<py::object>& items);

// A new list of one item per element of `range`, each made by `make`
// (returning a py::object), in order.
template <class Range, class Make>
py::object list_of(const Range& range, Make&& make) {
    std::vector<py::object> made;
    made.reserve(std::size(range));
    for (const auto& element : range) made.push_back(py::object(make(element)));
    return list_from(made);
}

// Borrowed lookup in a record the analysis built; null when absent. The
// lookup itself may run the __eq__ of a key from the tree (a str subclass
// naming a class or method), which may change the dict: hold the dict, and
// take the result as a strong reference (get_object) before any other call.
inline PyObject* get(py::handle d, PyObject* k) {
    if (!d.ptr() || !PyDict_Check(d.ptr())) return nullptr;
    PyObject* v = host_code([&] { return PyDict_GetItemWithError(d.ptr(), k); });
    if (!v && PyErr_Occurred()) throw_host_error();
    return v;
}
// The same lookup as a strong reference (null when absent).
inline py::object get_object(py::handle d, PyObject* k) { return borrow(get(d, k)); }

// Whether a dict holds `key` (strict: a failed comparison is a host error).
// The test may run the key's or a stored key's own __eq__; hold the dict.
inline bool dict_contains(py::handle d, py::handle key) {
    int found = host_code([&] { return PyDict_Contains(d.ptr(), key.ptr()); });
    if (found < 0) throw_host_error();
    return found == 1;
}

// A summary of named flags: each flag under its own key, then the names of the
// set flags, in order, under `list_key` and their number under `count_key`.
// Into a copy of a template that already holds every flag False, and the
// count 0, only what differs is stored (`over_template`).
struct NamedFlag {
    bool on;
    PyObject* flag_key;
    PyObject* name;
};
void write_flag_summary(py::handle record, std::initializer_list<NamedFlag> flags, PyObject* list_key,
                        PyObject* count_key, bool over_template = false);

// Percentages in records: the division first, in double precision, then
// truncated toward zero; 0 when the whole is 0 (so 29 of 100 gives 28).
inline std::int32_t percentage(long long part, long long whole) {
    if (whole == 0) return 0;
    return static_cast<std::int32_t>(static_cast<double>(part) / static_cast<double>(whole) * 100.0);
}

// ---------------------------------------------------------------------------
// Cyclic garbage collection is held off while one analysis runs: the syntax
// tree and the records being built hold no reference cycles, so collections
// triggered by their many allocations would only traverse them in vain.
// Calls overlap (on threads that take turns with the lock, or a call made
// from a node's own code within another): the collector stays off from the
// first pause to the end of the last, and then gets back the state it had
// before the first, or on when the program turned it on meanwhile.

class GcPause {
public:
    GcPause();
    ~GcPause();
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;
};

// ---------------------------------------------------------------------------
// Native-stack guard. Recursive walkers take one at each level; when the
// thread's stack is close to its end the guard raises RecursionError instead
// of letting the process crash. The bound is in bytes of stack, so it holds
// on the main thread and on threads alike, whatever the Python recursion
// limit says.

void raise_too_deep();
bool stack_nearly_exhausted();

struct DepthGuard {
    DepthGuard() {
        if (stack_nearly_exhausted()) raise_too_deep();
    }
};

// Some of the host's own recursion cannot be held to a budget: its parser
// recurses once per nesting level of the text, whatever the stack. Such
// calls run through `with_stack_room`: on this thread when its stack has
// room for them (the main thread and ordinary threads), else on a helper
// thread with a roomy stack, to which the interpreter lock is handed and
// from which it comes back, with the result or the error. A program may
// give its threads stacks as small as 64 KiB. When no helper thread can be
// started, MemoryError says so: the work is not tried on the small stack.
// Whether this thread's stack has room for the host's parser, and for
// `host_calls` of the host's calls counted against its recursion bound.
bool stack_has_room(std::size_t host_calls = 0);
void run_on_roomy_stack(void (*body)(void*), void* data);

template <class Work>
struct RoomyOutcome {
    Work* work;
    std::optional<decltype((*work)())> result;
    std::exception_ptr error;

    // On the helper thread: the result, or the error to raise on the caller's.
    QV_CATCHES_THREAD_END static void run(void* data) {
        auto* o = static_cast<RoomyOutcome*>(data);
        try {
            o->result.emplace((*o->work)());
        } catch (abi::__forced_unwind&) {
            park_thread();  // the interpreter is ending this thread
        } catch (...) {
            o->error = std::current_exception();
        }
    }
};

template <class Work>
auto with_stack_room(Work&& work, std::size_t host_calls = 0) -> decltype(work()) {
    if (stack_has_room(host_calls)) return work();
    RoomyOutcome<std::remove_reference_t<Work>> outcome{&work, std::nullopt, nullptr};
    run_on_roomy_stack(&decltype(outcome)::run, &outcome);
    if (outcome.error) std::rethrow_exception(outcome.error);
    return std::move(*outcome.result);
}

// Lets go of `object`, which may be the last reference to a deeply nested
// structure (a syntax tree) whose freeing recurses once per level: on this
// thread when its stack has room for that, else on a helper thread with a
// roomy stack. When no helper thread can be started the object is kept for
// the life of the process: freeing it here could overflow the stack.
void release_with_stack_room(py::object& object) noexcept;

// The longest chain of nodes (a.b.c..., f()()...) that the host's parser can
// build on this thread, or on the helper thread that parses for it: the
// parser spends at least one of its counted calls on each link, and the
// stack budget below holds those calls to the stack there is.
std::size_t longest_parsed_chain();

// For loops that follow a chain of nodes (an attribute's value, a call's
// func, a subscript's slice): a parsed tree's chains end, but a hand-built
// tree may hold a node that leads back to itself, or a property that makes a
// new node on every read, and such a chain is endless. `step` is given each
// node in turn and raises the depth error once a node comes round again
// (Brent's cycle test: one comparison a step, the marked node held so that
// its address cannot be reused), and once the chain is longer than any the
// parser builds, so that an endless chain ends quickly in bounded memory.
class ChainWalk {
public:
    void step(py::handle node) {
        if (node.ptr() == mark_.ptr() || ++length_ > longest_) raise_too_deep();
        if (++steps_ == span_) {
            mark_ = py::reinterpret_borrow<py::object>(node);
            span_ *= 2;
            steps_ = 0;
        }
    }

private:
    py::object mark_;
    std::size_t span_ = 1;
    std::size_t steps_ = 0;
    std::size_t length_ = 0;
    std::size_t longest_ = longest_parsed_chain();
};

// The recursion limit when some code began, and the caller's real depth
// then: a limit set meanwhile below that depth is put back (see host.cpp).
struct RecursionLimitWatch {
    int limit = 0;  // 0: nothing is watched
    int depth = 0;
};

// Held around every call into code that the host may run recursively (an
// object's own __repr__ or __str__, the host's repr of nested containers, a
// property of a hand-built node): while it is alive, the host's own
// recursion bound is lowered to what is left of this thread's native stack,
// so that the host raises RecursionError where it would otherwise overflow.
// The host's bound counts calls, not bytes; on a thread with a small stack
// it lies far beyond the stack's end. On an ordinary stack nothing changes.
class HostStackBudget {
public:
    HostStackBudget();
    // The host's parser and its building of the tree count their recursion
    // against the same bound (3.11: the one Python frames spend too; later
    // versions: the count of calls through C). A caller deep in its own
    // recursion has spent most of it, and then the verdict on a text would
    // depend on who asks: near the limit, any text at all is refused. This
    // budget sets the bound as at the top of a program that has just begun,
    // so that the text alone decides, and still never beyond what the stack
    // holds; `with_stack_room` makes sure the stack has room for the texts
    // the default limits accept.
    //
    // Python code that runs while it is alive (an audit hook, a warning's
    // display, a signal handler in either, a finalizer) sees that count. On
    // 3.11 the count is also the one the recursion limit moves: such code
    // may then lower the limit below the caller's real depth, which the host
    // would have refused, and restoring the count would leave the caller
    // past its limit, where the host aborts the process. `end` then keeps
    // the limit the caller had and raises the host's RecursionError.
    struct TopLevel {};
    explicit HostStackBudget(TopLevel);
    ~HostStackBudget();
    HostStackBudget(const HostStackBudget&) = delete;
    HostStackBudget& operator=(const HostStackBudget&) = delete;

    // Restores the count, raising that RecursionError when a limit too low
    // had to be undone; the destructor restores it without raising.
    void end();
    // The count a top-level budget sets: what the stack must hold for the
    // host's parse to be decided by the text alone.
    static std::size_t top_level_calls();

private:
    // Sets the bound to `count`, or to what the stack holds when that is less.
    void hold_to(int count);
    // Gives the count back; the limit that had been set below the caller's
    // depth meanwhile, and was put back, if any.
    std::optional<int> restore();
    int* counter_ = nullptr;
    int shift_ = 0;  // taken off the bound (added, when negative) while alive
    bool restored_ = false;
    RecursionLimitWatch watch_;  // 3.11, top level
};

// `call()`, a call into code of the host's or an object's own, under a
// HostStackBudget and as host code (see interpreter_exit.hpp), its result
// passed on.
template <class Call>
auto under_stack_budget(Call&& call) -> decltype(call()) {
    HostStackBudget budget;
    return host_code(std::forward<Call>(call));
}

}  // namespace qv
