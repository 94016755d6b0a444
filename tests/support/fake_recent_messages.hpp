// FakeRecentMessages: the recent-message service on loopback.
//
// Each channel answers the history the test set ({"messages": [...]} with the lines as given,
// ignoring the limit, so the caller's own trimming shows), or any scripted Reply: a status,
// a malformed or oversized body, a slow or dropped answer. Channels without a script answer
// an empty history. Every request is recorded with its channel and limit.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/script_server.hpp"

namespace murlow::testing {

class FakeRecentMessages {
 public:
  struct Asked {
    std::string channel;
    std::string limit;
  };

  explicit FakeRecentMessages(Executor ex);

  // The base address the channel login is appended to: ".../api/v2/recent-messages/".
  std::string Url() const;
  void SetHistory(const std::string& channel, const std::vector<std::string>& lines);
  void SetReply(const std::string& channel, Reply reply);
  // The requests so far, in order.
  std::vector<Asked> Requests() const;
  Task<void> Close() { co_await server_.Close(); }

  // The service's answer holding `lines`.
  static std::string Body(const std::vector<std::string>& lines);

 private:
  std::shared_ptr<std::map<std::string, Reply>> replies_;
  ScriptServer server_;
};

}  // namespace murlow::testing
