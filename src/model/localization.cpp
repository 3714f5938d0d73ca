/*
 * Returns the given text unchanged, as a string the caller owns.
 */
#include "model/localization.h"

namespace ravelind {

std::string localized(std::string_view text) { return std::string(text); }

}  // namespace ravelind
