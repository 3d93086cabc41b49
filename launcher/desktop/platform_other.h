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

// <base>/<maker folder>/<appName> (".../tavin/Lumero"), base being XDG_DATA_HOME when it is an
// absolute path, else $HOME/.local/share. Empty when neither gives an absolute folder (HOME unset,
// empty or relative): a folder relative to wherever the launcher was started is no place for data.
std::string findDataDir();
// The same rule on given values; a null pointer stands for an unset variable.
std::string dataDirFor(const char* xdgDataHome, const char* home);

// The snap a browser belongs to: "chromium" for /snap/bin/chromium (or /var/lib/snapd/snap/bin/…,
// "name.app" giving "name"), or for a program whose real path lies under /snap/chromium/; empty
// for a browser that is no snap.
std::string snapOf(const std::string& browserPath);
// The profile folder the browser at browserPath may use. A snap may not write to hidden folders of
// the home folder, so a snap browser gets <home>/snap/<snap>/common/<maker folder>/<appName>/WebProfile,
// the same at every start; any other browser, or a snap with no absolute home, gets `profile`.
std::string profileForBrowser(const std::string& browserPath, const std::string& profile, const char* home);

// Whether openWindow would find anything to start: one of `browsers`, or xdg-open.
bool canOpenWindow();

// A name with "/" is tested as it is; any other is searched in the directories of pathList
// (colon-separated, an empty entry meaning the working directory). A file counts when it exists,
// is not a directory and is executable by this process. A first match through a relative
// directory fails the whole lookup, so the working directory never decides what runs.
std::optional<std::string> lookPath(std::string_view name, std::string_view pathList);
// lookPath with the PATH environment variable.
std::optional<std::string> lookPath(std::string_view name);

// Starts path with the argument vector argv (argv[0] included), the launcher's environment and
// working directory, stdio on /dev/null (standard error on stderrFd when it is one) and no other
// inherited descriptor. Returns the pid, or -1.
pid_t spawnProgram(const std::string& path, const std::vector<std::string>& argv, int stderrFd = -1);

// The seven browser arguments after the program path.
std::vector<std::string> browserArguments(std::string_view url, std::string_view profile);

// What the browser needs beyond them for its window to match the desktop entry in this session.
// An app window's class ("--class") is its X11 WM_CLASS, but under Wayland the browser names an app
// window by its address and profile ("chrome-127.0.0.1__-Default"), the same for every app, whatever
// the class says. In a Wayland session with an X server at hand (XWayland: DISPLAY set too), the
// window is therefore shown through X ("--ozone-platform=x11"), where its class holds. Empty in an
// X11 session, and in a Wayland session without X (where the window still opens, unmatched).
std::vector<std::string> sessionArguments(const char* waylandDisplay, const char* display);

// A browser that ended at once when started as root, and what it said (its standard error, the
// last 2 KiB at most): Chromium-family browsers refuse to run as root.
struct windowRefusal {
  std::string browser;  // the program, as found
  std::string words;
};

// Starts the first browser of `browsers` that can be started, on url with the given profile (or
// the profile profileForBrowser gives a snap, created first) and the session's arguments, and
// returns without waiting for it (a background thread reaps it). With none, a line on standard
// error and then xdg-open on url. Started as root, the browser's standard error is read and it gets
// a few seconds to refuse: a browser that ends with a failure by then is the refusal returned.
std::optional<windowRefusal> openWindow(const std::string& url, const std::string& profile);

// The message on standard error and in the log, then in a zenity dialog until the user closes it;
// exits with 1.
[[noreturn]] void fail(const std::string& message);

}  // namespace tavin
