/*
 * Starts a throwaway ngircd for one test. Start first finds the binary. It then writes a leaf
 * certificate of the shared test CA, optional DH parameters and a generated config into the
 * server's own temporary directory, launches the server in the foreground and waits for its ready
 * line. The DH PEM is built once per process and reused by every later start. Destruction asks the
 * server to stop with SIGTERM and waits a bounded time for it to exit.
 */
#include "support/ngircd.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "support/test_ca.hpp"

namespace murlow::testing {

using namespace std::chrono_literals;

namespace {

// RFC 7919's ffdhe2048 group as PEM. Without a DH file the server makes its own parameters at
// every start, which takes seconds; a named group takes no search at all.
const std::string& dhParameters() {
  // Built on the first call and kept for the life of the process. An empty string means some
  // OpenSSL step failed, and Start then leaves DHFile out of the config.
  static const std::string pem = [] {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_group_name(ctx.get(), "ffdhe2048") <= 0 ||
        EVP_PKEY_paramgen(ctx.get(), &raw) <= 0) {
      return std::string();
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> params(raw, EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_Parameters(bio.get(), params.get()) <= 0) return std::string();
    char* data = nullptr;
    // BIO_get_mem_data points data into the BIO's own buffer, so the bytes are copied into the
    // string before bio is freed on return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
  }();
  return pem;
}

}  // namespace

std::optional<std::string> Ngircd::Binary() {
  // The first executable path wins, checking the distribution's location before the local install.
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
  // The certificate is issued for the server's name, so a client checking that name against the
  // shared CA accepts it.
  const auto leaf = SharedCa().Issue({name});
  std::ofstream(s->dir_ / "cert.pem") << leaf.cert_pem;
  std::ofstream(s->dir_ / "key.pem") << leaf.key_pem;
  const std::string& dh = dhParameters();
  if (!dh.empty()) std::ofstream(s->dir_ / "dh.pem") << dh;
  std::filesystem::create_directories(s->dir_ / "conf.d");
  // The plain port goes into the [Global] section and the TLS port into [SSL].
  s->plain_port_ = static_cast<std::uint16_t>(FreePort());
  s->tls_port_ = static_cast<std::uint16_t>(FreePort());
  {
    // The inner block closes and flushes the config file before the server is launched to read it.
    std::ofstream conf(s->dir_ / "ngircd.conf");
    conf << "[Global]\nName = " << name << "\nInfo = murlow test server\n"
         << "Listen = 127.0.0.1\nPorts = " << s->plain_port_ << "\n";
    if (!password.empty()) conf << "Password = " << password << "\n";
    conf << "[Limits]\nPingTimeout = 10\nPongTimeout = 10\nMaxPenaltyTime = 0\nMaxNickLength = 30\n"
         << "[Options]\nIncludeDir = " << (s->dir_ / "conf.d") << "\nDNS = no\nIdent = no\n"
         << "PAM = no\n"
         << "[SSL]\nCertFile = " << (s->dir_ / "cert.pem")
         << "\nKeyFile = " << (s->dir_ / "key.pem") << "\nPorts = " << s->tls_port_ << "\n";
    if (!dh.empty()) conf << "DHFile = " << (s->dir_ / "dh.pem") << "\n";
  }
  // -n keeps ngircd in the foreground so this Process owns it and reads its output, and -f names
  // the generated config. The empty map starts it with no environment variables.
  s->process_ =
      std::make_unique<Process>(*binary, s->dir_.path(), std::map<std::string, std::string>{},
                                std::vector<std::string>{"-n", "-f", s->dir_ / "ngircd.conf"});
  // Start-up is bounded to sixty seconds. On failure every line the server printed is copied into
  // why.
  if (!s->process_->WaitForLine("ready", 60s)) {
    why = "ngircd did not start:";
    for (const auto& line : s->process_->Lines()) why += "\n  " + line;
    return nullptr;
  }
  return s;
}

Ngircd::~Ngircd() {
  // process_ is null when Start left before the launch, for example when the Process constructor
  // threw.
  if (!process_) return;
  process_->Signal(SIGTERM);
  (void)process_->Wait(10s);  // the process object kills what is left
}

}  // namespace murlow::testing
