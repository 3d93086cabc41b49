#include "updater/release_choice.h"

#include "base/settings.h"
#include "updater/release_policy.h"
#include "updater/release_state.h"

namespace tavin {

releaseChoice chooseRelease(const appEntry& app, bool dated, int64_t now) {
  releaseChoice c;
  if (auto problem = releaseProblem(app, dated)) {
    c.failed = updateFailure::invalidRelease(*problem);
    return c;
  }
  if (dated) {
    const auto issued = parseManifestTime(app.Issued), expires = parseManifestTime(app.Expires);
    const auto accepted = acceptedIssued();
    if (expires && now >= *expires) {
      c.failed = updateFailure::expired();
      return c;
    }
    // Once a dated manifest was accepted, one without a date of issue is older than it.
    if (accepted && (!issued || *issued < *accepted)) {
      c.failed = updateFailure::replayed();
      return c;
    }
    if (issued && (!accepted || *issued > *accepted)) acceptIssued(*issued);
  }
  c.channel = installChannel();
  const auto offer = channelOf(app, c.channel);
  if (!offer) {
    c.failed = updateFailure::unknownChannel(c.channel);
    return c;
  }
  // Without an id that stays, the install stays outside every stage rather than move in and out.
  const auto id = offer->staged ? installID() : std::nullopt;
  c.release = offeredRelease(*offer, id ? rolloutBucket(*id, offer->staged->Build) : -1);
  return c;
}

std::optional<updateFailure> launcherFits(const releaseEntry& release) {
  if (release.MinimumLauncher.empty() ||
      compareVersions(settings::launcherVersion, release.MinimumLauncher) >= 0)
    return std::nullopt;
  return updateFailure::launcherTooOld(release.MinimumLauncher);
}

}  // namespace tavin
