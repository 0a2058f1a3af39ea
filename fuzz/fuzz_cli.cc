// corvane's command line: the real command tree through the parser, with
// every action of the tree replaced by one that only notes that it ran, so
// that nothing takes effect (`server` never starts, and `watch`, which runs
// until a signal ends it, never watches). The parser's own
// commands (help, completion and its shells) and the completion requests
// run as they are; completing --device lists the services of a simulated
// machine in process (no process is started).
//
// Input: the arguments after the program's name, separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "cli/commands.h"
#include "cli/parser/complete.h"
#include "fuzz_support.h"
#include "support/sim_runner.h"

namespace corvane {
namespace {

void ReplaceActions(cli::Command& cmd, std::vector<std::string>& ran) {
  if (cmd.runnable())
    cmd.SetAction([&ran](cli::Command& self, const std::vector<std::string>&) { ran.push_back(self.Path()); });
  for (const auto& child : cmd.commands()) ReplaceActions(*child, ran);
}

struct Outcome {
  bool ok = false;
  std::string error, out, err;
  std::vector<std::string> ran;

  bool operator==(const Outcome&) const = default;
};

Outcome Run(cli::Command& root, std::vector<std::string>& ran, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  ran.clear();
  const Status status = cli::Execute(root, args, out, err);
  return {static_cast<bool>(status), status ? "" : status.error().text(), out.str(), err.str(), ran};
}

std::string Show(const std::vector<std::string>& args, const Outcome& o) {
  return BracketList(args) + "\nout: " + o.out + "\nerr: " + o.err + "\nran: " + BracketList(o.ran);
}

// The answer to a completion request: candidates for the current word, one
// a line, then the directive.
void CheckCompletion(const std::vector<std::string>& args, const Outcome& o) {
  const std::string detail = Show(args, o);
  FUZZ_CHECK(o.ok && o.ran.empty() && o.err.empty() && o.out.ends_with('\n'), detail);
  const std::string current = args.size() > 1 ? args.back() : "";
  const bool descriptions = args[0] == cli::kCompleteRequest;
  std::vector<std::string> lines = Split(o.out, '\n');
  lines.pop_back();  // after the last newline
  const std::string& directive = lines.back();
  FUZZ_CHECK(directive == ":0" || directive == ":1" || directive == ":4", detail);
  lines.pop_back();
  for (const std::string& line : lines) {
    const std::string candidate = line.substr(0, line.find('\t'));
    FUZZ_CHECK(candidate.starts_with(current), detail);
    FUZZ_CHECK(descriptions || candidate == line, detail);
  }
}

void CheckRun(const std::vector<std::string>& args, const Outcome& o) {
  const std::string detail = Show(args, o);
  if (!o.ok) {
    // Rejected: a report on the error stream, and nothing ran.
    FUZZ_CHECK(o.ran.empty() && o.out.empty(), detail);
    FUZZ_CHECK(o.err.starts_with("Error: " + o.error), detail);
    return;
  }
  FUZZ_CHECK(o.ran.size() <= 1, detail);
  if (o.ran.empty()) {
    FUZZ_CHECK(!o.out.empty() || !o.err.empty(), detail);  // a help page, a script or a help topic report
    return;
  }
  // Our stubs print nothing, and the parser adds nothing around an action.
  FUZZ_CHECK(o.out.empty() && o.err.empty(), detail);
  const std::string& path = o.ran[0];
  FUZZ_CHECK(path == "corvane proxy" || path == "corvane pac" || path == "corvane disable" ||
                 path == "corvane status" || path == "corvane restore" || path == "corvane server" ||
                 path == "corvane watch",
             detail);
}

}  // namespace
}  // namespace corvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  std::vector<std::string> args;
  for (std::string_view word : fuzz::SplitFields(std::string_view(reinterpret_cast<const char*>(data), size), '\0'))
    args.emplace_back(word);

  FlagValues flags;
  static const Engine engine{std::make_shared<support::SimRunner>(
                                 "Wi-Fi=en0;USB 10/100/1000 LAN=en7;Thunderbolt Bridge=bridge0;VPN (L2TP)=;-d="),
                             [] { return Result<InterfaceSnapshot>(InterfaceSnapshot{}); }};
  std::unique_ptr<cli::Command> root = BuildCommandTree(flags, engine);
  std::vector<std::string> ran;
  ReplaceActions(*root, ran);
  const Outcome first = Run(*root, ran, args);
  if (!args.empty() && (args[0] == cli::kCompleteRequest || args[0] == cli::kCompleteRequestNoDesc))
    CheckCompletion(args, first);
  else
    CheckRun(args, first);
  // The same command line on the same tree gives the same outcome: nothing
  // of a run stays behind in the tree.
  const Outcome second = Run(*root, ran, args);
  FUZZ_CHECK(second == first, Show(args, first) + "\nthen\n" + Show(args, second));
  return 0;
}
