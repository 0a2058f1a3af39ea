/*
 * Produces the text that a user loads into a shell to get completion: one template per shell,
 * filled in by CompletionScript. Each script does the same job in its shell's language: it gathers
 * the words before the cursor as the program would get them, calls the program with the request
 * word, reads the last line of the answer as the directive and turns the lines before it into
 * candidates. A change to the protocol in complete.h therefore has to reach every template. They
 * are raw strings, so backslashes and quotes arrive in the shell as written.
 */
#include "cli/parser/scripts.h"

#include <algorithm>
#include <array>
#include <utility>

#include "cli/parser/complete.h"

namespace cli {
namespace {

// In the texts below @PROG@ stands for the program's name, @FUNC@ for the
// same made fit for a function name, and @REQUEST@ for the request word.

constexpr std::string_view kBash = R"SCRIPT(# bash completion for @PROG@
#
# Load it into the running shell (macOS's bash 3.2 reads nothing from a
# `source <(...)`):
#   eval "$(@PROG@ completion bash)"
# or keep it for every session in bash-completion's folder:
#   @PROG@ completion bash > ~/.local/share/bash-completion/completions/@PROG@
#
# Candidates come from "@PROG@ @REQUEST@ <words> <current word>": one a line,
# a description after a tab (bash shows none), then ":<directive>", whose bit
# 1 means "offer nothing" and bit 4 "offer no file names".

# Removes one level of shell quoting from a word as typed, without running
# anything in it. The result is left in __@FUNC@_word.
__@FUNC@_unquote() {
    local word=$1 out= quote= c i
    for ((i = 0; i < ${#word}; i++)); do
        c=${word:i:1}
        if [[ $c == "$quote" ]]; then
            quote=
        elif [[ $c == \\ && $quote != "'" ]]; then
            ((i++))
            out+=${word:i:1}
        elif [[ -z $quote && ( $c == "'" || $c == '"' ) ]]; then
            quote=$c
        else
            out+=$c
        fi
    done
    __@FUNC@_word=$out
}

__@FUNC@_complete() {
    local line=${COMP_LINE:0:${COMP_POINT:-${#COMP_LINE}}} breaks=
    [[ $COMP_WORDBREAKS == *=* ]] && breaks+='='
    [[ $COMP_WORDBREAKS == *:* ]] && breaks+=':'

    # Bash cuts "--dev=Wi" into "--dev", "=" and "Wi". Glue the pieces that
    # no blank separates on the line back into the words the program sees.
    local -a words=()
    local i w rest
    for ((i = 0; i <= COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        rest=${line#"${line%%[![:space:]]*}"}
        if [[ i -gt 0 && -n $line && $rest == "$line" ]]; then
            words[${#words[@]}-1]+=$w
        else
            words+=("$w")
        fi
        line=${rest#"$w"}
    done
    local cur=${words[${#words[@]}-1]}
    local -a args=()
    for w in "${words[@]:1}"; do
        __@FUNC@_unquote "$w"
        args+=("$__@FUNC@_word")
    done

    local out
    out=$(command @PROG@ @REQUEST@ "${args[@]}" 2>/dev/null)
    local -a lines=()
    IFS=$'\n' read -r -d '' -a lines <<<"$out"
    local n=${#lines[@]} directive=
    ((n > 0)) && directive=${lines[n-1]#:}
    COMPREPLY=()
    if [[ -z $directive || $directive == *[!0-9]* || ${lines[n-1]} != :* ]] || ((directive & 1)); then
        compopt +o default 2>/dev/null
        return 0
    fi
    ((directive & 4)) && compopt +o default 2>/dev/null

    # Bash replaces only the text after the last word break ("=" or ":").
    local head=
    [[ -n $breaks && $cur == *[$breaks]* ]] && head=${cur%"${cur##*[$breaks]}"}
    local piece=${cur#"$head"} tab=$'\t' c
    for ((i = 0; i < n - 1; i++)); do
        c=${lines[i]%%"$tab"*}
        c=${c#"$head"}
        # Escape blanks and shell characters, unless the word was begun in quotes.
        [[ $piece == [\"\']* ]] || printf -v c '%q' "$c"
        COMPREPLY+=("$c")
    done
    return 0
}

complete -o default -F __@FUNC@_complete @PROG@
)SCRIPT";

// The `#compdef` tag has to stay on the first line, where compinit looks for it. The quoted
// expansions keep an empty current word as an argument. _describe splits an entry at its first
// unescaped colon, so colons in the value are escaped: `a:b` with the description `x` becomes
// `a\:b:x`. File names are tried only when there is no candidate and bit 4 is clear: directive 0
// then calls _files, while directive 4 returns 1 to say that nothing was added.
constexpr std::string_view kZsh = R"SCRIPT(#compdef @PROG@
# zsh completion for @PROG@
#
# Load it into the running shell (compinit must have run):
#   source <(@PROG@ completion zsh)
# or keep it for every session as a file named _@PROG@ in a folder of $fpath:
#   @PROG@ completion zsh > "${fpath[1]}/_@PROG@"
#
# Candidates come from "@PROG@ @REQUEST@ <words> <current word>": one a line,
# a description after a tab, then ":<directive>", whose bit 1 means "offer
# nothing" and bit 4 "offer no file names".

_@PROG@() {
    local -a args lines candidates
    local line value directive
    # The words after the program's name, quotes removed, and the current
    # word up to the cursor.
    args=("${(@Q)words[2,CURRENT-1]}" "${(Q)PREFIX}")
    lines=("${(@f)$(command @PROG@ @REQUEST@ "${args[@]}" 2>/dev/null)}")
    directive=${lines[-1]#:}
    [[ ${lines[-1]} == :* && -n $directive && $directive != *[^0-9]* ]] || return 1
    (( directive & 1 )) && return 1
    for line in "${(@)lines[1,-2]}"; do
        value=${line%%$'\t'*}
        value=${value//:/\\:}
        if [[ $line == *$'\t'* ]]; then
            candidates+=("$value:${line#*$'\t'}")
        else
            candidates+=("$value")
        fi
    done
    if (( ${#candidates} )); then
        _describe -t values '@PROG@' candidates
    elif (( !(directive & 4) )); then
        _files
    else
        return 1
    fi
}

# Loaded from $fpath, this file is the body of _@PROG@ and runs it at once;
# sourced, it registers the function.
if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
    _@PROG@ "$@"
else
    compdef _@PROG@ @PROG@
fi
)SCRIPT";

// When unescaping fails, the current word is passed as typed. It is quoted in the call so that it
// stays one argument even when empty, while $args expands to one argument per word. The bits are
// tested by arithmetic: 4 gives 4 % 2 = 0 and floor(4 / 4) % 2 = 1, so no paths are offered; 0
// gives 0 both times, so paths are offered if no candidate came. `-f` turns off fish's own file
// names, hence the explicit call to __fish_complete_path.
constexpr std::string_view kFish = R"SCRIPT(# fish completion for @PROG@
#
# Load it into the running shell:
#   @PROG@ completion fish | source
# or keep it for every session:
#   @PROG@ completion fish > ~/.config/fish/completions/@PROG@.fish
#
# Candidates come from "@PROG@ @REQUEST@ <words> <current word>": one a line,
# a description after a tab, then ":<directive>", whose bit 1 means "offer
# nothing" and bit 4 "offer no file names".

function __@FUNC@_complete
    # The words after the program's name, quotes removed, and the current
    # word as typed so far.
    set -l args (commandline -opc)[2..-1]
    set -l cur (commandline -ct)
    set -l plain (string unescape -- "$cur" 2>/dev/null); and set cur "$plain"
    set -l lines (command @PROG@ @REQUEST@ $args "$cur" 2>/dev/null)
    set -q lines[1]; or return
    set -l directive (string replace -r '^:' '' -- $lines[-1])
    string match -qr '^[0-9]+$' -- $directive; or return
    set -e lines[-1]
    test (math "$directive % 2") -eq 1; and return
    if set -q lines[1]
        printf '%s\n' $lines
    else if test (math "floor($directive / 4) % 2") -eq 0
        __fish_complete_path "$cur"
    end
end

complete -c @PROG@ -e
complete -c @PROG@ -f -a '(__@FUNC@_complete)'
)SCRIPT";

// A word counts as finished when it ends before the cursor: in `tool run` followed by a blank,
// with the cursor at 9, `run` ends at 8 and is kept; with the cursor at 8 it comes only from
// $WordToComplete. The `@(...)` around the call keeps $lines an array for a single line, so
// $lines[-1] is a line and not a character. The description falls back to the value because
// CompletionResult accepts no empty tooltip. Quoting doubles inner single quotes: `it's` becomes
// `'it''s'`.
constexpr std::string_view kPowershell = R"SCRIPT(# powershell completion for @PROG@
#
# Load it into the running session:
#   @PROG@ completion powershell | Out-String | Invoke-Expression
# or add that line to your profile ($PROFILE) for every session.
#
# Candidates come from "@PROG@ @REQUEST@ <words> <current word>": one a line,
# a description after a tab, then ":<directive>", whose bit 1 means "offer
# nothing" and bit 4 "offer no file names".

Register-ArgumentCompleter -Native -CommandName '@PROG@' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words after the program's name that end before the cursor, quotes
    # removed, then the word under the cursor.
    $words = @($CommandAst.CommandElements | Select-Object -Skip 1 |
        Where-Object { $_.Extent.EndOffset -lt $CursorPosition } |
        ForEach-Object {
            if ($_ -is [System.Management.Automation.Language.StringConstantExpressionAst]) { $_.Value }
            else { $_.Extent.Text }
        })
    $words += $WordToComplete

    # Older PowerShell drops empty arguments to programs: pass them quoted.
    $version = $PSVersionTable.PSVersion
    $legacy = $version.Major -lt 7 -or ($version.Major -eq 7 -and $version.Minor -lt 3) -or
        $PSNativeCommandArgumentPassing -eq 'Legacy'
    $arguments = @($words | ForEach-Object { if ($legacy -and $_ -eq '') { '""' } else { $_ } })

    $lines = @(& '@PROG@' '@REQUEST@' @arguments 2>$null)
    if ($lines.Count -eq 0 -or $lines[-1] -notmatch '^:(\d+)$') { return }
    $directive = [int]$Matches[1]
    if ($directive -band 1) { return }

    for ($i = 0; $i -lt $lines.Count - 1; $i++) {
        $value, $description = $lines[$i] -split "`t", 2
        if (-not $description) { $description = $value }
        $text = $value
        if ($value -match '[\s''"`$(){}@,;|&<>#]') { $text = "'" + ($value -replace "'", "''") + "'" }
        [System.Management.Automation.CompletionResult]::new($text, $value, 'ParameterValue', $description)
    }
}
)SCRIPT";

// Both views point at string literals, so a row owns nothing and stays valid for the whole run.
struct ShellScript {
  std::string_view shell;
  std::string_view text;
};

constexpr std::array<ShellScript, 4> kScripts = {{
    {"bash", kBash},
    {"zsh", kZsh},
    {"fish", kFish},
    {"powershell", kPowershell},
}};

// Derived from kScripts at compile time, so the list of shells cannot drift from the table and
// keeps its order.
constexpr std::array<std::string_view, kScripts.size()> kShells = [] {
  std::array<std::string_view, kScripts.size()> names{};
  for (size_t i = 0; i < kScripts.size(); ++i) names[i] = kScripts[i].shell;
  return names;
}();

// `prog` with every character but letters, digits and '_' made '_'.
std::string FunctionName(std::string_view prog) {
  // `my-tool` becomes `my_tool`. The work is done byte by byte, so a character of two UTF-8 bytes
  // turns into two underscores.
  std::string name(prog);
  for (char& c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) c = '_';
  }
  return name;
}

}  // namespace

std::span<const std::string_view> CompletionShells() { return kShells; }

std::string CompletionScript(std::string_view shell, std::string_view prog, bool descriptions) {
  std::string_view text;
  // A shell that is not in the table leaves text empty, and the result is then an empty string.
  for (const ShellScript& s : kScripts)
    if (s.shell == shell) text = s.text;
  const std::string func = FunctionName(prog);
  const std::string_view request = descriptions ? kCompleteRequest : kCompleteRequestNoDesc;

  const std::pair<std::string_view, std::string_view> fills[] = {
      {"@PROG@", prog}, {"@FUNC@", func}, {"@REQUEST@", request}};
  std::string script;
  // One pass from left to right: filled-in text goes straight to script and is not searched again,
  // so a program name that holds a placeholder is copied as it is.
  while (!text.empty()) {
    const size_t at = text.find('@');
    script.append(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at);
    auto fill = std::ranges::find_if(fills, [&](const auto& f) { return text.starts_with(f.first); });
    // Shell code has `@` signs of its own, as in `${words[@]}`. One that starts no placeholder is
    // copied alone, and the search goes on right behind it.
    if (fill == std::end(fills)) {
      script += '@';
      text.remove_prefix(1);
    } else {
      // With the program `my-tool`, `__@FUNC@_complete` comes out as `__my_tool_complete`.
      script += fill->second;
      text.remove_prefix(fill->first.size());
    }
  }
  return script;
}

}  // namespace cli
