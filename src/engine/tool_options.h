// The networksetup options that read and set each field of a service's
// settings: the one table that the reader, the changes and the restores
// take their options from.
#pragma once

#include <string_view>

#include "engine/fields.h"
#include "engine/snapshot.h"

namespace corvane {

struct FieldOptions {
  Field field;
  const char* get;    // reads the field: networksetup GET SERVICE
  const char* set;    // -set...proxy SERVICE HOST PORT (the kinds), or the field's one set option
  const char* state;  // -set...proxystate SERVICE on|off (the kinds and pac), else null
};

inline constexpr FieldOptions kFieldOptions[] = {
    {Field::kWeb, "-getwebproxy", "-setwebproxy", "-setwebproxystate"},
    {Field::kSecureWeb, "-getsecurewebproxy", "-setsecurewebproxy", "-setsecurewebproxystate"},
    {Field::kSocks, "-getsocksfirewallproxy", "-setsocksfirewallproxy", "-setsocksfirewallproxystate"},
    {Field::kBypass, "-getproxybypassdomains", "-setproxybypassdomains", nullptr},
    {Field::kPac, "-getautoproxyurl", "-setautoproxyurl", "-setautoproxystate"},
    {Field::kAutoDiscovery, "-getproxyautodiscovery", "-setproxyautodiscovery", nullptr},
};

inline const FieldOptions& OptionsOf(Field field) { return kFieldOptions[static_cast<int>(field)]; }

// A set of fields, one bit each.
using FieldSet = unsigned;
constexpr FieldSet Bit(Field field) { return 1u << static_cast<unsigned>(field); }
inline constexpr FieldSet kEveryField = (1u << 6) - 1;

// The manual proxy kind of `field` in `s` (kWeb, kSecureWeb, kSocks only).
inline KindSettings& KindOf(ServiceSettings& s, Field field) {
  return field == Field::kWeb ? s.Web : field == Field::kSecureWeb ? s.SecureWeb : s.Socks;
}
inline const KindSettings& KindOf(const ServiceSettings& s, Field field) {
  return KindOf(const_cast<ServiceSettings&>(s), field);
}
inline bool IsKind(Field field) {
  return field == Field::kWeb || field == Field::kSecureWeb || field == Field::kSocks;
}

}  // namespace corvane
