// The shared pieces: durations, JSON strings, quoting, trimming, errors,
// the wake pipe.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/duration.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/wake_pipe.h"

namespace corvane {
namespace {

TEST(Duration, CompactForm) {
  const struct {
    std::int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {800, "800ns"},
      {12'000, "12µs"},
      {1'500, "1.5µs"},
      {350'200'000, "350.2ms"},
      {1'000'000, "1ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {1'234'567'000, "1.234567s"},
      {62'500'000'000, "1m2.5s"},
      {120'000'000'000, "2m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'661'000'000'001, "1h1m1.000000001s"},
      {-1'500'000'000, "-1.5s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.ns), c.want) << c.ns;
}

TEST(Json, StringRules) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain / text", R"("plain / text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"代理 é", "\"代理 é\""},
      {"\xff\xc3(", R"("\ufffd\ufffd(")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
      {"\xe4\xbb", R"("\ufffd\ufffd")"},            // cut short
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Json, Renderings) {
  for (auto style : {JsonWriter::Style::kCompact, JsonWriter::Style::kIndented}) {
    JsonWriter w(style);
    w.BeginObject();
    w.Key("a");
    w.BeginObject();
    w.EndObject();
    w.Key("b");
    w.BeginObject();
    w.Key("c");
    w.Bool(true);
    w.Key("d");
    w.String("x");
    w.EndObject();
    w.EndObject();
    EXPECT_EQ(w.str(), style == JsonWriter::Style::kCompact
                           ? R"({"a":{},"b":{"c":true,"d":"x"}})"
                           : "{\n  \"a\": {},\n  \"b\": {\n    \"c\": true,\n    \"d\": \"x\"\n  }\n}");
  }
}

TEST(Text, QuoteAndTrim) {
  EXPECT_EQ(Quote("statu"), "\"statu\"");
  EXPECT_EQ(Quote("a\"b\\\n\x01\xff代"), "\"a\\\"b\\\\\\n\\x01\\xff代\"");
  EXPECT_EQ(TrimSpace(" \t\xc2\xa0x y\xe3\x80\x80\r\n"), "x y");
  EXPECT_EQ(TrimSpace("\xc2"), "\xc2");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(Split("", ','), std::vector<std::string>{""});
  EXPECT_EQ(Split("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(BracketList({"-x", "Wi-Fi", "", "b", ""}), "[-x Wi-Fi  b ]");
}

TEST(ErrorValue, WrapKeepsCause) {
  Error cause = Error::FromErrno("no such file or directory", ENOENT);
  Error outer = Error::Wrap("unlink error: ", cause);
  EXPECT_EQ(outer.text(), "unlink error: no such file or directory");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "no such file or directory");
  EXPECT_TRUE(outer.IsNotExist());
  EXPECT_FALSE(Error::Wrap("x: ", Error("y")).IsNotExist());
}

TEST(Platform, PeerCredentialsComeFromTheKernel) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  platform::PeerCredentials peer;
  ASSERT_TRUE(platform::GetPeerCredentials(fds[0], &peer));
  EXPECT_EQ(peer.uid, geteuid());
  EXPECT_EQ(peer.gid, getegid());
  close(fds[0]);
  close(fds[1]);
  platform::PeerCredentials none;
  EXPECT_FALSE(platform::GetPeerCredentials(-1, &none));
}

TEST(WakePipe, WakesDrainsAndTellsItsWriteEndClosed) {
  WakePipe pipe;
  ASSERT_TRUE(pipe.Open());
  auto readable = [&] {
    pollfd p{pipe.read_fd(), POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  };
  EXPECT_FALSE(readable());
  pipe.Wake();
  EXPECT_TRUE(readable());
  pipe.Drain();
  EXPECT_FALSE(readable());
  // Closed, the write end leaves the read end readable for good.
  pipe.CloseWriteEnd();
  EXPECT_TRUE(readable());
  pipe.Wake();
  pipe.Drain();
  EXPECT_TRUE(readable());
}

}  // namespace
}  // namespace corvane
