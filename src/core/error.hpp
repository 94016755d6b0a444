// Errors as values: a fixed sentence with an optional wrapped cause.
//
// Error::Wrap("connect IRC", cause).Text() reads "connect IRC: <cause>". Sentinels are
// declared once (`inline const Error ErrCapacity{"..."}`) and recognised through any
// number of wraps with Is(), which compares identity, never text.
#pragma once

#include <fmt/core.h>

#include <boost/system/result.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace murlow::core {

class Error {
 public:
  // The placeholder boost::system::result answers from error() when it holds a value.
  Error();
  // Deliberately not constructible from std::string: Result<std::string> must accept a
  // plain string as its value. Build runtime sentences with Error::New or Errorf.
  explicit Error(const char* message);
  static Error New(std::string message);

  // "context: cause"; Is() still finds every sentinel in cause's chain.
  static Error Wrap(std::string context, const Error& cause);

  // The whole sentence, causes included.
  std::string Text() const;
  // This error's own sentence, without its causes.
  const std::string& Message() const { return node_->message; }
  // True when `sentinel` is this error or any error it wraps.
  bool Is(const Error& sentinel) const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// Needed by boost::system::result when value() is called on an error; an exception is a bug.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

// Error::New(fmt::format(format, args...)).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

template <class T>
using Result = boost::system::result<T, Error>;

// A successful Result<void>.
inline boost::system::result<void, Error> Ok() {
  return {};
}

}  // namespace murlow::core
