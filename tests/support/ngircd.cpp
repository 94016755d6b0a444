#include "support/ngircd.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "support/test_ca.hpp"

namespace murlow::testing {

using namespace std::chrono_literals;

std::optional<std::string> Ngircd::Binary() {
  for (const char* path : {"/usr/sbin/ngircd", "/usr/local/sbin/ngircd"}) {
    if (::access(path, X_OK) == 0) return std::string(path);
  }
  return std::nullopt;
}

std::unique_ptr<Ngircd> Ngircd::Start(const std::string& name, const std::string& password,
                                      std::string& why) {
  auto binary = Binary();
  if (!binary) {
    why = "ngircd is not installed";
    return nullptr;
  }
  std::unique_ptr<Ngircd> s(new Ngircd);
  const auto leaf = SharedCa().Issue({name});
  std::ofstream(s->dir_ / "cert.pem") << leaf.cert_pem;
  std::ofstream(s->dir_ / "key.pem") << leaf.key_pem;
  std::filesystem::create_directories(s->dir_ / "conf.d");
  s->plain_port_ = static_cast<std::uint16_t>(FreePort());
  s->tls_port_ = static_cast<std::uint16_t>(FreePort());
  {
    std::ofstream conf(s->dir_ / "ngircd.conf");
    conf << "[Global]\nName = " << name << "\nInfo = murlow test server\n"
         << "Listen = 127.0.0.1\nPorts = " << s->plain_port_ << "\n";
    if (!password.empty()) conf << "Password = " << password << "\n";
    conf << "[Limits]\nPingTimeout = 10\nPongTimeout = 10\nMaxPenaltyTime = 0\nMaxNickLength = 30\n"
         << "[Options]\nIncludeDir = " << (s->dir_ / "conf.d") << "\nDNS = no\nIdent = no\n"
         << "PAM = no\n"
         << "[SSL]\nCertFile = " << (s->dir_ / "cert.pem")
         << "\nKeyFile = " << (s->dir_ / "key.pem") << "\nPorts = " << s->tls_port_ << "\n";
  }
  s->process_ =
      std::make_unique<Process>(*binary, s->dir_.path(), std::map<std::string, std::string>{},
                                std::vector<std::string>{"-n", "-f", s->dir_ / "ngircd.conf"});
  // Without a DH parameter file it makes its own first, which takes a few seconds.
  if (!s->process_->WaitForLine("ready", 60s)) {
    why = "ngircd did not start:";
    for (const auto& line : s->process_->Lines()) why += "\n  " + line;
    return nullptr;
  }
  return s;
}

Ngircd::~Ngircd() {
  if (!process_) return;
  process_->Signal(SIGTERM);
  (void)process_->Wait(10s);  // the process object kills what is left
}

}  // namespace murlow::testing
