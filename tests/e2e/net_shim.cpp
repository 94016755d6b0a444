// Loaded into the built binary by end-to-end tests (LD_PRELOAD), never linked into it: names
// answer the addresses of PREVIEW_SHIM_HOSTS ("name=ip,ip;name=ip"), and connections to the
// IPv4 addresses of PREVIEW_SHIM_ROUTES ("ip=port;...") reach that port on 127.0.0.1 instead. The
// binary's own guard still judges every address it is given.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The value of `key` in "key=value;key=value", or nothing.
bool lookup(const char* table, std::string_view key, std::string& value) {
  // An unset variable gives a null table and finds nothing. Items are split on ';', an item
  // without '=' is skipped, and the key must match exactly. On duplicate keys the first wins: for
  // "a=1;b=2;b=3" and key "b", value becomes "2".
  if (table == nullptr) return false;
  std::string_view t(table);
  while (!t.empty()) {
    const auto end = t.find(';');
    const std::string_view item = t.substr(0, end);
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == key) {
      value = std::string(item.substr(eq + 1));
      return true;
    }
    if (end == std::string_view::npos) break;
    t.remove_prefix(end + 1);
  }
  return false;
}

using getaddrinfoFn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
using connectFn = int (*)(int, const sockaddr*, socklen_t);

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  // The function is looked up once, on the first call. RTLD_NEXT finds the next definition after
  // this preloaded library.
  static auto real = reinterpret_cast<getaddrinfoFn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  std::string addresses;
  // Names absent from the table, and calls with no node, go to the real resolver unchanged.
  if (node == nullptr || !lookup(std::getenv("PREVIEW_SHIM_HOSTS"), node, addresses)) {
    return real(node, service, hints, res);
  }
  // Each listed address is resolved with the caller's hints, but with AI_NUMERICHOST and
  // AF_UNSPEC. The real resolver then parses the literal without any lookup, and IPv4 and IPv6
  // literals are both accepted.
  addrinfo numeric{};
  if (hints != nullptr) numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  numeric.ai_family = AF_UNSPEC;
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  std::string_view rest(addresses);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string ip(rest.substr(0, comma));
    addrinfo* one = nullptr;
    // Each result list is appended, and tail walks to its last ai_next, so all results form one
    // chain for the caller. An address that fails to parse is skipped.
    if (real(ip.c_str(), service, &numeric, &one) == 0) {
      *tail = one;
      while (*tail != nullptr) tail = &(*tail)->ai_next;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // If no listed address parsed, the name is reported as unknown.
  if (head == nullptr) return EAI_NONAME;
  *res = head;
  return 0;
}

extern "C" int connect(int fd, const sockaddr* addr, socklen_t len) {
  static auto real = reinterpret_cast<connectFn>(dlsym(RTLD_NEXT, "connect"));
  // Only IPv4 with a full sockaddr_in is rewritten. Every other connect passes through as given.
  if (addr != nullptr && addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in to;
    std::memcpy(&to, addr, sizeof to);
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &to.sin_addr, ip, sizeof ip);
    std::string port;
    if (lookup(std::getenv("PREVIEW_SHIM_ROUTES"), ip, port)) {
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port.c_str())));
      return real(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }
  return real(fd, addr, len);
}
