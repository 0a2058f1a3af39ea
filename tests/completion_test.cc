// The completion scripts in real shells: the made-up tool of fake_cli.h runs
// as "tool" (cli_demo), each script is loaded the way a user loads it, and
// the shell's own completion machinery asks it for candidates.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "harness.h"

namespace {

using support::RunResult;

class CompletionScripts : public testing::Test {
 protected:
  void SetUp() override {
    // A folder with "tool" first on PATH, and a file for file-name completion.
    const std::string& dir = machine_.dir();
    ASSERT_TRUE(std::filesystem::exists(CLI_DEMO_BIN)) << CLI_DEMO_BIN << " is not built (target cli_demo)";
    ASSERT_EQ(symlink(CLI_DEMO_BIN, (dir + "/tool").c_str()), 0) << CLI_DEMO_BIN;
    std::ofstream(dir + "/notes.txt") << "x";
    env()["PATH"] = dir + ":/usr/local/bin:/usr/bin:/bin";
    env()["XDG_CONFIG_HOME"] = dir;
    env()["XDG_DATA_HOME"] = dir;
  }

  support::Env& env() { return machine_.env(); }
  const std::string& dir() const { return machine_.dir(); }

  RunResult Run(const std::vector<std::string>& argv) {
    std::vector<std::string> full = {"/usr/bin/env"};
    full.insert(full.end(), argv.begin(), argv.end());
    return support::Run(full, env());
  }

  // Writes the script that `tool completion <shell> [flags]` prints to a
  // file and returns its path; skips the test when the shell is missing.
  std::string Script(const std::string& shell, bool descriptions = true) {
    if (Run({shell, "-c", "true"}).status != 0) return "";
    std::vector<std::string> args = {"tool", "completion", shell};
    if (!descriptions) args.push_back("--no-descriptions");
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string path = dir() + "/script." + shell + (descriptions ? "" : ".nodesc");
    std::ofstream(path) << r.out;
    return path;
  }

  struct Case {
    std::vector<std::string> words;  // as the shell hands them over; the last is under the cursor
    std::string want;                // one candidate a line
  };

  // Runs `driver` in `shell` with the script and each case's words as
  // arguments and checks what it prints.
  void Check(const std::string& shell, const std::string& script, const std::string& driver,
             const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::vector<std::string> argv = {shell, "-c", driver, shell, script};
      argv.insert(argv.end(), c.words.begin(), c.words.end());
      RunResult r = Run(argv);
      const std::string label = shell + " " + testing::PrintToString(c.words);
      EXPECT_EQ(r.out, c.want) << label;
      EXPECT_EQ(r.err, "") << label;
      EXPECT_EQ(r.status, 0) << label;
    }
  }

  support::SimMachine machine_;
};

const std::string kCommands = "completion\nhelp\nrun\nserve\nshow\n";

// Bash: COMP_LINE and COMP_WORDS as bash sets them (it cuts words at "=" and
// ":" too), then the function that `complete -p` names, then COMPREPLY.
TEST_F(CompletionScripts, Bash) {
  const std::string script = Script("bash");
  if (script.empty()) GTEST_SKIP() << "no bash";
  const std::string driver = R"SH(
    source "$1" || exit 1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_LINE=${COMP_LINE// =/=}
    COMP_LINE=${COMP_LINE//= /=}
    COMP_POINT=${#COMP_LINE}
    registered=$(complete -p tool)
    fn=${registered##*-F }
    fn=${fn%% *}
    "$fn" tool "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}"
  )SH";
  Check("bash", script, driver,
        {
            {{"tool", ""}, kCommands},
            {{"tool", "s"}, "serve\nshow\n"},
            {{"tool", "-a", "--dev", "x", "sh"}, "show\n"},
            {{"tool", "--d"}, "--dev\n"},
            {{"tool", "--dev", "="}, "Ethernet\nUSB\\ 10/100\\ LAN\nWi-Fi\n"},
            {{"tool", "--dev", "=", "W"}, "Wi-Fi\n"},
            {{"tool", "-d", "U"}, "USB\\ 10/100\\ LAN\n"},
            {{"tool", "-d", "USB\\ 10"}, "USB\\ 10/100\\ LAN\n"},
            {{"tool", "-d", "\"USB 10"}, "USB 10/100 LAN\n"},
            {{"tool", "help", "completion", "f"}, "fish\n"},
            {{"tool", "run", ""}, ""},
            {{"tool", "nosuch", ""}, ""},
        });
}

// Bash keeps "--dev=" and a word after a blank apart.
TEST_F(CompletionScripts, BashTellsGluedPiecesFromWords) {
  const std::string script = Script("bash");
  if (script.empty()) GTEST_SKIP() << "no bash";
  const std::string driver = R"SH(
    source "$1" || exit 1
    COMP_LINE="tool --dev= s"
    COMP_POINT=${#COMP_LINE}
    COMP_WORDS=(tool --dev = s)
    COMP_CWORD=3
    __tool_complete tool s =
    printf '%s\n' "${COMPREPLY[@]}"
  )SH";
  Check("bash", script, driver, {{{}, "serve\nshow\n"}});
}

// The script's own loading hint is a command that works, and one that
// macOS's bash 3.2 runs too (it sources nothing from a process substitution).
TEST_F(CompletionScripts, BashHintLoadsTheScript) {
  if (Script("bash").empty()) GTEST_SKIP() << "no bash";
  RunResult script = Run({"tool", "completion", "bash"});
  const std::string marker = "# Load it into the running shell";
  size_t at = script.out.find(marker);
  ASSERT_NE(at, std::string::npos) << script.out;
  at = script.out.find("\n#   ", at);
  ASSERT_NE(at, std::string::npos) << script.out;
  at += 5;
  const std::string hint = script.out.substr(at, script.out.find('\n', at) - at);
  EXPECT_EQ(hint.find("<("), std::string::npos) << hint;
  RunResult r = Run({"bash", "-c", hint + " && complete -p tool"});
  EXPECT_EQ(r.status, 0) << hint << "\n" << r.err;
  EXPECT_NE(r.out.find(" -F __tool_complete tool"), std::string::npos) << r.out;
}

// Zsh: the completion system's own functions are stubbed; the script's
// function gets `words`, CURRENT and PREFIX as compsys sets them.
TEST_F(CompletionScripts, Zsh) {
  const std::string script = Script("zsh");
  if (script.empty()) GTEST_SKIP() << "no zsh";
  const std::string nodesc = Script("zsh", false);
  const std::string driver = R"SH(
    compdef() { [[ $1 == _tool && $2 == tool ]] || print -u2 "compdef $*"; }
    _describe() { print -rl -- "${(@P)${@[-1]}}"; }
    _files() { print -r -- "(files)"; }
    source "$1" || exit 1
    shift
    words=("$@")
    CURRENT=$#
    PREFIX=${words[-1]}
    _tool
    true
  )SH";
  Check("zsh", script, driver,
        {
            {{"tool", "s"}, "serve:Serve requests\nshow:Show the settings\n"},
            {{"tool", "--dev=W"}, "--dev=Wi-Fi\n"},
            {{"tool", "-d", ""}, "Ethernet\nUSB 10/100 LAN\nWi-Fi\n"},
            {{"tool", "-d", "USB\\ 1"}, "USB 10/100 LAN\n"},
            {{"tool", "run", "-s", ""}, "(files)\n"},
            {{"tool", "run", ""}, ""},
        });
  Check("zsh", nodesc, driver, {{{"tool", "s"}, "serve\nshow\n"}});
}

// Zsh loads the script from $fpath as the body of _tool.
TEST_F(CompletionScripts, ZshAutoloadsFromFpath) {
  const std::string script = Script("zsh");
  if (script.empty()) GTEST_SKIP() << "no zsh";
  std::filesystem::create_directory(dir() + "/functions");
  std::filesystem::copy_file(script, dir() + "/functions/_tool");
  const std::string driver = R"SH(
    fpath=("$1" $fpath)
    autoload -Uz compinit && compinit -u -D
    [[ ${_comps[tool]} == _tool ]] || print -u2 "tool is not registered: ${_comps[tool]}"
    _describe() { print -rl -- "${(@P)${@[-1]}}"; }
    words=(tool sh)
    CURRENT=2
    PREFIX=sh
    _tool
  )SH";
  Check("zsh", dir() + "/functions", driver, {{{}, "show:Show the settings\n"}});
}

// Fish: `complete -C` asks for the candidates of a command line.
TEST_F(CompletionScripts, Fish) {
  const std::string script = Script("fish");
  if (script.empty()) GTEST_SKIP() << "no fish";
  const std::string nodesc = Script("fish", false);
  // fish has no $0: the shell's name that Check passes first is $argv[1].
  const std::string driver = "source $argv[2]; or exit 1; complete -C\"$argv[3]\"";
  Check("fish", script, driver,
        {
            {{"tool s"}, "serve\tServe requests\nshow\tShow the settings\n"},
            {{"tool -a --dev x sh"}, "show\tShow the settings\n"},
            {{"tool --dev=W"}, "--dev=Wi-Fi\n"},
            {{"tool -d U"}, "USB 10/100 LAN\n"},
            {{"tool -d USB\\ 10"}, "USB 10/100 LAN\n"},
            {{"tool -d 'USB 10"}, "USB 10/100 LAN\n"},
            {{"tool help completion z"}, "zsh\tGenerate the autocompletion script for zsh\n"},
            {{"tool run "}, ""},
            {{"tool nosuch "}, ""},
            {{"tool run -s " + dir() + "/not"}, dir() + "/notes.txt\n"},
        });
  Check("fish", nodesc, driver, {{{"tool s"}, "serve\nshow\n"}});
}

}  // namespace
