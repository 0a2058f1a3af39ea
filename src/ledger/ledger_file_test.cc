// The ledger's file: what it writes reads back the same, entries apply in
// their order, a write cut short is passed over, older forms are read, and
// anything malformed is refused without a word of its content. And the
// store: a change appends only what it touched, the file is written anew
// when it has outgrown the ledger, and a change that would take the ledger
// past its bound is refused before anything is written.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/state_dir.h"
#include "ledger/ledger_file.h"
#include "ledger/ledger_rules.h"
#include "ledger/ledger_store.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Two results for the same name differ only in Web, since Bypass and PAC are fixed, so host and
// port alone tell a test whose values came back.
ServiceSettings Service(const std::string& name, const std::string& host, int port) {
  ServiceSettings s;
  s.Name = name;
  s.Web = {true, host, port, false};
  s.Bypass = {"a.example", "b.example"};
  s.PAC.URL = "http://pac.example/p.pac";
  return s;
}

// Builds a ledger that passes CheckLedger: its marks name holds 2, 0 and 1, and both real ids are
// in `holds`. Hold 2 has ended while its web mark still stands, which is the state between a
// client's end and the giving back. Dropping either hold from the sample would leave a mark
// without its hold.
LedgerState Sample() {
  LedgerState state;
  ServiceRecord wifi = {"Wi-Fi", Service("Wi-Fi", "user.example", 8080), Service("Wi-Fi", "10.0.0.2", 2),
                        Service("Wi-Fi", "10.0.0.1", 1), {}};
  wifi.marks[FieldIndex(Field::kWeb)] = FieldMark{2, false, false};
  wifi.marks[FieldIndex(Field::kBypass)] = FieldMark{0, true, false};
  wifi.marks[FieldIndex(Field::kPac)] = FieldMark{1, false, true};
  state.services.push_back(wifi);
  HoldRecord first;
  first.id = 1;
  first.holder = {{4242, "boot:123"}, 501};
  first.values = {Service("Wi-Fi", "10.0.0.1", 1)};
  first.fields = {Bit(Field::kWeb) | Bit(Field::kPac)};
  // The second hold starts as a copy, so whatever is not set again below is the same in both.
  HoldRecord second = first;
  second.id = 2;
  second.holder = {{4343, "boot:456"}, std::nullopt};
  second.ended = true;
  // The quotes in the second name must be escaped in JSON, so the round trip covers that as well.
  second.values = {Service("Wi-Fi", "10.0.0.2", 2), Service("Dock \"LAN\"", "10.0.0.2", 2)};
  // `fields` runs in step with `values`: web alone for Wi-Fi, every field for the dock.
  // CheckLedger refuses a hold whose two lists differ in length.
  second.fields = {Bit(Field::kWeb), kEveryField};
  second.guard = HoldGuard{"", true, {"Wi-Fi", "Dock \"LAN\""}};
  state.holds = {first, second};
  return state;
}

// LedgerState declares no equality, so the parsed state is encoded again and the two texts are
// compared.
TEST(LedgerFile, WhatIsWrittenReadsBackTheSame) {
  const std::string text = EncodeLedger(Sample());
  ASSERT_TRUE(text.starts_with("{\"version\":3}\n")) << text;
  Result<ParsedLedger> parsed = ParseLedger(text);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_FALSE(parsed->torn_tail);
  EXPECT_FALSE(parsed->older_form);
  EXPECT_EQ(EncodeLedger(parsed->state), text);
  EXPECT_TRUE(CheckLedger(parsed->state));
}

// Traced: the first entry puts hold 1 again, now ended, and the second drops hold 2. The torn
// third would have dropped the service and hold 1, so one ended hold and one service must be left.
TEST(LedgerFile, EntriesApplyInTheirOrderAndATornLastOneIsPassedOver) {
  LedgerState state = Sample();
  std::string text = EncodeLedger(state);
  HoldRecord& first = state.holds[0];
  first.ended = true;
  // Putting an id the ledger already has replaces that hold rather than adding another; the count
  // of one hold below depends on it.
  text += EncodeLedgerEntry({{}, {EncodeHoldRecord(first)}, {}, {}});
  text += EncodeLedgerEntry({{}, {}, {}, {2}});
  const std::string whole = text;
  // The JSON of this line is complete and only its line feed is taken away, so the test shows that
  // the line feed, not well-formed JSON, makes an entry count.
  text += EncodeLedgerEntry({{}, {}, {"Wi-Fi"}, {1}});
  text.pop_back();  // its line feed never reached the disk
  Result<ParsedLedger> parsed = ParseLedger(text);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_TRUE(parsed->torn_tail);
  ASSERT_EQ(parsed->state.holds.size(), 1u);
  EXPECT_TRUE(parsed->state.holds[0].ended);
  ASSERT_EQ(parsed->state.services.size(), 1u);
  // The mark of the dropped hold 2 is taken as a change without a hold.
  EXPECT_EQ(parsed->state.services[0].marks[FieldIndex(Field::kWeb)]->owner, 0u);
  EXPECT_TRUE(CheckLedger(parsed->state));
  EXPECT_FALSE(ParseLedger(whole)->torn_tail);
}

TEST(LedgerFile, OlderFormsAreRead) {
  // Version 2: one object. Its next_id (planted below its holds' ids here)
  // is not believed: ids come from the holds themselves.
  const std::string v2 =
      R"({"version":2,"next_id":2,"marks":[{"web":{"setter":7,"pending":false,"any":false}}],)"
      R"("user":{"services":[{"name":"Wi-Fi","web":{"enable":false,"host":"","port":0,"authenticated":false},)"
      R"("secure_web":{"enable":false,"host":"","port":0,"authenticated":false},"socks":{"enable":false,"host":"",)"
      R"("port":0,"authenticated":false},"bypass":[],"pac":{"enable":false,"url":""},"auto_discovery":false}]},)";
  // One snapshot serves four places: version 2's `set` and `alt`, its hold's `set`, and the body
  // of the first form below.
  std::string set = R"({"services":[{"name":"Wi-Fi","web":{"enable":true,"host":"10.0.0.1","port":1,)"
                    R"("authenticated":false},"secure_web":{"enable":false,"host":"","port":0,"authenticated":false},)"
                    R"("socks":{"enable":false,"host":"","port":0,"authenticated":false},"bypass":[],)"
                    R"("pac":{"enable":false,"url":""},"auto_discovery":false}]})";
  const std::string text = v2 + R"("set":)" + set + R"(,"alt":)" + set +
                           R"(,"holds":[{"id":7,"pid":99,"start":"s","ended":false,)"
                           R"("guard":{"kind":"proxy","server":"","bypass":"","url":"","device":"","only_active":false,)"
                           R"("known":["Wi-Fi"]},"fields":[["web"]],"set":)" +
                           set + "}]}\n";
  Result<ParsedLedger> parsed = ParseLedger(text);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_TRUE(parsed->older_form);
  ASSERT_EQ(parsed->state.holds.size(), 1u);
  EXPECT_EQ(parsed->state.holds[0].id, 7u);
  ASSERT_TRUE(parsed->state.holds[0].guard);
  // Version 2 called this list `known` and a mark's owner `setter`; both must arrive under the
  // present names.
  EXPECT_EQ(parsed->state.holds[0].guard->seen, std::vector<std::string>{"Wi-Fi"});
  EXPECT_EQ(parsed->state.services[0].marks[FieldIndex(Field::kWeb)]->owner, 7u);
  EXPECT_EQ(parsed->state.HighestId(), 7u);

  // The first form: a snapshot and its one hold.
  const std::string first = set.substr(0, set.size() - 1) + R"(,"hold":{"pid":99,"start":"s"}})";
  // The text is the snapshot with its closing brace cut off and a `hold` member added, so a
  // snapshot and its client share one object.
  Result<ParsedLedger> old = ParseLedger(first);
  ASSERT_TRUE(old) << old.error().text();
  ASSERT_EQ(old->state.holds.size(), 1u);
  // The first form has no marks, so the reader makes them. With from_old_file set,
  // HelperValueStands answers true whatever the field holds now.
  EXPECT_TRUE(old->state.services[0].marks[FieldIndex(Field::kPac)]->from_old_file);
}

// Replaces the first match only. EXPECT is used because ASSERT cannot stand in a function that
// returns a value; when nothing matches, the test fails and the text comes back unchanged.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(LedgerFile, MalformedFilesAreRefusedWithoutAWordOfThem) {
  const std::string header = "{\"version\":3}\n";
  // A real encoding is the base for two cases, so that each differs from a readable hold in one
  // thing: a second `fields` member, or a negative uid.
  const std::string hold = EncodeHoldRecord(Sample().holds[0]);
  const struct {
    std::string text, why;
  } cases[] = {
      {"{\"version\":4}\n", "unknown version"},
      {"SECRET\n", "not JSON"},
      {header + "SECRET\n", "an entry is not JSON"},
      {header + "{\"put_secrets\":[]}\n", "an entry is malformed"},
      {header + "{\"drop_holds\":[-1]}\n", "an entry is malformed"},
      {header + "{\"put_services\":[{\"name\":\"Wi-Fi\",\"marks\":{}}]}\n", "services: user: missing"},
      {header + "{\"put_holds\":[" + hold.substr(0, hold.size() - 1) + ",\"fields\":[]}]}\n", "holds: malformed"},
      {header + "{\"put_holds\":[{\"id\":1,\"pid\":0,\"start\":\"s\",\"ended\":false}]}\n", "holds: malformed"},
      {header + "{\"put_holds\":[" + Replaced(hold, "\"uid\":501", "\"uid\":-1") + "]}\n", "holds: malformed uid"},
      {"{\"version\":2,\"next_id\":1,\"SECRET\":1}", "user: missing"},
  };
  // Comparing the whole error text, not a part of it, is what shows that SECRET does not leak into
  // a message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ParsedLedger> parsed = ParseLedger(c.text);
    // ASSERT ends the test here if a case is accepted, because the next line may read the error of
    // a failed result only.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text(), c.why);
  }
}

// Gives each test a fresh directory, removed afterwards with all it holds, so no ledger carries
// over from one test to another.
class LedgerStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/corvane-ledger-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Each call makes a store that has read nothing yet, so a Load on it answers from the file and
  // not from what another store remembers.
  LedgerStore Store() { return LedgerStore(StateDir::Open(dir_).value()); }
  std::uintmax_t FileSize() { return fs::file_size(dir_ + "/kept.json"); }

  std::string dir_;
};

TEST_F(LedgerStoreTest, AChangeAppendsWhatItTouchedAndTheFileReadsBackAsTheLedger) {
  LedgerStore store = Store();
  LedgerState state = Sample();
  // No file exists yet, so this save writes the ledger whole instead of appending.
  ASSERT_TRUE(store.Save(state, {{"Wi-Fi"}, {1, 2}}, true));
  const auto whole = FileSize();
  // A hundred holds later, one more costs its own record only.
  for (std::uint64_t id = 3; id < 103; ++id) {
    HoldRecord hold = state.holds[0];
    hold.id = id;
    state.holds.push_back(hold);
    ASSERT_TRUE(store.Save(state, {{}, {id}}, true));
  }
  const auto before = FileSize();
  state.holds.back().ended = true;
  ASSERT_TRUE(store.Save(state, {{}, {102}}, true));
  // The hundred and two holds are not written again: the growth is less than the first file, which
  // held two holds and a service.
  EXPECT_LT(FileSize() - before, whole);
  EXPECT_EQ(FileSize() - before, store.last_write_bytes());

  LedgerStore again = Store();
  Result<std::optional<ParsedLedger>> loaded = again.Load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(EncodeLedger((*loaded)->state), EncodeLedger(state));

  // Everything gone: no file.
  ASSERT_TRUE(store.Save(LedgerState{}, {{"Wi-Fi"}, {}}, true));
  // Save removes the file because the state is empty; the touched names do not decide it.
  EXPECT_FALSE(fs::exists(dir_ + "/kept.json"));
}

TEST_F(LedgerStoreTest, ALedgerPastItsBoundIsRefusedAndTheFileStaysReadable) {
  LedgerStore store = Store();
  LedgerState state;
  state.services.push_back(Sample().services[0]);
  ServiceSettings big = Service("Wi-Fi", "10.0.0.1", 1);
  // 5000 names of 37 characters come to 185,000 bytes before quotes and commas, so each hold takes
  // a large step towards the bound.
  big.Bypass.assign(5000, "a-rather-long-domain-name.example.com");
  std::uint64_t id = 0;
  // A default Status is a success, so the loop runs at least once and stops at the first refused
  // save.
  Status saved;
  while (saved) {
    HoldRecord hold;
    hold.id = ++id;
    hold.holder = {{static_cast<pid_t>(1000 + id), "s"}, 0};
    hold.values = {big};
    hold.fields = {Bit(Field::kBypass)};
    state.holds.push_back(hold);
    // Only the hold is named as touched, yet the service reaches the file too, since the first
    // save writes the whole state.
    saved = store.Save(state, {{}, {id}}, true);
    ASSERT_LE(FileSize(), kMaxLedgerFileBytes);
  }
  EXPECT_TRUE(store.refused_for_size());
  EXPECT_EQ(saved.error().text(), fmt::format("the ledger would take more than {} bytes", kMaxLedgerBytes));
  // The refused hold was never written. It must leave the state too, or a later whole write would
  // carry it into the file.
  state.holds.pop_back();
  // Churn on what is there writes the file anew now and then, never past
  // what is read back.
  for (int i = 0; i < 50; ++i) {
    // Each turn flips one hold and puts its large record again, which leaves the older copy in the
    // file as garbage until a whole write clears it.
    state.holds[static_cast<std::size_t>(i) % state.holds.size()].ended ^= true;
    ASSERT_TRUE(store.Save(state, {{}, {state.holds[static_cast<std::size_t>(i) % state.holds.size()].id}}, true));
    ASSERT_LE(FileSize(), kMaxLedgerFileBytes);
  }
  Result<std::optional<ParsedLedger>> loaded = Store().Load();
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().text());
  EXPECT_EQ((*loaded)->state.holds.size(), state.holds.size());
}

}  // namespace
}  // namespace corvane
