// Whether a start page pings by itself, and where the keep-alive script goes into one that does not.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "routes/keepalive.h"

namespace tavin {
namespace {

TEST(KeepAlive, PagePingsWhenItOrItsOwnScriptsMentionAlive) {
  const std::map<std::string, std::string> files = {
      {"app.js", "setInterval(() => fetch('/__alive'), 10000);"},
      {"assets/main-3f2a.js", "navigator.sendBeacon('/__alive')"},
      {"plain.js", "console.log('hi');"},
  };
  const WebFileReader read = [&files](std::string_view name) -> std::optional<std::string> {
    const auto it = files.find(std::string(name));
    return it == files.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // clang-format off
  const struct { const char* page; bool pings; } cases[] = {
      {"<html><script>fetch('/__alive')</script></html>", true},       // an inline ping
      {"<script src=\"app.js\" defer></script>", true},                // a script beside the page
      {"<SCRIPT type=module SRC='./app.js?v=3'></SCRIPT>", true},      // any case, quotes, query
      {"<script crossorigin src=\"/assets/main-3f2a.js\"></script>", true},
      {"<script src=assets/../app.js></script>", true},                // cleaned like a request path
      {"<script src=\"plain.js\"></script>", false},
      {"<script src=\"missing.js\"></script>", false},
      {"<script src=\"https://cdn.example/app.js\"></script>", false}, // another origin is not read
      {"<script src=\"//cdn.example/app.js\"></script>", false},
      {"<script data-src=\"app.js\"></script>", false},                // not the src attribute
      {"<p>no scripts at all</p>", false},
      {"<script src=\"app.js\"", false},                               // a tag that never closes
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(pagePings(c.page, read), c.pings) << c.page;
}

TEST(KeepAlive, ScriptGoesBeforeTheEndOfHead) {
  const std::string tag = "<script src=\"/__keepalive.js\" async></script>\n";
  // clang-format off
  const struct { std::string page, withScript; } cases[] = {
      {"<html><head><title>t</title></head><body>x</body></html>",
       "<html><head><title>t</title>" + tag + "</head><body>x</body></html>"},
      {"<HTML><HEAD></HEAD><BODY></BODY>", "<HTML><HEAD>" + tag + "</HEAD><BODY></BODY>"},
      {"<!doctype html><body><p>x</p></body>", "<!doctype html>" + tag + "<body><p>x</p></body>"},
      {"<p>a fragment</p>", "<p>a fragment</p>" + tag},
      {"", tag},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(withKeepAlive(c.page), c.withScript) << c.page;
}

TEST(KeepAlive, ScriptPingsAtTheGivenPace) {
  const std::string js = keepAliveScript(1234);
  EXPECT_NE(js.find("const EVERY_MS = 1234;"), std::string::npos);
  EXPECT_EQ(js.find("@EVERY@"), std::string::npos);
}

}  // namespace
}  // namespace tavin
