/*
 * Generates a synthetic home folder of coding-agent data for the benchmarks, then grows and
 * shrinks its logs on request. writeHomeCorpus clears the old folders, splits the wanted file
 * count and bytes between Claude and Codex logs, and can add an SQLite database and
 * zstd-compressed session logs. One generator seeded from the spec passes through the writers in
 * turn, so an extra draw in one changes what the later ones produce. Log text comes from a
 * LogWriter with its own seed, which lets a log be rebuilt with other dates. The records
 * appendToLogs returns are what restoreLogs needs to undo it.
 */
#include "home_corpus.h"

#include <sqlite3.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <random>
#include <stdexcept>

#include "log_corpus.h"

namespace ravelind::bench {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// UTC with three millisecond digits, for times from 1970 on; a negative value would give a
// negative remainder. writeCodex cuts its folder and file names out of fixed positions in this
// string, so the field widths must not change.
std::string isoTime(std::int64_t milliseconds) {
  std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
  std::tm tm;
  gmtime_r(&seconds, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(milliseconds % 1000));
  return buffer;
}

std::string hex(std::mt19937_64& random, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < digits; ++i) out += kHex[random() % 16];
  return out;
}

// Random digits in the 8-4-4-4-12 layout, with the version digit fixed at 4 and the variant digit
// at 8.
std::string uuid(std::mt19937_64& random) {
  return hex(random, 8) + "-" + hex(random, 4) + "-4" + hex(random, 3) + "-8" + hex(random, 3) + "-" + hex(random, 12);
}

// Sizes that add up to about `total`, heavy-tailed like real session logs: most are small, a few
// are tens of megabytes.
std::vector<std::uint64_t> fileSizes(std::mt19937_64& random, std::size_t count, std::uint64_t total) {
  std::lognormal_distribution<double> spread(0.0, 1.3);
  std::vector<double> weights(count);
  double sum = 0;
  for (double& weight : weights) sum += (weight = spread(random));
  std::vector<std::uint64_t> sizes(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Each file gets its weight's share of the total: weights 1 and 3 with a total of 1,000,000
    // give 250,000 and 750,000. The floor of 2,000 bytes lifts tiny shares, so the sum can end
    // above the total. With a count of 0 the loops do not run and nothing is divided by the zero
    // sum.
    sizes[i] =
        std::max<std::uint64_t>(2'000, static_cast<std::uint64_t>(static_cast<double>(total) * weights[i] / sum));
  }
  return sizes;
}

void writeBytes(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

void setTime(const fs::path& file, std::int64_t milliseconds) {
  // The file clock may count from another epoch than the system clock, so the Unix time is
  // converted rather than used as a raw count.
  auto at = std::chrono::file_clock::from_sys(
      std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(milliseconds)));
  fs::last_write_time(file, at);
}

// A log's content, dated from `startMs` on; when that would run past `latestMs`, the same content
// (same seed, so the same span) is dated earlier.
template <class Build>
std::string datedLog(std::uint64_t seed, std::int64_t startMs, std::int64_t latestMs, std::int64_t& lastMs,
                     Build build) {
  std::int64_t start = startMs;
  // A pass that ends too late moves the start back by exactly the excess. With start 0, a span of
  // 500 and a limit of 400, the first pass ends at 500, the second starts at -100 and ends at 400.
  // This needs `build` to take its choices from the writer alone, and variables it sets outside
  // must be plainly overwritten, since it can run more than once.
  for (;;) {
    LogWriter writer(seed);
    writer.setClock(start);
    std::string content;
    build(writer, content);
    lastMs = writer.clock();
    if (lastMs <= latestMs) return content;
    start -= lastMs - latestMs;
  }
}

// Whether a turn that took a log from `before` to `after` bytes overshoots `target` by more than
// it would fall short without it; such a turn is replaced by a brief one, so that sizes stay close
// to their targets.
bool overshoots(std::size_t before, std::size_t after, std::size_t target) {
  // With target 10,000 and a log at 9,000 bytes, a turn ending at 12,000 is 2,000 over against
  // 1,000 short, so it overshoots; one ending at 10,800 is kept, and so is a tie. The min stops
  // the unsigned subtraction from wrapping when `before` is already past the target.
  return after > target && after - target > target - std::min(before, target);
}

// One planned log. The paths and ids are settled for the whole plan before any content is written,
// and an entry's position in the plan selects its size.
struct ClaudeFile {
  fs::path path;
  std::string sessionID;  // the session the lines name (the parent's for a sub-agent)
  std::string agentID;    // empty for a main session log
  std::uint64_t bytes;
};

std::uint64_t writeClaude(const CorpusSpec& spec, std::mt19937_64& random, std::size_t files, std::uint64_t bytes,
                          CorpusSummary& summary) {
  std::vector<std::uint64_t> sizes = fileSizes(random, files, bytes);
  std::vector<ClaudeFile> plan;
  fs::path projects = spec.home / ".claude/projects";
  // One project folder per 64 logs, and at least one, which also keeps the modulo below from
  // dividing by zero.
  std::size_t projectCount = std::max<std::size_t>(1, files / 64);
  while (plan.size() < files) {
    std::string project = "-home-ada-projects-p" + std::to_string(random() % projectCount);
    std::string session = uuid(random);
    plan.push_back({projects / project / (session + ".jsonl"), session, "", 0});
    // About a third of the logs are sub-agents', under <session>/subagents/.
    std::size_t agents = random() % 10 < 3 ? 1 + random() % 3 : 0;
    // Three sessions in ten get one to three sub-agents, on average 0.6 per session, so 0.6 of
    // every 1.6 logs, or 37.5%. The size check stops a group of sub-agents from running past
    // `files`, so the plan has exactly one entry per size.
    for (std::size_t a = 0; a < agents && plan.size() < files; ++a) {
      std::string agent = "a" + hex(random, 16);
      plan.push_back({projects / project / session / "subagents" / ("agent-" + agent + ".jsonl"), session, agent, 0});
    }
  }
  std::uint64_t written = 0;
  std::int64_t now = spec.nowSeconds * 1000;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    ClaudeFile& file = plan[i];
    std::uint64_t target = sizes[i];
    std::uint64_t seed = random();
    double recent = std::uniform_real_distribution<double>(0, 1)(random);
    // Squaring the uniform draw crowds the logs towards the present: a draw of 0.5 gives 0.25 * 25
    // = 6.25 days ago, so half the logs aim to end within about the last week. The oldest aim at
    // 25 days and ten minutes ago.
    std::int64_t end = now - 600'000 - static_cast<std::int64_t>(recent * recent * 25 * kDayMs);
    // A guess at the log's time span, 2.7 s per 1,300 bytes: a 1.3 MB log is taken to last
    // 2,700,000 ms, or 45 minutes. It only places the start; datedLog corrects a log that would
    // end later than a minute before now.
    std::int64_t estimate = static_cast<std::int64_t>(static_cast<double>(target) / 1300 * 2700);
    // Drawn here and not inside the lambda: a second pass of datedLog would otherwise draw again
    // from the shared generator, and the content and its span could differ from the first pass.
    bool withSummary = random() % 4 == 0;
    std::int64_t last = 0;
    std::string content = datedLog(seed, end - estimate, now - 60'000, last, [&](LogWriter& writer, std::string& out) {
      if (withSummary && file.agentID.empty()) {
        out += R"({"type":"summary","summary":")" + writer.text(60, false) + R"(","leafUuid":")" + writer.id("l") +
               "\"}\n";
      }
      while (out.size() < target) {
        ClaudeTurnOptions options;
        options.agentID = file.agentID;
        options.streamedOutput = true;
        // Now and then a long line of a type the collector skips.
        if (writer.next() % 8 == 0) options.snapshotBytes = 2'000 + writer.next() % 60'000;
        std::size_t before = out.size();
        writer.appendClaudeTurn(out, file.sessionID, options);
        // Only the text is rolled back; the writer keeps the state the dropped turn left it in.
        // The replacement is brief and has no snapshot line, as that alone could add tens of
        // kilobytes. The loop then ends even if the log is still a little under its target.
        if (overshoots(before, out.size(), target)) {
          out.resize(before);
          options.brief = true;
          options.snapshotBytes = 0;
          writer.appendClaudeTurn(out, file.sessionID, options);
          break;
        }
      }
    });
    writeBytes(file.path, content);
    // Has to follow the write, which would set the modification time to the present. The file then
    // looks last touched when its final line was logged.
    setTime(file.path, last);
    written += content.size();
    ++summary.claudeFiles;
    if (!file.agentID.empty()) ++summary.subAgentFiles;
  }
  summary.claudeBytes = written;
  return written;
}

// Follows the same scheme as writeClaude: a drawn size, an end time skewed to the present, and
// turns up to the target. It also files logs by start date and collects the titles for one index.
void writeCodex(const CorpusSpec& spec, std::mt19937_64& random, std::size_t files, std::uint64_t bytes,
                CorpusSummary& summary) {
  std::vector<std::uint64_t> sizes = fileSizes(random, files, bytes);
  fs::path codex = spec.home / ".codex";
  std::string index;
  std::int64_t now = spec.nowSeconds * 1000;
  for (std::size_t i = 0; i < files; ++i) {
    std::uint64_t target = sizes[i];
    std::uint64_t seed = random();
    // Has the layout of a version 7 UUID, but the leading digits are fixed and do not follow the
    // log's date.
    std::string session = "019e" + hex(random, 4) + "-" + hex(random, 4) + "-7" + hex(random, 3) + "-8" +
                          hex(random, 3) + "-" + hex(random, 12);
    double recent = std::uniform_real_distribution<double>(0, 1)(random);
    std::int64_t end = now - 600'000 - static_cast<std::int64_t>(recent * recent * 25 * kDayMs);
    std::int64_t estimate = static_cast<std::int64_t>(static_cast<double>(target) / 2500 * 2700);
    // One log in ten goes to the flat archive folder. Independently, seven in ten get a title; the
    // others have a log but no line in the index.
    bool archived = random() % 10 == 0;
    bool titled = random() % 10 < 7;
    std::int64_t last = 0;
    std::int64_t first = 0;
    std::string content = datedLog(seed, end - estimate, now - 60'000, last, [&](LogWriter& writer, std::string& out) {
      // Overwritten on each pass, so after datedLog returns it holds the start of the version that
      // was kept. The file name and date folders below depend on that.
      first = writer.clock();
      writer.appendCodexMeta(out, session);
      while (out.size() < target) {
        std::size_t before = out.size();
        writer.appendCodexTurn(out);
        if (overshoots(before, out.size(), target)) {
          out.resize(before);
          writer.appendCodexTurn(out, true);
          break;
        }
      }
    });
    std::string stamp = isoTime(first);  // 2026-05-11T11:26:55.123Z
    // The stamp above gives rollout-2026-05-11T11-26-55-<session>.jsonl, in sessions/2026/05/11
    // unless archived. The colons of the time become hyphens and the milliseconds are dropped.
    std::string name = "rollout-" + stamp.substr(0, 10) + "T" + stamp.substr(11, 2) + "-" + stamp.substr(14, 2) + "-" +
                       stamp.substr(17, 2) + "-" + session + ".jsonl";
    fs::path file = archived ? codex / "archived_sessions" / name
                             : codex / "sessions" / stamp.substr(0, 4) / stamp.substr(5, 2) / stamp.substr(8, 2) / name;
    writeBytes(file, content);
    setTime(file, last);
    summary.codexBytes += content.size();
    ++summary.codexFiles;
    if (titled) {
      index += R"({"id":")" + session + R"(","thread_name":"Fix the retry loop )" + std::to_string(i) +
               R"(","updated_at":")" + isoTime(last) + "\"}\n";
    }
  }
  writeBytes(codex / "session_index.jsonl", index);
}

// Runs SQL that returns no rows of interest and turns a failure into an exception. SQLite
// allocates the message, so it is copied before being freed. The connection stays open; closing it
// is left to the caller.
void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "?";
    sqlite3_free(message);
    throw std::runtime_error("sqlite: " + text);
  }
}

// Makes an SQL string literal by doubling single quotes: it's becomes 'it''s'. It does no JSON
// escaping.
std::string sqlText(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

void writeOpenCode(const CorpusSpec& spec, std::mt19937_64& random, CorpusSummary& summary) {
  fs::path file = spec.home / ".local/share/opencode/opencode.db";
  fs::create_directories(file.parent_path());
  fs::remove(file);
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot create " + file.string());
  LogWriter words(random());
  try {
    exec(db,
         "PRAGMA synchronous=OFF; BEGIN;"
         "CREATE TABLE session (id TEXT PRIMARY KEY, project_id TEXT, parent_id TEXT, directory TEXT, title TEXT,"
         " version TEXT, time_created INTEGER, time_updated INTEGER, time_deleted INTEGER, model TEXT, cost REAL,"
         " tokens_input INTEGER, tokens_output INTEGER, tokens_reasoning INTEGER, tokens_cache_read INTEGER,"
         " tokens_cache_write INTEGER);"
         "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, time_updated INTEGER,"
         " data TEXT);"
         "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, time_created INTEGER,"
         " time_updated INTEGER, data TEXT);");
    std::size_t sessions = 120;
    std::int64_t now = spec.nowSeconds * 1000;
    for (std::size_t s = 0; s < sessions; ++s) {
      std::string id = "ses_" + hex(random, 24);
      // The extra hour keeps message times out of the future. A session has at most 45 messages,
      // each at most 60,999 ms after the last, which is under 46 minutes.
      std::int64_t start = now - static_cast<std::int64_t>(random() % (20 * kDayMs)) - 3'600'000;
      std::int64_t at = start;
      std::int64_t in = 0, out = 0;
      std::size_t messages = 6 + random() % 40;
      for (std::size_t m = 0; m < messages; ++m) {
        at += 1'000 + static_cast<std::int64_t>(random() % 60'000);
        std::string mid = "msg_" + hex(random, 24);
        bool user = m % 2 == 0;
        // Only the assistant's messages, the odd ones, carry tokens. The same numbers are summed
        // for the session row, so its totals agree with its messages.
        std::int64_t tin = user ? 0 : 2'000 + static_cast<std::int64_t>(random() % 30'000);
        std::int64_t tout = user ? 0 : static_cast<std::int64_t>(random() % 2'000);
        in += tin;
        out += tout;
        std::string data =
            user ? R"({"role":"user","time":{"created":)" + std::to_string(at) + "}}"
                 : R"({"role":"assistant","modelID":"claude-sonnet-4-5","cost":0.0123,"time":{"created":)" +
                       std::to_string(at) + R"(},"tokens":{"input":)" + std::to_string(tin) + R"(,"output":)" +
                       std::to_string(tout) + R"(,"reasoning":0,"cache":{"read":0,"write":0}}})";
        exec(db, "INSERT INTO message VALUES (" + sqlText(mid) + "," + sqlText(id) + "," + std::to_string(at) + "," +
                     std::to_string(at) + "," + sqlText(data) + ")");
        // This text goes between JSON quotes unescaped, so it must contain no double quote,
        // backslash or line break.
        std::string text = words.text(80 + random() % 1500, false);
        exec(db, "INSERT INTO part VALUES (" + sqlText("prt_" + hex(random, 24)) + "," + sqlText(mid) + "," +
                     sqlText(id) + "," + std::to_string(at) + "," + std::to_string(at) + "," +
                     sqlText(R"({"type":"text","text":")" + text + "\"}") + ")");
      }
      // Inserted after its messages, since the update time and the token totals are known only
      // now. The tables declare no foreign keys, so the order is allowed.
      exec(db, "INSERT INTO session VALUES (" + sqlText(id) + ",'p','','/home/ada/projects/web'," +
                   sqlText("Refactor the form " + std::to_string(s)) + ",'1.0.3'," + std::to_string(start) + "," +
                   std::to_string(at) + ",NULL,'{\"modelID\":\"claude-sonnet-4-5\"}',0.5," + std::to_string(in) + "," +
                   std::to_string(out) + ",0,0,0)");
      ++summary.openCodeSessions;
    }
    exec(db, "COMMIT;");
  } catch (...) {
    // Closing the connection rolls back the open transaction, so a failed run leaves no partly
    // filled tables; the error then goes on to the caller.
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
}

void writeDeepSeek(const CorpusSpec& spec, std::mt19937_64& random, CorpusSummary& summary) {
  fs::path dsh = spec.home / ".dsh";
  std::string rows;
  std::size_t sessions = 60;
  std::int64_t now = spec.nowSeconds * 1000;
  LogWriter words(random());
  for (std::size_t s = 0; s < sessions; ++s) {
    std::string id = "session-" + hex(random, 20);
    // The hour of margin serves here too: at most 33 turns of four lines, each line at most 20,499
    // ms after the last, take about 45 minutes.
    std::int64_t created = now - static_cast<std::int64_t>(random() % (20 * kDayMs)) - 3'600'000;
    std::int64_t at = created;
    std::string log;
    std::int64_t in = 0, out = 0;
    std::size_t turns = 4 + random() % 30;
    for (std::size_t t = 0; t < turns; ++t) {
      // Moves the session's clock on by at least half a second before writing, so times rise
      // strictly through the log and `at` ends as the time of its last line.
      auto line = [&](const std::string& type, const std::string& data) {
        at += 500 + static_cast<std::int64_t>(random() % 20'000);
        log += R"({"type":")" + type + R"(","time":)" + std::to_string(at) + R"(,"data":)" + data + "}\n";
      };
      line("request/header", R"({"header":{"config":{"model":"deepseek-chat"}}})");
      line("user/message", R"({"content":")" + words.text(60 + random() % 600) + "\"}");
      std::int64_t tin = 1'000 + static_cast<std::int64_t>(random() % 20'000),
                   tout = static_cast<std::int64_t>(random() % 1'500);
      in += tin;
      out += tout;
      line("stream/chunk", R"({"chunk":{"type":"usage","usage":{"inputTokens":)" + std::to_string(tin) +
                               R"(,"cacheReadTokens":0,"cacheWriteTokens":0,"outputTokens":)" + std::to_string(tout) +
                               "}}}");
      line("assistant/message", R"({"content":[{"type":"text","text":")" + words.text(100 + random() % 2000) + "\"}]}");
    }
    // The bound is the largest size zstd can need for this input, so the buffer cannot be too
    // small. The result is checked before the resize, because an error comes back as a huge size
    // value.
    std::string compressed(ZSTD_compressBound(log.size()), '\0');
    std::size_t size = ZSTD_compress(compressed.data(), compressed.size(), log.data(), log.size(), 3);
    if (ZSTD_isError(size)) throw std::runtime_error("zstd");
    compressed.resize(size);
    // Spreads the sixty sessions over five group folders, twelve in each.
    writeBytes(dsh / "sessions" / ("g" + std::to_string(s % 5)) / id / "session.jsonl.zstd", compressed);
    if (!rows.empty()) rows += ",";
    // One entry of the cache, keyed by session id. Its totals are the sums of the usage lines in
    // the log, so the two sources agree.
    rows += "\"" + id + R"(":{"identity":{"createdAt":)" + std::to_string(created) +
            R"(,"cwd":"/home/ada/projects/ml"},"rows":{"sessionListMetadata":{"val":{"lastPromptAt":)" +
            std::to_string(at) + R"(}},"title":{"val":"Train the model )" + std::to_string(s) +
            R"("},"tokenUsage":{"val":{"totals":{"uncachedInputTokens":)" + std::to_string(in) +
            R"(,"cacheReadTokens":0,"cacheWriteTokens":0,"outputTokens":)" + std::to_string(out) + "}}}}}";
    ++summary.deepSeekSessions;
  }
  writeBytes(dsh / "storages/session_projcache.json", R"({"tables":{"sessions":{)" + rows + "}}}");
}

}  // namespace

CorpusSummary writeHomeCorpus(const CorpusSpec& spec) {
  // Deletes these folders with whatever they hold, so `spec.home` must never be a home folder in
  // real use. The last two go even when `otherHarnesses` is off, so nothing of an earlier corpus
  // is left to be collected.
  for (const char* folder : {".claude", ".codex", ".local/share/opencode", ".dsh"}) fs::remove_all(spec.home / folder);
  fs::create_directories(spec.home);
  std::mt19937_64 random(spec.seed);
  CorpusSummary summary;
  // With 1,000 files and a share of 0.3, Codex gets 300 and Claude the other 700. Subtracting
  // keeps the two parts equal to the whole, but the share must lie between 0 and 1: the counts are
  // unsigned and would wrap.
  auto codexFiles = static_cast<std::size_t>(std::llround(static_cast<double>(spec.logFiles) * spec.codexShare));
  auto codexBytes = static_cast<std::uint64_t>(static_cast<double>(spec.logBytes) * spec.codexShare);
  writeClaude(spec, random, spec.logFiles - codexFiles, spec.logBytes - codexBytes, summary);
  if (codexFiles > 0) writeCodex(spec, random, codexFiles, codexBytes, summary);
  if (spec.otherHarnesses) {
    writeOpenCode(spec, random, summary);
    writeDeepSeek(spec, random, summary);
  }
  return summary;
}

std::vector<fs::path> listLogs(const fs::path& home) {
  std::vector<fs::path> logs;
  for (const char* root : {".claude/projects", ".codex/sessions", ".codex/archived_sessions"}) {
    std::error_code error;
    // A root that does not exist sets the error and is skipped, so a home with only one kind of
    // log works. The Codex title index is also .jsonl but lies above these roots, so it is not
    // listed.
    for (fs::recursive_directory_iterator it(home / root, error), end; !error && it != end; it.increment(error)) {
      if (it->is_regular_file() && it->path().extension() == ".jsonl") logs.push_back(it->path());
    }
  }
  // Directory order is up to the file system. Sorting makes the list repeatable, which the seeded
  // shuffle in appendToLogs needs to pick the same files again.
  std::sort(logs.begin(), logs.end());
  return logs;
}

std::vector<AppendedLog> appendToLogs(const fs::path& home, double fraction, std::uint64_t seed,
                                      std::int64_t nowSeconds) {
  std::vector<fs::path> logs = listLogs(home);
  std::mt19937_64 random(seed);
  std::shuffle(logs.begin(), logs.end(), random);
  // At a fraction of 0.01, 1,000 logs give 10, while 20 logs round to 0 and are raised to 1. The
  // min below then covers an empty home, where nothing is chosen.
  auto count =
      std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(static_cast<double>(logs.size()) * fraction)));
  logs.resize(std::min(count, logs.size()));
  std::vector<AppendedLog> appended;
  for (const fs::path& file : logs) {
    // Size and time are taken before the append, as they are what restoreLogs puts back.
    AppendedLog log{file, fs::file_size(file), fs::last_write_time(file), 0};
    LogWriter writer(random());
    writer.setClock(nowSeconds * 1000 - 300'000);  // a turn spans at most about four minutes
    std::string bytes;
    if (file.string().find("/.codex/") != std::string::npos) {
      writer.appendCodexTurn(bytes);
    } else {
      ClaudeTurnOptions options;
      options.streamedOutput = true;
      // Reads the ids back from the path, so it must stay in step with the layout in writeClaude:
      // for S/subagents/agent-a1.jsonl the agent is a1 and the session S, and a main log is named
      // after its session.
      std::string session = file.stem().string();
      if (session.starts_with("agent-")) {
        options.agentID = session.substr(6);
        session = file.parent_path().parent_path().filename().string();  // <session>/subagents/agent-….jsonl
      }
      writer.appendClaudeTurn(bytes, session, options);
    }
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot append to " + file.string());
    log.appendedBytes = bytes.size();
    appended.push_back(std::move(log));
  }
  return appended;
}

// Rounds of appends must be undone newest first. If a 1,000-byte log grew by 500 and then 300, the
// rounds recorded 1,000 and 1,500; undoing the older one first would cut it to 1,000, and the
// newer one would then stretch it to 1,500 with zero bytes.
void restoreLogs(const std::vector<AppendedLog>& logs) {
  for (const AppendedLog& log : logs) {
    fs::resize_file(log.file, log.originalSize);
    // Comes after the resize, which itself changes the modification time.
    fs::last_write_time(log.file, log.originalTime);
  }
}

}  // namespace ravelind::bench
