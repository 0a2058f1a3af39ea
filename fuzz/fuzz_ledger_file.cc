// The ledger's file as the helper reads it back at start: any bytes, in any
// of its forms.
//
// Input: the file's content.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ledger/ledger_file.h"
#include "ledger/ledger_rules.h"

namespace corvane {

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<ParsedLedger> parsed = ParseLedger(text);
  if (!parsed) return 0;
  // What is read is a ledger the helper can work with ...
  const Status sound = CheckLedger(parsed->state);
  FUZZ_CHECK(sound, sound ? std::string() : sound.error().text());
  // ... and written anew, it reads back the same.
  const std::string written = EncodeLedger(parsed->state);
  Result<ParsedLedger> again = ParseLedger(written);
  FUZZ_CHECK(again, again ? std::string() : again.error().text());
  FUZZ_CHECK(!again->torn_tail && !again->older_form, written);
  FUZZ_CHECK(EncodeLedger(again->state) == written, written);
  return 0;
}

}  // namespace corvane
