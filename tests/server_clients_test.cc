// Only the clients the user approved change the settings: the built server
// started with --allow-client and the digest of one program (curl, which
// the fixture's requests use), driven by it and by another (python3).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_fixture.h"

namespace {

using support::RunResult;

// A request from python3, which no requirement approves: the body, then
// the status code.
std::string FromPython(const std::string& sock, const std::string& method, const std::string& path,
                       const std::string& body, const support::Env& env) {
  const std::string script = R"(
import http.client, socket, sys
class Unix(http.client.HTTPConnection):
    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(sys.argv[1])
c = Unix("localhost")
c.request(sys.argv[2], sys.argv[3], body=sys.argv[4] or None)
r = c.getresponse()
sys.stdout.write(r.read().decode() + str(r.status))
)";
  const RunResult r = support::Run({support::Interpreter("python3"), "-c", script, sock, method, path, body}, env);
  return r.out + r.err;
}

class ServerClientsTest : public support::ServerTest {};

TEST_F(ServerClientsTest, OnlyAnApprovedClientChangesWhileEveryoneReads) {
  StartServer({"--allow-client", support::ExecutableDigest("/usr/bin/curl"), "--allow-client",
               "sha256:" + std::string(64, '0')});
  EXPECT_EQ(CurlBody({"-d", R"({"server":"10.0.0.1:1","device":"Wi-Fi"})", "http://localhost/proxy"}), "204");
  const std::size_t invocations = machine_.Log().size();
  for (const char* route : {"/proxy", "/pac", "/disable", "/restore"}) {
    SCOPED_TRACE(route);
    const std::string name = std::string(route).substr(1);
    EXPECT_EQ(FromPython(sock_, "POST", route, R"({"server":"10.9.9.9:9","url":"http://h/p.pac"})", machine_.env()),
              R"({"status":"error","message":")" + name + R"(: this client is not approved to change the settings"})" +
                  "\n403");
  }
  EXPECT_EQ(machine_.Log().size(), invocations) << "a refused client ran networksetup";
  EXPECT_EQ(FromPython(sock_, "GET", "/ping", "", machine_.env()), "{\"status\":\"ok\",\"message\":\"pong\"}\n200");
  EXPECT_NE(FromPython(sock_, "GET", "/status", "", machine_.env()).find("10.0.0.1:1"), std::string::npos);
  const std::string log = LogWith("meets no --allow-client requirement");
  EXPECT_NE(log.find("http: refused proxy from pid "), std::string::npos) << log;
  EXPECT_NE(log.find(support::ExecutableDigest(support::Interpreter("python3"))), std::string::npos) << log;
}

TEST_F(ServerClientsTest, RequirementsThatCannotBeCheckedStopTheStart) {
  const struct {
    std::string requirement, why;
  } kCases[] = {
      {"sha256:abc", "a SHA-256 digest has 64 hex digits, not 3"},
      {"sha256:" + std::string(63, 'a') + "g", "not a hex digit: \"g\""},
      {"identifier \"com.example.app\"", "not sha256:HEX"},
      {"", "not sha256:HEX"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.requirement);
    const RunResult r =
        machine_.Corvane({"server", "-l", sock_, "--allow-client", support::ExecutableDigest("/usr/bin/curl"), "--allow-client",
                          c.requirement});
    EXPECT_NE(r.out.find("client requirement "), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find(c.why), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
