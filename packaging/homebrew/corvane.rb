# Homebrew formula for corvane. It lives in a tap (a repository named
# homebrew-<tap> with this file as Formula/corvane.rb); README.md has the
# steps. Until a release is tagged it builds the main branch (--HEAD); a
# release adds its archive's `url` and `sha256` above `head`.
class Corvane < Formula
  desc "Read and change the proxy settings of macOS network services"
  homepage "https://github.com/corvane/corvane"
  head "https://github.com/corvane/corvane.git", branch: "main"

  depends_on "boost" => :build
  depends_on "cmake" => :build
  depends_on "fmt" => :build
  depends_on "ninja" => :build
  depends_on "nlohmann-json" => :build
  depends_on :macos

  # std::expected (C++23) came with Apple clang 15 (build 1500): Homebrew
  # picks another compiler, or says why it cannot, rather than let an older
  # one fail halfway through the build.
  fails_with :clang do
    build 1499
    cause "needs C++23's std::expected: Xcode 15 or newer, or its Command Line Tools"
  end

  def install
    args = %W[
      -DCORVANE_TESTS=OFF
      -DCORVANE_BENCH=OFF
      -DCORVANE_BASH_COMPLETION_DIR=etc/bash_completion.d
      -DCORVANE_LAUNCHD_PROGRAM=#{opt_bin}/corvane
    ]
    system "cmake", "-S", ".", "-B", "build", "-G", "Ninja", *args, *std_cmake_args
    system "cmake", "--build", "build"
    # The program, the man page, the bash, zsh and fish completions where
    # Homebrew expects them, and share/corvane's launchd job and newsyslog
    # rule for running the helper without brew services.
    system "cmake", "--install", "build"
  end

  service do
    # The user's own settings, kept before the helper's first change. The
    # helper runs as root and refuses a state folder that another user could
    # change: Homebrew's prefix (var included) belongs to the user who
    # installed it, so the state and the log live in root's own folders.
    # launchd's default soft limit of 256 descriptors stands here (a service
    # block sets none); the helper raises its own to 4096 when it starts.
    # Which apps may change the settings: code-signing requirements, one a
    # line, in allowed-clients beside the state (the launchd job reads the
    # same file; the README shows how to write it). Without the file, every
    # client that may connect.
    run [opt_bin/"corvane", "server", "--state-dir", "/Library/Application Support/corvane",
         "--allow-clients-file", "/Library/Application Support/corvane/allowed-clients"]
    require_root true
    keep_alive true
    environment_variables PATH: "/usr/sbin:/usr/bin:/sbin:/bin"
    log_path "/var/log/corvane.log"
    error_log_path "/var/log/corvane.log"
  end

  test do
    socket = testpath/"helper.sock"
    pid = spawn (bin/"corvane").to_s, "server", "--listen", socket.to_s
    begin
      100.times do
        break if socket.socket?

        sleep 0.1
      end
      assert_equal '{"status":"ok","message":"pong"}',
                   shell_output("curl -sS --unix-socket #{socket} http://localhost/ping").strip
    ensure
      Process.kill "TERM", pid
      Process.wait pid
    end
  end
end
