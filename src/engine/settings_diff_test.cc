// The differences between two readings of every service's settings, and
// the JSON lines that tell them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/settings_diff.h"

namespace corvane {
namespace {

using Kind = ServiceChange::Kind;

// Two services made with the same name differ in nothing until a test sets a field, and their
// empty Error lets DiffSnapshots compare them.
ServiceSettings Service(const std::string& name) {
  ServiceSettings s;
  s.Name = name;
  return s;
}

// DiffSnapshots and CarryForward's matching use Services alone, so the second member stays empty.
Snapshot Of(std::vector<ServiceSettings> services) { return Snapshot{std::move(services), std::nullopt}; }

// kind, service and fields of each change, as one text per change.
std::vector<std::string> Summary(const std::vector<ServiceChange>& changes) {
  std::vector<std::string> out;
  for (const ServiceChange& c : changes) {
    // The sign stands directly before the name, as in "~Wi-Fi web socks bypass". An added or
    // removed service has no fields, so its line ends at the name, as in "+BT".
    std::string line(1, c.kind == Kind::kAdded ? '+' : c.kind == Kind::kRemoved ? '-' : '~');
    line.append(c.service);
    for (Field f : c.fields) line.append(" ").append(FieldName(f));
    out.push_back(line);
  }
  return out;
}

TEST(SettingsDiffTest, FindsChangedFieldsAndServicesThatCameOrWent) {
  const ServiceSettings wifi = Service("Wi-Fi"), usb = Service("USB"), bt = Service("BT");
  ServiceSettings proxied = wifi;
  proxied.Web = {true, "127.0.0.1", 7890, false};
  proxied.Socks.Port = 1080;  // off, but its port changed: still a change
  proxied.Bypass = {"*.local"};
  ServiceSettings pac = wifi;
  pac.PAC.URL = "http://h/p.pac";  // the URL alone, automatic configuration still off
  ServiceSettings discovering = usb;
  discovering.AutoDiscovery = true;
  // Carries a differing Web beside its Error: without the skip for failed reads, the two
  // unreadable cases would report "~Wi-Fi web" instead of nothing.
  ServiceSettings unreadable = wifi;
  unreadable.Error = "exit status 4";
  unreadable.Web.Enable = true;
  // Has the same name as `wifi` but another SecureWeb. In the "listed twice" case the first
  // entries are `wifi` before and `twice` after, which gives one secure_web change; the second
  // entries are ignored.
  ServiceSettings twice = wifi;
  twice.SecureWeb.Authenticated = true;

  struct Case {
    std::string what;
    Snapshot before, after;
    std::vector<std::string> changes;
  };
  // Expected lines are in the order DiffSnapshots emits them. In "removed, after the rest" the
  // walk over `after` gives "~USB auto_discovery" first, then the walk over `before` gives "-BT"
  // and "-Wi-Fi".
  const Case cases[] = {
      {"the same", Of({wifi, usb}), Of({wifi, usb}), {}},
      {"only the order", Of({wifi, usb}), Of({usb, wifi}), {}},
      {"three fields", Of({wifi, usb}), Of({proxied, usb}), {"~Wi-Fi web socks bypass"}},
      {"and back", Of({proxied}), Of({wifi}), {"~Wi-Fi web socks bypass"}},
      {"the PAC URL", Of({wifi}), Of({pac}), {"~Wi-Fi pac"}},
      {"two services", Of({wifi, usb}), Of({proxied, discovering}),
       {"~Wi-Fi web socks bypass", "~USB auto_discovery"}},
      {"added, in the new order", Of({usb}), Of({bt, usb, wifi}), {"+BT", "+Wi-Fi"}},
      {"removed, after the rest", Of({bt, wifi, usb}), Of({discovering}), {"~USB auto_discovery", "-BT", "-Wi-Fi"}},
      {"all gone", Of({wifi}), Of({}), {"-Wi-Fi"}},
      // A failed read is no evidence of a change, either way.
      {"unreadable now", Of({wifi}), Of({unreadable}), {}},
      {"unreadable before", Of({unreadable}), Of({wifi}), {}},
      {"unreadable and new", Of({}), Of({unreadable}), {"+Wi-Fi"}},
      // A name listed twice counts once, as first listed.
      {"listed twice", Of({wifi, twice}), Of({twice, wifi}), {"~Wi-Fi secure_web"}},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since every case shares one assertion.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Summary(DiffSnapshots(c.before, c.after)), c.changes);
  }
}

TEST(SettingsDiffTest, ChangesCarryTheOldAndNewSettings) {
  ServiceSettings before = Service("Wi-Fi"), after = Service("Wi-Fi");
  before.Web = {false, "old.lan", 8080, false};
  after.Web = {true, "new.lan", 3128, true};
  // Both snapshots are temporaries, gone once this statement ends, so the checks below also need
  // each change to own its settings.
  const std::vector<ServiceChange> changes = DiffSnapshots(Of({before}), Of({after}));
  // Stops the test here on a wrong count, before changes[0] could index an empty vector.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].before.Web, before.Web);
  EXPECT_EQ(changes[0].after.Web, after.Web);
}

TEST(SettingsDiffTest, ObjectsNameTheFieldsWithTheirOldAndNewValues) {
  ServiceSettings before = Service("Wi-Fi"), after = Service("Wi-Fi");
  after.Web = {true, "127.0.0.1", 7890, false};
  after.Bypass = {"<a>", "*.local"};
  after.PAC = {true, "http://h/p.pac"};
  after.AutoDiscovery = true;
  ServiceSettings added = Service("Dock");
  added.Bypass = {"*.local", "169.254/16"};
  ServiceSettings gone = Service("Old");
  // `gone` is missing from the later snapshot, so it is reported as removed in spite of its Error,
  // and its object must end with the "error" member.
  gone.Error = "exit status 4";

  std::vector<std::string> objects;
  // One diff yields all three kinds: Wi-Fi changed and Dock added from the later snapshot, then
  // Old removed from the earlier one.
  for (const ServiceChange& c : DiffSnapshots(Of({before, gone}), Of({after, added})))
    objects.push_back(std::string(ChangeType(c.kind)) + " " + ChangeObject(c));
  // The JSON of a proxy kind left at its defaults, spliced into the expected texts wherever a test
  // service leaves a kind unset.
  const std::string off = R"({"enable":false,"host":"","port":0,"authenticated":false})";
  const std::vector<std::string> expected = {
      R"(changed {"service":"Wi-Fi","fields":["web","bypass","pac","auto_discovery"],)"
      R"("old":{"web":)" + off + R"(,"bypass":[],"pac":{"enable":false,"url":""},"auto_discovery":false},)"
      R"("new":{"web":{"enable":true,"host":"127.0.0.1","port":7890,"authenticated":false},)"
      R"("bypass":["\u003ca\u003e","*.local"],"pac":{"enable":true,"url":"http://h/p.pac"},"auto_discovery":true}})",
      R"(added {"service":"Dock","settings":{"web":)" + off + R"(,"secure_web":)" + off + R"(,"socks":)" + off +
          R"(,"bypass":["*.local","169.254/16"],"pac":{"enable":false,"url":""},"auto_discovery":false}})",
      R"(removed {"service":"Old","settings":{"web":)" + off + R"(,"secure_web":)" + off + R"(,"socks":)" + off +
          R"(,"bypass":[],"pac":{"enable":false,"url":""},"auto_discovery":false,"error":"exit status 4"}})",
  };
  // Compares whole strings, so the order of members and the absence of spaces are checked along
  // with the values.
  EXPECT_EQ(objects, expected);
}

TEST(SettingsDiffTest, AFailedReadKeepsTheLastKnownSettings) {
  ServiceSettings wifi = Service("Wi-Fi"), usb = Service("USB");
  wifi.Web = {true, "h", 1, false};
  ServiceSettings failed = Service("Wi-Fi");
  failed.Error = "exit status 4";
  // Dock is not in the earlier snapshot, so CarryForward has nothing to put in its place and its
  // Error must survive.
  ServiceSettings new_failed = Service("Dock");
  new_failed.Error = "exit status 4";
  ServiceSettings usb_now = usb;
  usb_now.AutoDiscovery = true;

  // The later snapshot lists the services in another order than the earlier one, so settings
  // matched by position instead of by name would fail the checks below.
  const Snapshot carried = CarryForward(Of({wifi, usb}), Of({new_failed, failed, usb_now}));
  ASSERT_EQ(carried.Services.size(), 3u);
  EXPECT_EQ(carried.Services[0].Error, "exit status 4");  // nothing known of it before
  EXPECT_EQ(carried.Services[1].Error, "");
  EXPECT_EQ(carried.Services[1].Web, wifi.Web);
  // USB was read without an error, so its new value must win over the earlier one.
  EXPECT_TRUE(carried.Services[2].AutoDiscovery);
  // Read again, changed meanwhile: compared with the last known settings.
  ServiceSettings wifi_later = Service("Wi-Fi");
  // Only Wi-Fi is reported: its carried Web {true, "h", 1, false} differs from the defaults in
  // `wifi_later`. Dock is skipped for its Error, and USB is equal on both sides.
  EXPECT_EQ(Summary(DiffSnapshots(carried, Of({new_failed, wifi_later, usb_now}))),
            std::vector<std::string>{"~Wi-Fi web"});
}

}  // namespace
}  // namespace corvane
