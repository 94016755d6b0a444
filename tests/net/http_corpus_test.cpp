// The llhttp request vectors against the server: whatever a strict parser refuses, the server
// refuses (or drops) too, and it never serves more requests, body included, than the bytes
// hold. Request methods are any token here, as in Go, so llhttp's refusal of RTSP methods in
// HTTP requests does not apply.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "net/respond.hpp"
#include "net/server.hpp"
#include "support/loop.hpp"
#include "support/raw_client.hpp"
#include "support/serving.hpp"

namespace murlow::net {
namespace {

struct Vector {
  std::string title;
  bool expect_error = false;
  int messages = 0;
  std::string input;
};

std::vector<Vector> strictVectors() {
  std::ifstream in(MURLOW_CORPORA_DIR "/http/request-cases.jsonl");
  std::vector<Vector> out;
  std::string line;
  while (std::getline(in, line)) {
    auto v = boost::json::parse(line).as_object();
    if (v.at("lenient_flags_needed").as_bool()) continue;
    if (v.at("error").is_string() && v.at("error").as_string().starts_with("Invalid method")) {
      continue;
    }
    auto input = core::Base64Decode(std::string(v.at("input_b64").as_string()));
    if (!input) continue;
    out.push_back({std::string(v.at("title").as_string()), v.at("expect").as_string() == "error",
                   static_cast<int>(v.at("messages").as_int64()), std::move(*input)});
  }
  return out;
}

TEST(HttpCorpusTest, StrictRequestVectors) {
  auto vectors = strictVectors();
  ASSERT_GT(vectors.size(), 100u);
  testing::RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    // Counts the requests served whole: headers and body.
    int handled = 0;
    Handler count = [&handled](ResponseWriter& w, Request& r) -> Task<void> {
      auto body = co_await r.ReadBody(1 << 20);
      if (!body) {
        Error(w, "bad body", 400);
        co_return;
      }
      ++handled;
      w.Write("ok");
    };
    testing::Serving serving(root, count);
    const std::regex status_line(R"(HTTP/1\.1 (\d\d\d) )");
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      const Vector& v = vectors[i];
      SCOPED_TRACE(::testing::Message() << "vector " << i << " (" << v.title << ")");
      handled = 0;
      auto client = co_await testing::RawClient::Dial(root, serving.Address());
      CO_ASSERT(client);
      (void)co_await client->Send(v.input);
      client->CloseWrite();
      std::string answer = co_await client->ReadUntilClosed();
      int ok = 0, refused = 0;
      for (std::sregex_iterator it(answer.begin(), answer.end(), status_line), end; it != end;
           ++it) {
        int status = std::stoi((*it)[1]);
        if (status == 200) {
          ++ok;
        } else {
          EXPECT_GE(status, 400) << answer;
          ++refused;
        }
      }
      EXPECT_EQ(ok, handled) << answer;
      // Served whole is at most what the bytes hold (for malformed input: what came before
      // the fault); at most one refusal, after which the connection ends.
      EXPECT_LE(handled, v.messages) << answer;
      EXPECT_LE(refused, 1) << answer;
    }
    (void)co_await serving.Stop();
  });
}

}  // namespace
}  // namespace murlow::net
