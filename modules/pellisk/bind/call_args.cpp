/*
 * Matches the positional and keyword arguments of one Python call to a fixed list of parameter
 * names. The constructor fills one slot per name, positionals first, and refuses a call that does
 * not fit. operator[] then looks a value up by name, and to_double turns such a value into a
 * double.
 */
#include "call_args.hpp"

#include <algorithm>

#include "common/argument_error.hpp"

namespace pellisk::bind {

namespace {

std::string count_text(std::size_t required, std::size_t total) {
  return required == total ? std::to_string(total) + " 個"
                           : std::to_string(required) + "〜" + std::to_string(total) + " 個";
}

}  // namespace

CallArgs::CallArgs(const char* function, std::initializer_list<const char*> names, std::size_t required,
                   const py::args& args, const py::kwargs& kwargs)
    : names_(names.begin(), names.end()), values_(names.size()) {
  const std::size_t given = args.size() + kwargs.size();
  const auto wrong_count = [&] {
    return py::type_error(lumivex::expected_message(std::string(function) + "() の引数",
                                                    count_text(required, names_.size()),
                                                    std::to_string(given) + " 個"));
  };
  if (args.size() > names_.size()) throw wrong_count();
  // The slots are borrowed handles that own no reference, so args and kwargs must outlive this
  // object.
  for (std::size_t i = 0; i < args.size(); ++i) values_[i] = args[i];
  for (const auto& [key, value] : kwargs) {
    const auto name = py::str(key).cast<std::string>();
    const auto at = std::find(names_.begin(), names_.end(), name);
    if (at == names_.end()) {
      throw py::type_error(std::string(function) + "() に知らない引数 '" + name + "' があります");
    }
    auto& slot = values_[static_cast<std::size_t>(at - names_.begin())];
    // A slot is already filled here when a positional argument took it.
    if (slot) throw py::type_error(std::string(function) + "() の引数 '" + name + "' が二度渡されています");
    slot = value;
  }
  for (std::size_t i = 0; i < required; ++i) {
    if (!values_[i]) throw wrong_count();
  }
}

py::handle CallArgs::operator[](const char* name) const {
  // `name` must be one of the constructor's names: the search result is used without a check for
  // the end.
  const auto at = std::find(names_.begin(), names_.end(), name);
  const py::handle value = values_[static_cast<std::size_t>(at - names_.begin())];
  return value ? value : py::none();
}

double to_double(py::handle value, const char* name) {
  const double result = PyFloat_AsDouble(value.ptr());
  // -1.0 is also a legitimate value, so only a pending Python error marks failure; it is cleared
  // because the TypeError below replaces it.
  if (result == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    throw py::type_error(lumivex::expected_message(name, "実数", py::str(py::type::of(value).attr("__name__")).cast<std::string>()));
  }
  return result;
}

}  // namespace pellisk::bind
