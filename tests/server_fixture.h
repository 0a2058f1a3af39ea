// `corvane server` as a client program meets it: the built binary started on
// a simulated machine, waited for until it listens, talked to over its
// socket (raw or with curl), and stopped. Every test of the server process
// starts it here, so that every one waits for the start the same way.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace support {

// How long a test waits for a server to listen. A sanitized build on a
// loaded machine can take many seconds to start; a start that never comes
// fails the test after this, so it is generous rather than tight.
inline constexpr std::chrono::seconds kServerStartLimit{60};

// GET /ping's reply body.
inline const std::string kPong = "{\"status\":\"ok\",\"message\":\"pong\"}\n";

// How one server is started and how it shows that it listens.
struct ServerLaunch {
  std::vector<std::string> argv;  // `corvane server ...`, or a shell that ends by exec'ing it
  std::string sock;               // where its socket appears
  std::string shown;              // the path its log names, when not `sock` (a relative one)
  std::string log_file;           // where its log goes, when not its standard error
};

// `corvane` with `args` (`server` and its options), listening at `sock`.
ServerLaunch CorvaneServer(const std::vector<std::string>& args, const std::string& sock);

// Starts `launch` with `machine`'s environment into *server and waits, up
// to kServerStartLimit, for the entry "unix listening at: <path>" in its log
// and for a socket at `sock`. A failure says what the server printed.
testing::AssertionResult Launch(SimMachine& machine, const ServerLaunch& launch, std::unique_ptr<Child>* server);

// Reads until the peer closes the connection, or `quiet` passes without a
// byte (then "<open>" is appended).
std::string ReadAll(int fd, std::chrono::milliseconds quiet = std::chrono::seconds(10));

// Sends `request` on a new connection and returns everything that comes
// back, read as ReadAll does; "<connect failed>" when it cannot connect.
std::string Exchange(const std::string& sock, const std::string& request,
                     std::chrono::milliseconds quiet = std::chrono::seconds(10));

// The server's log with each entry's date and time written as "T " and each
// elapsed time after "took: " as "D", so that whole entries can be compared,
// and without the start's "open files:" entry, which tells the machine's
// limits.
std::string NormalizedLog(const std::string& log);

// A simulated machine and one server on it at <dir>/run/helper.sock, killed
// when the test ends. Tests start it when they have set the machine up.
class ServerTest : public testing::Test {
 protected:
  explicit ServerTest(std::optional<std::string> services = std::nullopt) : machine_(std::move(services)) {}

  void SetUp() override { sock_ = machine_.dir() + "/run/helper.sock"; }
  void TearDown() override { server_.reset(); }

  // `corvane server -l sock_` and `more`; waits until it listens (in the
  // file of a --log-file among `more`, when there is one).
  void StartServer(const std::vector<std::string>& more = {});
  // The server started by `/bin/sh -c script` with $0 the binary, $1 sock_
  // and $2... `args`; the script ends by exec'ing the server. Its log is
  // read from `log_file` when given.
  void StartServerThrough(const std::string& script, const std::vector<std::string>& args = {},
                          const std::string& log_file = "");
  // The server with its descriptors limited to `limit`.
  void StartServerWithDescriptorLimit(int limit);

  // curl against the socket, run after the command prefix `as` when given
  // (as another user); its output is the status code on a line of its own
  // followed by the body, or with -i the whole reply.
  RunResult Curl(std::vector<std::string> args, std::vector<std::string> as = {});
  // The body followed by the status code.
  std::string CurlBody(std::vector<std::string> args, std::vector<std::string> as = {});

  // The server's log (its standard error), normalized.
  std::string Log() const;
  // The log once it holds `raw`: the server writes its entry before it
  // answers, but the test reads the server's stderr through a pipe.
  std::string LogWith(std::string_view raw) const;

  SimMachine machine_;
  std::string sock_;
  std::unique_ptr<Child> server_;
};

}  // namespace support
