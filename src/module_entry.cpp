// Module entry, function table and call layer. Written on the raw C API
// because the calling convention, text signatures and TypeError texts are
// part of the module's contract.
#include "module_entry.hpp"

#include "analysis/method_listings.hpp"
#include "analysis/method_lookup.hpp"
#include "analysis/module_record.hpp"
#include "services/async_jobs.hpp"
#include "services/machine_info.hpp"

#include <atomic>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Must match the suffix of PyInit_quorvel_utils below, the function the import machinery looks
// for.
constexpr const char* kModuleName = "quorvel_utils";
constexpr const char* kVersion = "0.2.0";
constexpr const char* kAuthor = "Quorvel Engineering X";  // 21 characters
// Installed as __doc__ by init_module, replacing the short doc given in module_def.
constexpr const char* kModuleDoc = "Fast Python AST analyzer for static analysis and test generation";

// ID of the first interpreter that imported the module; -1 until then. Atomic because imports in
// different interpreters may run at once.
std::atomic<std::int64_t> interpreter_identity{-1};
// The one module object, holding its own reference for the life of the process; later PyInit calls
// return it.
PyObject* module_cell = nullptr;
// Created once in init_module. It derives from BaseException, so an `except Exception` in the
// caller does not swallow it.
PyObject* internal_failure_type = nullptr;

// ---------------------------------------------------------------------------
// Call layer

// A function's name and parameter names. Constant-initialized: the tables
// need no allocation, so nothing can fail before a call is guarded.
template <std::size_t N>
struct Signature {
    const char* function;
    // Parameter order is the positional order that bind_parameters fills; N is deduced from the
    // brace list at each use.
    const char* params[N];
};

// Matches Python's wording: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2) out += " and ";
            else if (i + 1 == names.size()) out += ", and ";
            else out += ", ";
        }
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

// Fills `slots` from positional and keyword arguments; false with TypeError set.
bool bind_parameters(const char* function, std::span<const char* const> params, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, std::vector<PyObject*>& slots) {
    const Py_ssize_t nparams = static_cast<Py_ssize_t>(params.size());
    // A null slot means not yet filled; the missing-argument check below relies on it.
    slots.assign(params.size(), nullptr);
    // For example, ten positional arguments to send_async_job_request give "takes 9 positional
    // arguments but 10 were given".
    if (nargs > nparams) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd %s given", function,
                     nparams, nargs, nargs == 1 ? "was" : "were");
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<std::size_t>(i)] = args[i];
    // Under vectorcall, keyword values follow the positional ones in args, and kwnames holds their
    // names; kwnames is null when there are none.
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* kw = PyTuple_GET_ITEM(kwnames, k);
        std::size_t match = params.size();
        for (std::size_t p = 0; p < params.size(); ++p) {
            // A non-str keyword name matches nothing and is reported as unexpected.
            if (PyUnicode_Check(kw) && PyUnicode_CompareWithASCIIString(kw, params[p]) == 0) {
                match = p;
                break;
            }
        }
        if (match == params.size()) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", function, kw);
            return false;
        }
        // The slot was already filled by position or by an earlier keyword.
        if (slots[match]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                         params[match]);
            return false;
        }
        slots[match] = args[nargs + k];
    }
    // Every unfilled parameter is collected in order, so analyze_specific_method() reports
    // "missing 2 required positional arguments: 'file_path' and 'method_name'".
    std::vector<const char*> missing;
    for (std::size_t p = 0; p < params.size(); ++p)
        if (!slots[p]) missing.push_back(params[p]);
    if (!missing.empty()) {
        std::string names = quoted_list(missing);
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional %s: %s", function,
                     missing.size(), missing.size() == 1 ? "argument" : "arguments", names.c_str());
        return false;
    }
    return true;
}

template <std::size_t N>
bool bind_arguments(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::vector<PyObject*>& slots) {
    return bind_parameters(sig.function, sig.params, args, nargs, kwnames, slots);
}

// A conversion TypeError is re-raised with the parameter's name in front;
// any other failure passes unchanged.
void name_conversion_error(const char* param) {
    if (!PyErr_Occurred()) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Only exactly TypeError is renamed; subclasses and other errors, such as the
    // UnicodeEncodeError of a lone surrogate, pass unchanged.
    if (type != PyExc_TypeError) {
        PyErr_Restore(type, value, tb);
        return;
    }
    // Normalizing makes value an exception instance, so its str() and __cause__ can be read.
    PyErr_NormalizeException(&type, &value, &tb);
    PyObject* msg = value ? PyObject_Str(value) : nullptr;
    PyObject* cause = value ? PyException_GetCause(value) : nullptr;
    // If the message itself cannot be turned into text, an empty message is used instead.
    if (!msg) {
        PyErr_Clear();
        msg = PyUnicode_FromString("");
    }
    // For example, "argument 'file_path': 'int' object cannot be converted to 'str'".
    PyObject* text = msg ? PyUnicode_FromFormat("argument '%s': %U", param, msg) : nullptr;
    Py_XDECREF(msg);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    // The original error is already released, so the error from building the text is what the
    // caller sees.
    if (!text) {
        Py_XDECREF(cause);
        return;
    }
    // A fresh TypeError carries the cause over, but not the original traceback.
    PyObject* err = PyObject_CallOneArg(PyExc_TypeError, text);
    Py_DECREF(text);
    if (!err) {
        Py_XDECREF(cause);
        return;
    }
    if (cause) PyException_SetCause(err, cause);  // steals the reference
    PyErr_SetObject(PyExc_TypeError, err);
    Py_DECREF(err);
}

// %.200s caps the type name at 200 bytes.
void conversion_type_error(const char* expected, PyObject* given) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to '%s'", Py_TYPE(given)->tp_name,
                 expected);
}

// The view points into the str's cached UTF-8 buffer, so it is valid only while the argument
// object lives, which is the length of the call.
std::optional<std::string_view> to_text(PyObject* obj, const char* param) {
    if (!PyUnicode_Check(obj)) {
        conversion_type_error("str", obj);
        name_conversion_error(param);
        return std::nullopt;
    }
    Py_ssize_t len = 0;
    const char* p = PyUnicode_AsUTF8AndSize(obj, &len);
    if (!p) {
        name_conversion_error(param);
        return std::nullopt;
    }
    return std::string_view(p, static_cast<std::size_t>(len));
}

// nullopt with an error set on failure; an inner nullopt for None.
std::optional<std::optional<std::string_view>> to_optional_text(PyObject* obj, const char* param) {
    // None gives an engaged outer optional with an empty inner one, which is not a failure.
    if (obj == Py_None) return std::optional<std::string_view>();
    auto t = to_text(obj, param);
    if (!t) return std::nullopt;
    return std::optional<std::string_view>(*t);
}

// Needs a dict, subclasses included, whose keys and values are all str. The first non-str item
// fails the whole argument, and pairs keep PyDict_Next order.
std::optional<std::optional<qv::jobs::HeaderList>> to_headers(PyObject* obj, const char* param) {
    if (obj == Py_None) return std::optional<qv::jobs::HeaderList>();
    if (!PyDict_Check(obj)) {
        conversion_type_error("dict", obj);
        name_conversion_error(param);
        return std::nullopt;
    }
    qv::jobs::HeaderList map;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(obj, &pos, &k, &v)) {
        for (PyObject* item : {k, v}) {
            if (!PyUnicode_Check(item)) {
                conversion_type_error("str", item);
                name_conversion_error(param);
                return std::nullopt;
            }
        }
        Py_ssize_t kl = 0, vl = 0;
        const char* ks = PyUnicode_AsUTF8AndSize(k, &kl);
        if (!ks) {
            name_conversion_error(param);
            return std::nullopt;
        }
        const char* vs = PyUnicode_AsUTF8AndSize(v, &vl);
        if (!vs) {
            name_conversion_error(param);
            return std::nullopt;
        }
        // Copies into owned strings, so the list does not depend on the dict after the call.
        map.emplace_back(std::string(ks, static_cast<std::size_t>(kl)), std::string(vs, static_cast<std::size_t>(vl)));
    }
    return std::optional<qv::jobs::HeaderList>(std::move(map));
}

// Hands a body's result to Python; failures are mapped by `guarded`.
template <class Body>
PyObject* run_body(Body&& body) {
    // release() hands the new reference straight to the interpreter as the function's return
    // value.
    return body().release().ptr();
}

// Every call runs inside this: a host error is restored, memory exhaustion
// becomes MemoryError, and any other C++ failure (a broken invariant) the
// module's internal-failure exception; nothing escapes into the interpreter.
template <class Call>
QV_CATCHES_THREAD_END PyObject* guarded(Call&& call) {
    try {
        // Also covers what the host does on its own within the call, such as
        // freeing a deeply nested syntax tree.
        qv::HostStackBudget budget;
        // While it lives, watch_signal_handlers can note the installed handlers on the signal
        // thread for error_from_signal_handler.
        qv::SignalHandlerWatch watch;
        return call();
    } catch (qv::HostError& e) {
        e.restore();
    } catch (abi::__forced_unwind&) {
        // The interpreter is ending this thread: it must not come back.
        qv::park_thread();
    } catch (const std::bad_alloc&) {
        // Sets MemoryError; the shared return below reports it.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(internal_failure_type, e.what());
    } catch (...) {
        PyErr_SetString(internal_failure_type, "internal failure");
    }
    // Every caught case falls through to this null return, with the exception set by its handler.
    return nullptr;
}

// ---------------------------------------------------------------------------
// The seven functions

PyObject* fn_send_async_job_request(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Built once on first call. The nine names fix both the keyword names and the positional
    // order.
    static const Signature sig{"send_async_job_request",
                               {"submit_url", "_status_url_template", "headers", "file_path", "method",
                                "user_config", "dependency_content", "dependency_filename",
                                "_progress_callback"}};
    return guarded([&]() -> PyObject* {
        std::vector<PyObject*> s;
        if (!bind_arguments(sig, args, nargs, kwnames, s)) return nullptr;
        // Arguments are converted in parameter order, so the first bad one is the one reported.
        auto submit_url = to_text(s[0], "submit_url");
        if (!submit_url) return nullptr;
        if (!to_text(s[1], "_status_url_template")) return nullptr;
        auto headers = to_headers(s[2], "headers");
        if (!headers) return nullptr;
        auto file_path = to_text(s[3], "file_path");
        if (!file_path) return nullptr;
        auto method = to_text(s[4], "method");
        if (!method) return nullptr;
        // dependency_content and dependency_filename may be None; the others must be str.
        auto dependency_content = to_optional_text(s[6], "dependency_content");
        if (!dependency_content) return nullptr;
        auto dependency_filename = to_optional_text(s[7], "dependency_filename");
        if (!dependency_filename) return nullptr;
        // job holds views into the argument strs, which the caller keeps alive for this call;
        // user_config is passed on as the raw object.
        qv::JobArguments job{*submit_url, std::move(*headers), *file_path, *method, s[5],
                             *dependency_content, *dependency_filename};
        return run_body([&] { return qv::submit_job(job); });
    });
}

PyObject* fn_get_method_names(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"get_method_names", {"file_path"}};
    return guarded([&]() -> PyObject* {
        std::vector<PyObject*> s;
        if (!bind_arguments(sig, args, nargs, kwnames, s)) return nullptr;
        auto file_path = to_text(s[0], "file_path");
        if (!file_path) return nullptr;
        return run_body([&] { return qv::get_method_names(*file_path); });
    });
}

// METH_NOARGS makes the interpreter itself reject any argument, so no binding is needed.
PyObject* fn_get_machine_info(PyObject*, PyObject*) {
    return guarded([&] { return run_body([&] { return qv::collect_machine_info(); }); });
}

PyObject* fn_analyze_python_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"analyze_python_file", {"file_path"}};
    return guarded([&]() -> PyObject* {
        std::vector<PyObject*> s;
        if (!bind_arguments(sig, args, nargs, kwnames, s)) return nullptr;
        auto file_path = to_text(s[0], "file_path");
        if (!file_path) return nullptr;
        return run_body([&] { return qv::analyze_file(*file_path); });
    });
}

PyObject* fn_analyze_python_code(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"analyze_python_code", {"code", "file_path"}};
    return guarded([&]() -> PyObject* {
        std::vector<PyObject*> s;
        if (!bind_arguments(sig, args, nargs, kwnames, s)) return nullptr;
        // code is only type-checked here; the str object itself, not its UTF-8 view, goes to
        // analyze_module_source.
        if (!to_text(s[0], "code")) return nullptr;
        // file_path may be None for code that has no file.
        auto file_path = to_optional_text(s[1], "file_path");
        if (!file_path) return nullptr;
        return run_body([&] { return qv::analyze_module_source(s[0], *file_path); });
    });
}

PyObject* fn_analyze_specific_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"analyze_specific_method", {"file_path", "method_name"}};
    return guarded([&]() -> PyObject* {
        std::vector<PyObject*> s;
        if (!bind_arguments(sig, args, nargs, kwnames, s)) return nullptr;
        auto file_path = to_text(s[0], "file_path");
        if (!file_path) return nullptr;
        auto method_name = to_text(s[1], "method_name");
        if (!method_name) return nullptr;
        return run_body([&] { return qv::find_method_analysis(*file_path, *method_name); });
    });
}

PyObject* fn_count_test_methods(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"count_test_methods", {"file_path"}};
    return guarded([&]() -> PyObject* {
        std::vector<PyObject*> s;
        if (!bind_arguments(sig, args, nargs, kwnames, s)) return nullptr;
        auto file_path = to_text(s[0], "file_path");
        if (!file_path) return nullptr;
        return run_body([&] { return qv::count_test_methods(*file_path); });
    });
}

// Casting through void(*)(void) avoids incompatible-function-cast warnings; the METH_FASTCALL |
// METH_KEYWORDS flag makes the interpreter call it with the vectorcall signature.
#define FASTCALL_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

// Entry order is the order init_module adds the functions to the module and to __all__. The text
// before "\n--\n\n" becomes __text_signature__, and the null sentinel ends init_module's loop.
PyMethodDef MODULE_FUNCTION_TABLE[] = {
    {"send_async_job_request", FASTCALL_KW(fn_send_async_job_request), METH_FASTCALL | METH_KEYWORDS,
     "send_async_job_request(submit_url, _status_url_template, headers, file_path, method, user_config, "
     "dependency_content, dependency_filename, _progress_callback)\n--\n\n"},
    {"get_method_names", FASTCALL_KW(fn_get_method_names), METH_FASTCALL | METH_KEYWORDS,
     "get_method_names(file_path)\n--\n\nGet method names from a Python file"},
    {"get_machine_info", fn_get_machine_info, METH_NOARGS,
     "get_machine_info()\n--\n\nGet comprehensive machine information"},
    {"analyze_python_file", FASTCALL_KW(fn_analyze_python_file), METH_FASTCALL | METH_KEYWORDS,
     "analyze_python_file(file_path)\n--\n\nAnalyze a Python file and return comprehensive analysis"},
    {"analyze_python_code", FASTCALL_KW(fn_analyze_python_code), METH_FASTCALL | METH_KEYWORDS,
     "analyze_python_code(code, file_path)\n--\n\nAnalyze Python code from string"},
    {"analyze_specific_method", FASTCALL_KW(fn_analyze_specific_method), METH_FASTCALL | METH_KEYWORDS,
     "analyze_specific_method(file_path, method_name)\n--\n\nAnalyze a specific method in a file"},
    {"count_test_methods", FASTCALL_KW(fn_count_test_methods), METH_FASTCALL | METH_KEYWORDS,
     "count_test_methods(file_path)\n--\n\nCount test methods in a file"},
    {nullptr, nullptr, 0, nullptr},
};

// m_methods is null because init_module adds each function itself, so that each name also goes
// into __all__.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    kModuleName,
    "Python module definition",
    0,  // no per-module state; repeated initialisation returns the cached module
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Appends `name` to __all__, creating the list on first use.
int add_to_all(PyObject* module, PyObject* name) {
    PyObject* dict = PyModule_GetDict(module);
    PyObject* all = PyDict_GetItemString(dict, "__all__");
    if (!all) {
        if (PyErr_Occurred()) return -1;
        PyObject* fresh = PyList_New(0);
        if (!fresh) return -1;
        int rc = PyDict_SetItemString(dict, "__all__", fresh);
        Py_DECREF(fresh);
        if (rc < 0) return -1;
        // The dict's reference keeps the new list alive after the Py_DECREF, so `all` stays valid.
        all = fresh;
    }
    // A pre-set __all__ that is not a list fails the import.
    if (!PyList_Check(all)) {
        PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
        return -1;
    }
    return PyList_Append(all, name);
}

int add_function(PyObject* module, PyObject* module_name, PyMethodDef* def) {
    // The module is each function's self, and the module name becomes its __module__.
    PyObject* fn = PyCFunction_NewEx(def, module, module_name);
    if (!fn) return -1;
    PyObject* name = PyObject_GetAttrString(fn, "__name__");
    if (!name || !PyUnicode_Check(name)) {
        if (name) PyErr_SetString(PyExc_TypeError, "function __name__ must be a str");
        Py_XDECREF(name);
        Py_DECREF(fn);
        return -1;
    }
    // The name goes into __all__ first; the attribute is set only if that succeeds.
    int rc = add_to_all(module, name);
    if (rc == 0) rc = PyObject_SetAttr(module, name, fn);
    Py_DECREF(name);
    Py_DECREF(fn);
    return rc;
}

// __version__, __author__ and __doc__ also end up in __all__ through this path.
int add_text_attribute(PyObject* module, const char* name, const char* value) {
    PyObject* key = PyUnicode_FromString(name);
    if (!key) return -1;
    int rc = add_to_all(module, key);
    if (rc == 0) {
        PyObject* v = PyUnicode_FromString(value);
        rc = v ? PyObject_SetAttr(module, key, v) : -1;
        Py_XDECREF(v);
    }
    Py_DECREF(key);
    return rc;
}

}  // namespace

// The error-reporting client is not set up: no client for that service can
// be installed here, and it never captured or sent anything anyway.
int init_module(PyObject* module) {
    // A false result fails the import before anything is added.
    if (!qv::prepare_at_import()) return -1;
    if (!internal_failure_type) {
        // The dotted name gives the class its __module__ and __name__; it is created once per
        // process and kept.
        internal_failure_type = PyErr_NewExceptionWithDoc(
            "quorvel_utils.InternalFailure",
            "An internal failure of quorvel_utils (a broken invariant), not an error of the input.",
            PyExc_BaseException, nullptr);
        if (!internal_failure_type) return -1;
    }
    PyObject* module_name = PyModule_GetNameObject(module);
    if (!module_name) return -1;
    int rc = 0;
    // Stops at the first failure, leaving rc negative for the caller.
    for (PyMethodDef* def = MODULE_FUNCTION_TABLE; def->ml_name && rc == 0; ++def)
        rc = add_function(module, module_name, def);
    Py_DECREF(module_name);
    if (rc == 0) rc = add_text_attribute(module, "__version__", kVersion);
    if (rc == 0) rc = add_text_attribute(module, "__author__", kAuthor);
    if (rc == 0) rc = add_text_attribute(module, "__doc__", kModuleDoc);
    return rc;
}

PyMODINIT_FUNC PyInit_quorvel_utils(void) {
    PyInterpreterState* interp = PyInterpreterState_Get();
    std::int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1) return nullptr;
    std::int64_t expected = -1;
    // The first importer stores its ID. A later call either finds the same ID and proceeds, or
    // finds another one in `expected` and fails; for example, ID 0 stored and then ID 1 importing
    // gives ImportError.
    if (!interpreter_identity.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "quorvel_utils does not support sub-interpreters: it is already loaded in another "
                        "interpreter of this process");
        return nullptr;
    }
    // Later imports in the same interpreter get the same object, with a new reference for the
    // caller.
    if (module_cell) {
        Py_INCREF(module_cell);
        return module_cell;
    }
    PyObject* module = PyModule_Create2(&module_def, PYTHON_API_VERSION);
    if (!module) return nullptr;
    // On failure the module is released and module_cell stays null, so a later import tries again;
    // interpreter_identity stays set.
    if (init_module(module) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // The cell keeps its own reference; the one from PyModule_Create2 goes to the caller.
    module_cell = module;
    Py_INCREF(module_cell);
    return module;
}
