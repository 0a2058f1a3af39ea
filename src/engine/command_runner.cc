#include "engine/command_runner.h"

#include <utility>

#include "engine/networksetup.h"

namespace corvane {
namespace {

// Every chain's steps as children, all chains at once from the calling
// thread; a change costs no thread of its own, whatever its size.
class ProcessRunner : public CommandRunner {
 public:
  explicit ProcessRunner(std::chrono::milliseconds limit) : limit_(limit) {}

  RunOutcome Run(const std::vector<InvocationChain>& chains, RunUntil until) override {
    RunOutcome out;
    out.chains.resize(chains.size());
    std::vector<std::size_t> next(chains.size(), 0);  // each chain's step to start next
    std::vector<bool> running(chains.size(), false);
    NetworksetupRuns runs(limit_);  // hands whatever still runs to the reaper on the way out

    auto fail = [&](std::size_t i, Error error) {
      out.chains[i].failure = std::move(error);
      if (!out.first_failed) out.first_failed = i;
    };
    auto start_next = [&](std::size_t i) {
      running[i] = false;
      if (next[i] == chains[i].size()) return;
      if (Status started = runs.Start(chains[i][next[i]++], i); !started) return fail(i, std::move(started.error()));
      running[i] = true;
    };
    // After the first failure, with kFirstFailure: what has not ended is
    // left to run on unread.
    auto abandon_rest = [&] {
      for (std::size_t i = 0; i < chains.size(); ++i)
        if (!out.chains[i].failure && (running[i] || next[i] < chains[i].size())) out.chains[i].abandoned = true;
    };

    for (std::size_t i = 0; i < chains.size(); ++i) start_next(i);
    if (until == RunUntil::kFirstFailure && out.first_failed) {
      abandon_rest();
      return out;
    }
    while (std::optional<NetworksetupRuns::Ended> ended = runs.Next()) {
      const std::size_t i = ended->tag;
      if (ended->output) {
        out.chains[i].outputs.push_back(std::move(*ended->output));
        start_next(i);
        continue;
      }
      running[i] = false;
      fail(i, std::move(ended->output.error()));
      if (until == RunUntil::kFirstFailure) {
        abandon_rest();
        return out;
      }
    }
    return out;
  }

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace

Result<std::string> RunOne(CommandRunner& runner, const Invocation& args) {
  RunOutcome outcome = runner.Run({{args}}, RunUntil::kAllEnded);
  ChainOutcome& chain = outcome.chains.front();
  if (chain.failure) return std::unexpected(std::move(*chain.failure));
  if (chain.outputs.empty()) return Fail("no outcome");
  return std::move(chain.outputs.front());
}

std::unique_ptr<CommandRunner> NewProcessRunner(std::chrono::milliseconds limit) {
  return std::make_unique<ProcessRunner>(limit);
}

}  // namespace corvane
