// The three session formats an import writes, as the harnesses themselves write them.
#include <string>

#include "frontends/session_transfer.h"
#include "frontends/session_transfer_json.h"
#include "model/fleet_error.h"

namespace ravelind::SessionTransfer {
namespace {

// Written into the harness files where the harness writes its own version.
constexpr const char* kWrittenVersion = "1.0";

using Members = TransferJson::Members;

// One JSON object per line, every line ending in a line feed (the last one too), as the
// harnesses append them.
void appendLine(std::string& out, const TransferJson& object) {
  appendTransferJson(out, object);
  out += '\n';
}

// The two line-based formats share this wrapper: the text becomes the only element of an array,
// and the caller picks the tag, "input_text" or "output_text" for Codex and "text" for Claude
// Code.
TransferJson textContent(const char* type, const std::string& text) {
  return TransferJson::array({TransferJson::object({{"type", type}, {"text", text}})});
}

// Writes a header line and then one line per message, so three kept messages give four lines. Only
// the header holds `id` and `cwd`, and the message lines take no identifiers of their own, which
// is why no `newID` is passed in.
std::string codexData(const std::vector<const TransferMessage*>& kept, const std::string& id, const std::string& cwd,
                      Date now) {
  std::string out;
  // The time of the import, formatted once so that the header line and its payload carry the same
  // stamp.
  std::string started = formatRecordDate(now);
  appendLine(out, TransferJson::object({
                      {"timestamp", started},
                      {"type", "session_meta"},
                      {"payload", TransferJson::object({{"id", id},
                                                        {"timestamp", started},
                                                        {"cwd", cwd},
                                                        {"originator", "ravelind"},
                                                        {"cli_version", kWrittenVersion},
                                                        {"source", "cli"}})},
                  }));
  for (const TransferMessage* message : kept) {
    // `kept` holds only the roles "user" and "assistant", so the second case is always the
    // assistant.
    const char* contentType = message->role == "user" ? "input_text" : "output_text";
    appendLine(out, TransferJson::object({
                        {"timestamp", formatRecordDate(message->timestamp)},
                        {"type", "response_item"},
                        {"payload", TransferJson::object({{"type", "message"},
                                                          {"role", message->role},
                                                          {"content", textContent(contentType, message->text)}})},
                    }));
  }
  return out;
}

// Has no header line: session id and folder are repeated on every line, and the lines form a chain
// through `parentUuid`. Three messages with uuids A, B and C get the parents null, A and B, so the
// order of `kept` is the order of the conversation.
std::string claudeData(const std::vector<const TransferMessage*>& kept, const std::string& id, const std::string& cwd,
                       const NewID& newID) {
  std::string out;
  TransferJson parent;  // null on the first line, then the previous line's uuid
  for (const TransferMessage* message : kept) {
    std::string uuid = newID();
    appendLine(out, TransferJson::object({
                        {"parentUuid", parent},
                        {"uuid", uuid},
                        {"sessionId", id},
                        {"isSidechain", false},
                        {"timestamp", formatRecordDate(message->timestamp)},
                        {"cwd", cwd},
                        {"version", kWrittenVersion},
                        {"type", message->role},
                        {"message", TransferJson::object(
                                        {{"role", message->role}, {"content", textContent("text", message->text)}})},
                    }));
    // Must follow the append: set any earlier, the line would name itself as its parent.
    parent = uuid;
  }
  return out;
}

// Builds one message with its single text part. `lastUserMessageID` is state the caller carries
// from call to call: a user message sets it, an assistant message reads it. `newID` is called
// twice, for the message first and then for the part, an order that predictable test identifiers
// depend on.
TransferJson openCodeMessage(const TransferMessage& message, const std::string& sessionID, const std::string& cwd,
                             std::string& lastUserMessageID, const NewID& newID) {
  std::string messageID = "msg_" + withoutDashes(newID());
  std::int64_t created = unixMilliseconds(message.timestamp);
  // The fields both roles share; the branches below add the rest. Their order does not matter,
  // since members are sorted when written.
  Members info{{"id", messageID}, {"sessionID", sessionID}, {"role", message.role}, {"agent", "build"}};
  if (message.role == "user") {
    info.emplace_back("time", TransferJson::object({{"created", created}}));
    info.emplace_back("model", TransferJson::object({{"providerID", "openai"}, {"modelID", "gpt-5"}}));
    // Later replies point here until the next user message. For user U1, replies A1 and A2, user
    // U2 and reply A3, the parents are U1, U1 and U2.
    lastUserMessageID = messageID;
  } else {
    // An assistant reply before any user message answers itself.
    info.emplace_back("parentID", lastUserMessageID.empty() ? messageID : lastUserMessageID);
    info.emplace_back("path", TransferJson::object({{"cwd", cwd}, {"root", cwd}}));
    info.emplace_back("mode", "build");
    info.emplace_back("cost", 0);
    // A TransferMessage carries only role, text and time, so there is no usage to report and all
    // counts are zero.
    info.emplace_back("tokens", TransferJson::object({{"input", 0},
                                                      {"output", 0},
                                                      {"reasoning", 0},
                                                      {"cache", TransferJson::object({{"read", 0}, {"write", 0}})}}));
    info.emplace_back("modelID", "gpt-5");
    info.emplace_back("providerID", "openai");
    info.emplace_back("finish", "stop");
    // Only one time is known per message, so the reply starts and completes at the same
    // millisecond.
    info.emplace_back("time", TransferJson::object({{"created", created}, {"completed", created}}));
  }
  // The part repeats both ids, which must equal those in `info` for the part to belong to its
  // message.
  TransferJson part = TransferJson::object({{"id", "prt_" + withoutDashes(newID())},
                                            {"sessionID", sessionID},
                                            {"messageID", messageID},
                                            {"type", "text"},
                                            {"text", message.text}});
  return TransferJson::object(
      {{"info", TransferJson::object(std::move(info))}, {"parts", TransferJson::array({part})}});
}

// Needs at least one message, because the creation time is read from `kept.front()`;
// exportConversation throws before an empty list gets here.
std::string openCodeData(const std::vector<const TransferMessage*>& kept, const std::string& sessionID,
                         std::string_view title, const std::string& cwd, Date now, const NewID& newID) {
  TransferJson::Items messages;
  messages.reserve(kept.size());
  std::string lastUserMessageID;
  // Messages must be built in conversation order, as each call may change the parent that the next
  // one uses.
  for (const TransferMessage* message : kept) {
    messages.push_back(openCodeMessage(*message, sessionID, cwd, lastUserMessageID, newID));
  }
  // "created" is the time of the first kept message, not the earliest time found, while "updated"
  // is the time of the import.
  TransferJson info = TransferJson::object({
      {"id", sessionID},
      {"slug", "ravelind-import"},
      {"projectID", "global"},
      {"directory", cwd},
      {"title", std::string(title)},
      {"version", kWrittenVersion},
      {"time", TransferJson::object(
                   {{"created", unixMilliseconds(kept.front()->timestamp)}, {"updated", unixMilliseconds(now)}})},
  });
  std::string out;  // one document, no line feed after it
  appendTransferJson(
      out, TransferJson::object({{"info", std::move(info)}, {"messages", TransferJson::array(std::move(messages))}}));
  return out;
}

}  // namespace

// Filters the messages, draws the session id and hands both to the builder of the chosen format.
// The same id goes into the file name, the data and `resumeID`, so the three must be changed
// together.
Export exportConversation(Format format, std::string_view title, std::string_view projectPath,
                          const std::vector<TransferMessage>& messages, Date now, const NewID& newID) {
  // Pointers into `messages`, which saves copying the texts; they stay valid because the caller's
  // vector is not changed during the call.
  std::vector<const TransferMessage*> kept;
  for (const TransferMessage& message : messages) {
    // Roles are compared exactly, so "User" is dropped. Text made only of spaces is not empty and
    // is kept.
    if ((message.role == "user" || message.role == "assistant") && !message.text.empty()) kept.push_back(&message);
  }
  // Comes before the format is looked at, so markdown and jsonl throw here too when nothing is
  // left.
  if (kept.empty()) throw FleetError::invalidData("The conversation has no messages to export.");

  std::string id = newID();
  // An empty or relative project path is replaced by the root folder, so the session always
  // records an absolute one.
  std::string cwd = projectPath.starts_with('/') ? std::string(projectPath) : std::string("/");
  switch (format) {
    case Format::codex: {
      // "rollout-2025-03-01T09-30-05-<id>.jsonl": the record date without "Z", ":" made file-safe.
      std::string stamp = formatRecordDate(now);
      stamp.pop_back();
      for (char& c : stamp) {
        if (c == ':') c = '-';
      }
      return Export{"rollout-" + stamp + "-" + id + ".jsonl", codexData(kept, id, cwd, now), id};
    }
    case Format::claude:
      return Export{id + ".jsonl", claudeData(kept, id, cwd, newID), id};
    case Format::openCode: {
      // A UUID of 36 characters loses its 4 dashes, which makes this id 4 + 32 = 36 characters
      // long.
      std::string sessionID = "ses_" + withoutDashes(id);
      return Export{sessionID + ".json", openCodeData(kept, sessionID, title, cwd, now, newID), sessionID};
    }
    case Format::markdown:
    case Format::jsonl:
      break;
  }
  return Export{};
}

}  // namespace ravelind::SessionTransfer
