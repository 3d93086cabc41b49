// Fuzzes the command-line parser. The input is split at NUL bytes into arguments.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/flags.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0;;) {
    size_t end = text.find('\0', start);
    args.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  tavin::Options opts;
  tavin::ParseOutcome out = tavin::parseFlags(args, "lumero", opts);
  const std::string usage = tavin::usageText("lumero");
  switch (out.kind) {
    case tavin::ParseOutcome::ok:
      check(out.stderrText.empty());
      break;
    case tavin::ParseOutcome::help:
      check(out.stderrText == usage);
      break;
    case tavin::ParseOutcome::bad:
      // An error line, then the usage text.
      check(out.stderrText.size() > usage.size() + 1 && out.stderrText.ends_with("\n" + usage));
      break;
  }

  // The integer reader agrees with itself on its own output.
  int64_t value = 0;
  if (tavin::parseInt64(text, value).empty()) {
    int64_t again = 0;
    check(tavin::parseInt64(std::to_string(value), again).empty() && again == value);
  }
  // Quoting never leaves a raw control byte or an unescaped quote inside.
  std::string q = tavin::quote(text);
  check(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    check(static_cast<unsigned char>(q[i]) >= 0x20 && q[i] != 0x7f && q[i] != '"');
    if (q[i] == '\\') ++i;  // the escaped character
  }
  return 0;
}
