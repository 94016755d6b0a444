// Debian's ngircd on loopback, for tests and benchmarks that need a real IRC server: TLS on
// one port with a certificate of the shared test CA for a chosen name, plain text on another
// for clients connected to it directly. Flood penalties are off so that a direct client may
// send fast, and idle clients are pinged every few seconds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace murlow::testing {

class Ngircd {
 public:
  // The installed server, or nothing.
  static std::optional<std::string> Binary();
  // Listening on both ports, or nothing with the reason in `why`. An empty `password` lets
  // clients in without one.
  static std::unique_ptr<Ngircd> Start(const std::string& name, const std::string& password,
                                       std::string& why);
  ~Ngircd();

  std::uint16_t TlsPort() const { return tls_port_; }
  std::uint16_t PlainPort() const { return plain_port_; }

 private:
  Ngircd() = default;
  TempDir dir_{"murlow-ngircd"};
  std::unique_ptr<Process> process_;
  std::uint16_t tls_port_ = 0;
  std::uint16_t plain_port_ = 0;
};

}  // namespace murlow::testing
