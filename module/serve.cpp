#include "module/serve.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "base/log_fmt.h"
#include "base/text.h"
#include "observability/observability.h"
#include "pep/mcp/audit.h"
#include "pep/server/server.h"
#include "runtime/quorvane_runtime.h"

namespace qv::module {

namespace {

constexpr const char* kVersion = "0.1.0";
constexpr std::array<const char*, 6> kParams = {"listen_addr",     "upstream_url",
                                                "upstream_server", "policy_files",
                                                "audit_path",      "upstream_timeout_ms"};
constexpr Py_ssize_t kRequired = 3;

struct ServeArgs {
  std::string listen_addr;
  std::string upstream_url;
  std::string upstream_server;
  std::vector<std::string> policy_files;
  std::optional<std::string> audit_path;
  uint64_t upstream_timeout_ms = 30000;
};

// Each takes an owned message and leaves the matching Python exception pending.
// The whole text becomes the str, NUL bytes included (a path may carry one).
std::nullptr_t set_error(PyObject* type, const std::string& message) {
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return nullptr;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
  return nullptr;
}
std::nullptr_t new_runtime_error(const std::string& message) {
  return set_error(PyExc_RuntimeError, message);
}
std::nullptr_t new_os_error(const std::string& message) {
  return set_error(PyExc_OSError, message);
}

// Adds the note "while processing '{name}'" to the pending exception; a failure to add it is
// dropped and the original exception stays.
void add_processing_note(const char* name) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr) {
    if (tb != nullptr) PyException_SetTraceback(value, tb);
    PyObject* note = PyUnicode_FromFormat("while processing '%s'", name);
    if (note != nullptr) {
      PyObject* r = PyObject_CallMethod(value, "add_note", "O", note);
      Py_XDECREF(r);
      Py_DECREF(note);
    }
    PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
}

// "'{qualname}' object is not an instance of '{expected}'", or the form for None.
bool not_an_instance(PyObject* obj, const char* expected) {
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    return false;
  }
  PyObject* qualname = PyType_GetQualName(Py_TYPE(obj));
  if (qualname == nullptr) return false;
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", qualname, expected);
  Py_DECREF(qualname);
  return false;
}

bool convert_text(PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) return not_an_instance(obj, "str");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) return false;  // the interpreter's encoding error
  out.assign(utf8, static_cast<size_t>(size));
  return true;
}

bool convert_policy_files(PyObject* obj, std::vector<std::string>& out) {
  if (obj == nullptr || obj == Py_None) return true;
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError,
                    "a str cannot be taken as the list of policy files; pass a list of paths");
    return false;
  }
  if (!PySequence_Check(obj)) return not_an_instance(obj, "Sequence");
  PyObject* it = PyObject_GetIter(obj);
  if (it == nullptr) return false;
  while (PyObject* item = PyIter_Next(it)) {
    std::string path;
    const bool ok = convert_text(item, path);
    Py_DECREF(item);
    if (!ok) {
      Py_DECREF(it);
      return false;
    }
    out.push_back(std::move(path));
  }
  Py_DECREF(it);
  return !PyErr_Occurred();
}

bool convert_timeout(PyObject* obj, uint64_t& out) {
  PyObject* index = PyLong_Check(obj) ? Py_NewRef(obj) : PyNumber_Index(obj);
  if (index == nullptr) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = static_cast<uint64_t>(v);
  return true;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_name_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) out += ",";
      out += (i + 1 == names.size()) ? " and " : " ";
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

// Binds the Python arguments in the fixed order: too many positionals, keywords, missing
// required ones, then the conversions in parameter order.
bool bind_arguments(PyObject* args, PyObject* kwargs, ServeArgs& out) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs > static_cast<Py_ssize_t>(kParams.size())) {
    PyErr_Format(PyExc_TypeError, "%s takes from %d to %d positional arguments but %zd %s given",
                 "serve()", static_cast<int>(kRequired), static_cast<int>(kParams.size()), nargs,
                 "were");
    return false;
  }
  std::array<PyObject*, kParams.size()> slots{};
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, i);

  if (kwargs != nullptr) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_ssize_t key_size = 0;
      const char* key_text =
          PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &key_size) : nullptr;
      if (key_text == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        return false;
      }
      const std::string_view name(key_text, static_cast<size_t>(key_size));
      size_t index = kParams.size();
      for (size_t i = 0; i < kParams.size(); ++i) {
        if (name == kParams[i]) index = i;
      }
      if (index == kParams.size()) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", "serve()", key);
        return false;
      }
      if (slots[index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", "serve()",
                     kParams[index]);
        return false;
      }
      slots[index] = value;
    }
  }

  std::vector<const char*> missing;
  for (Py_ssize_t i = 0; i < kRequired; ++i) {
    if (slots[i] == nullptr) missing.push_back(kParams[i]);
  }
  if (!missing.empty()) {
    const std::string list = quoted_name_list(missing);
    PyErr_Format(PyExc_TypeError, "%s missing %zu required %s %s: %s", "serve()", missing.size(),
                 "positional", missing.size() == 1 ? "argument" : "arguments", list.c_str());
    return false;
  }

  auto converted = [&](size_t i, bool ok) {
    if (!ok) add_processing_note(kParams[i]);
    return ok;
  };
  if (!converted(0, convert_text(slots[0], out.listen_addr))) return false;
  if (!converted(1, convert_text(slots[1], out.upstream_url))) return false;
  if (!converted(2, convert_text(slots[2], out.upstream_server))) return false;
  if (!converted(3, convert_policy_files(slots[3], out.policy_files))) return false;
  if (slots[4] != nullptr && slots[4] != Py_None) {
    out.audit_path.emplace();
    if (!converted(4, convert_text(slots[4], *out.audit_path))) return false;
  }
  if (slots[5] != nullptr && !converted(5, convert_timeout(slots[5], out.upstream_timeout_ms))) {
    return false;
  }
  return true;
}

// The environment value when present, valid Unicode and not blank; stored as read.
std::optional<std::string> env_value(const char* name) {
  auto v = observability::process_env(name);
  if (!v || text::is_blank(*v)) return std::nullopt;
  return v;
}

observability::ObservabilityConfig observability_config() {
  observability::ObservabilityConfig c;
  c.service_name = "quorvane-mcp";
  c.service_version = kVersion;
  c.environment = env_value("QV_ENV");
  // HOSTNAME is consulted only when QV_LOG_HOSTNAME is unset (or not valid Unicode); a blank
  // QV_LOG_HOSTNAME leaves the host name absent.
  auto log_host = observability::process_env("QV_LOG_HOSTNAME");
  if (log_host) {
    if (!text::is_blank(*log_host)) c.host_name = std::move(log_host);
  } else {
    c.host_name = env_value("HOSTNAME");
  }
  c.host_ip = env_value("QV_LOG_HOST_IP");
  return c;
}

// The whole file as UTF-8 text, or the error text.
std::variant<std::string, std::string> read_policy_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                  "file name contained an unexpected NUL byte");
  }
  auto failure = [](std::string text) {
    return std::variant<std::string, std::string>(std::in_place_index<1>, std::move(text));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(text::os_error_text(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return failure(text::os_error_text(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!text::valid_utf8(text)) return failure("stream did not contain valid UTF-8");
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(text));
}

// A running server's interrupt listener takes SIGINT over and, when the last listener in the
// process goes, leaves the default disposition behind. Servers of overlapping calls (threads)
// share the listener, so the interpreter's own disposition is saved by the first server to
// start and put back once, by the last one to end: a server that saved another's listener, or
// put the interpreter's handler back while others still ran, would leave Ctrl-C dead.
class SigintCustody {
 public:
  SigintCustody() {
    std::lock_guard lock(mutex_);
    if (running_++ == 0) saved_ = ::sigaction(SIGINT, nullptr, &interpreter_) == 0;
  }
  ~SigintCustody() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0 && saved_) ::sigaction(SIGINT, &interpreter_, nullptr);
  }
  SigintCustody(const SigintCustody&) = delete;
  SigintCustody& operator=(const SigintCustody&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline size_t running_ = 0;  // under mutex_
  static inline bool saved_ = false;
  static inline struct sigaction interpreter_ {};
};

// "{description} (os error {code})" for an operating-system error, else the bare text.
std::string system_error_text(const std::system_error& e) {
  const auto& category = e.code().category();
  if (category == std::generic_category() || category == std::system_category()) {
    return text::os_error_text(e.code().value());
  }
  return e.what();
}

// The start-up after binding, with the interpreter lock held until the server runs.
PyObject* start_and_run(ServeArgs args) {
  // The result is not examined: a second serve keeps the first one's logging.
  (void)observability::init_observability(observability_config());

  std::vector<std::string> policies;
  policies.reserve(args.policy_files.size());
  for (const auto& path : args.policy_files) {
    auto read = read_policy_file(path);
    if (read.index() == 1) {
      return new_os_error("cannot read policy file " + path + ": " + std::get<1>(read));
    }
    policies.push_back(std::move(std::get<0>(read)));
  }

  auto created = runtime::QuorvaneRuntime::create();
  if (!created) {
    return new_runtime_error("engine init failed: " + created.error().display());
  }
  auto handle = std::move(created.value());
  for (const auto& text : policies) {
    if (auto registered = handle->register_policy(text); !registered) {
      handle.reset();  // policies registered so far go with the engine
      return new_runtime_error("engine init failed: " + registered.error().display());
    }
  }
  std::shared_ptr<pep::AuthorizationRuntime> shared = std::move(handle);

  std::shared_ptr<pep::AuditSink> sink = pep::AuditSink::log_sink();
  if (args.audit_path) {
    auto opened = pep::AuditSink::open_file(*args.audit_path);
    if (!opened) {
      shared.reset();
      return new_os_error("cannot open audit file " + *args.audit_path + ": " + opened.error());
    }
    sink = std::move(opened).value();
  }
  pep::PepConfig config(std::move(args.listen_addr), std::move(args.upstream_url),
                        std::move(args.upstream_server));
  config.audit = std::move(sink);
  config.upstream_timeout_ms = args.upstream_timeout_ms;

  std::optional<std::string> error;
  PyThreadState* thread_state = PyEval_SaveThread();
  {
    SigintCustody custody;
    try {
      if (auto ran = pep::run(std::move(config), std::move(shared)); !ran) {
        error = std::move(ran).error();
      }
    } catch (const std::system_error& e) {
      error = "server runtime: " + system_error_text(e);
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "server failed with an unknown internal fault";
    }
  }
  PyEval_RestoreThread(thread_state);

  if (error) return new_runtime_error(*error);
  Py_RETURN_NONE;
}

}  // namespace

PyObject* serve(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  ServeArgs bound;
  if (!bind_arguments(args, kwargs, bound)) return nullptr;
  try {
    return start_and_run(std::move(bound));
  } catch (const std::exception& e) {
    // An internal fault never ends the process; it reaches the caller as an exception.
    return new_runtime_error(e.what());
  } catch (...) {
    return new_runtime_error("serve failed with an unknown internal fault");
  }
}

}  // namespace qv::module
