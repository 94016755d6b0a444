// The IRC lines inside one chat WebSocket message.
//
// Twitch batches lines into a message, each ending in CR LF (the last one may lack it). The
// message is already bounded by the socket's read limit, kMaxMessageBytes, so no line is
// longer than that.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace murlow::irc {

// The read limit of a chat socket: Twitch's own batches stay far below it.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{1} << 20;

// The lines of `message` without their CR LF, in order; empty lines are skipped, as IRC
// ignores them.
class Lines {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    iterator() = default;
    std::string_view operator*() const { return line_; }
    iterator& operator++() {
      next();
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      next();
      return before;
    }
    // Each line starts at its own place in the message; the end has none.
    bool operator==(const iterator& o) const { return line_.data() == o.line_.data(); }

   private:
    friend class Lines;
    explicit iterator(std::string_view rest) : rest_(rest) { next(); }

    void next() {
      line_ = {};
      while (line_.empty() && !rest_.empty()) {
        const std::size_t end = rest_.find("\r\n");
        line_ = rest_.substr(0, end);
        rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 2);
      }
      if (line_.empty()) line_ = {};
    }

    std::string_view rest_;  // after line_
    std::string_view line_;  // null at the end
  };

  explicit Lines(std::string_view message) : message_(message) {}
  iterator begin() const { return iterator(message_); }
  iterator end() const { return {}; }

 private:
  std::string_view message_;
};

}  // namespace murlow::irc
