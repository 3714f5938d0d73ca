// The user's auto-resume choice: whether syncing starts by itself once a phone is connected.
// `AutoResumeSetting` is the seam the model uses; `SettingsAutoResume` keeps the choice in the
// application's QSettings under "rv.collector.autoResume".
//
// `read` gives nothing when the value is absent or not a boolean (the model then resumes).
// QSettings keeps values in a text file, where a boolean comes back as the text "true" or "false";
// those two texts count as booleans, anything else does not. Used on the GUI thread only.
#pragma once

#include <optional>
#include <string>

class QSettings;

namespace ravelind {

inline constexpr const char* kAutoResumeKey = "rv.collector.autoResume";

class AutoResumeSetting {
 public:
  virtual ~AutoResumeSetting() = default;
  [[nodiscard]] virtual std::optional<bool> read() const = 0;
  virtual void write(bool resume) = 0;
};

class SettingsAutoResume final : public AutoResumeSetting {
 public:
  // Refers to `settings`, which must outlive this object.
  explicit SettingsAutoResume(QSettings& settings) : settings_(settings) {}
  [[nodiscard]] std::optional<bool> read() const override;
  void write(bool resume) override;

 private:
  QSettings& settings_;
};

}  // namespace ravelind
