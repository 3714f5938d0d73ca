/*
 * Generates one large JSON document of sessions, timelines and usage records from a seed, as input
 * for compression benchmarks. Generator::run creates one session at a time and adds its parts to
 * three separate lists, which it joins into a single object at the end. Events and usage records
 * push one shared clock forward, so times never go backwards from session to session. Repeated
 * keys and a small vocabulary compress well, while the random ids hardly do, and the mix of both
 * sets the compression ratio.
 */
#include "lzfse_mirror_corpus.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <random>
#include <string_view>

namespace ravelind::bench {

namespace {

constexpr std::array<std::string_view, 6> kModels = {"claude-opus-4-1", "claude-sonnet-4-5", "gpt-5-codex",
                                                     "gpt-5",           "deepseek-chat",     "claude-haiku-4-5"};
constexpr std::array<std::string_view, 5> kHarnesses = {"claudeCode", "codex", "deepseekHarness", "openCode", "zcode"};
constexpr std::array<std::string_view, 40> kWords = {
    "the",    "file",    "test",     "build",  "function", "error",  "update", "config", "module",  "return",
    "value",  "check",   "session",  "parser", "should",   "failed", "passed", "line",   "import",  "class",
    "change", "request", "response", "token",  "cache",    "we",     "need",   "to",     "add",     "remove",
    "read",   "write",   "path",     "now",    "let",      "me",     "look",   "at",     "compile", "output"};

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Returns about target bytes. The session count is only an upper limit, 10,000,000 / 90000 + 4 =
  // 115 for the 10 MB input; the loop ends earlier, after the session that takes the three lists
  // past the target. The surrounding object is not counted.
  std::string run(std::size_t target) {
    const int sessions = static_cast<int>(target / 90000) + 4;
    std::string sessionsJson, timelinesJson, usageJson;
    std::int64_t clock = 1754000000;
    for (int s = 0; s < sessions; ++s) {
      const std::string id = sessionId(s);
      const std::string_view model = pick(kModels);
      appendSession(sessionsJson, id, model, clock);
      std::string events;
      // The loop bound is drawn once, in the initialiser, giving 40 to 159 events. The usage loop
      // below does the same for 150 to 449 records.
      for (int e = 0, n = 40 + static_cast<int>(rng_() % 120); e < n; ++e) appendEvent(events, e, clock);
      // Timelines are an object keyed by session id, so the comma is placed here. The append
      // methods place their own whenever their list is not empty, which is why events starts empty
      // for each session.
      if (!timelinesJson.empty()) timelinesJson += ',';
      timelinesJson += "\"" + id + "\":[" + events + "]";
      for (int u = 0, n = 150 + static_cast<int>(rng_() % 300); u < n; ++u) appendUsage(usageJson, id, model, clock);
      if (sessionsJson.size() + timelinesJson.size() + usageJson.size() > target) break;
    }
    // Keys are in alphabetical order here and in the records below, and slashes in paths are
    // escaped; keep both when adding fields, as they shape the text being compressed. The clock
    // has run through all sessions by now, so generatedAt is no earlier than any event or usage
    // time.
    std::string out = "{\"accounts\":[],\"alerts\":[],\"device\":{\"id\":\"" + hex(32) +
                      "\",\"name\":\"build-box\",\"platform\":\"linux\"},\"generatedAt\":\"" + date(clock) +
                      "\",\"harnesses\":[],\"schemaVersion\":1,\"sessions\":[" + sessionsJson + "],\"timelines\":{" +
                      timelinesJson + "},\"usage\":[" + usageJson + "]}";
    return out;
  }

 private:
  // The options must not be empty, since the modulo would divide by zero.
  template <class A>
  std::string_view pick(const A& options) {
    return options[rng_() % options.size()];
  }
  // Gives 0 to below - 1, so below must be greater than 0.
  std::string number(std::uint32_t below) { return std::to_string(rng_() % below); }
  std::string hex(int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < digits; ++i) s += kHex[rng_() % 16];
    return s;
  }
  std::string base62(int digits) {
    static constexpr char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string s;
    for (int i = 0; i < digits; ++i) s += kChars[rng_() % 62];
    return s;
  }
  // Splits the time into its UTC day and the seconds since midnight: 1754000000 becomes
  // 2025-07-31T22:13:20Z.
  static std::string date(std::int64_t seconds) {
    using namespace std::chrono;
    const sys_seconds t{std::chrono::seconds(seconds)};
    const sys_days day = floor<days>(t);
    const year_month_day ymd(day);
    const hh_mm_ss time(t - day);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buffer;
  }
  // Words are joined by single spaces and consist of plain letters, so the result needs no JSON
  // escaping.
  std::string sentence(int words) {
    std::string s;
    for (int i = 0; i < words; ++i) {
      if (i) s += ' ';
      s += pick(kWords);
    }
    return s;
  }
  // The index is ignored. Sessions are told apart by the 32 random hex digits at the end, grouped
  // 8-4-4-4-12.
  std::string sessionId(int) {
    return "7f3c9a2e-4b1d-4e8a-9c6f-2d5b8e1a3c7f:" + std::string(pick(kHarnesses)) + ":" + hex(8) + "-" + hex(4) + "-" +
           hex(4) + "-" + hex(4) + "-" + hex(12);
  }

  // Takes the clock by value: a session is stamped with its start and does not move time on. The
  // last activity is set to one hour later, whatever events follow.
  void appendSession(std::string& out, const std::string& id, std::string_view model, std::int64_t clock) {
    if (!out.empty()) out += ',';
    out += "{\"contextTokens\":" + number(200000) + ",\"contextWindow\":200000,\"deviceID\":\"7f3c9a2e\"," +
           "\"errorCount\":" + number(5) + ",\"harness\":\"claudeCode\",\"harnessVersion\":\"2.0." + number(40) +
           "\",\"id\":\"" + id + "\",\"lastActivityAt\":\"" + date(clock + 3600) + "\",\"model\":\"" +
           std::string(model) + "\",\"project\":\"\\/home\\/dev\\/src\\/project-" + number(20) + "\",\"startedAt\":\"" +
           date(clock) + "\",\"status\":\"running\",\"summary\":\"" + sentence(8) + "\",\"title\":\"" + sentence(4) +
           "\",\"tokensIn\":" + number(9000000) + ",\"tokensOut\":" + number(400000) + "}";
  }

  // Moves the shared clock on by 0 to 39 seconds, so neighbouring events may have the same time.
  // The index restarts with each session, and the random suffix keeps the ids apart.
  void appendEvent(std::string& out, int index, std::int64_t& clock) {
    clock += rng_() % 40;
    if (!out.empty()) out += ',';
    out += "{\"body\":\"" + sentence(5 + static_cast<int>(rng_() % 40)) + "\",\"caption\":\"" + sentence(2) +
           "\",\"id\":\"evt-" + std::to_string(index) + "-" + base62(10) + "\",\"kind\":\"" +
           (rng_() % 3 ? "assistant" : "tool") + "\",\"outputLines\":[";
    // Adds 0 to 3 lines; the first has no leading comma, and with none the array stays empty.
    for (int i = 0, n = static_cast<int>(rng_() % 4); i < n; ++i) out += (i ? ",\"" : "\"") + sentence(6) + "\"";
    out += "],\"path\":\"src\\/" + std::string(pick(kWords)) + "_" + std::string(pick(kWords)) +
           ".cpp\",\"statusTone\":\"neutral\",\"timestamp\":\"" + date(clock) + "\",\"tokenFlow\":\"output\"," +
           "\"tokens\":" + number(5000) + "}";
  }

  // Moves the same clock on by 0 to 29 seconds. Session id and model come from the caller, so they
  // repeat through all records of a session, while the 40 random characters of the id are new each
  // time.
  void appendUsage(std::string& out, const std::string& session, std::string_view model, std::int64_t& clock) {
    clock += rng_() % 30;
    if (!out.empty()) out += ',';
    out += "{\"cacheRead\":" + number(150000) + ",\"cacheWrite\":" + number(8000) + ",\"deviceID\":\"7f3c9a2e\"," +
           "\"harness\":\"claudeCode\",\"id\":\"msg_01" + base62(22) + ":req_011C" + base62(18) + "\",\"model\":\"" +
           std::string(model) + "\",\"provider\":\"anthropic\",\"sessionID\":\"" + session + "\",\"timestamp\":\"" +
           date(clock) + "\",\"tokensIn\":" + number(12) + ",\"tokensOut\":" + number(2000) + "}";
  }

  std::mt19937 rng_;
};

}  // namespace

// A new generator per call keeps earlier calls from shifting the random sequence.
std::string makeMirrorLikeJson(std::size_t targetBytes, std::uint32_t seed) { return Generator(seed).run(targetBytes); }

}  // namespace ravelind::bench
