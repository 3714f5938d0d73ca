#include "collect/deepseek_stage.h"

#include "collect/usage_history_cache.h"
#include "platform/error.h"
#include "platform/file_stamp.h"

namespace ravelind {

void DeepSeekStage::read(Collection& c, Date cutoff) {
  if (!reader_) reader_ = std::make_unique<DeepSeekHarnessReader>(home_);
  if (!fileStamp(reader_->index())) return;
  try {
    // The reader hands out fresh values every time; a session equal to the one of the previous
    // collection is handed on as that same object, which is what lets the later steps skip it.
    std::map<std::string, SessionPtr> sessions;
    for (ParsedHarnessSession& parsed : reader_->read(c.deviceID, cutoff)) {
      labelUsage(parsed);
      std::string id = parsed.session.id;
      SessionPtr session;
      if (auto known = sessions_.find(id); known != sessions_.end() && *known->second == parsed) {
        session = known->second;
      } else {
        session = std::make_shared<const ParsedHarnessSession>(std::move(parsed));
      }
      c.sessionsByID.insert_or_assign(id, SessionSource{session});
      sessions.insert_or_assign(std::move(id), std::move(session));
    }
    sessions_ = std::move(sessions);
  } catch (const Error& failure) {
    ++c.readFailures[HarnessKind::deepseekHarness];
    c.report(kDiagnosticDeepSeek, "Could not read the DeepSeek Harness sessions: " + failure.description());
  }
}

}  // namespace ravelind
