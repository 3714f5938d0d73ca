// What the user lets this computer publish: the privacy preferences trim old data and redact
// prompts, file paths and blocked commands; the connector switches silence chosen harnesses.
// Applied by the sync loop just before publishing, never to the mirror `collect` writes. Pure.
#pragma once

#include "model/device_mirror.h"
#include "model/preferences.h"

namespace ravelind {

[[nodiscard]] DeviceMirror applyPrivacy(DeviceMirror mirror, const PrivacyPreferences& privacy, Date now);
[[nodiscard]] DeviceMirror applyPreferences(DeviceMirror mirror, const FleetPreferences& preferences, Date now);

}  // namespace ravelind
