// Hostile JSON through every route that reads a JSON body, against the built binary: the
// JSONTestSuite texts that are malformed (n_) or that readers may refuse (i_), and arrays
// nested 100,000 deep, each as the whole body and as every member that holds a JSON value.
// Every answer is a refusal, nothing is stored, and the process stays up.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/hostile_json.hpp"
#include "support/signed_in.hpp"
#include "support/temp_dir.hpp"

namespace murlow::testing {
namespace {

using namespace std::chrono_literals;

using Text = HostileJson;

std::vector<Text> hostileTexts() {
  return HostileJsonTexts(MURLOW_CORPORA_DIR);
}

class JsonRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    process_ =
        StartServer(MURLOW_BINARY, dir_, twitch_, address_, {{"MURLOW_SYNC_DIR", dir_ / "sync"}});
    ASSERT_TRUE(process_);
    auto signedIn = SignIn(twitch_, {.id = "3001", .login = "writer"}, address_);
    ASSERT_TRUE(signedIn);
    browser_ = *signedIn;
  }

  std::optional<ProbeAnswer> change(const std::string& method, const std::string& tag,
                                    const std::string& body) const {
    return Send(
        address_, method, "/api/sync",
        browser_.Headers(true) + "If-Match: " + tag + "\r\nContent-Type: application/json\r\n",
        body);
  }

  TempDir dir_{"murlow-json-routes"};
  TwitchOnThread twitch_;
  std::string address_;
  std::unique_ptr<Process> process_;
  Browser browser_;
};

TEST_F(JsonRoutes, SyncChangesRefuseHostileJsonAndKeepTheDocument) {
  auto first = change("PUT", "\"0\"",
                      R"({"requestID":"first","document":)"
                      R"({"format":"tavvik-device-sync","version":1,"bookmarks":[]}})");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  const std::string tag(first->header.Get("ETag"));
  auto before = Send(address_, "GET", "/api/sync", browser_.Headers(false));
  ASSERT_TRUE(before);

  // The change request's one member that holds a JSON value is its document.
  const std::vector<std::pair<std::string, std::string>> forms = {{"whole body", ""},
                                                                  {"document", "document"}};
  int sent = 0;
  std::vector<std::string> accepted;
  for (const Text& text : hostileTexts()) {
    for (const std::string method : {"PUT", "DELETE"}) {
      for (const auto& [form, member] : forms) {
        const std::string body = member.empty() ? text.body
                                                : R"({"requestID":"r)" + std::to_string(sent) +
                                                      R"(",")" + member + "\":" + text.body + "}";
        auto answer = change(method, tag, body);
        ++sent;
        ASSERT_TRUE(answer) << method << " " << text.name << " as " << form
                            << ": no answer; the process is gone";
        if (answer->status < 400 || answer->status >= 500) {
          accepted.push_back(method + " " + text.name + " as " + form + ": " +
                             std::to_string(answer->status) + " " + answer->body);
        }
      }
    }
  }
  EXPECT_GT(sent, 800);
  EXPECT_EQ(accepted, std::vector<std::string>{});

  auto health = Probe(address_, "GET", "/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto after = Send(address_, "GET", "/api/sync", browser_.Headers(false));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->header.Get("ETag"), tag);
  EXPECT_EQ(after->body, before->body);
}

}  // namespace
}  // namespace murlow::testing
