// A certificate authority minted when a test process starts, so TLS tests run against
// certificates no one else trusts: clients are given CertPem() as their only root, fake
// servers present certificates issued for the names a test chooses (a DNS name, an IP
// literal, or a deliberately wrong name).
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/asio.hpp"

namespace murlow::testing {

class TestCa {
 public:
  // A fresh CA: P-256 key, self-signed, valid from an hour ago for a day.
  explicit TestCa(std::string common_name = "murlow test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& CertPem() const { return cert_pem_; }

  struct Leaf {
    std::string cert_pem;
    std::string key_pem;
  };
  // A server certificate whose subject alternative names are `names`: DNS names or IP
  // literals ("localhost", "127.0.0.1", "::1").
  Leaf Issue(const std::vector<std::string>& names) const;

  // A TLS server context presenting a certificate for `names`.
  std::shared_ptr<asio::ssl::context> ServerContext(const std::vector<std::string>& names) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string cert_pem_;
};

// The CA of this test process, minted on first use.
const TestCa& SharedCa();

}  // namespace murlow::testing
