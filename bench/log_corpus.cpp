/*
 * Builds synthetic session logs as JSON text, one object per line, in the shapes of Claude Code
 * and Codex. LogWriter holds the random engine, the clock, the id counter and the running token
 * totals, and its append methods draw on that shared state, so the order of calls decides the
 * output. They add whole turns to the caller's string without clearing it and return how much it
 * grew. writeClaudeLog and writeCodexLog each start a new writer from the seed and let writeLog
 * gather turns in blocks until the file has reached its size.
 */
#include "log_corpus.h"

#include <chrono>
#include <ctime>
#include <fstream>

namespace ravelind::bench {

// Adds a word and a separator until the length is reached, so the result can run over by up to 18
// characters (the longest word has 17, an escape 2). Length 0 gives an empty string and draws
// nothing.
std::string LogWriter::text(std::size_t length, bool escapes) {
  static const char* kWords[] = {
      "the",  "retry", "function", "returns",           "a",           "value",  "when", "config", "path",
      "test", "build", "error",    "src/net/retry.cpp", "std::vector", "import", "=>"};
  std::string out;
  out.reserve(length + 16);
  while (out.size() < length) {
    // The 16 is the number of entries in kWords and must change with it.
    out += kWords[random_() % 16];
    // Drawn even without escapes, so the flag does not change how many numbers each word takes.
    // With escapes, 3 of 20 separators are two-character JSON escapes, written as backslash plus
    // letter or quote so that the line stays valid JSON and unbroken.
    std::uint64_t r = random_() % 20;
    if (escapes && r == 0)
      out += "\\n";
    else if (escapes && r == 1)
      out += "\\\"";
    else if (escapes && r == 2)
      out += "\\t";
    else
      out += ' ';
  }
  return out;
}

// Advances the clock first, so successive stamps strictly increase. From the default
// 1'770'000'000'000, a step of 1434 ms gives 2026-02-02T02:40:01.434Z. The time is taken in UTC,
// as the closing Z says.
std::string LogWriter::timestamp() {
  clock_ += 200 + static_cast<std::int64_t>(random_() % 5000);
  std::time_t seconds = clock_ / 1000;
  std::tm tm;
  gmtime_r(&seconds, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(clock_ % 1000));
  return buffer;
}

// The counter keeps ids of one writer distinct even when the random part repeats. The "x" marks
// where the counter ends, so 1 and 23 cannot read like 12 and 3.
std::string LogWriter::id(const char* prefix) {
  return prefix + std::to_string(++counter_) + "x" + std::to_string(random_() % 100000);
}

std::size_t LogWriter::appendClaudeTurn(std::string& out, const std::string& session) {
  return appendClaudeTurn(out, session, ClaudeTurnOptions{});
}

std::size_t LogWriter::appendClaudeTurn(std::string& out, const std::string& session,
                                        const ClaudeTurnOptions& options) {
  std::size_t before = out.size();
  // Fields shared by the message and progress lines of the turn. Only a sub-agent's lines carry an
  // agentId, and the string ends in a comma because more fields follow it.
  std::string common = (options.agentID.empty() ? std::string(R"("isSidechain":false,)")
                                                : R"("isSidechain":true,"agentId":")" + options.agentID + "\",") +
                       R"("userType":"external","cwd":"/home/ada/projects/net","sessionId":")" + session +
                       R"(","version":"2.1.39","gitBranch":"main",)";
  // Each parentUuid is a fresh id, not the uuid of an earlier line, so the lines cannot be linked
  // into a chain.
  out += R"({"parentUuid":")" + id("u") + R"(",)" + common + R"("type":"user","message":{"role":"user","content":")" +
         text(100 + random_() % 600) + R"("},"uuid":")" + id("u") + R"(","timestamp":")" + timestamp() + "\"}\n";
  int steps = options.brief ? 1 : 1 + static_cast<int>(random_() % 6);
  // Only the progress and tool result bodies are divided. The prompt, the assistant blocks and the
  // closing answer keep their full size, so a brief turn is not 20 times smaller as a whole.
  std::size_t big = options.brief ? 20 : 1;  // bodies of a brief turn are this many times smaller
  for (int step = 0; step < steps; ++step) {
    std::string message = id("msg_01");
    std::string request = id("req_011");
    // As Claude Code writes it, the cache writes split into the 5-minute and the one-hour tier.
    std::uint64_t input = random_() % 50, creation = random_() % 20000, read = random_() % 150000;
    // The +1 avoids a modulo by zero when creation is 0 and lets the one-hour tier take all of it.
    // As hour never exceeds creation, the unsigned subtraction below cannot wrap: creation 12000
    // and hour 5000 leave 7000 for the 5-minute tier.
    std::uint64_t hour = random_() % (creation + 1);
    // Stops right before the output count, so the partial and the final usage differ in that
    // number alone.
    std::string usageHead = R"({"input_tokens":)" + std::to_string(input) + R"(,"cache_creation_input_tokens":)" +
                            std::to_string(creation) + R"(,"cache_read_input_tokens":)" + std::to_string(read) +
                            R"(,"cache_creation":{"ephemeral_5m_input_tokens":)" + std::to_string(creation - hour) +
                            R"(,"ephemeral_1h_input_tokens":)" + std::to_string(hour) + R"(},"output_tokens":)";
    std::uint64_t output = random_() % 3000;
    std::string usage = usageHead + std::to_string(output) + R"(,"service_tier":"standard"})";
    // Streamed logs write the first block of a message before its output is complete.
    std::string firstUsage =
        options.streamedOutput ? usageHead + std::to_string(output / 10) + R"(,"service_tier":"standard"})" : usage;
    const char* contents[] = {R"([{"type":"thinking","thinking":")", R"([{"type":"text","text":")",
                              R"([{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":")"};
    // The three lines are blocks of one message: they share its message and request ids and repeat
    // its usage, so adding up lines would count it three times. With streamedOutput and an output
    // of 2500 they carry 250, 2500 and 2500, and only the later lines hold the final count.
    for (int part = 0; part < 3; ++part) {
      // The command text of the tool_use block sits one object deeper, inside "input", so part 2
      // needs one more closing brace than the other two.
      out += R"({"parentUuid":")" + id("a") + R"(",)" + common + R"("message":{"model":"claude-opus-4-6","id":")" +
             message + R"(","type":"message","role":"assistant","content":)" + contents[part] +
             text(200 + random_() % 1500) + (part == 2 ? R"("}}])" : R"("}])") + R"(,"stop_reason":)" +
             (part == 2 ? "\"tool_use\"" : "null") + R"(,"usage":)" + (part == 0 ? firstUsage : usage) +
             R"(},"requestId":")" + request + R"(","type":"assistant","uuid":")" + id("a") + R"(","timestamp":")" +
             timestamp() + "\"}\n";
    }
    for (int p = 0; p < 3; ++p) {
      out +=
          R"({"parentUuid":")" + id("p") + R"(",)" + common +
          R"("type":"progress","data":{"type":"hook_progress","hookEvent":"PostToolUse","hookName":"PostToolUse:Bash","command":")" +
          text((100 + random_() % 2500) / big) + R"("},"parentToolUseID":"toolu_1","uuid":")" + id("p") +
          R"(","timestamp":")" + timestamp() + "\"}\n";
    }
    // The bulk of a turn: the content takes 1000 to 40999 characters and stdout another 500 to
    // 8499, drawn separately, so the two texts differ. A brief turn cuts the content to between 50
    // and 2049.
    out +=
        R"({"parentUuid":")" + id("r") + R"(",)" + common +
        R"("type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_1","type":"tool_result","content":")" +
        text((1000 + random_() % 40000) / big) + R"(","is_error":false}]},"uuid":")" + id("r") + R"(","timestamp":")" +
        timestamp() + R"(","toolUseResult":{"stdout":")" + text((500 + random_() % 8000) / big) +
        R"(","stderr":"","interrupted":false}})" + "\n";
  }
  // The answer is a message of its own on a single line, with fixed usage that has no cache
  // creation fields at all.
  out +=
      R"({"parentUuid":")" + id("a") + R"(",)" + common + R"("message":{"model":"claude-opus-4-6","id":")" +
      id("msg_01") + R"(","type":"message","role":"assistant","content":[{"type":"text","text":")" +
      text(300 + random_() % 2000) +
      R"("}],"stop_reason":"end_turn","usage":{"input_tokens":3,"cache_read_input_tokens":90000,"output_tokens":400}},"requestId":")" +
      id("req_011") + R"(","type":"assistant","uuid":")" + id("a") + R"(","timestamp":")" + timestamp() + "\"}\n";
  // The requested bytes go into the backup file name. Without them the backups are an empty
  // object.
  std::string backups = options.snapshotBytes == 0 ? std::string("{}")
                                                   : R"({"src/net/retry.cpp":{"backupFileName":")" +
                                                         text(options.snapshotBytes) + R"(","version":3}})";
  // This line leaves out the common fields, so it names no session and no working directory.
  out += R"({"type":"file-history-snapshot","messageId":")" + id("m") + R"(","snapshot":{"trackedFileBackups":)" +
         backups + R"(,"timestamp":")" + timestamp() + R"("},"isSnapshotUpdate":false})" + "\n";
  return out.size() - before;
}

// Writes two lines. The second, turn_context, is the one that names the model; the lines of
// appendCodexTurn do not, so this has to come before the first turn of a log.
std::size_t LogWriter::appendCodexMeta(std::string& out, const std::string& session) {
  std::size_t before = out.size();
  out +=
      R"({"timestamp":")" + timestamp() + R"(","type":"session_meta","payload":{"id":")" + session +
      R"(","cwd":"/home/ada/projects/net","originator":"codex_cli_rs","cli_version":"0.125.0","source":"cli","model_provider":"openai","creator_account_id":"user-1","base_instructions":{"text":")" +
      text(12000) + R"("},"git":{"commit_hash":"abc","branch":"main"}}})" + "\n";
  out += R"({"timestamp":")" + timestamp() +
         R"(","type":"turn_context","payload":{"cwd":"/home/ada","model":"gpt-5.5","effort":"high"}})" + "\n";
  return out.size() - before;
}

std::size_t LogWriter::appendCodexTurn(std::string& out) { return appendCodexTurn(out, false); }

std::size_t LogWriter::appendCodexTurn(std::string& out, bool brief) {
  std::size_t before = out.size();
  // Kept in a variable because the same prompt is written twice, as a response_item and as an
  // event_msg. The reply below is doubled in the same way.
  std::string prompt = text(100 + random_() % 800);
  out += R"({"timestamp":")" + timestamp() +
         R"(","type":"event_msg","payload":{"type":"task_started","model_context_window":258400}})" + "\n";
  out +=
      R"({"timestamp":")" + timestamp() +
      R"(","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
      prompt + R"("}]}})" + "\n";
  out += R"({"timestamp":")" + timestamp() + R"(","type":"event_msg","payload":{"type":"user_message","message":")" +
         prompt + R"(","images":[]}})" + "\n";
  int steps = brief ? 1 : 1 + static_cast<int>(random_() % 8);
  std::size_t big = brief ? 20 : 1;
  for (int step = 0; step < steps; ++step) {
    out += R"({"timestamp":")" + timestamp() +
           R"(","type":"response_item","payload":{"type":"reasoning","summary":[],"encrypted_content":")" +
           text((500 + random_() % 3000) / big, false) + R"("}})" + "\n";
    // The arguments are JSON inside a JSON string. An escape from text() would be undone by the
    // outer parse and leave a bare quote or line break in the inner JSON, so escapes are off here.
    out +=
        R"({"timestamp":")" + timestamp() +
        R"(","type":"response_item","payload":{"type":"function_call","name":"exec_command","arguments":"{\"cmd\":\")" +
        text(50 + random_() % 200, false) + R"(\"}","call_id":"call_1"}})" + "\n";
    out += R"({"timestamp":")" + timestamp() +
           R"(","type":"response_item","payload":{"type":"function_call_output","call_id":"call_1","output":")" +
           text((500 + random_() % 30000) / big) + R"("}})" + "\n";
    std::int64_t in = 10000 + static_cast<std::int64_t>(random_() % 40000),
                 outTokens = static_cast<std::int64_t>(random_() % 2000);
    // The totals run on across steps and turns and are never reset, so one writer should serve one
    // session. Inputs of 10001 and then 20001 give a total of 30002 with 15001 cached, while the
    // last usage shows 20001 with 10000 cached. As halves round down, the per-step cached counts
    // can add up to less than the total.
    totalIn_ += in;
    totalOut_ += outTokens;
    out +=
        R"({"timestamp":")" + timestamp() +
        R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
        std::to_string(totalIn_) + R"(,"cached_input_tokens":)" + std::to_string(totalIn_ / 2) +
        R"(,"output_tokens":)" + std::to_string(totalOut_) + R"(,"reasoning_output_tokens":0,"total_tokens":)" +
        std::to_string(totalIn_ + totalOut_) + R"(},"last_token_usage":{"input_tokens":)" + std::to_string(in) +
        R"(,"cached_input_tokens":)" + std::to_string(in / 2) + R"(,"output_tokens":)" + std::to_string(outTokens) +
        R"(,"reasoning_output_tokens":0,"total_tokens":)" + std::to_string(in + outTokens) +
        R"(},"model_context_window":258400},"rate_limits":{"limit_id":"codex","primary":{"used_percent":12.0,"window_minutes":300,"resets_at":1900000000},"secondary":{"used_percent":40.0,"window_minutes":10080,"resets_at":1900500000},"plan_type":"plus"}}})" +
        "\n";
  }
  std::string reply = text(200 + random_() % 2000);
  out += R"({"timestamp":")" + timestamp() + R"(","type":"event_msg","payload":{"type":"agent_message","message":")" +
         reply + R"("}})" + "\n";
  out +=
      R"({"timestamp":")" + timestamp() +
      R"(","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
      reply + R"("}]}})" + "\n";
  out += R"({"timestamp":")" + timestamp() +
         R"(","type":"event_msg","payload":{"type":"task_complete","last_agent_message":"done"}})" + "\n";
  return out.size() - before;
}

namespace {

// The target is a lower bound: turns stay whole, so the file can exceed it by less than one turn,
// and a header already that long is written alone. appendTurn must add at least one byte per call,
// or the loops would not end.
template <class AppendTurn>
std::size_t writeLog(const std::filesystem::path& file, std::size_t bytes, std::string header, AppendTurn appendTurn) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::size_t written = header.size();
  out << header;
  std::string block;
  while (written < bytes) {
    // Clearing the block lets its memory be used again. A block closes once it holds 1 MiB or
    // completes the target, which keeps memory small for large logs.
    block.clear();
    while (block.size() < (1 << 20) && written + block.size() < bytes) appendTurn(block);
    out << block;
    written += block.size();
  }
  return written;
}

}  // namespace

std::size_t writeClaudeLog(const std::filesystem::path& file, std::size_t bytes, std::uint64_t seed) {
  LogWriter writer(seed);
  // Adding the seed to a 12-digit number keeps the last group of the id at 12 digits for small
  // seeds: seed 1 ends in 100000000001.
  std::string session = "5e1f0c2a-0000-4000-8000-" + std::to_string(100000000000 + seed);
  return writeLog(file, bytes, "", [&](std::string& block) { writer.appendClaudeTurn(block, session); });
}

std::size_t writeCodexLog(const std::filesystem::path& file, std::size_t bytes, std::uint64_t seed) {
  LogWriter writer(seed);
  std::string header;
  // The header comes from the same writer as the turns, so the clock and the random sequence
  // continue from it, and its bytes count towards the target.
  writer.appendCodexMeta(header, "019e1625-789d-76c0-80ab-" + std::to_string(100000000000 + seed));
  return writeLog(file, bytes, header, [&](std::string& block) { writer.appendCodexTurn(block); });
}

}  // namespace ravelind::bench
