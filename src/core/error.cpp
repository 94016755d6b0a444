/*
 * Error nodes are immutable and shared through shared_ptr, so copying or wrapping an Error never
 * copies its chain.
 */
#include "core/error.hpp"

#include <stdexcept>

namespace murlow::core {

Error::Error() {
  // Every default-built Error shares this one node, so Is() treats them all as the same sentinel.
  static const auto none = std::make_shared<const Node>(Node{"no error", nullptr});
  node_ = none;
}

Error::Error(const char* message) : node_(std::make_shared<const Node>(Node{message, nullptr})) {}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr}));
}

Error Error::Wrap(std::string context, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(context), cause.node_}));
}

std::string Error::Text() const {
  std::string out = node_->message;
  // Walks the cause chain outward, joining the messages with ": ".
  for (const Node* n = node_->cause.get(); n != nullptr; n = n->cause.get()) {
    out += ": ";
    out += n->message;
  }
  return out;
}

bool Error::Is(const Error& sentinel) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Matches by identity only: Error::New("x") never matches a sentinel with the same text.
    if (n == sentinel.node_.get()) return true;
  }
  return false;
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::logic_error("unchecked error result: " + e.Text());
}

}  // namespace murlow::core
