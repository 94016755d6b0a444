// An AutoMod decision body comes straight from a browser: any bytes must decode the same way
// twice, and a body that decodes keeps every bound the Helix call and the receipt rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/automod_receipt.hpp"
#include "auth/command_grammar.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murlow::auth;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto in = decodeDecision(body);
  auto again = decodeDecision(body);
  check(in.has_value() == again.has_value());
  if (!in) return 0;
  check(*in == *again);
  check(size <= 8192);
  check(numericID(in->account) && numericID(in->broadcasterID) && numericID(in->userID));
  check(validLogin(in->channel) && validMessageID(in->messageID) && validMessageID(in->eventID));
  check(validRequestID(in->epoch) && validRequestID(in->requestID));
  check(in->action == "ALLOW" || in->action == "DENY");
  return 0;
}
