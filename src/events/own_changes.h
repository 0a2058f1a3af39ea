// Which changes of the settings are the helper's own. The ledger tells when
// the helper begins to set fields (LedgerEvent::Kind::kSetting) and when
// those invocations have ended (kSet). While they run, whatever such a field
// holds is a step of the helper's; once they have ended, only the value the
// helper set is, and only for a grace time, within which the file settles and
// the services are read again.
//
// Not synchronized: its owner calls it under a lock of its own. The clock is
// injected, so that the grace time can be tested without waiting for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "engine/fields.h"
#include "engine/snapshot.h"
#include "ledger/ledger.h"

namespace corvane {

class OwnChanges {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit OwnChanges(std::chrono::milliseconds grace, Now now = Clock::now)
      : grace_(grace), now_(std::move(now)) {}

  // Marks the fields of a kSetting event as the helper's while its
  // invocations run, and starts their grace time on a kSet event. Other
  // kinds are no concern of this.
  void Notice(const LedgerEvent& event);

  // Whether a change of `field` of `service` to what `now` holds is the
  // helper's own. A field that has landed on the value the helper set, or
  // whose grace time is over, is forgotten.
  // `read_from` is started() when the reading that shows `now` began: a
  // change the helper began after that cannot be what the reading shows,
  // unless the field shows what it set.
  bool Claim(const std::string& service, Field field, const ServiceSettings& now,
             std::uint64_t read_from = UINT64_MAX);

  // Forgets the fields whose grace time is over.
  void Expire();
  // Forgets every field (nobody follows any more).
  void Clear() { fields_.clear(); }

  // Whether any of the helper's invocations still runs.
  bool Running() const;
  // How many fields the helper has begun to set, ever: a reading during
  // which this grows may have caught a change halfway.
  std::uint64_t started() const { return started_; }

 private:
  // A field the helper sets or has just set, and until when a change of it
  // is taken for the helper's (open-ended while its invocations run).
  struct Own {
    ServiceSettings after;
    std::optional<Clock::time_point> until;
    std::uint64_t begun = 0;  // started() once its setting began
  };

  std::chrono::milliseconds grace_;
  Now now_;
  std::map<std::pair<std::string, Field>, Own> fields_;
  std::uint64_t started_ = 0;
};

}  // namespace corvane
