#include "engine/ledger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <thread>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/platform.h"
#include "base/state_dir.h"
#include "engine/fields.h"
#include "engine/settings_watch.h"

namespace corvane {
namespace {

constexpr const char* kFileName = "kept.json";
// A ledger holds some hundred bytes a service and hold; a larger file is
// none of ours.
constexpr std::size_t kMaxFileBytes = 4 << 20;

int FieldIndex(Field field) { return static_cast<int>(field); }

std::string SnapshotJson(const std::vector<ServiceSettings>& services) {
  return ToJson(Snapshot{services, std::nullopt}, JsonWriter::Style::kCompact);
}

// A member of a parsed object that is a snapshot, read back as one.
Result<std::vector<ServiceSettings>> SnapshotMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return Fail(fmt::format("{}: missing", key));
  Result<Snapshot> parsed =
      ParseSnapshot(it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!parsed) return Fail(fmt::format("{}: not a snapshot", key));
  return std::move(parsed->Services);
}

std::optional<Field> FieldNamed(std::string_view name) {
  for (Field field : kAllFields)
    if (FieldName(field) == name) return field;
  return std::nullopt;
}

// A whole number member of `object` in [low, high].
std::optional<long long> Whole(const nlohmann::json& object, const char* key, long long low, long long high) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  const long long v = it->get<long long>();
  if (v < low || v > high) return std::nullopt;
  return v;
}

std::optional<bool> Boolean(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

// ---- One change as the ledger sees it ----

class Ledger::Recorder : public ChangeRecorder {
 public:
  // A change (held for `holder` when given), or a put-back: then
  // `setters` names, per service and field, whose value it puts back (a
  // hold's id, or 0 for the user's own).
  // With `guarded`, the change guards its hold, and is what the hold asked
  // for.
  // With `within`, the change belongs to that hold (a guard's), and fails
  // once the hold is gone rather than start another.
  Recorder(Ledger& ledger, std::optional<Holder> holder, const ChangeRequest* guarded = nullptr,
           std::uint64_t within = 0)
      : ledger_(ledger), holder_(std::move(holder)), guarded_(guarded), within_(within) {}
  Recorder(Ledger& ledger, std::map<std::string, std::array<std::uint64_t, 6>> setters)
      : ledger_(ledger), put_back_(true), setters_(std::move(setters)) {}
  ~Recorder() override { ledger_.UnlockServices(locked_); }

  void Begin(const std::vector<std::string>& services) override {
    ledger_.LockServices(services);
    locked_ = services;
  }

  Status BeforeRun(const PreparedChange& change) override {
    Status allowed = RecordBeforeRun(change);
    if (allowed) ledger_.options_.notify(Event(LedgerEvent::Kind::kSetting, change));
    return allowed;
  }

  void AfterRun(const PreparedChange& change, const RunOutcome& outcome) override {
    RecordAfterRun(change, outcome);
    ledger_.options_.notify(Event(LedgerEvent::Kind::kSet, change));
  }

  // A put-back's services and fields that are back, once it has run.
  const std::vector<ServiceSettings>& given_values() const { return given_values_; }
  const std::vector<FieldSet>& given_fields() const { return given_fields_; }

 private:
  Status RecordBeforeRun(const PreparedChange& change) {
    std::lock_guard lock(ledger_.mu_);
    State before = ledger_.state_;
    bool new_hold = false;
    if (holder_) {
      auto& holds = ledger_.state_.holds;
      auto it = std::find_if(holds.begin(), holds.end(), [&](const HoldRecord& h) {
        return h.holder.pid == holder_->pid && h.holder.start == holder_->start;
      });
      // A hold whose client has ended is being given back: a change of its
      // (the guard's) that comes too late must not add to it.
      if (it != holds.end() && it->ended) return Fail("restore_on_exit: the client has ended");
      if (within_ && (it == holds.end() || it->id != within_)) return Fail("guard: the hold has ended");
      if (it == holds.end()) {
        HoldRecord hold;
        hold.id = ledger_.state_.next_id++;
        hold.holder = *holder_;
        holds.push_back(std::move(hold));
        it = std::prev(holds.end());
        new_hold = true;
      }
      hold_id_ = it->id;
      if (guarded_) {
        it->guard = true;
        it->asked = *guarded_;
        for (const std::string& s : change.services)
          if (std::find(it->known.begin(), it->known.end(), s) == it->known.end()) it->known.push_back(s);
      }
    }
    for (std::size_t i = 0; i < change.plans.size(); ++i) Record(change.plans[i], change.before[i].settings);
    Status saved = ledger_.SaveLocked();
    if (!saved && holder_) {
      // Nothing runs for a hold that a restart would lose.
      ledger_.state_ = std::move(before);
      return std::unexpected(Error::Wrap("restore_on_exit: cannot save the kept settings: ", saved.error()));
    }
    if (!saved) ledger_.options_.log("kept settings: cannot save: " + saved.error().text());
    if (new_hold) ledger_.WatchLocked();
    if (guarded_) ledger_.GuardLocked();
    return {};
  }

  void RecordAfterRun(const PreparedChange& change, const RunOutcome& outcome) {
    std::lock_guard lock(ledger_.mu_);
    std::size_t c = 0;
    for (const ServicePlan& plan : change.plans) {
      bool landed = true;
      for (std::size_t k = 0; k < plan.chains.size(); ++k, ++c)
        if (outcome.chains[c].failure || outcome.chains[c].abandoned) landed = false;
      if (!landed) continue;  // the marks stay pending: what is there may be half of it
      if (put_back_ && plan.touched) {
        given_values_.push_back(plan.after);
        given_fields_.push_back(plan.touched);
      }
      ServiceRecord& record = ledger_.RecordOf(plan.service);
      for (Field field : kAllFields) {
        std::optional<Mark>& mark = record.marks[FieldIndex(field)];
        if ((plan.touched & Bit(field)) == 0 || !mark) continue;
        mark->pending = false;
        if (!put_back_) continue;
        // Back with whoever's value it now holds; given back to the user,
        // the field is theirs again.
        mark->setter = setters_[plan.service][FieldIndex(field)];
        if (mark->setter == 0 && SameField(record.set, record.user, field)) mark.reset();
      }
    }
    if (Status saved = ledger_.SaveLocked(); !saved)
      ledger_.options_.log("kept settings: cannot save: " + saved.error().text());
  }

  // What the change's plans set, as an event.
  LedgerEvent Event(LedgerEvent::Kind kind, const PreparedChange& change) const {
    LedgerEvent event{kind, holder_ ? holder_->pid : 0, {}, {}, {}, {}};
    for (const ServicePlan& plan : change.plans) {
      if (!plan.touched) continue;
      event.values.push_back(plan.after);
      event.fields.push_back(plan.touched);
    }
    return event;
  }

  // The plan's fields as the ledger's: the user's own value kept first
  // where the field no longer holds what the helper set, then what the plan
  // sets, pending until it has landed.
  void Record(const ServicePlan& plan, const ServiceSettings& now) {
    ServiceRecord& record = ledger_.RecordOf(plan.service);
    HoldRecord* hold = hold_id_ ? ledger_.HoldOf(hold_id_) : nullptr;
    std::size_t held = 0;
    if (hold) {
      auto it = std::find_if(hold->values.begin(), hold->values.end(),
                             [&](const ServiceSettings& s) { return s.Name == plan.service; });
      if (it == hold->values.end()) {
        ServiceSettings named;
        named.Name = plan.service;
        hold->values.push_back(std::move(named));
        hold->fields.push_back(0);
        it = std::prev(hold->values.end());
      }
      held = static_cast<std::size_t>(it - hold->values.begin());
    }
    for (Field field : kAllFields) {
      if ((plan.touched & Bit(field)) == 0) continue;
      std::optional<Mark>& mark = record.marks[FieldIndex(field)];
      if (!put_back_ && !Ours(record, field, now)) {
        CopyField(now, record.user, field);
        mark.reset();
      }
      CopyField(plan.after, record.set, field);
      CopyField(now, record.alt, field);
      // A put-back stays the ended hold's until it has landed, so that a
      // failed one is tried again on the same fields.
      const std::uint64_t setter = put_back_ && mark ? mark->setter : hold_id_;
      mark = Mark{setter, true, false};
      if (hold) {
        CopyField(plan.after, hold->values[held], field);
        hold->fields[held] |= Bit(field);
      }
    }
  }

  Ledger& ledger_;
  std::optional<Holder> holder_;
  const ChangeRequest* guarded_ = nullptr;
  std::uint64_t within_ = 0;
  bool put_back_ = false;
  std::map<std::string, std::array<std::uint64_t, 6>> setters_;
  std::uint64_t hold_id_ = 0;
  std::vector<std::string> locked_;
  std::vector<ServiceSettings> given_values_;
  std::vector<FieldSet> given_fields_;
};

// ---- The ledger ----

bool Ledger::Ours(const ServiceRecord& record, Field field, const ServiceSettings& now) {
  const std::optional<Mark>& mark = record.marks[FieldIndex(field)];
  if (!mark) return false;
  if (mark->any || SameField(record.set, now, field)) return true;
  if (!mark->pending) return false;
  // A set that may have half landed: each part of the field holds the new
  // value or the one before it.
  auto either = [](const auto& v, const auto& a, const auto& b) { return v == a || v == b; };
  if (IsKind(field)) {
    const KindSettings &n = KindOf(now, field), &s = KindOf(record.set, field), &a = KindOf(record.alt, field);
    return either(n.Enable, s.Enable, a.Enable) && either(n.Host, s.Host, a.Host) &&
           either(n.Port, s.Port, a.Port) && either(n.Authenticated, s.Authenticated, a.Authenticated);
  }
  if (field == Field::kPac)
    return either(now.PAC.Enable, record.set.PAC.Enable, record.alt.PAC.Enable) &&
           either(now.PAC.URL, record.set.PAC.URL, record.alt.PAC.URL);
  return SameField(record.alt, now, field);
}

Ledger::ServiceRecord& Ledger::RecordOf(const std::string& service) {
  for (ServiceRecord& r : state_.services)
    if (r.name == service) return r;
  ServiceRecord r;
  r.name = r.user.Name = r.set.Name = r.alt.Name = service;
  state_.services.push_back(std::move(r));
  return state_.services.back();
}

Ledger::HoldRecord* Ledger::HoldOf(std::uint64_t id) {
  for (HoldRecord& h : state_.holds)
    if (h.id == id) return &h;
  return nullptr;
}

Result<std::shared_ptr<Ledger>> Ledger::Open(LedgerOptions options) {
  std::optional<StateDir> dir;
  if (!options.dir.empty()) {
    Result<StateDir> opened = StateDir::Open(options.dir);
    if (!opened) return std::unexpected(Error::Wrap("state folder error: ", opened.error()));
    dir = std::move(*opened);
  }
  std::shared_ptr<Ledger> ledger(new Ledger(std::move(options), std::move(dir)));
  ledger->Load();
  return ledger;
}

Ledger::~Ledger() {
  Stop();
  for (int fd : wake_)
    if (fd >= 0) close(fd);
  for (int fd : guard_wake_)
    if (fd >= 0) close(fd);
}

void Ledger::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (guard_wake_[1] >= 0) (void)!write(guard_wake_[1], "x", 1);
  changed_.notify_all();
}

Result<Holder> Ledger::Identify(pid_t pid) {
  Holder holder{pid, {}};
  if (pid <= 0 || !platform::ProcessStartTime(pid, &holder.start))
    return Fail("restore_on_exit: the process on the other end of the connection cannot be identified");
  return holder;
}

std::size_t Ledger::HoldCount() const {
  std::lock_guard lock(mu_);
  return state_.holds.size();
}

std::size_t Ledger::MarkedFieldCount() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const ServiceRecord& r : state_.services)
    for (const auto& mark : r.marks) n += mark.has_value();
  return n;
}

void Ledger::LockServices(const std::vector<std::string>& services) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] {
    return std::none_of(services.begin(), services.end(), [&](const std::string& s) { return busy_.contains(s); });
  });
  busy_.insert(services.begin(), services.end());
}

void Ledger::UnlockServices(const std::vector<std::string>& services) {
  if (services.empty()) return;
  std::lock_guard lock(mu_);
  for (const std::string& s : services) busy_.erase(s);
  changed_.notify_all();
}

Status Ledger::Change(const ChangeRequest& request, const std::optional<Holder>& holder, bool guard) {
  Recorder recorder(*this, holder, guard && holder ? &request : nullptr);
  return RunChange(options_.engine, request, &recorder);
}

Status Ledger::RestoreAll() {
  ChangeRequest request = ChangeRequest::Restore({});
  std::map<std::string, std::array<std::uint64_t, 6>> setters;
  {
    std::lock_guard lock(mu_);
    for (const ServiceRecord& r : state_.services) {
      FieldSet fields = 0;
      for (Field field : kAllFields)
        if (r.marks[FieldIndex(field)]) fields |= Bit(field);
      if (!fields) continue;
      request.want.push_back(r.user);
      request.fields.push_back(fields);
      setters[r.name].fill(0);
    }
  }
  request.stillOurs = [this](const ServiceSettings& now, Field field) {
    std::lock_guard lock(mu_);
    return Ours(RecordOf(now.Name), field, now);
  };
  Recorder recorder(*this, std::move(setters));
  std::vector<std::string> notes;
  Status restored = RunChange(options_.engine, request, &recorder, &notes);
  if (!restored) return restored;
  std::lock_guard lock(mu_);
  state_ = State{{}, {}, state_.next_id};
  WatchLocked();  // there is nothing left to watch
  if (Status saved = SaveLocked(); !saved) options_.log("kept settings: cannot save: " + saved.error().text());
  // Forgotten all the same: what cannot come back never will. The client
  // is told what.
  if (notes.empty()) return {};
  return Fail(UnrestoredText(notes));
}

bool Ledger::PutBack(std::uint64_t id) {
  ChangeRequest request = ChangeRequest::Restore({});
  std::map<std::string, std::array<std::uint64_t, 6>> setters;
  long long pid = 0;
  {
    std::lock_guard lock(mu_);
    const HoldRecord* hold = HoldOf(id);
    if (!hold) return true;
    pid = hold->holder.pid;
    for (std::size_t i = 0; i < hold->values.size(); ++i) {
      const std::string& service = hold->values[i].Name;
      const ServiceRecord& record = RecordOf(service);
      ServiceSettings want = record.user;
      want.Error.clear();
      FieldSet fields = 0;
      for (Field field : kAllFields) {
        const std::optional<Mark>& mark = record.marks[FieldIndex(field)];
        if (!(hold->fields[i] & Bit(field)) || !mark || mark->setter != id) continue;
        fields |= Bit(field);
        // The latest earlier holder whose client still runs, else the user.
        std::uint64_t owner = 0;
        for (const HoldRecord& earlier : state_.holds) {
          if (earlier.id >= id || earlier.ended) continue;
          for (std::size_t k = 0; k < earlier.values.size(); ++k)
            if (earlier.values[k].Name == service && (earlier.fields[k] & Bit(field))) {
              owner = earlier.id;
              CopyField(earlier.values[k], want, field);
            }
        }
        setters[service][FieldIndex(field)] = owner;
      }
      if (!fields) continue;
      request.want.push_back(std::move(want));
      request.fields.push_back(fields);
    }
  }
  std::vector<std::pair<std::string, FieldSet>> left;
  request.stillOurs = [this, id, &left](const ServiceSettings& now, Field field) {
    std::lock_guard lock(mu_);
    ServiceRecord& record = RecordOf(now.Name);
    // Another holder's change may have taken the field since the request
    // was made: then it is that holder's to give back.
    const std::optional<Mark>& mark = record.marks[FieldIndex(field)];
    if (!mark || mark->setter != id) return false;
    if (Ours(record, field, now)) return true;
    if (left.empty() || left.back().first != now.Name) left.emplace_back(now.Name, 0);
    left.back().second |= Bit(field);
    record.marks[FieldIndex(field)].reset();  // someone else's now
    return false;
  };
  Recorder recorder(*this, std::move(setters));
  std::vector<std::string> notes;
  Status restored = RunChange(options_.engine, request, &recorder, &notes);
  for (const std::string& note : notes) options_.log("restore_on_exit: cannot be put back: " + Escaped(note));
  if (!left.empty()) {
    std::string list;
    for (const auto& [service, fields] : left)
      for (Field field : kAllFields)
        if (fields & Bit(field)) list += fmt::format("{}{} {}", list.empty() ? "" : ", ", Escaped(service), FieldName(field));
    options_.log(fmt::format("restore_on_exit: changed by another program since, left as it is: {}", list));
  }
  if (!restored) {
    options_.log("restore_on_exit: cannot put everything back yet: " + restored.error().text());
    return false;
  }
  options_.notify(LedgerEvent{LedgerEvent::Kind::kHoldEnded, pid, recorder.given_values(), recorder.given_fields(),
                              std::move(left), {}});
  std::lock_guard lock(mu_);
  std::erase_if(state_.holds, [&](const HoldRecord& h) { return h.id == id; });
  // A field still marked for the ended hold was not put back (its service
  // is gone): it is nobody's now.
  for (ServiceRecord& r : state_.services)
    for (auto& mark : r.marks)
      if (mark && mark->setter == id) mark.reset();
  std::erase_if(state_.services, [](const ServiceRecord& r) {
    return std::none_of(r.marks.begin(), r.marks.end(), [](const auto& m) { return m.has_value(); });
  });
  if (Status saved = SaveLocked(); !saved) options_.log("kept settings: cannot save: " + saved.error().text());
  return true;
}

void Ledger::PutBackUntilDone(std::uint64_t id) {
  std::chrono::milliseconds wait = options_.first_retry;
  for (;;) {
    long long pid = 0;
    {
      std::lock_guard lock(mu_);
      const HoldRecord* hold = HoldOf(id);
      if (!hold || stopped_) return;
      pid = hold->holder.pid;
    }
    const auto begin = std::chrono::steady_clock::now();
    const bool done = PutBack(id);
    options_.log(fmt::format("restore_on_exit: process {} ended; RestoreSnapshot took: {}{}", pid,
                             FormatDuration(Since(begin)), done ? "" : fmt::format("; trying again in {}", FormatDuration(wait))));
    if (done) return;
    std::unique_lock lock(mu_);
    if (changed_.wait_for(lock, wait, [&] { return stopped_; })) return;
    wait = std::min(wait * 2, options_.longest_retry);
  }
}

void Ledger::WatchLocked() {
  if (stopped_) return;
  if (watching_) {
    (void)!write(wake_[1], "x", 1);  // a full pipe has woken it already
    return;
  }
  watching_ = StartLoop(wake_, &Ledger::WatchLoop, "restore_on_exit: cannot watch the holders");
}

bool Ledger::OpenWake(int (&wake)[2], std::string_view failure) {
  if (wake[0] >= 0) return true;
  if (const int err = platform::OpenPipe(wake); err != 0) {
    options_.log(fmt::format("{}: {}", failure, ErrnoText(err)));
    return false;
  }
  for (int fd : wake) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return true;
}

bool Ledger::StartLoop(int (&wake)[2], void (Ledger::*loop)(), std::string_view failure) {
  if (!OpenWake(wake, failure)) return false;
  try {
    std::thread([self = shared_from_this(), loop] { ((*self).*loop)(); }).detach();
    return true;
  } catch (const std::system_error& e) {
    options_.log(fmt::format("{}: {}", failure, e.what()));
    return false;
  }
}

void Ledger::WatchLoop() {
  for (;;) {
    std::vector<platform::WatchedProcess> clients;
    std::vector<std::uint64_t> ids;
    {
      std::lock_guard lock(mu_);
      for (const HoldRecord& hold : state_.holds) {
        if (hold.ended) continue;
        clients.push_back({static_cast<pid_t>(hold.holder.pid), hold.holder.start});
        ids.push_back(hold.id);
      }
      if (stopped_ || clients.empty()) {
        watching_ = false;
        return;
      }
    }
    const int ended = platform::WaitForAnyProcessEnd(clients, wake_[0]);
    char drained[64];
    while (read(wake_[0], drained, sizeof drained) > 0) {
    }
    if (ended >= 0) HolderEnded(ids[static_cast<std::size_t>(ended)]);
  }
}

void Ledger::HolderEnded(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    HoldRecord* hold = HoldOf(id);
    if (!hold || stopped_) return;
    hold->ended = true;
    if (Status saved = SaveLocked(); !saved) options_.log("kept settings: cannot save: " + saved.error().text());
  }
  try {
    std::thread([self = shared_from_this(), id] { self->PutBackUntilDone(id); }).detach();
  } catch (const std::system_error&) {
    PutBackUntilDone(id);  // no thread to be had: the watcher waits for it
  }
}

void Ledger::GuardLocked() {
  if (stopped_ || guarding_) return;
  const std::string failure = "guard: cannot watch " + Escaped(options_.watch_file);
  if (!OpenWake(guard_wake_, failure)) return;
  // The watch begins here, before the change that asked for a guard runs,
  // so that whatever another program changes after it is seen.
  SettingsWatchOptions watching;
  watching.path = options_.watch_file;
  watching.check_every = options_.guard_check;
  guard_watch_ = std::make_unique<SettingsWatch>(watching, guard_wake_[0]);
  guarding_ = StartLoop(guard_wake_, &Ledger::GuardLoop, failure);
}

void Ledger::GuardLoop() {
  std::unique_ptr<SettingsWatch> watch;
  {
    std::lock_guard lock(mu_);
    watch = std::move(guard_watch_);
  }
  while (watch && watch->Next() != SettingsWatch::Wake::kStopped) {
    std::vector<std::uint64_t> guarded;
    {
      std::lock_guard lock(mu_);
      for (const HoldRecord& hold : state_.holds)
        if (hold.guard && !hold.ended) guarded.push_back(hold.id);
      if (stopped_ || guarded.empty()) {
        guarding_ = false;
        return;
      }
    }
    for (std::uint64_t id : guarded) Guard(id);
  }
  std::lock_guard lock(mu_);
  guarding_ = false;
}

// A guard puts a field back at most this often in this long; then the
// other program keeps it.
constexpr std::size_t kMostPuts = 3;
constexpr std::chrono::minutes kPutWindow{1};

void Ledger::Guard(std::uint64_t id) {
  ChangeRequest asked;
  Holder holder;
  std::vector<std::string> known;
  ChangeRequest putBack = ChangeRequest::Restore({});
  {
    std::lock_guard lock(mu_);
    const HoldRecord* hold = HoldOf(id);
    if (!hold || hold->ended || !hold->guard) return;
    asked = hold->asked;
    holder = hold->holder;
    known = hold->known;
    for (std::size_t i = 0; i < hold->values.size(); ++i) {
      auto yielded = hold->yielded.find(hold->values[i].Name);
      const FieldSet fields = hold->fields[i] & ~(yielded == hold->yielded.end() ? 0 : yielded->second);
      if (!fields) continue;
      putBack.want.push_back(hold->values[i]);
      putBack.fields.push_back(fields);
    }
  }

  // A service that appeared gets what the hold asked for, its own kept
  // first, when the hold named no service.
  if (asked.device.empty()) {
    Result<std::vector<std::string>> listed = getNetworkServices(options_.engine, asked.onlyActive);
    for (const std::string& service : listed ? *listed : std::vector<std::string>{}) {
      if (std::find(known.begin(), known.end(), service) != known.end()) continue;
      ChangeRequest change = asked;
      change.device = service;
      Recorder recorder(*this, holder, nullptr, id);
      Status given = RunChange(options_.engine, change, &recorder);
      options_.log(fmt::format("guard: new service {}: {}", Escaped(service),
                               given ? "given the held settings" : Escaped(given.error().text())));
      if (!given) continue;
      std::lock_guard lock(mu_);
      if (HoldOf(id)) HoldOf(id)->known.push_back(service);
    }
  }

  // What another program changed of what the hold set goes back, unless
  // it keeps changing it.
  putBack.stillOurs = [this, id, pid = holder.pid](const ServiceSettings& now, Field field) {
    std::unique_lock lock(mu_);
    HoldRecord* hold = HoldOf(id);
    const ServiceRecord& record = RecordOf(now.Name);
    const std::optional<Mark>& mark = record.marks[FieldIndex(field)];
    if (!hold || !mark || mark->setter != id || mark->pending || SameField(now, record.set, field)) return false;
    auto& times = hold->puts[{now.Name, FieldIndex(field)}];
    const auto at = std::chrono::steady_clock::now();
    std::erase_if(times, [&](auto t) { return at - t > kPutWindow; });
    const bool yield = times.size() >= kMostPuts;
    if (yield) {
      hold->yielded[now.Name] |= Bit(field);
    } else {
      times.push_back(at);
    }
    // The put carries the value going back; the yield the other program's,
    // which stays.
    LedgerEvent event{yield ? LedgerEvent::Kind::kYield : LedgerEvent::Kind::kPut, pid, {}, {Bit(field)}, {}, now};
    event.values.push_back(yield ? now : record.set);
    lock.unlock();
    options_.log(yield ? fmt::format("guard: {} {} changed again by another program after {} puts in a minute; "
                                     "left to it",
                                     Escaped(now.Name), FieldName(field), kMostPuts)
                       : fmt::format("guard: {} {} changed by another program; put back", Escaped(now.Name),
                                     FieldName(field)));
    options_.notify(event);
    return !yield;
  };
  if (putBack.want.empty()) return;
  Recorder recorder(*this, holder, nullptr, id);
  if (Status put = RunChange(options_.engine, putBack, &recorder); !put)
    options_.log("guard: cannot put back: " + put.error().text());
}

void Ledger::Resume() {
  std::vector<std::pair<std::uint64_t, long long>> ended;
  {
    std::lock_guard lock(mu_);
    for (HoldRecord& hold : state_.holds) {
      std::string start;
      if (!hold.ended && platform::ProcessStartTime(static_cast<pid_t>(hold.holder.pid), &start) &&
          start == hold.holder.start) {
        WatchLocked();
        if (hold.guard) GuardLocked();
        continue;
      }
      hold.ended = true;
      ended.emplace_back(hold.id, hold.holder.pid);
    }
  }
  for (const auto& [id, pid] : ended) {
    const auto begin = std::chrono::steady_clock::now();
    const bool done = PutBack(id);
    options_.log(fmt::format("restore_on_exit: process {} ended while the helper was not running; "
                             "RestoreSnapshot took: {}{}",
                             pid, FormatDuration(Since(begin)), done ? "" : "; trying again later"));
    if (done) continue;
    std::weak_ptr<Ledger> self = weak_from_this();
    const std::chrono::milliseconds first = options_.first_retry;
    try {
      std::thread([self, id = id, first] {
        if (std::shared_ptr<Ledger> ledger = self.lock()) {
          {
            std::unique_lock lock(ledger->mu_);
            if (ledger->changed_.wait_for(lock, first, [&] { return ledger->stopped_; })) return;
          }
          ledger->PutBackUntilDone(id);
        }
      }).detach();
    } catch (const std::system_error& e) {
      options_.log(fmt::format("restore_on_exit: cannot try again: {}", e.what()));
    }
  }
}

// ---- Saving and loading ----

Status Ledger::SaveLocked() {
  if (!dir_) return {};
  if (state_.services.empty() && state_.holds.empty()) return dir_->Remove(kFileName);
  JsonWriter w(JsonWriter::Style::kCompact);
  w.BeginObject();
  w.Key("version");
  w.Int(2);
  w.Key("next_id");
  w.Int(static_cast<long long>(state_.next_id));
  std::vector<ServiceSettings> user, set, alt;
  w.Key("marks");
  w.BeginArray();
  for (const ServiceRecord& r : state_.services) {
    user.push_back(r.user);
    set.push_back(r.set);
    alt.push_back(r.alt);
    w.BeginObject();
    for (Field field : kAllFields) {
      const std::optional<Mark>& mark = r.marks[FieldIndex(field)];
      if (!mark) continue;
      w.Key(FieldName(field));
      w.BeginObject();
      w.Key("setter");
      w.Int(static_cast<long long>(mark->setter));
      w.Key("pending");
      w.Bool(mark->pending);
      w.Key("any");
      w.Bool(mark->any);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  std::string text = w.Take();
  text.pop_back();  // the object goes on
  text += fmt::format(",\"user\":{},\"set\":{},\"alt\":{},\"holds\":[", SnapshotJson(user), SnapshotJson(set),
                      SnapshotJson(alt));
  for (std::size_t i = 0; i < state_.holds.size(); ++i) {
    const HoldRecord& h = state_.holds[i];
    JsonWriter hw(JsonWriter::Style::kCompact);
    hw.BeginObject();
    hw.Key("id");
    hw.Int(static_cast<long long>(h.id));
    hw.Key("pid");
    hw.Int(h.holder.pid);
    hw.Key("start");
    hw.String(h.holder.start);
    hw.Key("ended");
    hw.Bool(h.ended);
    if (h.guard) {
      // What a guard needs after a restart: the change to give a service
      // that appears, and the services there were.
      static constexpr const char* kKinds[] = {"proxy", "pac", "disable", "restore"};
      hw.Key("guard");
      hw.BeginObject();
      hw.Key("kind");
      hw.String(kKinds[static_cast<int>(h.asked.kind)]);
      for (const auto& [key, text] : {std::pair<const char*, const std::string*>{"server", &h.asked.server},
                                      {"bypass", &h.asked.bypass},
                                      {"url", &h.asked.url},
                                      {"device", &h.asked.device}}) {
        hw.Key(key);
        hw.String(*text);
      }
      hw.Key("only_active");
      hw.Bool(h.asked.onlyActive);
      hw.Key("known");
      hw.BeginArray();
      for (const std::string& s : h.known) hw.String(s);
      hw.EndArray();
      hw.EndObject();
    }
    hw.Key("fields");
    hw.BeginArray();
    for (FieldSet fields : h.fields) {
      hw.BeginArray();
      for (Field field : kAllFields)
        if (fields & Bit(field)) hw.String(FieldName(field));
      hw.EndArray();
    }
    hw.EndArray();
    hw.EndObject();
    std::string hold = hw.Take();
    hold.pop_back();
    text += fmt::format("{}{},\"set\":{}}}", i ? "," : "", hold, SnapshotJson(h.values));
  }
  text += "]}\n";
  return dir_->WriteAtomically(kFileName, text);
}

void Ledger::Load() {
  if (!dir_) return;
  const std::string path = dir_->path() + "/" + kFileName;
  Result<std::optional<std::string>> text = dir_->Read(kFileName, kMaxFileBytes);
  if (text && !*text) return;

  // The file's content never reaches the log: only what is wrong with it.
  auto parse = [&]() -> Result<State> {
    if (!text) return std::unexpected(text.error());
    const nlohmann::json doc = nlohmann::json::parse(**text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return Fail("not JSON");
    State state;
    if (!doc.contains("version")) {
      // The older form: the user's settings of every service the helper
      // changed, and at most one hold, which gave all of them back.
      Result<Snapshot> kept = ParseSnapshot(**text);
      if (!kept) return Fail("not a kept snapshot");
      for (const ServiceSettings& s : kept->Services) {
        ServiceRecord r;
        r.name = s.Name;
        r.user = r.set = r.alt = s;
        for (auto& mark : r.marks) mark = Mark{kept->Hold ? 1u : 0u, false, true};
        state.services.push_back(std::move(r));
      }
      if (kept->Hold) {
        HoldRecord hold;
        hold.id = 1;
        hold.holder = {kept->Hold->Pid, kept->Hold->Start};
        hold.values = kept->Services;
        hold.fields.assign(kept->Services.size(), kEveryField);
        state.holds.push_back(std::move(hold));
      }
      state.next_id = 2;
      return state;
    }
    if (Whole(doc, "version", 2, 2) == std::nullopt) return Fail("unknown version");
    const std::optional<long long> next = Whole(doc, "next_id", 1, 1LL << 62);
    if (!next) return Fail("next_id: missing");
    state.next_id = static_cast<std::uint64_t>(*next);
    Result<std::vector<ServiceSettings>> user = SnapshotMember(doc, "user"), set = SnapshotMember(doc, "set"),
                                         alt = SnapshotMember(doc, "alt");
    for (const auto* part : {&user, &set, &alt})
      if (!*part) return std::unexpected(part->error());
    auto marks = doc.find("marks");
    if (marks == doc.end() || !marks->is_array() || marks->size() != user->size() || set->size() != user->size() ||
        alt->size() != user->size())
      return Fail("marks: not one for each service");
    for (std::size_t i = 0; i < user->size(); ++i) {
      const nlohmann::json& m = (*marks)[i];
      if (!m.is_object()) return Fail("marks: not an object");
      ServiceRecord r{(*user)[i].Name, (*user)[i], (*set)[i], (*alt)[i], {}};
      if ((*set)[i].Name != r.name || (*alt)[i].Name != r.name) return Fail("marks: services disagree");
      for (auto it = m.begin(); it != m.end(); ++it) {
        const std::optional<Field> field = FieldNamed(it.key());
        if (!field || !it->is_object()) return Fail("marks: unknown field");
        const auto setter = Whole(*it, "setter", 0, 1LL << 62);
        const auto pending = Boolean(*it, "pending");
        const auto any = Boolean(*it, "any");
        if (!setter || !pending || !any) return Fail("marks: malformed");
        r.marks[FieldIndex(*field)] = Mark{static_cast<std::uint64_t>(*setter), *pending, *any};
      }
      state.services.push_back(std::move(r));
    }
    auto holds = doc.find("holds");
    if (holds == doc.end() || !holds->is_array()) return Fail("holds: missing");
    for (const nlohmann::json& h : *holds) {
      if (!h.is_object()) return Fail("holds: not an object");
      const auto id = Whole(h, "id", 1, 1LL << 62);
      const auto pid = Whole(h, "pid", 1, 0x7fffffff);
      const auto ended = Boolean(h, "ended");
      auto start = h.find("start");
      auto fields = h.find("fields");
      Result<std::vector<ServiceSettings>> values = SnapshotMember(h, "set");
      if (!id || !pid || !ended || start == h.end() || !start->is_string() || fields == h.end() ||
          !fields->is_array() || !values || fields->size() != values->size())
        return Fail("holds: malformed");
      HoldRecord hold;
      hold.id = static_cast<std::uint64_t>(*id);
      hold.holder = {*pid, start->get<std::string>()};
      hold.ended = *ended;
      hold.values = *values;
      if (auto guard = h.find("guard"); guard != h.end()) {
        if (!guard->is_object()) return Fail("holds: malformed guard");
        auto text = [&](const char* key) -> std::optional<std::string> {
          auto it = guard->find(key);
          if (it == guard->end() || !it->is_string()) return std::nullopt;
          return it->get<std::string>();
        };
        const auto kind = text("kind");
        const auto server = text("server"), bypass = text("bypass"), url = text("url"), device = text("device");
        const std::optional<bool> active_given = Boolean(*guard, "only_active");
        auto known = guard->find("known");
        if (!kind || !server || !bypass || !url || !device || !active_given || known == guard->end() ||
            !known->is_array())
          return Fail("holds: malformed guard");
        const bool active = active_given.value_or(false);
        if (*kind == "proxy") {
          hold.asked = ChangeRequest::Proxy(*server, *bypass, *device, active);
        } else if (*kind == "pac") {
          hold.asked = ChangeRequest::Pac(*url, *device, active);
        } else if (*kind == "disable") {
          hold.asked = ChangeRequest::Disable(*device, active);
        } else {
          return Fail("holds: malformed guard");
        }
        for (const nlohmann::json& name : *known) {
          if (!name.is_string()) return Fail("holds: malformed guard");
          hold.known.push_back(name.get<std::string>());
        }
        hold.guard = true;
      }
      for (const nlohmann::json& list : *fields) {
        if (!list.is_array()) return Fail("holds: malformed fields");
        FieldSet set_fields = 0;
        for (const nlohmann::json& name : list) {
          const std::optional<Field> field = name.is_string() ? FieldNamed(name.get<std::string>()) : std::nullopt;
          if (!field) return Fail("holds: unknown field");
          set_fields |= Bit(*field);
        }
        hold.fields.push_back(set_fields);
      }
      state.holds.push_back(std::move(hold));
    }
    return state;
  };
  Result<State> loaded = parse();
  if (loaded) {
    state_ = std::move(*loaded);
    return;
  }
  // Never given back from: what it holds cannot be trusted to be the user's.
  const std::string why = text ? path + ": " + loaded.error().text() : loaded.error().text();
  Result<std::string> aside = dir_->SetAside(kFileName);
  options_.log(fmt::format("kept settings: cannot use {}; {}", why,
                           aside ? "set aside as " + dir_->path() + "/" + *aside
                                 : "cannot set it aside: " + aside.error().text()));
}

}  // namespace corvane
