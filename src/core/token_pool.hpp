// TokenPool: a bounded pool of work slots, taken without waiting and returned by RAII.
// A full pool is answered at once by the caller (429 or 503), never queued.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace murlow::core {

class TokenPool {
  struct State {
    std::size_t free;
  };

 public:
  explicit TokenPool(std::size_t size) : state_(std::make_shared<State>(State{size})) {}

  class Token {
   public:
    Token(Token&& other) noexcept = default;
    Token& operator=(Token&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Token() { release(); }

   private:
    friend class TokenPool;
    explicit Token(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void release() {
      if (state_) ++std::exchange(state_, nullptr)->free;
    }
    std::shared_ptr<State> state_;
  };

  std::optional<Token> TryTake() {
    if (state_->free == 0) return std::nullopt;
    --state_->free;
    return Token(state_);
  }
  std::size_t Available() const { return state_->free; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace murlow::core
