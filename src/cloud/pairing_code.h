// The six-character pairing code: drawing one, reading what the user typed or scanned, showing it,
// and the name of the cloud record it protects.
//
// A code is 6 symbols of a 32-symbol alphabet without the look-alikes I, O, 0 and 1, so it carries
// 30 bits. Only its SHA-256 appears in the cloud (the record name); the code itself is never stored
// there. Failures: text that is not a code is FleetError invalidPairing "Enter the six characters
// from the companion's pairing code."; a failing random source is an OpenSSL-domain Error. Pure
// functions apart from the random source; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ravelind {

inline constexpr std::string_view kPairingAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kPairingCodeLength = 6;

// Six symbols drawn independently and uniformly from the secure random source; no dash.
std::string generatePairingCode();

// The 6-symbol code in `text`: surrounding white space (ASCII or Unicode, line breaks included) is
// dropped, letters are upper-cased and every "-" is removed; what is left must be exactly six
// alphabet symbols. So "abc-234", " ABC234 " and "A-B-C-2-3-4" all give "ABC234".
std::string normalizePairingCode(std::string_view text);

// The form shown to the user, "ABC-234", of a code in any form normalizePairingCode accepts.
std::string displayPairingCode(std::string_view code);

// "pair-" followed by the hexDigest of the normalised code (69 characters). The code is normalised
// first, so "abc-234" and "ABC234" name the same record.
std::string pairingRecordName(std::string_view code);

}  // namespace ravelind
