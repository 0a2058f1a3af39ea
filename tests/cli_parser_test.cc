// The command-line parser over the made-up tree of fake_cli.h: which action
// runs with which values, the help pages, every rejection with both streams
// byte for byte, and the answers to completion requests.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/parser/command.h"
#include "fake_cli.h"

namespace {

struct Outcome {
  std::string out, err;
  std::string error;  // the returned error's text; "" on success
  bool ok = false;
};

Outcome Execute(const std::vector<std::string>& args) {
  FakeCli cli;
  std::ostringstream out, err;
  corvane::Status s = cli::Execute(cli.root, args, out, err);
  return {out.str(), err.str(), s ? "" : s.error().text(), s.has_value()};
}

// A rejected command line: the error's text returned, nothing on standard
// output, and `report` on standard error.
void ExpectRejected(const std::vector<std::string>& args, const std::string& text, const std::string& report) {
  const Outcome o = Execute(args);
  const std::string line = testing::PrintToString(args);
  EXPECT_FALSE(o.ok) << line;
  EXPECT_EQ(o.error, text) << line;
  EXPECT_EQ(o.out, "") << line;
  EXPECT_EQ(o.err, report) << line;
}

const std::string kGlobalFlags =
    "Global Flags:\n"
    "  -a, --all          act on every device\n"
    "  -d, --dev string   device name\n";

const std::string kRootUsage =
    "Usage:\n"
    "  tool [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  run         Run the job\n"
    "  serve       Serve requests\n"
    "  show        Show the settings\n"
    "\n"
    "Flags:\n"
    "  -a, --all          act on every device\n"
    "  -d, --dev string   device name\n"
    "  -h, --help         help for tool\n"
    "\n"
    "Use \"tool [command] --help\" for more information about a command.\n";
const std::string kRootPage = "A small tool\n\n" + kRootUsage;

const std::string kServeUsage =
    "Usage:\n"
    "  tool serve [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help            help for serve\n"
    "  -l, --listen string   listen address (default \"/tmp/tool.sock\")\n"
    "\n" +
    kGlobalFlags;
const std::string kServePage = "Serve requests\n\n" + kServeUsage;

const std::string kCompletionPage =
    "Generate the autocompletion script for the specified shell\n"
    "\n"
    "Usage:\n"
    "  tool completion [command]\n"
    "\n"
    "Available Commands:\n"
    "  bash        Generate the autocompletion script for bash\n"
    "  fish        Generate the autocompletion script for fish\n"
    "  powershell  Generate the autocompletion script for powershell\n"
    "  zsh         Generate the autocompletion script for zsh\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for completion\n"
    "\n" +
    kGlobalFlags +
    "\n"
    "Use \"tool completion [command] --help\" for more information about a command.\n";

const std::string kBashPage =
    "Generate the autocompletion script for bash\n"
    "\n"
    "Usage:\n"
    "  tool completion bash [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help              help for bash\n"
    "      --no-descriptions   disable completion descriptions\n"
    "\n" +
    kGlobalFlags;

const std::string kHelpPage =
    "Help about any command\n\nUsage:\n  tool help [flags]\n\nFlags:\n  -h, --help   help for help\n\n" +
    kGlobalFlags;

struct Case {
  std::vector<std::string> args;
  std::string want;
};

void ExpectOut(const Case& c) {
  const Outcome o = Execute(c.args);
  const std::string line = testing::PrintToString(c.args);
  EXPECT_TRUE(o.ok) << line << ": " << o.error;
  EXPECT_EQ(o.out, c.want) << line;
  EXPECT_EQ(o.err, "") << line;
}

TEST(CliParser, FindsTheCommandAndFillsTheFlags) {
  const Case cases[] = {
      {{"run"}, "tool run\n"},
      {{"-a", "run"}, "tool run all\n"},
      {{"run", "-a"}, "tool run all\n"},
      {{"run", "--all=true"}, "tool run all\n"},
      {{"run", "-a=T"}, "tool run all\n"},
      {{"-a=false", "run"}, "tool run\n"},
      {{"run", "-a", "false"}, "tool run all args=[false]\n"},  // a boolean takes no next word
      {{"-ad", "Wi-Fi", "run"}, "tool run all dev=\"Wi-Fi\"\n"},
      {{"-dWi-Fi", "run"}, "tool run dev=\"Wi-Fi\"\n"},
      {{"-d=Wi-Fi", "run"}, "tool run dev=\"Wi-Fi\"\n"},
      {{"-d=", "run"}, "tool run dev=\"=\"\n"},
      {{"--dev=", "run", "-a"}, "tool run all\n"},
      {{"run", "--dev", "USB 10/100 LAN"}, "tool run dev=\"USB 10/100 LAN\"\n"},
      {{"--dev", "--all", "run"}, "tool run dev=\"--all\"\n"},  // a text flag takes any next word
      {{"-d", "run", "show"}, "tool show dev=\"run\"\n"},      // a flag's value names no command
      {{"run", "-d", "x", "--dev=y"}, "tool run dev=\"y\"\n"},  // the last one counts
      {{"serve", "--listen", "/x.sock"}, "tool serve listen=\"/x.sock\"\n"},
      {{"run", "-s", "h:1", "more", "words"}, "tool run server=\"h:1\" args=[more words]\n"},
      {{"run", "help"}, "tool run args=[help]\n"},
      {{"run", "--", "-a", "--bogus"}, "tool run args=[-a --bogus]\n"},
      {{"run", "-", ""}, "tool run args=[- ]\n"},
      {{"run", "--help=false"}, "tool run\n"},
      {{"-a", "-d", "x", "show", "y", "-a"}, "tool show all dev=\"x\" args=[y]\n"},
  };
  for (const Case& c : cases) ExpectOut(c);
}

TEST(CliParser, HelpPages) {
  const Case cases[] = {
      {{}, kRootPage},
      {{"-a", "-d", "x"}, kRootPage},
      {{"--", "run"}, kRootPage},  // "--" ends the search for a command
      {{"--dev", "run"}, kRootPage},
      {{"--help"}, kRootPage},
      {{"help"}, kRootPage},
      {{"serve", "--help"}, kServePage},
      {{"-h", "serve"}, kServePage},
      {{"serve", "-ah"}, kServePage},
      {{"help", "serve", "extra"}, kServePage},
      {{"help", "-a", "serve"}, kServePage},
      {{"help", "help"}, kHelpPage},
      {{"completion"}, kCompletionPage},
      {{"help", "completion"}, kCompletionPage},
      {{"completion", "bash", "-h"}, kBashPage},
  };
  for (const Case& c : cases) ExpectOut(c);
}

TEST(CliParser, UnknownHelpTopicIsNoFailure) {
  const Case cases[] = {
      {{"help", "nosuch"}, "Unknown help topic [`nosuch`]\n"},
      {{"help", "nosuch", "x y", ""}, "Unknown help topic [`nosuch` `x y` ``]\n"},
      {{"help", "a`b", "c\nd", "e\"f"}, "Unknown help topic [\"a`b\" \"c\\nd\" `e\"f`]\n"},
      {{"help", "completion", "nosh"}, "Unknown help topic [`completion` `nosh`]\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = Execute(c.args);
    EXPECT_TRUE(o.ok) << testing::PrintToString(c.args);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.want + kRootUsage);
  }
}

TEST(CliParser, UnknownCommands) {
  const struct {
    std::vector<std::string> args;
    std::string text, path;
  } cases[] = {
      {{"sho"}, "unknown command \"sho\" for \"tool\"\n\nDid you mean this?\n\tshow\n", "tool"},
      {{"-a", "s", "-d", "x"}, "unknown command \"s\" for \"tool\"\n\nDid you mean this?\n\tserve\n\tshow\n", "tool"},
      {{"SHOW"}, "unknown command \"SHOW\" for \"tool\"\n\nDid you mean this?\n\tshow\n", "tool"},
      {{"compl"}, "unknown command \"compl\" for \"tool\"\n\nDid you mean this?\n\tcompletion\n", "tool"},
      {{"hlp"}, "unknown command \"hlp\" for \"tool\"", "tool"},  // help is never suggested
      {{"xyz", "run"}, "unknown command \"xyz\" for \"tool\"", "tool"},
      {{"-a", "false"}, "unknown command \"false\" for \"tool\"", "tool"},
      {{"--bogus", "x", "sh\"ow"}, "unknown command \"sh\\\"ow\" for \"tool\"\n\nDid you mean this?\n\tshow\n", "tool"},
      {{"completion", "zhs"},
       "unknown command \"zhs\" for \"tool completion\"\n\nDid you mean this?\n\tzsh\n",
       "tool completion"},
  };
  for (const auto& c : cases)
    ExpectRejected(c.args, c.text, "Error: " + c.text + "\nRun '" + c.path + " --help' for usage.\n");
}

TEST(CliParser, FlagRejections) {
  const std::string kRunUsage =
      "Usage:\n  tool run [flags]\n\nFlags:\n"
      "  -h, --help            help for run\n"
      "  -s, --server string   server address\n\n" +
      kGlobalFlags;
  const struct {
    std::vector<std::string> args;
    std::string text;
    const std::string& usage;
  } cases[] = {
      {{"--version"}, "unknown flag: --version", kRootUsage},
      {{"--bogus", "run"}, "unknown flag: --bogus", kRootUsage},  // it takes "run" as its value
      {{"run", "--bogus=1"}, "unknown flag: --bogus", kRunUsage},
      {{"serve", "--server=x"}, "unknown flag: --server", kServeUsage},  // another command's flag
      {{"run", "-x"}, "unknown shorthand flag: 'x' in -x", kRunUsage},
      {{"run", "-ax"}, "unknown shorthand flag: 'x' in -x", kRunUsage},
      {{"run", "-a="}, "unknown shorthand flag: '=' in -=", kRunUsage},
      {{"run", "-\xC3\xA9"}, "unknown shorthand flag: '\xC3\x83' in -\xC3\xA9", kRunUsage},
      {{"run", "-\x01"}, "unknown shorthand flag: '\\x01' in -\x01", kRunUsage},
      {{"run", "-'"}, "unknown shorthand flag: '\\'' in -'", kRunUsage},
      {{"run", "--dev"}, "flag needs an argument: --dev", kRunUsage},
      {{"run", "-d"}, "flag needs an argument: 'd' in -d", kRunUsage},
      {{"run", "-ad"}, "flag needs an argument: 'd' in -d", kRunUsage},
      {{"run", "-a=maybe"},
       "invalid argument \"maybe\" for \"-a, --all\" flag: parsing \"maybe\": invalid syntax", kRunUsage},
      {{"run", "--all="}, "invalid argument \"\" for \"-a, --all\" flag: parsing \"\": invalid syntax", kRunUsage},
      {{"completion", "bash", "--no-descriptions=2"},
       "invalid argument \"2\" for \"--no-descriptions\" flag: parsing \"2\": invalid syntax",
       "Usage:\n  tool completion bash [flags]\n\nFlags:\n"
       "  -h, --help              help for bash\n"
       "      --no-descriptions   disable completion descriptions\n\n" +
           kGlobalFlags},
      {{"run", "---x"}, "bad flag syntax: ---x", kRunUsage},
      {{"run", "--=x"}, "bad flag syntax: --=x", kRunUsage},
      {{"run", "--help", "--bogus"}, "unknown flag: --bogus", kRunUsage},  // rejection beats help
  };
  for (const auto& c : cases) ExpectRejected(c.args, c.text, "Error: " + c.text + "\n" + c.usage + "\n");
}

TEST(CliParser, CompletionRequests) {
  const std::string commands =
      "completion\tGenerate the autocompletion script for the specified shell\n"
      "help\tHelp about any command\n"
      "run\tRun the job\n"
      "serve\tServe requests\n"
      "show\tShow the settings\n";
  const std::string devices = "Ethernet\nUSB 10/100 LAN\nWi-Fi\n";
  const Case cases[] = {
      {{"__complete"}, commands + ":4\n"},
      {{"__complete", ""}, commands + ":4\n"},
      {{"__complete", "-a", "-d", "x", ""}, commands + ":4\n"},
      {{"__complete", "s"}, "serve\tServe requests\nshow\tShow the settings\n:4\n"},
      {{"__completeNoDesc", "s"}, "serve\nshow\n:4\n"},
      {{"__complete", "nosuch", ""}, ":1\n"},
      {{"__complete", "run", ""}, ":4\n"},
      {{"__complete", "run", "--", "-"}, ":4\n"},
      {{"__complete", "help", "completion", "b"}, "bash\tGenerate the autocompletion script for bash\n:4\n"},
      {{"__complete", "completion", "z"}, "zsh\tGenerate the autocompletion script for zsh\n:4\n"},
      {{"__complete", "-"},
       "--all\tact on every device\n-a\tact on every device\n--dev\tdevice name\n-d\tdevice name\n"
       "--help\thelp for tool\n-h\thelp for tool\n:4\n"},
      {{"__complete", "run", "--s"}, "--server\tserver address\n:4\n"},
      {{"__complete", "completion", "bash", "--"},
       "--all\tact on every device\n--dev\tdevice name\n--help\thelp for bash\n"
       "--no-descriptions\tdisable completion descriptions\n:4\n"},
      {{"__complete", "--dev", ""}, devices + ":4\n"},
      {{"__complete", "run", "-ad", "U"}, "USB 10/100 LAN\n:4\n"},
      {{"__complete", "-d", "-d", "s"}, "serve\tServe requests\nshow\tShow the settings\n:4\n"},
      {{"__complete", "--dev=W"}, "--dev=Wi-Fi\n:4\n"},
      {{"__complete", "-dE"}, "-dEthernet\n:4\n"},
      {{"__complete", "-d=U"}, "-d=USB 10/100 LAN\n:4\n"},
      {{"__complete", "--all="}, ":4\n"},
      {{"__complete", "run", "-s", ""}, ":0\n"},  // free text: the shell may offer files
      {{"__complete", "serve", "--listen="}, ":0\n"},
  };
  for (const Case& c : cases) ExpectOut(c);
}

TEST(CliParser, CompletionScriptsNameTheProgram) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    const Outcome full = Execute({"completion", shell});
    const Outcome bare = Execute({"completion", shell, "--no-descriptions"});
    EXPECT_TRUE(full.ok && bare.ok);
    EXPECT_TRUE(full.out.starts_with(std::string("# ") + shell + " completion for tool\n") ||
                full.out.starts_with("#compdef tool\n"))
        << shell;
    EXPECT_NE(full.out.find("tool __complete "), std::string::npos) << shell;
    EXPECT_EQ(full.out.find("__completeNoDesc"), std::string::npos) << shell;
    EXPECT_NE(bare.out.find("tool __completeNoDesc "), std::string::npos) << shell;
  }
}

TEST(CliParser, ASecondRunStartsAfresh) {
  FakeCli cli;
  std::ostringstream out1, out2, out3, err;
  ASSERT_TRUE(cli::Execute(cli.root, {"help"}, out1, err));
  ASSERT_TRUE(cli::Execute(cli.root, {"serve", "-h"}, out2, err));
  ASSERT_TRUE(cli::Execute(cli.root, {"serve"}, out3, err));
  EXPECT_EQ(out1.str(), kRootPage);  // the built-in commands are there once
  EXPECT_EQ(out2.str(), kServePage);
  EXPECT_EQ(out3.str(), "tool serve\n");  // no help left over from the run before
  EXPECT_EQ(err.str(), "");
}

}  // namespace
