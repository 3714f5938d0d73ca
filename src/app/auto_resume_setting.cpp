/*
 * Keeps one yes/no choice in QSettings, and reports a value of any other kind as no choice at all.
 */
#include "app/auto_resume_setting.h"

#include <QSettings>
#include <QVariant>

namespace ravelind {

std::optional<bool> SettingsAutoResume::read() const {
  QVariant value = settings_.value(kAutoResumeKey);
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  if (value.typeId() == QMetaType::QString) {
    QString text = value.toString();
    if (text == "true") return true;
    if (text == "false") return false;
  }
  return std::nullopt;
}

void SettingsAutoResume::write(bool resume) {
  settings_.setValue(kAutoResumeKey, resume);
  // Writes the choice out now instead of at QSettings' next periodic save.
  settings_.sync();
}

}  // namespace ravelind
