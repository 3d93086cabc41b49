// Which build of the manifest this install is offered: the app's entry checked against the release
// rules, a signed manifest's dates against the clock and the newest date of issue accepted, the
// install's channel, and its bucket for a staged build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "updater/manifest.h"
#include "updater/messages.h"

namespace tavin {

struct releaseChoice {
  releaseEntry release;                 // the build offered to this install
  std::string channel;                  // the install's channel
  std::optional<updateFailure> failed;  // why nothing can be offered
};

// `dated`: the manifest was signed, so its dates, where given, count: one past its expiry at `now`
// (Unix seconds), or issued before the newest accepted (or undated once a date was accepted), is
// refused; otherwise its date of issue, if any, becomes the newest accepted.
releaseChoice chooseRelease(const appEntry& app, bool dated, int64_t now);

// Whether this launcher can run `release` (its minimum launcher version, if any, is not above the
// build's launcherVersion); the failure that says so when not.
std::optional<updateFailure> launcherFits(const releaseEntry& release);

}  // namespace tavin
