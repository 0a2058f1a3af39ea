// The requests the soak test sends, and how it judges their replies.
#pragma once

#include <array>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "soak/options.h"
#include "support/http_reply.h"

namespace soak {

enum Kind { kPing, kStatus, kProxy, kPac, kDisable, kKinds };

constexpr std::array<const char*, kKinds> kKindNames = {"ping", "status", "proxy", "pac", "disable"};

inline const std::string kPong = "{\"status\":\"ok\",\"message\":\"pong\"}\n";

struct Variant {
  Kind kind;
  std::string bytes;  // the whole request
};

// A whole GET, or a POST with a JSON body.
std::string Get(std::string_view path);
std::string Post(std::string_view path, std::string_view body);

inline const Variant kPingRequest{kPing, Get("/ping")};
inline const Variant kStatusRequest{kStatus, Get("/status")};

// Every change, on the first service by name, on all services, and on the
// active ones; /disable also with an empty object and with no body at all.
std::vector<Variant> ChangeVariants();

// Picks the requests of a run at random by weight, from a fixed seed, so
// that every run sends the same sequence.
class Mix {
 public:
  explicit Mix(long seed = 1) : rng_(static_cast<std::mt19937_64::result_type>(seed)) {}

  void Add(const Variant& v, double weight) {
    variants_.push_back(v);
    weights_.push_back(weight);
    pick_ = std::discrete_distribution<size_t>(weights_.begin(), weights_.end());
  }
  const Variant& Next() { return variants_[pick_(rng_)]; }

 private:
  std::vector<Variant> variants_;
  std::vector<double> weights_;
  std::mt19937_64 rng_;
  std::discrete_distribution<size_t> pick_;
};

// Mostly ping, the given shares of status and changes, the changes evenly.
Mix LoadMix(const Options& o);

// Nothing but `v`.
Mix Only(const Variant& v);

// What is wrong with `reply` to a request of `kind`, in a few words that
// group like faults together; empty when it is right.
std::string CheckReply(Kind kind, const support::HttpReply& reply);

}  // namespace soak
