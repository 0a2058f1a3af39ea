// The client programs of the README's "Writing a client" and "Following the
// settings" sections, taken from the README as it stands and run against
// the built server on a simulated machine: what a reader copies must work.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "support/executable_digest.h"

namespace {

using support::RunResult;
using support::SimMachine;

// The first fenced block of `language` after the heading `section`.
std::string CodeBlock(const std::string& section, const std::string& language) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  const size_t heading = readme.find("\n" + section + "\n");
  if (heading == std::string::npos) return "";
  const std::string fence = "```" + language + "\n";
  const size_t start = readme.find(fence, heading);
  if (start == std::string::npos) return "";
  const size_t end = readme.find("```", start + fence.size());
  return readme.substr(start + fence.size(), end - start - fence.size());
}

class ReadmeClients : public support::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    StartServer({"--watch-file", machine_.dir() + "/state/state"});
  }

  // Writes the README's block of `section` to a file; its path.
  std::string WriteClient(const std::string& section, const std::string& language, const std::string& file) {
    const std::string code = CodeBlock(section, language);
    EXPECT_FALSE(code.empty()) << "no " << language << " block in the README's section " << section;
    const std::string path = machine_.dir() + "/" + file;
    std::ofstream(path) << code;
    return path;
  }

  // Runs the README's client in `language` with the socket's path.
  RunResult RunClient(const std::string& language, const std::string& interpreter, const std::string& file) {
    return support::Run({interpreter, WriteClient("## Writing a client", language, file), sock_}, machine_.env());
  }
};

// Each client pings, makes a change (Python with a declared length, Node
// chunked), reads it back, turns everything off and shows a refusal.
TEST_F(ReadmeClients, RunAsShown) {
  const struct {
    std::string language, interpreter, file, want;
  } clients[] = {
      {"python", "python3", "client.py",
       "{'status': 'ok', 'message': 'pong'}\n"
       "{'http_server': '127.0.0.1:7890', 'https_server': '127.0.0.1:7890', 'socks_server': '127.0.0.1:7890'}\n"
       "refused: invalid proxy address: no-port\n"},
      {"js", "node", "client.js",
       "{ status: 'ok', message: 'pong' }\n"
       "{ enable: true, url: 'http://127.0.0.1:7890/proxy.pac' }\n"
       "refused: invalid proxy address: no-port\n"},
  };
  for (const auto& c : clients) {
    const std::string interpreter = support::Interpreter(c.interpreter);
    if (interpreter.empty()) {
      std::printf("no %s here; its client is not run\n", c.interpreter.c_str());
      continue;
    }
    const RunResult r = RunClient(c.language, interpreter, c.file);
    EXPECT_EQ(r.status, 0) << c.file << ": " << r.err;
    EXPECT_EQ(r.out, c.want) << c.file;
  }
}

// The follower prints the settings, then another program's change and the
// helper's, and ends after three events.
TEST_F(ReadmeClients, TheFollowerShowsEachChange) {
  const std::string python = support::Interpreter("python3");
  ASSERT_FALSE(python.empty());
  const std::string follower = WriteClient("## Following the settings", "python", "follow.py");
  support::Child client({python, follower, sock_, "3"}, machine_.env());
  ASSERT_TRUE(client.WaitForOutput("settings: ")) << client.ErrSoFar();
  ASSERT_EQ(machine_.Sim({"-setwebproxy", "Wi-Fi", "other.example", "8080"}).status, 0);
  ASSERT_TRUE(client.WaitForOutput("changed by other")) << client.ErrSoFar();
  EXPECT_EQ(CurlBody({"-d", R"({"server":"127.0.0.1:7890","bypass":"localhost","device":"Wi-Fi"})",
                      "http://localhost/proxy"}),
            "204");
  const RunResult r = client.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "settings: Wi-Fi, USB 10/100/1000 LAN, Thunderbolt Bridge\n"
            "changed by other: Wi-Fi web\n"
            "changed by helper: Wi-Fi web, secure_web, socks, bypass\n");
}

// Started as the README shows for Linux, the helper lets the README's
// Python client (approved by its interpreter's digest) change the settings,
// and gives curl 403.
TEST_F(ReadmeClients, TheReadmesRequirementApprovesItsClient) {
  const std::string python = support::Interpreter("python3");
  ASSERT_FALSE(python.empty());
  const std::string block = CodeBlock("## Writing a client", "sh");
  std::string line;
  for (std::istringstream lines(block); std::getline(lines, line);)
    if (line.ends_with("# Linux")) break;
  const std::string prefix = "sudo corvane server ";
  ASSERT_TRUE(line.starts_with(prefix) && line.ends_with("# Linux")) << block;
  line = line.substr(prefix.size(), line.rfind('#') - prefix.size());
  // The words as the shell makes them, the digest's command run.
  const RunResult words = support::Run({"/bin/bash", "-c", "printf '%s\\n' " + line}, machine_.env());
  ASSERT_EQ(words.status, 0) << words.err;
  std::vector<std::string> args;
  for (std::istringstream lines(words.out); std::getline(lines, line);) args.push_back(line);
  ASSERT_EQ(args.size(), 2u) << words.out;
  EXPECT_EQ(args[1], support::ExecutableDigest(python));
  server_.reset();
  StartServer(args);
  const RunResult r = RunClient("python", python, "client.py");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("refused: invalid proxy address: no-port"), std::string::npos) << r.out;
  EXPECT_EQ(CurlBody({"-d", "{}", "http://localhost/disable"}),
            R"({"status":"error","message":"disable: this client is not approved to change the settings"})"
            "\n403");
}

}  // namespace
