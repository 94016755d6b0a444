// A poll or prediction action body comes straight from a browser: any bytes must decode the
// same way twice, and a body that passes validation keeps every bound the write relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/broadcast_checks.hpp"
#include "auth/command_grammar.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murlow::auth;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (pollKind kind : {pollKind::kPoll, pollKind::kPrediction}) {
    auto in = decodePollInput(body, kind);
    auto again = decodePollInput(body, kind);
    check(in.has_value() == again.has_value());
    if (!in) continue;
    check(*in == *again);
    const bool valid = kind == pollKind::kPoll ? validPollInput(*in) : validPredictionInput(*in);
    if (!valid) continue;
    check(numericID(in->account) && numericID(in->broadcasterID) && validLogin(in->channel) &&
          validRequestID(in->requestID));
    if (in->action == "CREATE") {
      check(in->options && in->options->size() >= 2 && in->options->size() <= 10);
      check(in->duration >= 15 && in->duration <= 1800);
      for (std::size_t i = 0; i < in->options->size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) check(!foldEqual((*in->options)[i], (*in->options)[j]));
      }
    } else {
      check(validMessageID(in->id));
    }
  }
  return 0;
}
