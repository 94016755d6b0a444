// Twitch's OAuth answers as the account service reads them (device authorization, token,
// device token poll, validation): never a crash, and a device answer that is accepted has
// every member in its range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "auth/oauth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  murlow::net::ClientResponse answer;
  answer.status = 200;
  answer.body.assign(reinterpret_cast<const char*>(data), size);
  if (auto grant = murlow::auth::DecodeDeviceGrant(answer)) {
    if (grant->device_code.empty() || grant->device_code.size() > 2048 ||
        grant->user_code.empty() || grant->user_code.size() > 64 || grant->expires_in <= 0 ||
        grant->interval > 1800) {
      std::abort();
    }
    (void)murlow::auth::ActivationLink(grant->verification_uri);
  }
  (void)murlow::auth::DecodeTokens(answer);
  (void)murlow::auth::DecodeDeviceTokens(answer);
  (void)murlow::auth::DecodeIdentity(answer);
  return 0;
}
