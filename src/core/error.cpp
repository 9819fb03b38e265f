#include "core/error.hpp"

#include <cstring>

namespace ordelt {

Error::Error(std::string text, ErrorKind kind) : text_(std::move(text)), kind_(kind) {}

Error Error::wrap(std::string_view prefix, const Error& inner, std::string_view suffix) {
  return wrap(ErrorKind::kPlain, prefix, inner, suffix);
}

Error Error::wrap(ErrorKind kind, std::string_view prefix, const Error& inner,
                  std::string_view suffix) {
  std::string text;
  text.reserve(prefix.size() + inner.text().size() + suffix.size());
  text.append(prefix).append(inner.text()).append(suffix);
  Error outer(std::move(text), kind);
  outer.cause_ = std::make_shared<const Error>(inner);
  return outer;
}

Error Error::fromErrno(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  return Error(std::move(text));
}

ErrorKind Error::kind() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ != ErrorKind::kPlain) return e->kind_;
  }
  return ErrorKind::kPlain;
}

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

} // namespace ordelt
