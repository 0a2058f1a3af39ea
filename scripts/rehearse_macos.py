#!/usr/bin/env python3
"""Rehearses the macOS workflow on Linux.

Runs every step of .github/workflows/macos.yml's `test` job that comes after
the whole suite (the smoke test, the real changes, the helper, the holds, the
guard, the stop and the restore) as written, against the simulator, under
the conditions of GitHub's hosted Macs:

  - the steps run as a user of their own (corvane-runner, made here), whose
    home holds the workspace and $RUNNER_TEMP;
  - `sudo` runs its command as root without a password (a NOPASSWD rule in
    /etc/sudoers.d), keeping PATH (macOS's sudo has no secure_path) and the
    simulator's variables, so that root finds the same simulated machine;
  - each step is a script run by `bash --noprofile --norc -eo pipefail`, with
    $GITHUB_OUTPUT, the workflow's, job's and step's env, `${{ }}` expressions
    and `if:` conditions evaluated as the runner does;
  - what a step starts in the background outlives it, until the job ends.

The workflow differs from the rehearsal in two variables only:
CORVANE_WATCH_FILE, the file the helper watches, is macOS's settings file
there and the simulator's state file here; and CORVANE_CLIENT_CHECK, how the
helper tells an approved client, is "codesign" there (a code-signing
requirement) and "sha256" here (the digest of the client's executable).

A step that fails fails the rehearsal, which prints its name and output.
Needs root (it makes the account and the sudo rule), python3-yaml and sudo.

  scripts/rehearse_macos.py [BUILD_DIR] [--verbose] [--keep] [--workflow FILE]
"""

import argparse
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import yaml

kRoot = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
kWorkflow = os.path.join(kRoot, ".github", "workflows", "macos.yml")
kAccount = "corvane-runner"
kSudoers = "/etc/sudoers.d/corvane-runner"
kSudoRule = f"""# scripts/rehearse_macos.py: {kAccount} has sudo as GitHub's hosted Macs give it.
Defaults:{kAccount} !secure_path, !use_pty, env_keep += "NETWORKSETUP_SIM_*"
{kAccount} ALL=(ALL) NOPASSWD: ALL
"""
# The simulated Mac: a disabled service, so that what lists only the enabled
# ones is tried, and every error as current macOS releases print it.
kSimServices = "Ethernet=sim-en0;Wi-Fi=sim-en1;*Thunderbolt Bridge=sim-bridge0"
# A step that runs longer has hung; the whole job has 90 minutes on a Mac.
kStepLimitS = 600


def Say(text):
    print(f"rehearse_macos: {text}", flush=True)


class ExpressionError(Exception):
    pass


class Expressions:
    """The part of GitHub's expression language the workflow uses: literals,
    steps.ID.outputs.NAME / outcome / conclusion, always(), success(),
    failure(), cancelled(), ==, !=, !, && and ||, and parentheses. Anything
    else is an error, so that a workflow that outgrows this says so."""

    kToken = re.compile(r"\s*(?:(\|\||&&|==|!=|!|\(|\))|'((?:[^']|'')*)'|([A-Za-z_][\w.-]*)|(\d+))")

    def __init__(self, steps, job_failed):
        self.steps = steps  # id -> {"outcome": str, "outputs": dict}
        self.job_failed = job_failed

    def Evaluate(self, text):
        self.tokens = self.Tokenize(text)
        self.at = 0
        value = self.Or()
        if self.at != len(self.tokens):
            raise ExpressionError(f"unexpected {self.tokens[self.at][1]!r} in {text!r}")
        return value

    def Tokenize(self, text):
        tokens, at = [], 0
        text = text.rstrip()
        while at < len(text):
            m = self.kToken.match(text, at)
            if not m:
                raise ExpressionError(f"cannot read {text[at:]!r}")
            at = m.end()
            if m.group(1):
                tokens.append(("op", m.group(1)))
            elif m.group(2) is not None:
                tokens.append(("str", m.group(2).replace("''", "'")))
            elif m.group(3):
                tokens.append(("name", m.group(3)))
            else:
                tokens.append(("num", int(m.group(4))))
        return tokens

    def Peek(self):
        return self.tokens[self.at] if self.at < len(self.tokens) else (None, None)

    def Take(self, op):
        if self.Peek() == ("op", op):
            self.at += 1
            return True
        return False

    def Or(self):
        value = self.And()
        while self.Take("||"):
            right = self.And()
            value = value if Truthy(value) else right
        return value

    def And(self):
        value = self.Equality()
        while self.Take("&&"):
            right = self.Equality()
            value = right if Truthy(value) else value
        return value

    def Equality(self):
        value = self.Unary()
        for op in ("==", "!="):
            if self.Take(op):
                right = self.Unary()
                same = Loosely(value) == Loosely(right)
                return same if op == "==" else not same
        return value

    def Unary(self):
        if self.Take("!"):
            return not Truthy(self.Unary())
        return self.Primary()

    def Primary(self):
        kind, value = self.Peek()
        self.at += 1
        if (kind, value) == ("op", "("):
            inner = self.Or()
            if not self.Take(")"):
                raise ExpressionError("missing )")
            return inner
        if kind in ("str", "num"):
            return value
        if kind != "name":
            raise ExpressionError(f"unexpected {value!r}")
        if value in ("true", "false"):
            return value == "true"
        if value == "null":
            return None
        if self.Take("("):
            if not self.Take(")"):
                raise ExpressionError(f"{value}() takes no arguments here")
            functions = {"always": True, "cancelled": False, "success": not self.job_failed,
                         "failure": self.job_failed}
            if value not in functions:
                raise ExpressionError(f"unknown function {value}()")
            return functions[value]
        parts = value.split(".")
        if parts[0] == "steps" and len(parts) >= 3:
            step = self.steps.get(parts[1], {})
            if parts[2] in ("outcome", "conclusion") and len(parts) == 3:
                return step.get("outcome", "")
            if parts[2] == "outputs" and len(parts) == 4:
                return step.get("outputs", {}).get(parts[3], "")
        raise ExpressionError(f"unknown context {value!r}")


def Truthy(value):
    return value not in (None, False, 0, "")


def Loosely(value):
    # GitHub compares strings without regard to case.
    return value.lower() if isinstance(value, str) else value


def Interpolate(text, expressions):
    def One(m):
        value = expressions.Evaluate(m.group(1))
        if value is None:
            return ""
        if isinstance(value, bool):
            return "true" if value else "false"
        return str(value)

    return re.sub(r"\$\{\{(.*?)\}\}", One, str(text))


def Condition(step):
    """The step's `if:` as an expression, with success() implied as the runner
    implies it when no status function is named."""
    cond = str(step.get("if", "")).strip()
    m = re.fullmatch(r"\$\{\{(.*)\}\}", cond, re.S)
    if m:
        cond = m.group(1).strip()
    if not cond:
        return "success()"
    if not re.search(r"\b(always|success|failure|cancelled)\s*\(", cond):
        return f"success() && ({cond})"
    return cond


def ReadOutputs(path):
    """name=value lines, and name<<DELIMITER ... DELIMITER blocks."""
    outputs = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        if "<<" in line and ("=" not in line or line.index("<<") < line.index("=")):
            name, delimiter = line.split("<<", 1)
            value = []
            while i < len(lines) and lines[i] != delimiter:
                value.append(lines[i])
                i += 1
            i += 1
            outputs[name] = "\n".join(value)
        elif "=" in line:
            name, value = line.split("=", 1)
            outputs[name] = value
    return outputs


def Run(args, **kwargs):
    return subprocess.run(args, check=True, **kwargs)


def EnsureAccount():
    try:
        account = pwd.getpwnam(kAccount)
    except KeyError:
        Run(["useradd", "--create-home", "--home-dir", f"/home/{kAccount}", "--shell", "/bin/bash",
             "--user-group", kAccount])
        account = pwd.getpwnam(kAccount)
    # As /Users/runner on the hosted Macs: the user's own, closed to others.
    os.chown(account.pw_dir, account.pw_uid, account.pw_gid)
    os.chmod(account.pw_dir, 0o750)
    current = open(kSudoers).read() if os.path.exists(kSudoers) else None
    if current != kSudoRule:
        with tempfile.NamedTemporaryFile("w", dir="/etc/sudoers.d", prefix=".corvane-", delete=False) as f:
            f.write(kSudoRule)
        os.chmod(f.name, 0o440)
        Run(["visudo", "-cqf", f.name])
        os.rename(f.name, kSudoers)
    return account


def MakeTree(path, account):
    os.makedirs(path, exist_ok=True)
    os.chown(path, account.pw_uid, account.pw_gid)


def Workspace(build, ws, account):
    """What the steps use of a checkout with a build in it, as the runner's."""
    for sub in ("scripts", "sim"):
        shutil.copytree(os.path.join(kRoot, sub), os.path.join(ws, sub), symlinks=True)
    os.makedirs(os.path.join(ws, "build", "sim"))
    shutil.copy2(os.path.join(build, "corvane"), os.path.join(ws, "build", "corvane"))
    shutil.copy2(os.path.join(build, "sim", "networksetup"), os.path.join(ws, "build", "sim", "networksetup"))
    for dirpath, dirnames, filenames in os.walk(ws):
        for name in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
            os.lchown(name, account.pw_uid, account.pw_gid)


def Leftovers(marker):
    """Processes whose environment holds `marker`: those the steps started,
    under sudo too, since sudo keeps the simulator's variables."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            pass
    return found


def EndJob(marker, sessions):
    """What the runner does at the job's end: ends what the steps left."""
    for _ in range(50):
        pids = Leftovers(marker)
        for sid in sessions:
            try:
                os.killpg(sid, signal.SIGKILL)
            except OSError:
                pass
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if not pids:
            return
        time.sleep(0.1)


def Main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--verbose", action="store_true", help="print every step's output")
    parser.add_argument("--keep", action="store_true", help="keep the run's folders")
    parser.add_argument("--workflow", default=kWorkflow, help="the workflow to rehearse (default: %(default)s)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if os.geteuid() != 0:
        Say("needs root: it makes the runner's account and its sudo rule")
        return 2

    with open(args.workflow, encoding="utf-8") as f:
        workflow = yaml.safe_load(f)
    job = workflow["jobs"]["test"]
    steps = job["steps"]
    suite = [i for i, s in enumerate(steps) if "scripts/test.sh" in str(s.get("run", ""))]
    if not suite:
        Say(f"{args.workflow}: no step of the test job runs scripts/test.sh; which steps follow the build?")
        return 1
    steps = steps[suite[-1] + 1:]
    workflow_env = {str(k): str(v) for k, v in (workflow.get("env") or {}).items()}
    for name in ("CORVANE_WATCH_FILE", "CORVANE_CLIENT_CHECK"):
        if name not in workflow_env:
            Say(f"{args.workflow}: no {name} in the workflow's env, which the rehearsal replaces")
            return 1
    shell = ((workflow.get("defaults") or {}).get("run") or {}).get("shell")

    account = EnsureAccount()
    run_id = f"{time.time_ns() // 1_000_000}{os.getpid() % 1000:03d}"
    top = os.path.join(account.pw_dir, "work", run_id)
    ws, temp, machine = os.path.join(top, "corvane"), os.path.join(top, "_temp"), os.path.join(top, "machine")
    MakeTree(os.path.join(account.pw_dir, "work"), account)
    MakeTree(top, account)
    Workspace(build, ws, account)
    for d in (temp, machine):
        MakeTree(d, account)
    logs = tempfile.mkdtemp(prefix="corvane-rehearsal-logs.")

    base_env = {
        "PATH": f"{ws}/build/sim:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
        "HOME": account.pw_dir, "USER": kAccount, "LOGNAME": kAccount, "SHELL": "/bin/bash",
        "LANG": "C.UTF-8", "CI": "true", "GITHUB_ACTIONS": "true", "GITHUB_JOB": "test",
        "GITHUB_WORKSPACE": ws, "GITHUB_RUN_ID": run_id, "GITHUB_RUN_ATTEMPT": "1", "RUNNER_TEMP": temp,
        "NETWORKSETUP_SIM_DIR": machine, "NETWORKSETUP_SIM_SERVICES": kSimServices,
        "NETWORKSETUP_SIM_ERRORS": "current",
    }
    marker = f"NETWORKSETUP_SIM_DIR={machine}".encode()
    groups = os.getgrouplist(kAccount, account.pw_gid)
    as_runner = dict(user=account.pw_uid, group=account.pw_gid, extra_groups=groups)

    # The machine is made by its user, so that the simulator's lock is one
    # both the user and root can open.
    Run(["networksetup", "-listallnetworkservices"], cwd=ws, env=base_env | workflow_env,
        stdout=subprocess.DEVNULL, **as_runner)

    results, failed, sessions = {}, [], []
    try:
        for index, step in enumerate(steps):
            name = step.get("name") or step.get("uses") or f"step {index}"
            expressions = Expressions(results, bool(failed))
            try:
                if not Truthy(expressions.Evaluate(Condition(step))):
                    Say(f"skipped  {name}")
                    continue
                if "uses" in step:
                    Say(f"skipped  {name} (an action)")
                    continue
                if (step.get("shell") or shell) != "bash" or "working-directory" in step:
                    raise ExpressionError("only `shell: bash` steps in the workspace are rehearsed")
                step_env = {str(k): Interpolate(v, expressions) for k, v in (step.get("env") or {}).items()}
                script_text = Interpolate(step["run"], expressions)
            except ExpressionError as e:
                Say(f"FAILED   {name}: {e}")
                failed.append(name)
                continue
            script = os.path.join(temp, f"step-{index}.sh")
            output_file = os.path.join(temp, f"set_output_{index}")
            for path, text in ((script, script_text), (output_file, "")):
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
                os.chown(path, account.pw_uid, account.pw_gid)
            # The workflow's switches, set for the simulated machine.
            env = base_env | workflow_env | {"CORVANE_WATCH_FILE": os.path.join(machine, "state"),
                                             "CORVANE_CLIENT_CHECK": "sha256"}
            env |= {str(k): Interpolate(v, expressions) for k, v in (job.get("env") or {}).items()}
            env |= step_env | {"GITHUB_OUTPUT": output_file}
            log_path = os.path.join(logs, f"step-{index}.log")
            start = time.monotonic()
            with open(log_path, "wb") as log:
                child = subprocess.Popen(["bash", "--noprofile", "--norc", "-eo", "pipefail", script],
                                         cwd=ws, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, start_new_session=True, **as_runner)
            sessions.append(child.pid)
            try:
                status = child.wait(timeout=kStepLimitS)
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                status = child.wait()
                with open(log_path, "a") as log:
                    log.write(f"\n(ended after {kStepLimitS} s)\n")
            took = time.monotonic() - start
            outcome = "success" if status == 0 else "failure"
            results[step["id"] if "id" in step else f"__{index}"] = {
                "outcome": outcome, "outputs": ReadOutputs(output_file)}
            with open(log_path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            if status == 0:
                Say(f"ok       {name} ({took:.1f} s)")
            else:
                failed.append(name)
                Say(f"FAILED   {name} (exit status {status}); its output:")
            if status != 0 or args.verbose:
                sys.stdout.write("".join(f"    {line}\n" for line in text.splitlines()))
                sys.stdout.flush()
    finally:
        EndJob(marker, sessions)
        if not args.keep:
            shutil.rmtree(top, ignore_errors=True)
            shutil.rmtree(logs, ignore_errors=True)
            # What the steps left in /tmp under the run's id (a hosted
            # runner's machine is thrown away after the job).
            for name in os.listdir("/tmp"):
                if run_id in name:
                    shutil.rmtree(os.path.join("/tmp", name), ignore_errors=True)
        else:
            Say(f"kept {top} and {logs}")

    if failed:
        Say("failed steps: " + "; ".join(failed))
        return 1
    Say(f"every step passed ({len(results)} run)")
    return 0


if __name__ == "__main__":
    sys.exit(Main())
