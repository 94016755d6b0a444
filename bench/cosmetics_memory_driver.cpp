// Peak memory of one cosmetic catalog refresh, for the catalogs that cost the most: each is a
// body of up to 4 MiB that the service fetches from a loopback server, in a process of its
// own, and the driver prints how far the process's resident set rose above where it stood
// before the fetch (the body's own 4 MiB included). Goal: under 12 MiB, three times the body,
// for every catalog.
//
//   load_cosmetics_memory [name...]     (every catalog when no name is given)
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/scope.hpp"
#include "core/workers.hpp"
#include "cosmetics/service.hpp"

namespace {

using namespace murlow;

constexpr std::size_t kBody = cosmetics::kMaxCatalogBytes;

struct shape {
  const char* name;
  const char* provider;
  std::function<std::string()> body;
};

// `head`, then `item` repeated (joined by `sep`) for as long as `tail` still fits in 4 MiB.
std::string fill(std::string_view head, std::string_view item, std::string_view sep,
                 std::string_view tail) {
  std::string out;
  out.reserve(kBody);
  out += head;
  for (bool first = true; out.size() + sep.size() + item.size() + tail.size() <= kBody;
       first = false) {
    if (!first) out += sep;
    out += item;
  }
  out += tail;
  return out;
}

// 32 digits, none leading with 0.
std::string userID(std::size_t n) {
  return fmt::format("1{:031}", n);
}

// 128 FFZ badges and 100,000 distinct users of 32 digits: the largest catalog accepted.
std::string largestFfz() {
  std::string out;
  out.reserve(kBody);
  out += R"({"badges":[)";
  for (int b = 1; b <= 128; ++b) {
    out += fmt::format(R"({}{{"id":{},"title":"Badge {}","urls":{{"2":"https://cdn.x.test/{}"}}}})",
                       b == 1 ? "" : ",", b, b, b);
  }
  out += R"(],"users":{)";
  for (std::size_t n = 0; n < cosmetics::kMaxAssignments; ++n) {
    if (n % 782 == 0)
      out += fmt::format(R"({}"{}":[)", n == 0 ? "" : "],", n / 782 + 1);
    else
      out += ',';
    out += userID(n);
  }
  out += "]}}";
  return out;
}

// One Chatterino badge held by 100,000 distinct users written as strings of 32 digits.
std::string largestChatterino() {
  std::string out;
  out.reserve(kBody);
  out += R"({"badges":[{"tooltip":"T","image1":"https://x.test/1","users":[)";
  for (std::size_t n = 0; n < cosmetics::kMaxAssignments; ++n) {
    out += fmt::format(R"({}"{}")", n == 0 ? "" : ",", userID(n));
  }
  out += "]}]}";
  return out;
}

// 128 keys in the users map, each as long as the body allows.
std::string longKeys() {
  const std::size_t each = kBody / 129;
  std::string out;
  out.reserve(kBody);
  out += R"({"badges":[],"users":{)";
  for (int k = 0; k < 128; ++k) {
    out += fmt::format(R"({}"{}{}":0)", k == 0 ? "" : ",", k, std::string(each, 'k'));
  }
  out += "}}";
  return out;
}

const std::vector<shape>& shapes() {
  static const std::vector<shape> all = {
      {"empty badge objects", "FFZ", [] { return fill(R"({"badges":[)", "{}", ",", "]}"); }},
      {"null badges", "Chatterino", [] { return fill(R"({"badges":[)", "null", ",", "]}"); }},
      {"one-digit Chatterino users", "Chatterino",
       [] {
         return fill(R"({"badges":[{"tooltip":"T","image1":"https://x.test/1","users":[)", "1", ",",
                     "]}]}");
       }},
      {"one-digit FFZ users", "FFZ",
       [] { return fill(R"({"badges":[],"users":{"1":[)", "1", ",", "]}}"); }},
      {"largest FFZ catalog", "FFZ", largestFfz},
      {"largest Chatterino catalog", "Chatterino", largestChatterino},
      {"long user keys", "Chatterino", longKeys},
      {"escaped text in an ignored member", "FFZ",
       [] { return fill(R"({"badges":[],"x":")", "\\n", "", "\"}"); }},
      {"long title", "Chatterino",
       [] {
         return fill(R"({"badges":[{"image1":"https://x.test/1","tooltip":")", "t", "", "\"}]}");
       }},
      {"repeated keys", "FFZ",
       [] { return fill(R"({"badges":[],"users":{)", R"("1":[])", ",", "}}"); }},
      {"deep nesting", "FFZ", [] { return fill("", "[", "", ""); }},
  };
  return all;
}

std::size_t statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field))
      return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

// Answers one GET with `body`, written straight from the caller's string.
std::thread serveOnce(int listener, const std::string& body) {
  return std::thread([listener, &body] {
    const int conn = ::accept(listener, nullptr, nullptr);
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(conn, &c, 1, 0) == 1) head += c;
    const std::string reply = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n",
        body.size());
    ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    for (std::size_t sent = 0; sent < body.size();) {
      const ssize_t n = ::send(conn, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(conn);
  });
}

// Runs in a child process: one refresh of `s`, then prints its line.
int measure(const shape& s) {
  const std::string body = s.body();
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    fmt::print(stderr, "cannot listen\n");
    return 1;
  }
  std::thread server = serveOnce(listener, body);

  asio::io_context ctx;
  core::Workers workers(1);
  const std::string url = fmt::format("http://127.0.0.1:{}/catalog", ntohs(sa.sin_port));
  auto service =
      cosmetics::Service::New({.Providers = s.provider, .Endpoints = {{s.provider, url}}}, workers)
          .value();
  std::string outcome = "no answer";
  std::size_t before = 0;
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        core::Scope scope(co_await asio::this_coro::executor);
        before = statusKiB("VmRSS:");
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
        const std::vector<std::string> ids = {"1"};
        auto got = co_await service->Load(scope, ids);
        outcome = !got ? got.error().Text() : got->errors.empty() ? "accepted" : "refused";
        (void)co_await service->Close(scope);
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ctx.run();
  const std::size_t peak = statusKiB("VmHWM:");
  server.join();
  ::close(listener);
  fmt::print("{:<36} {:>5.2f} MiB body  {:<9} peak +{:.2f} MiB\n", s.name, body.size() / 1048576.0,
             outcome, (peak - before) / 1024.0);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> wanted(argv + 1, argv + argc);
  for (const shape& s : shapes()) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), s.name) == wanted.end()) {
      continue;
    }
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) std::_Exit(measure(s));
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fmt::print("{:<36} failed\n", s.name);
    }
  }
  return 0;
}
