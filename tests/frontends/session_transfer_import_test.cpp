// Importing a conversation file: where the session lands, that this program's own readers read it
// back as the same conversation, and that a refused import writes nothing.
#include <gtest/gtest.h>

#include <simdjson.h>

#include "frontends/session_transfer.h"
#include "frontends/session_transfer_test_support.h"
#include "model/fleet_error.h"

namespace ravelind {
namespace {

using SessionTransfer::Format;
using SessionTransfer::importSession;
using testing::conversationFile;
using testing::countingIDs;
using testing::filesBelow;
using testing::readFile;
using testing::utc;
using testing::writeFile;
namespace fs = std::filesystem;

const fs::perms kOwnerFile = fs::perms::owner_read | fs::perms::owner_write;
// One text stands for several causes: a missing, linked or oversized conversation, and a project
// that is not a folder.
const std::string kUnfit = "Choose a conversation JSONL file and an existing project directory.";

// Gives each test its own homes, an existing project and a valid conversation file, so a test
// changes just the part it is about. The space in "my app" makes quoting and folder encoding
// matter in the results.
class SessionImport : public ::testing::Test {
 public:  // the refusal table's set-up steps reach in
  void SetUp() override {
    homes = testing::homesIn(temp.path());
    project = temp.path() / "work" / "my app";
    fs::create_directories(project);
    conversation = temp.path() / "conversation.jsonl";
    writeFile(conversation, conversationFile(messages));
  }

  // Everything an import may write into.
  std::vector<std::string> written() const {
    std::vector<std::string> all;
    for (const fs::path& folder : {homes.codexHome, homes.claudeHome, homes.dataFolder}) {
      // The home's own folder name goes in front, so a failing comparison shows which of the three
      // was written to.
      for (const auto& file : filesBelow(folder)) all.push_back((folder.filename() / file).string());
    }
    return all;
  }

  testing::TempDir temp;
  SessionTransfer::Homes homes;
  fs::path project;
  fs::path conversation;
  // The system line between the two others must not survive an import, which is why the tests that
  // read back expect two messages. Times are whole seconds, because the conversation format
  // refuses fractions.
  std::vector<TransferMessage> messages{{"user", "Rename the /src folder", utc(2025, 3, 1, 9, 30, 5)},
                                        {"system", "ignored", utc(2025, 3, 1, 9, 30, 6)},
                                        {"assistant", "Renamed it.", utc(2025, 3, 1, 9, 31, 0)}};
  // 23:30 on 1 March in New York is already 2 March in UTC.
  Date now = utc(2025, 3, 2, 4, 30, 0);
};

// Shared by the Codex and Claude tests to show that both formats carry the same conversation
// through a write and a read. The title is expected to be the first user text.
void expectConversation(const ParsedHarnessSession& parsed) {
  // Leaves this helper when the count is wrong, because the lines below index the timeline. The
  // calling test goes on from there.
  ASSERT_EQ(parsed.timeline.size(), 2u);
  EXPECT_EQ(parsed.timeline[0].kind, TimelineEventKind::userPrompt);
  EXPECT_EQ(parsed.timeline[0].body, "Rename the /src folder");
  EXPECT_EQ(parsed.timeline[0].timestamp, utc(2025, 3, 1, 9, 30, 5));
  EXPECT_EQ(parsed.timeline[1].kind, TimelineEventKind::modelResponse);
  EXPECT_EQ(parsed.timeline[1].body, "Renamed it.");
  EXPECT_EQ(parsed.session.title, "Rename the /src folder");
}

TEST_F(SessionImport, CodexSessionLandsInTheUtcDayFolderAndReadsBack) {
  ::setenv("TZ", "America/New_York", 1);  // the local zone must not matter
  ::tzset();
  // TZ is removed again straight after this call and before the first check, because the
  // environment belongs to the whole process and a failed ASSERT returns early.
  auto result = importSession(Format::codex, conversation, project, homes, now);
  ::unsetenv("TZ");
  ::tzset();

  // A path built from local time would end in 03/01 and a name with T23-30-00.
  fs::path day = homes.codexHome / "sessions" / "2025" / "03" / "02";
  EXPECT_EQ(result.file.parent_path(), day);
  // Has to hold before the id is cut out, since the cut counts on a prefix of exactly this length.
  ASSERT_TRUE(result.file.filename().string().starts_with("rollout-2025-03-02T04-30-00-"));
  std::string id = result.file.stem().string().substr(std::string("rollout-2025-03-02T04-30-00-").size());
  EXPECT_EQ(result.resumeCommand, "cd '" + project.string() + "' && codex resume " + id);
  EXPECT_EQ(fs::status(result.file).permissions(), kOwnerFile);
  // Walks up from 02 over 03 and 2025 to sessions and stops before codexHome. The folders made on
  // the way must be private too, not just the file in them.
  for (fs::path folder = day; folder != homes.codexHome; folder = folder.parent_path()) {
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
  }
  EXPECT_EQ(filesBelow(day), std::vector<std::string>{result.file.filename().string()});  // no temporary file

  auto parsed = testing::readLog(HarnessKind::codexCLI, result.file);
  // The result is dereferenced below, so a log that cannot be read has to end the test.
  ASSERT_TRUE(parsed);
  // The reader builds its id from device, harness and session id, so this ties the id in the file
  // to the one in the resume command.
  EXPECT_EQ(parsed->session.id, testing::kDevice + ":codex:" + id);
  EXPECT_EQ(parsed->session.project, project.string());
  expectConversation(*parsed);
}

TEST_F(SessionImport, ClaudeSessionLandsInTheEncodedProjectFolderAndReadsBack) {
  auto result = importSession(Format::claude, conversation, project, homes, now);
  std::string id = result.file.stem().string();
  EXPECT_EQ(result.file.parent_path(),
            homes.claudeHome / "projects" / SessionTransfer::encodedProjectPath(project.string()));
  // The check above uses the program's own encoding for its expected value. This one spells out
  // the ending, "/work/my app" as "-work-my-app", so a mistake in the encoding cannot hide.
  EXPECT_TRUE(result.file.parent_path().filename().string().ends_with("-work-my-app"));
  EXPECT_EQ(result.resumeCommand, "cd '" + project.string() + "' && claude --resume " + id);
  EXPECT_EQ(fs::status(result.file).permissions(), kOwnerFile);

  auto parsed = testing::readLog(HarnessKind::claudeCode, result.file);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->session.id, testing::kDevice + ":claude:" + id);
  EXPECT_EQ(parsed->session.project, project.string());
  expectConversation(*parsed);
}

TEST_F(SessionImport, OpenCodeDocumentGoesToTheExportsFolder) {
  auto result = importSession(Format::openCode, conversation, project, homes, now);
  EXPECT_EQ(result.file.parent_path(), homes.dataFolder / "Exports");
  // openCode is told to import the document by its path, while the other two harnesses resume by
  // id. The path is quoted as well.
  EXPECT_EQ(result.resumeCommand, "cd '" + project.string() + "' && opencode import '" + result.file.string() + "'");
  EXPECT_EQ(fs::status(result.file).permissions(), kOwnerFile);

  std::string bytes = readFile(result.file);
  // back() on an empty string is undefined, so the test has to stop here.
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.back(), '}');  // one document, no line feed after it
  // The parser owns the memory that document and the string views taken from it point into, so it
  // must outlive them and must not parse again meanwhile.
  simdjson::dom::parser parser;
  simdjson::dom::element document = parser.parse(bytes);
  std::string_view sessionID = document["info"]["id"].get_string().value();
  EXPECT_EQ(result.file.filename().string(), std::string(sessionID) + ".json");
  EXPECT_EQ(document["info"]["title"].get_string().value(), "Rename the /src folder");
  EXPECT_EQ(document["info"]["directory"].get_string().value(), project.string());
  simdjson::dom::array list = document["messages"].get_array().value();
  ASSERT_EQ(list.size(), 2u);
  std::vector<std::pair<std::string, std::string>> roleAndText;
  for (simdjson::dom::element message : list) {
    // Messages name their session themselves, so a mismatch with the document's own id has to
    // fail.
    EXPECT_EQ(message["info"]["sessionID"].get_string().value(), sessionID);
    roleAndText.emplace_back(std::string(message["info"]["role"].get_string().value()),
                             std::string(message["parts"].at(0)["text"].get_string().value()));
  }
  EXPECT_EQ(roleAndText, (std::vector<std::pair<std::string, std::string>>{{"user", "Rename the /src folder"},
                                                                           {"assistant", "Renamed it."}}));
}

// The title is chosen separately from the messages that are exported: an empty first user text
// gives an empty title, although that message itself is dropped and "Later" is what gets exported.
TEST_F(SessionImport, TitleIsTheFirstUserTextEvenEmptyOrTheFallbackCutTo100Characters) {
  std::string longText;
  // Letters of different width tell characters from bytes. 100 characters are 50 pairs of 3 bytes,
  // the 150 bytes expected below. A cut at 100 bytes would keep 33 pairs and then split the next
  // "é" in half.
  for (int i = 0; i < 60; ++i) longText += "é.";  // 120 characters, 180 bytes
  struct Case {
    const char* name;
    std::vector<TransferMessage> messages;
    std::string title;
  } cases[] = {
      {"first user text", {{"assistant", "Hi", now}, {"user", "Second", now}, {"user", "Third", now}}, "Second"},
      {"empty first user text", {{"user", "", now}, {"user", "Later", now}}, ""},
      {"no user message", {{"assistant", "Only me", now}}, "Imported conversation"},
      {"long text", {{"user", longText, now}}, longText.substr(0, 150)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(conversation, conversationFile(c.messages));
    auto result = importSession(Format::openCode, conversation, project, homes, now);
    simdjson::dom::parser parser;
    // simdjson reads a little past the end of its input, and padded_string provides the room for
    // that.
    simdjson::padded_string bytes(readFile(result.file));
    EXPECT_EQ(parser.parse(bytes)["info"]["title"].get_string().value(), c.title);
  }
}

TEST_F(SessionImport, ProjectPathWithASingleQuoteIsQuotedForTheShell) {
  fs::path quoted = temp.path() / "ann's app";
  fs::create_directories(quoted);
  // Adding an empty part gives the path a trailing slash, which must not reach the cd command.
  auto result = importSession(Format::codex, conversation, quoted / "", homes, now);
  // The comparison stops before the id, which this test does not know.
  EXPECT_TRUE(result.resumeCommand.starts_with("cd '" + temp.path().string() + "/ann'\\''s app' && codex resume "))
      << result.resumeCommand;
}

TEST_F(SessionImport, RefusedImportsWriteNothing) {
  struct Case {
    const char* name;
    Format format;
    std::string conversation;  // file content; ignored when `setup` replaces the file
    // Runs after the valid files are in place and damages them. It takes the fixture as an
    // argument, so the table's lambdas need no capture.
    std::function<void(SessionImport&)> setup;
    std::string domain;
    std::int64_t code;
    // Compared as a beginning. Empty means the text is not checked, as for system errors, where
    // domain and code are enough.
    std::string description;
  };
  const std::string valid = conversationFile(messages);
  const std::string fleet = FleetError::kDomain;
  // The cases also pin which check wins: markdown with messages fails with code 3 for the format,
  // but without messages with code 4, so the empty conversation is noticed first. The bad line
  // after good ones shows that the whole file must be read before anything is written.
  const Case cases[] = {
      {"markdown", Format::markdown, valid, {}, fleet, 3, "Choose codex, claude or openCode."},
      {"jsonl", Format::jsonl, valid, {}, fleet, 3, "Choose codex, claude or openCode."},
      {"markdown without messages",
       Format::markdown,
       "\n\n",
       {},
       fleet,
       4,
       "The conversation has no messages to export."},
      {"only system messages",
       Format::codex,
       conversationFile({{"system", "x", now}}),
       {},
       fleet,
       4,
       "The conversation has no messages to export."},
      {"one bad line after good ones",
       Format::claude,
       valid + R"({"role":"user","text":"no date"})" + "\n",
       {},
       kDecodingErrorDomain,
       2,
       "No value associated with key \"timestamp\"."},
      {"fractional seconds",
       Format::codex,
       R"({"role":"user","text":"a","timestamp":"2025-03-01T09:30:05.5Z"})",
       {},
       kDecodingErrorDomain,
       3,
       ""},
      {"not JSON", Format::openCode, valid + "{\n", {}, kDecodingErrorDomain, 3, ""},
      {"conversation is a symbolic link", Format::codex, valid,
       [](SessionImport& t) {
         // The link leads to a valid conversation, so the link itself is the one reason to refuse
         // it.
         fs::rename(t.conversation, t.temp.path() / "real.jsonl");
         fs::create_symlink(t.temp.path() / "real.jsonl", t.conversation);
       },
       fleet, 4, kUnfit},
      {"conversation missing", Format::codex, valid, [](SessionImport& t) { fs::remove(t.conversation); }, fleet, 4,
       kUnfit},
      {"conversation is a folder", Format::codex, valid,
       [](SessionImport& t) {
         fs::remove(t.conversation);
         fs::create_directories(t.conversation);
       },
       fleet, 4, kUnfit},
      {"project is a file", Format::codex, valid,
       [](SessionImport& t) {
         // The path exists but is no folder, which gives the general text. A project that is
         // missing altogether gives the system's ENOENT instead.
         fs::remove_all(t.project);
         writeFile(t.project, "x");
       },
       fleet, 4, kUnfit},
      {"project missing", Format::codex, valid, [](SessionImport& t) { fs::remove_all(t.project); }, "system", ENOENT,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path may hold a file from SetUp. Removing it first gives the case a new regular file,
    // and remove_all would take away a link without following it.
    fs::remove_all(conversation);
    writeFile(conversation, c.conversation);
    fs::create_directories(project);
    // Cases without a step hold an empty std::function, and calling one throws.
    if (c.setup) c.setup(*this);
    try {
      (void)importSession(c.format, conversation, project, homes, now);
      ADD_FAILURE() << "imported";
    } catch (const Error& error) {
      // The cases fail in three domains, fleet, decoding and system, which is why the handler
      // catches the common type Error.
      EXPECT_EQ(error.domain(), c.domain);
      EXPECT_EQ(error.code(), c.code);
      if (!c.description.empty()) {
        EXPECT_TRUE(error.description().starts_with(c.description)) << error.description();
      }
    }
    // Checked after each case, so a stray file is reported under the name of the case that wrote
    // it.
    EXPECT_EQ(written(), std::vector<std::string>{});
    // Also removes the plain file that one case puts here. With that file in the way,
    // create_directories would fail in the next round.
    fs::remove_all(project);
    fs::remove_all(conversation);
  }
}

// The harness's own root may live elsewhere behind a link, as backup and trash accept; a folder
// below it that is a link is refused and nothing is written through it.
TEST_F(SessionImport, ALinkedTargetFolderIsRefusedAndNothingIsWrittenThroughIt) {
  fs::path elsewhere = temp.path() / "elsewhere";
  struct Case {
    const char* name;
    Format format;
    fs::path link;
    // True for links below a harness's root folder, false for the roots themselves: projects,
    // sessions and Exports.
    bool refused;
  } cases[] = {
      {"claude project folder", Format::claude,
       homes.claudeHome / "projects" / SessionTransfer::encodedProjectPath(project.string()), true},
      {"codex day folder", Format::codex, homes.codexHome / "sessions" / "2025" / "03" / "02", true},
      {"codex month folder", Format::codex, homes.codexHome / "sessions" / "2025" / "03", true},
      {"claude projects", Format::claude, homes.claudeHome / "projects", false},
      {"codex sessions", Format::codex, homes.codexHome / "sessions", false},
      {"openCode exports", Format::openCode, homes.dataFolder / "Exports", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left behind, including its link, which would otherwise still
    // redirect this one. Removing a link leaves its target alone, so elsewhere is listed too.
    for (const fs::path& folder : {homes.codexHome, homes.claudeHome, homes.dataFolder, elsewhere})
      fs::remove_all(folder);
    fs::create_directories(elsewhere);
    // Creates the parents but not the last folder, because its name is needed for the link.
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(elsewhere, c.link);
    try {
      SessionTransfer::ImportResult result = importSession(c.format, conversation, project, homes, now);
      // The same body serves both outcomes: reaching this line is wrong for a refused case, and
      // reaching the handler is wrong for an accepted one.
      EXPECT_FALSE(c.refused) << "imported through " << c.link;
      EXPECT_TRUE(fs::is_regular_file(result.file));
      EXPECT_FALSE(fs::is_empty(elsewhere)) << "the root's real folder holds the session";
    } catch (const FleetError& error) {
      EXPECT_TRUE(c.refused);
      // The message has to name the link itself, neither its target nor the folder below it. In
      // the month case that is sessions/2025/03, although the session would go into 02.
      EXPECT_EQ(error, FleetError::configuration("The folder " + c.link.string() +
                                                 " is a symbolic link; sessions are imported only into real folders."));
      EXPECT_TRUE(fs::is_empty(elsewhere));
    }
  }
}

TEST_F(SessionImport, ConversationOfExactly30000000BytesIsAcceptedOneMoreIsRefused) {
  std::string bytes = conversationFile(messages);
  // Padding with line feeds reaches the exact size without changing the messages. It relies on the
  // conversation being shorter than the limit, since resize would otherwise cut it off.
  bytes.resize(SessionTransfer::kLargestConversationBytes, '\n');  // empty lines are skipped
  writeFile(conversation, bytes);
  auto result = importSession(Format::claude, conversation, project, homes, now);
  EXPECT_TRUE(fs::exists(result.file));

  // The content would still parse, so the single extra byte is the only reason for the refusal.
  bytes += '\n';
  writeFile(conversation, bytes);
  try {
    (void)importSession(Format::claude, conversation, project, homes, now);
    ADD_FAILURE() << "imported";
  } catch (const FleetError& error) {
    EXPECT_EQ(error, FleetError::invalidData(kUnfit));
  }
  // The first import's session must still be there alone, with nothing added by the refused one.
  EXPECT_EQ(filesBelow(result.file.parent_path()), std::vector<std::string>{result.file.filename().string()});
}

TEST_F(SessionImport, TakenSessionNameIsNeverReplacedAndNoTemporaryFileStays) {
  // With predictable ids the session's name is known beforehand: 0...01.jsonl.
  fs::path folder = homes.claudeHome / "projects" / SessionTransfer::encodedProjectPath(project.string());
  // Claude sessions take the first id as their file name, and countingIDs starts at 1, so the
  // import below is bound to meet this file.
  fs::path taken = folder / "00000000-0000-4000-8000-000000000001.jsonl";
  writeFile(taken, "precious");
  try {
    (void)importSession(Format::claude, conversation, project, homes, now, countingIDs());
    ADD_FAILURE() << "imported";
  } catch (const Error& error) {
    EXPECT_EQ(error.domain(), "system");
    // The clash surfaces as the system's EEXIST, unlike a backup, which reports a taken name with
    // a message of its own.
    EXPECT_EQ(error.code(), EEXIST);
  }
  EXPECT_EQ(readFile(taken), "precious");
  // The import may have written its data under another name before the clash, and that file must
  // be gone again.
  EXPECT_EQ(filesBelow(folder), std::vector<std::string>{taken.filename().string()});
}

}  // namespace
}  // namespace ravelind
