/*
 * Looks up the session named by the usage reading among those already collected and swaps its
 * shared pointer for one to a copy that carries the account. It has to run after the sessions are
 * in place, and a run that finds no match forgets the remembered copy.
 */
#include "collect/claude_quota_attachment.h"

#include "collect/usage_history_cache.h"
#include "ingest/status_line_usage.h"
#include "platform/paths.h"

namespace ravelind {

void ClaudeQuotaAttachment::attach(Collection& c, const Device& device, Date now) {
  auto usage = readClaudeUsageFile(claudeUsageFile(paths::claudeHome(home_)));
  if (!usage || usage->observedAt > now) {
    latest_.reset();
    return;
  }
  // Device "d1" and session "abc" give the key "d1:claude:abc".
  auto found = c.sessionsByID.find(c.deviceID + ":claude:" + usage->sessionID);
  if (found == c.sessionsByID.end()) {
    latest_.reset();
    return;
  }
  ProviderAccount account = claudeAccount(*usage, device, now);
  // Sessions are compared by pointer, not content. Holding the old pointer keeps that object
  // alive, so a new session cannot appear at its address and pass for it.
  if (!latest_ || latest_->session != found->second.parsed || latest_->account != account) {
    ParsedHarnessSession attached = *found->second.parsed;
    attached.session.accountID = account.id;
    attached.account = account;
    labelUsage(attached);  // the account's provider labels the samples
    latest_ = Attached{found->second.parsed, std::move(account),
                       std::make_shared<const ParsedHarnessSession>(std::move(attached))};
  }
  found->second.parsed = latest_->attached;
}

}  // namespace ravelind
