/*
 * Builds errors as shared immutable records and answers questions about them by walking from the
 * outermost error down its causes.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string message) : rep_(std::make_shared<Rep>(Rep{std::move(message), {}, nullptr})) {}

Error::Error(std::string message, std::string code)
    : rep_(std::make_shared<Rep>(Rep{std::move(message), std::move(code), nullptr})) {}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string msg;
  msg.reserve(prefix.size() + cause.message().size());
  msg.append(prefix);
  msg.append(cause.message());
  // The wrapper's own code stays empty, so findCode passes over it to the cause's code.
  return Error(std::make_shared<Rep>(Rep{std::move(msg), {}, std::make_shared<const Error>(cause)}));
}

bool Error::is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Copies share one record, so comparing pointers tests identity whatever the text says.
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

std::string Error::findCode() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (!e->code().empty()) return e->code();
  }
  return {};
}

}  // namespace base
