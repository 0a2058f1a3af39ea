// Only the clients the user approved change the settings: the built server
// started with --allow-client and the digest of one program (curl, which
// the fixture's requests use), driven by it and by another (python3).
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_fixture.h"
#include "support/executable_digest.h"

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

class ServerClientsTest : public support::ServerTest {
 protected:
  // A file of requirements at <dir>/clients/allowed, holding `text`, with the
  // bits `mode`.
  std::string RequirementsFile(const std::string& text, std::filesystem::perms mode = std::filesystem::perms(0644)) {
    const std::string path = machine_.dir() + "/clients/allowed";
    std::filesystem::create_directories(machine_.dir() + "/clients");
    std::ofstream(path) << text;
    std::filesystem::permissions(path, mode);
    return path;
  }
};

TEST_F(ServerClientsTest, OnlyAnApprovedClientChangesWhileEveryoneReads) {
  // One requirement from the file, between comments and blanks, and one
  // from the command line.
  const std::string file = RequirementsFile("# the clients of this machine\n\n  " +
                                            support::ExecutableDigest("/usr/bin/curl") + " \n#sha256:x\n");
  StartServer({"--allow-clients-file", file, "--allow-client", "sha256:" + std::string(64, '0')});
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

// A file of requirements counts only where no other user could have
// written it, and each of its lines must parse; a missing one approves
// every client, and the log says so.
TEST_F(ServerClientsTest, ARequirementsFileIsReadOnlyWhereNoOtherUserCanWriteIt) {
  const std::string digest = support::ExecutableDigest("/usr/bin/curl");
  const struct {
    std::string text;
    std::filesystem::perms mode;
    std::string why;
  } kCases[] = {
      {digest + "\nsha256:abc\n", std::filesystem::perms(0644), "a SHA-256 digest has 64 hex digits, not 3"},
      {digest + "\n", std::filesystem::perms(0666), "/clients/allowed: writable by group or others (bits 0666)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const RunResult r =
        machine_.Corvane({"server", "-l", sock_, "--allow-clients-file", RequirementsFile(c.text, c.mode)});
    EXPECT_TRUE(r.out.starts_with("启动代理服务失败： --allow-clients-file: ") ||
                r.out.starts_with("启动代理服务失败： client requirement "))
        << r.out << r.err;
    EXPECT_NE(r.out.find(c.why), std::string::npos) << r.out << r.err;
  }

  std::filesystem::remove(machine_.dir() + "/clients/allowed");
  StartServer({"--allow-clients-file", machine_.dir() + "/clients/allowed"});
  EXPECT_NE(LogWith("does not exist").find("/clients/allowed does not exist: every client that may connect may "
                                           "change the settings"),
            std::string::npos);
  EXPECT_EQ(FromPython(sock_, "POST", "/disable", "", machine_.env()), "204");
}

}  // namespace
