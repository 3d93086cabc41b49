// The desktop-specific operations: where the data directory lives, the browser window, and the
// report of a fatal start-up error. Outside programs are found on PATH and started with an
// argument vector (never through a shell), with standard input, output and error on /dev/null.
#pragma once

#include <sys/types.h>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavin {

// The browsers openWindow tries, first to last.
extern const std::array<std::string_view, 9> browsers;

// <base>/tavin/<appName>, base being XDG_DATA_HOME when set and not empty, else $HOME/.local/share.
std::string findDataDir();
// The same rule on given values; a null pointer stands for an unset variable.
std::string dataDirFor(const char* xdgDataHome, const char* home);

// A name with "/" is tested as it is; any other is searched in the directories of pathList
// (colon-separated, an empty entry meaning the working directory). A file counts when it exists,
// is not a directory and is executable by this process. A first match through a relative
// directory fails the whole lookup, so the working directory never decides what runs.
std::optional<std::string> lookPath(std::string_view name, std::string_view pathList);
// lookPath with the PATH environment variable.
std::optional<std::string> lookPath(std::string_view name);

// Starts path with the argument vector argv (argv[0] included), the launcher's environment and
// working directory, stdio on /dev/null and no other inherited descriptor. Returns the pid, or -1.
pid_t spawnProgram(const std::string& path, const std::vector<std::string>& argv);

// The seven browser arguments after the program path.
std::vector<std::string> browserArguments(std::string_view url, std::string_view profile);

// Starts the first browser of `browsers` that can be started, on url with the given profile, and
// returns without waiting for it (a background thread reaps it). With none, a line on standard
// error and then xdg-open on url.
void openWindow(const std::string& url, const std::string& profile);

// The message on standard error, then in a zenity dialog until the user closes it; exits with 1.
[[noreturn]] void fail(const std::string& message);

}  // namespace tavin
