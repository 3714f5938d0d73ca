// The Codex login's account: read from auth.json, and standing in for sessions whose header names
// no account.
#include "ingest/codex_login.h"

#include <gtest/gtest.h>

#include "ingest/ingest_test_support.h"
#include "platform/error.h"

namespace ravelind {
namespace {

using testing::parserFor;
using testing::TempDir;
using testing::utc;

// Only a non-empty string at tokens.account_id counts as an account. Other content, even text that
// is not JSON, reads as no account and raises no error, so a strange login file does not stop the
// caller.
TEST(CodexLogin, AccountIdOfTheLoginFile) {
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> account;
  } cases[] = {
      {"a ChatGPT login",
       R"({"OPENAI_API_KEY":null,"tokens":{"id_token":"eyJ.a.b","access_token":"at","refresh_token":"rt","account_id":"u"},"last_refresh":"2026-05-01T00:00:00Z"})",
       codexAccountID("u")},
      {"an API-key login", R"({"OPENAI_API_KEY":"sk-x","tokens":null})", std::nullopt},
      {"an empty account id", R"({"tokens":{"account_id":""}})", std::nullopt},
      {"an account id that is no string", R"({"tokens":{"account_id":7}})", std::nullopt},
      {"not JSON", "tokens", std::nullopt},
      {"a list", "[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps one case's auth.json from reaching the next.
    TempDir dir;
    testing::writeFile(dir.path() / "auth.json", c.bytes);
    EXPECT_EQ(readCodexLoginAccount(dir.path() / "auth.json"), c.account);
  }
  TempDir dir;
  // No file is an ordinary state and gives no account, whereas a path that exists but cannot be
  // read as a file throws.
  EXPECT_EQ(readCodexLoginAccount(dir.path() / "auth.json"), std::nullopt);
  EXPECT_THROW((void)readCodexLoginAccount(dir.path()), Error);  // a folder in its place
  // The same hash as an account id a session header names.
  EXPECT_EQ(codexAccountID("u"), "openai:0bfe935e70c321c7ca3afc75ce0d0ca2f98b5422e008bb31c00c6d7f1f1c0ad6");
}

// The login only fills a gap: it applies when the header names the openai provider and no account.
// Giving it to an ollama session would tie that session to an account it never used.
TEST(CodexLogin, LoginAccountStandsInForAHeaderWithoutOne) {
  const std::string login = codexAccountID("login");
  auto meta = [](const std::string& payload) {
    return R"({"timestamp":"2026-05-11T08:00:00Z","type":"session_meta","payload":)" + payload + "}";
  };
  // The window resets at 11:46:40 UTC, after the reading time of 08:00:30 used below, so the
  // reading is still current.
  const std::string limits =
      R"({"timestamp":"2026-05-11T08:00:01Z","type":"event_msg","payload":{"type":"token_count","rate_limits":{"limit_id":"codex","primary":{"used_percent":25,"window_minutes":300,"resets_at":1778500000}}}})";
  struct Case {
    std::string name;
    std::string payload;
    std::optional<std::string> login;
    std::optional<std::string> account;
  } cases[] = {
      {"an OpenAI session without an account in its header", R"({"id":"c","model_provider":"openai"})", login, login},
      {"the header's account wins (unchanged)", R"({"id":"c","model_provider":"openai","creator_account_id":"u"})",
       login, codexAccountID("u")},
      {"another provider gets none (unchanged)", R"({"id":"c","model_provider":"ollama"})", login, std::nullopt},
      {"no provider gets none (unchanged)", R"({"id":"c"})", login, std::nullopt},
      {"no login, no account (unchanged)", R"({"id":"c","model_provider":"openai"})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The login goes in at finalize and not while lines are parsed, when the header may not have
    // been seen yet.
    auto parsed = parserFor(HarnessKind::codexCLI, "r", {meta(c.payload), limits})
                      .finalize(utc(2026, 5, 11, 8, 0, 30), {}, WithTimeline::yes, c.login);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->session.accountID, c.account);
    // The session's account id and the account record must appear together or not at all;
    // otherwise an id would point to nothing.
    EXPECT_EQ(parsed->account.has_value(), c.account.has_value());
    if (parsed->account) {
      EXPECT_EQ(parsed->account->id, *c.account);
      ASSERT_EQ(parsed->account->quotaPeriods->size(), 1u);  // the rate-limit reading reaches the account
      EXPECT_DOUBLE_EQ(parsed->account->quotaPeriods->at(0).remaining, 0.75);
    }
  }
}

}  // namespace
}  // namespace ravelind
