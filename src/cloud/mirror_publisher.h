// Publishing a device mirror: one sealed "FleetMirror" record per paired phone.
//
// The record "mirror-<deviceID>-<recipientID>" (fetched, or created when missing) gets the fields
// "deviceID", "recipientID", "generatedAt" and "payload", a file attachment holding the mirror's
// payload (mirror_payload.h) sealed with that phone's key and the computer's device id
// (mirror_sealing.h). The sealed bytes go through a file named by a fresh UUID in the user's
// temporary folder (0600), which is removed again whether the save succeeded or not.
//
// Failures: the sealing errors ("Invalid mirror key.", "Unable to encrypt telemetry."), the
// temporary file's system errors, a record of that name with another type (FleetError invalidData)
// and every error of the transport pass on; the first failure ends a publish, and phones after it
// get nothing that time. Nothing is retried.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "cloud/cloudkit_transport.h"
#include "cloud/mirror_payload_encoder.h"
#include "cloud/pairing_broker_state.h"
#include "model/device_mirror.h"

namespace ravelind {

inline constexpr std::string_view kMirrorRecordType = "FleetMirror";

// "mirror-" + deviceID + "-" + recipientID.
[[nodiscard]] std::string mirrorRecordName(const PairedMirrorKey& key);

// Publishes mirrors cycle after cycle. It encodes each mirror once for all its phones (every phone
// still gets its own seal and nonce) and remembers, from one mirror to the next, the compressed
// parts of its JSON (mirror_payload_encoder.h); the bytes it publishes are the same either way.
// One thread at a time.
class MirrorPublisher {
 public:
  MirrorPublisher();
  ~MirrorPublisher();
  MirrorPublisher(const MirrorPublisher&) = delete;
  MirrorPublisher& operator=(const MirrorPublisher&) = delete;

  // Publishes `mirror` to each of `keys` in order; the first failure is thrown and the keys after
  // it are not tried.
  void publish(const DeviceMirror& mirror, const std::vector<PairedMirrorKey>& keys, CloudKitTransport& transport);

  // For the benchmark: the last mirror's payload size (before sealing) and how it was encoded.
  [[nodiscard]] std::size_t lastPayloadBytes() const;
  [[nodiscard]] const MirrorPayloadEncoder::Statistics& lastEncoding() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One mirror for one phone, with nothing remembered.
void publishMirror(const DeviceMirror& mirror, const PairedMirrorKey& key, CloudKitTransport& transport);

}  // namespace ravelind
