// The bytes an import writes for each harness, and which messages make it into them.
#include <gtest/gtest.h>

#include "cloud/crypto_random.h"
#include "frontends/session_transfer.h"
#include "frontends/session_transfer_test_support.h"
#include "model/fleet_error.h"

namespace ravelind {
namespace {

using SessionTransfer::exportConversation;
using SessionTransfer::Format;
using testing::countingIDs;
using testing::utc;

// Shared input for the exact-output tests. The system line, the user line with empty text and the
// tool line must be dropped, which leaves "Fix /tmp" and "Done" in the exports.
const std::vector<TransferMessage> kConversation{
    {"system", "You are helpful.", utc(2025, 3, 1, 9, 30, 0)},
    {"user", "Fix /tmp", utc(2025, 3, 1, 9, 30, 5)},
    {"user", "", utc(2025, 3, 1, 9, 30, 6)},
    {"assistant", "Done", utc(2025, 3, 1, 9, 31, 0)},
    {"tool", "ls", utc(2025, 3, 1, 9, 31, 1)},
};
// The 250 milliseconds show how each format treats fractions: Codex writes 2025-03-01T10:00:00Z
// without them, while openCode's "updated" keeps them as 1740823200250.
const Date kNow = utc(2025, 3, 1, 10, 0, 0, 250);

// Comparing whole outputs is possible because countingIDs hands out predictable ids. Codex needs a
// single one, for the session, and it appears in the file name, in the meta line and as the resume
// id.
TEST(ExportConversation, CodexRolloutByteForByte) {
  auto exported =
      exportConversation(Format::codex, "Fix /tmp", "/Users/ann/my app", kConversation, kNow, countingIDs());
  // The time in the name is kNow in UTC with its colons turned into dashes, not the time of a
  // message.
  EXPECT_EQ(exported.fileName, "rollout-2025-03-01T10-00-00-00000000-0000-4000-8000-000000000001.jsonl");
  EXPECT_EQ(exported.resumeID, "00000000-0000-4000-8000-000000000001");
  // The session_meta line is stamped with kNow, while the lines after it keep the time of their
  // own message. User text is typed input_text and assistant text output_text. Keys are sorted and
  // slashes escaped, so a change in the JSON writer shows up here too.
  EXPECT_EQ(
      exported.data,
      R"({"payload":{"cli_version":"1.0","cwd":"\/Users\/ann\/my app","id":"00000000-0000-4000-8000-000000000001",)"
      R"("originator":"ravelind","source":"cli","timestamp":"2025-03-01T10:00:00Z"},"timestamp":"2025-03-01T10:00:00Z",)"
      R"("type":"session_meta"})"
      "\n"
      R"({"payload":{"content":[{"text":"Fix \/tmp","type":"input_text"}],"role":"user","type":"message"},)"
      R"("timestamp":"2025-03-01T09:30:05Z","type":"response_item"})"
      "\n"
      R"({"payload":{"content":[{"text":"Done","type":"output_text"}],"role":"assistant","type":"message"},)"
      R"("timestamp":"2025-03-01T09:31:00Z","type":"response_item"})"
      "\n");
}

// Ids go out in order: 1 for the session, 2 for the user line, 3 for the assistant line. Dropped
// messages take no id, or the assistant line would have a higher one.
TEST(ExportConversation, ClaudeCodeLinesChainTheirParents) {
  auto exported =
      exportConversation(Format::claude, "Fix /tmp", "/Users/ann/my app", kConversation, kNow, countingIDs());
  EXPECT_EQ(exported.fileName, "00000000-0000-4000-8000-000000000001.jsonl");
  EXPECT_EQ(exported.resumeID, "00000000-0000-4000-8000-000000000001");
  // The first line has a null parentUuid and the second names uuid 2, the line before it. There is
  // no header line, so the session id and folder are repeated on both lines.
  EXPECT_EQ(
      exported.data,
      R"({"cwd":"\/Users\/ann\/my app","isSidechain":false,"message":{"content":[{"text":"Fix \/tmp","type":"text"}],)"
      R"("role":"user"},"parentUuid":null,"sessionId":"00000000-0000-4000-8000-000000000001",)"
      R"("timestamp":"2025-03-01T09:30:05Z","type":"user","uuid":"00000000-0000-4000-8000-000000000002","version":"1.0"})"
      "\n"
      R"({"cwd":"\/Users\/ann\/my app","isSidechain":false,"message":{"content":[{"text":"Done","type":"text"}],)"
      R"("role":"assistant"},"parentUuid":"00000000-0000-4000-8000-000000000002",)"
      R"("sessionId":"00000000-0000-4000-8000-000000000001","timestamp":"2025-03-01T09:31:00Z","type":"assistant",)"
      R"("uuid":"00000000-0000-4000-8000-000000000003","version":"1.0"})"
      "\n");
}

// Here a message uses two ids, one for itself and one for its text part: session 1, user message 2
// with part 3, assistant message 4 with part 5.
TEST(ExportConversation, OpenCodeDocumentByteForByteWithoutTrailingLineFeed) {
  auto exported =
      exportConversation(Format::openCode, "Fix /tmp", "/Users/ann/my app", kConversation, kNow, countingIDs());
  // The id is a UUID without its dashes behind a "ses_" prefix, and the file name is built from
  // the same id.
  EXPECT_EQ(exported.fileName, "ses_00000000000040008000000000000001.json");
  EXPECT_EQ(exported.resumeID, "ses_00000000000040008000000000000001");
  // "created" is 1740821405000, which is 09:30:05, the first message that is kept, and not
  // 09:30:00 of the dropped system message. "updated" is kNow. The assistant's parentID names the
  // user message before it.
  EXPECT_EQ(
      exported.data,
      R"({"info":{"directory":"\/Users\/ann\/my app","id":"ses_00000000000040008000000000000001","projectID":"global",)"
      R"("slug":"ravelind-import","time":{"created":1740821405000,"updated":1740823200250},"title":"Fix \/tmp",)"
      R"("version":"1.0"},"messages":[)"
      R"({"info":{"agent":"build","id":"msg_00000000000040008000000000000002",)"
      R"("model":{"modelID":"gpt-5","providerID":"openai"},"role":"user",)"
      R"("sessionID":"ses_00000000000040008000000000000001","time":{"created":1740821405000}},)"
      R"("parts":[{"id":"prt_00000000000040008000000000000003","messageID":"msg_00000000000040008000000000000002",)"
      R"("sessionID":"ses_00000000000040008000000000000001","text":"Fix \/tmp","type":"text"}]},)"
      R"({"info":{"agent":"build","cost":0,"finish":"stop","id":"msg_00000000000040008000000000000004","mode":"build",)"
      R"("modelID":"gpt-5","parentID":"msg_00000000000040008000000000000002",)"
      R"("path":{"cwd":"\/Users\/ann\/my app","root":"\/Users\/ann\/my app"},"providerID":"openai","role":"assistant",)"
      R"("sessionID":"ses_00000000000040008000000000000001","time":{"completed":1740821460000,"created":1740821460000},)"
      R"("tokens":{"cache":{"read":0,"write":0},"input":0,"output":0,"reasoning":0}},)"
      R"("parts":[{"id":"prt_00000000000040008000000000000005","messageID":"msg_00000000000040008000000000000004",)"
      R"("sessionID":"ses_00000000000040008000000000000001","text":"Done","type":"text"}]}]})");
}

TEST(ExportConversation, AssistantBeforeAnyUserAnswersItselfAndRelativeProjectBecomesRoot) {
  std::vector<TransferMessage> messages{{"assistant", "Hello", utc(2025, 3, 1, 9, 0, 0)},
                                        {"user", "Hi", utc(2025, 3, 1, 9, 0, 1)}};
  auto exported = exportConversation(Format::openCode, "Hi", "relative/dir", messages, kNow, countingIDs());
  // Ids: session 1, assistant message 2 (part 3), user message 4 (part 5). Only the assistant
  // has a parent, and with no user message before it, that is its own message.
  const std::string& data = exported.data;
  // If the key were missing, parent would be npos and the substr below would throw, so the test
  // cannot pass by accident.
  std::size_t parent = data.find(R"("parentID":)");
  EXPECT_EQ(data.find(R"("parentID":)", parent + 1), std::string::npos);
  const std::string ownParent = R"("parentID":"msg_00000000000040008000000000000002")";
  EXPECT_EQ(data.substr(parent, ownParent.size()), ownParent);
  // The quote before id keeps "messageID" and "parentID" from matching. A missing id gives npos,
  // which is not less than parent, so that fails as well.
  EXPECT_LT(data.find(R"("id":"msg_00000000000040008000000000000002")"), parent);
  EXPECT_NE(data.find(R"("directory":"\/")"), std::string::npos);
  EXPECT_NE(data.find(R"("path":{"cwd":"\/","root":"\/"})"), std::string::npos);
}

TEST(ExportConversation, NothingToExportFailsForEveryFormat) {
  // Three ways to end up with nothing: no messages, roles that do not count, and accepted roles
  // with empty text. "User" shows that roles are compared with their case.
  const std::vector<std::vector<TransferMessage>> empties{
      {},
      {{"system", "rules", utc(2025, 3, 1, 9, 0, 0)}, {"User", "wrong case", utc(2025, 3, 1, 9, 0, 1)}},
      {{"user", "", utc(2025, 3, 1, 9, 0, 0)}, {"assistant", "", utc(2025, 3, 1, 9, 0, 1)}},
  };
  // Markdown and jsonl are covered as well, although they make no session to resume.
  for (Format format : allCases<Format>()) {
    for (const auto& messages : empties) {
      try {
        (void)exportConversation(format, "t", "/p", messages, kNow);
        // Without this line a call that returns normally would pass unnoticed.
        ADD_FAILURE() << rawValue(format) << ": no error";
      } catch (const FleetError& error) {
        EXPECT_EQ(error, FleetError::invalidData("The conversation has no messages to export."));
      }
    }
  }
}

TEST(ExportConversation, MarkdownAndJsonlMakeNoSession) {
  for (Format format : {Format::markdown, Format::jsonl}) {
    EXPECT_EQ(exportConversation(format, "t", "/p", kConversation, kNow).resumeID, std::nullopt) << rawValue(format);
  }
}

TEST(SessionTransferText, ShellQuotingAndClaudeProjectFolderNames) {
  using SessionTransfer::encodedProjectPath;
  using SessionTransfer::shellQuote;
  EXPECT_EQ(shellQuote("/Users/ann/my app"), "'/Users/ann/my app'");
  // Inside single quotes the shell has no escape, so an apostrophe closes the quotes, adds an
  // escaped one and opens them again.
  EXPECT_EQ(shellQuote("/Users/ann's"), "'/Users/ann'\\''s'");
  // An empty text still has to give a word, or the argument would vanish from the command.
  EXPECT_EQ(shellQuote(""), "''");

  EXPECT_EQ(encodedProjectPath("/Users/ann/my app"), "-Users-ann-my-app");
  EXPECT_EQ(encodedProjectPath("/Users/ann/café"), "-Users-ann-caf-");  // one dash for the two-byte letter
  EXPECT_EQ(encodedProjectPath("/p/\xF0\x9F\x98\x80x"), "-p--x");       // one dash for a four-byte emoji
  // Underscore and dot become dashes while a dash stays, so different paths can share one folder
  // name: "/a_b" and "/a-b" both give "-a-b".
  EXPECT_EQ(encodedProjectPath("/a_b.c-D9"), "-a-b-c-D9");
  // A byte that is not valid UTF-8 also becomes one dash and does not make the call fail.
  EXPECT_EQ(encodedProjectPath("/bad\xFF"), "-bad-");
}

TEST(SessionTransferText, RandomIDsAreVersionFourUUIDs) {
  std::string id = randomUUID();
  // The checks below read fixed positions, so a shorter text must end the test here.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[8], '-');
  // Position 14 is the first digit of the third group, which holds the version. Position 19 starts
  // the fourth group, whose two top bits are 10 and so allow 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(id, randomUUID());
  EXPECT_EQ(SessionTransfer::withoutDashes(id).size(), 32u);
}

}  // namespace
}  // namespace ravelind
