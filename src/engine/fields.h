// The six settings of a network service that a change sets and a restore
// puts back, each taken as one value: a manual proxy kind (its state, host,
// port and authentication together), the bypass list, the automatic
// configuration (its state and URL together) and auto-discovery. Who set a
// setting, and what comes back when a hold ends, is decided per field.
#pragma once

#include <array>
#include <string_view>

#include "base/json_writer.h"
#include "engine/snapshot.h"

namespace corvane {

enum class Field : unsigned char { kWeb, kSecureWeb, kSocks, kBypass, kPac, kAutoDiscovery };

inline constexpr std::array<Field, 6> kAllFields = {Field::kWeb,    Field::kSecureWeb, Field::kSocks,
                                                    Field::kBypass, Field::kPac,       Field::kAutoDiscovery};

// The field's member name in a service's JSON form: "web", "secure_web",
// "socks", "bypass", "pac", "auto_discovery".
std::string_view FieldName(Field field);

// Whether `a` and `b` agree in `field`.
bool SameField(const ServiceSettings& a, const ServiceSettings& b, Field field);

// Sets `field` of `to` to its value in `from`.
void CopyField(const ServiceSettings& from, ServiceSettings& to, Field field);

// Writes the value of `field` (without its key) as a service's JSON form
// writes it.
void WriteFieldValue(JsonWriter& w, const ServiceSettings& s, Field field);

}  // namespace corvane
