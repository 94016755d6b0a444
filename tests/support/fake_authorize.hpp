// An account check for store tests in place of the account service's: the account named by
// the "X-Test-Account" header is signed in (none answers 401 "login required"), and a write
// also needs "X-CSRF-Token: token" (else 403). Every check's write flag is recorded.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/http.hpp"
#include "net/respond.hpp"

namespace murlow::testing {

struct FakeAuthorize {
  std::vector<bool> writes;
  // Called before the answer with the check's number (from 1), to change it or the request.
  std::function<void(std::size_t, net::Request&, std::string&)> tamper;

  net::Authorize authorize() {
    return [this](net::ResponseWriter& w, net::Request& r,
                  bool write) -> Task<std::optional<std::string>> {
      writes.push_back(write);
      std::string account(r.Header().Get("X-Test-Account"));
      if (tamper) tamper(writes.size(), r, account);
      if (account.empty()) {
        net::Error(w, "login required", 401);
        co_return std::nullopt;
      }
      if (write && r.Header().Get("X-CSRF-Token") != "token") {
        net::Error(w, "account or session request changed", 403);
        co_return std::nullopt;
      }
      co_return account;
    };
  }
};

}  // namespace murlow::testing
