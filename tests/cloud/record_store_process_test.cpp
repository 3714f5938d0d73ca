// Several processes on one embedded store: racing saves, and a writer killed in the middle.
// Every child opens the store itself after the fork (a connection must not cross a fork).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "cloud/embedded_record_store.h"
#include "cloud/record_store_test_support.h"
#include "support/in_child.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::kZone;
using testing::pairingRecord;
using testing::TempDir;

// One pipe; closed ends are -1.
struct Pipe {
  std::array<int, 2> ends{-1, -1};
  Pipe() {
    if (::pipe(ends.data()) != 0) throw std::runtime_error("pipe");
  }
  ~Pipe() {
    for (int end : ends) {
      if (end >= 0) ::close(end);
    }
  }
  void send(int count = 1) const {
    for (int i = 0; i < count; ++i) {
      char byte = 'x';
      if (::write(ends[1], &byte, 1) != 1) throw std::runtime_error("write");
    }
  }
  // Waits for `count` bytes; false when the writing side went away first.
  bool receive(int count = 1) const {
    for (int i = 0; i < count; ++i) {
      char byte = 0;
      if (::read(ends[0], &byte, 1) != 1) return false;
    }
    return true;
  }
  void closeWriting() {
    ::close(ends[1]);
    ends[1] = -1;
  }
};

// Exit statuses of a racing child.
constexpr int kSaved = 0;
constexpr int kRefused = 14;

TEST(RecordStoreProcesses, OfTwoRacingSavesExactlyOneWins) {
  struct Case {
    const char* name;
    bool existing;  // false: a fresh file, both set it up and both create the record
  } cases[] = {{"both update one fetched record", true}, {"both create a record in a new file", false}};
  constexpr int kRounds = 6;
  for (const auto& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      TempDir dir;
      fs::path file = dir.path() / "records.sqlite3";
      if (c.existing) {
        EmbeddedRecordStore store(file);
        store.saveZone(kZone);
        ASSERT_FALSE(store.saveRecord(kZone, pairingRecord("pair-1", "open")).front().error);
      }
      Pipe ready;
      Pipe go;
      std::array<pid_t, 2> children{};
      for (int child = 0; child < 2; ++child) {
        children[static_cast<std::size_t>(child)] = testing::startChild([&, child] {
          std::string role = "claimed by " + std::to_string(child);
          std::optional<EmbeddedRecordStore> store;
          Record record = pairingRecord("pair-1", role);
          if (c.existing) {
            store.emplace(file);
            record = store->fetchRecord(kZone, "pair-1");
            record.fields["role"] = role;
            record.fields["proof"] = RecordBytes(5'000, static_cast<std::uint8_t>(child));
          }
          ready.send();
          if (!go.receive()) return 90;
          if (!c.existing) {
            store.emplace(file);
            store->saveZone(kZone);
          }
          auto results = store->saveRecord(kZone, record);
          if (!results.front().error) return kSaved;
          return isRecordStoreError(*results.front().error, RecordStoreErrorCode::serverRecordChanged) ? kRefused : 91;
        });
      }
      ASSERT_TRUE(ready.receive(2));
      go.send(2);
      std::array<int, 2> statuses{testing::waitForChild(children[0]), testing::waitForChild(children[1])};
      std::sort(statuses.begin(), statuses.end());
      ASSERT_EQ(statuses, (std::array<int, 2>{kSaved, kRefused}));

      // The record is the winner's, whole.
      Record stored = EmbeddedRecordStore(file).fetchRecord(kZone, "pair-1");
      const std::string& role = *stored.get<std::string>("role");
      ASSERT_TRUE(role == "claimed by 0" || role == "claimed by 1") << role;
      if (c.existing) {
        auto winner = static_cast<std::uint8_t>(role.back() - '0');
        EXPECT_EQ(*stored.get<RecordBytes>("proof"), RecordBytes(5'000, winner));
      }
      EXPECT_EQ(stored.fields.size(), pairingRecord("x").fields.size());
    }
  }
}

// The generation a record was saved with: every field says it.
Record generationRecord(const std::string& name, int generation) {
  Record record;
  record.type = "FleetMirror";
  record.name = name;
  record.fields["generation"] = std::to_string(generation);
  record.fields["generatedAt"] = Date(std::chrono::seconds(generation));
  record.fields["payload"] = FileAttachment::fromBytes(RecordBytes(300'000, static_cast<std::uint8_t>(generation)));
  return record;
}

// The generation every field of the record agrees on, or -1 when they disagree or one is missing.
int generationOf(const Record& record) {
  const auto* text = record.get<std::string>("generation");
  const auto* date = record.get<Date>("generatedAt");
  const auto* payload = record.get<FileAttachment>("payload");
  if (text == nullptr || date == nullptr || payload == nullptr || payload->bytes() == nullptr) return -1;
  int generation = std::stoi(*text);
  bool whole = *date == Date(std::chrono::seconds(generation)) &&
               *payload->bytes() == RecordBytes(300'000, static_cast<std::uint8_t>(generation));
  return whole ? generation : -1;
}

TEST(RecordStoreProcesses, AWriterKilledInTheMiddleLeavesEveryRecordAsItWasOrAsSaved) {
  constexpr int kRounds = 12;
  constexpr int kRecords = 3;
  constexpr int kMostSaves = 3'000;  // fewer than a pipe holds, so the child never blocks on it
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    fs::path file = dir.path() / "records.sqlite3";
    {
      EmbeddedRecordStore store(file);
      store.saveZone(kZone);
      for (int r = 0; r < kRecords; ++r) {
        ASSERT_FALSE(store.saveRecord(kZone, generationRecord("mirror-" + std::to_string(r), 0)).front().error);
      }
    }
    Pipe progress;
    pid_t child = testing::startChild([&] {
      EmbeddedRecordStore store(file);
      // Saves go round the records; one byte after each confirmed save.
      for (int save = 0; save < kMostSaves; ++save) {
        std::string name = "mirror-" + std::to_string(save % kRecords);
        Record record = store.fetchRecord(kZone, name);
        Record next = generationRecord(name, generationOf(record) + 1);
        next.changeTag = record.changeTag;
        if (store.saveRecord(kZone, next).front().error) return 1;
        progress.send();
      }
      return 0;
    });
    progress.closeWriting();
    ASSERT_TRUE(progress.receive(1 + round % 4));
    if (round % 2 == 1) {
      // Kill at a moment found by trying to take the write lock without waiting: as soon as the
      // child holds it (inside a save's transaction), or as soon as it let it go again (a save
      // just ended, or one with two transactions is between them).
      bool atRelease = round % 4 == 3;
      testing::RawDatabase probe(file);
      probe.setBusyTimeout(0);
      bool seenBusy = false;
      for (int attempt = 0; attempt < 1'000'000; ++attempt) {
        bool busy = false;
        try {
          probe.execute("BEGIN IMMEDIATE");
          probe.execute("ROLLBACK");
        } catch (const std::runtime_error&) {
          busy = true;
        }
        if (busy && !atRelease) break;
        if (!busy && seenBusy) break;
        seenBusy = seenBusy || busy;
      }
    }
    ::kill(child, SIGKILL);
    testing::waitForChild(child);
    int confirmed = 1 + round % 4;
    while (progress.receive()) ++confirmed;

    EmbeddedRecordStore store(file);
    EXPECT_EQ(testing::RawDatabase(file).query("PRAGMA integrity_check")[0][0], "ok");
    for (int r = 0; r < kRecords; ++r) {
      SCOPED_TRACE(r);
      // Saves before the kill are kept; the one in flight for this record is there or not at all.
      int expected = confirmed > r ? (confirmed - r + kRecords - 1) / kRecords : 0;
      int generation = generationOf(store.fetchRecord(kZone, "mirror-" + std::to_string(r)));
      bool inFlight = confirmed % kRecords == r;
      EXPECT_TRUE(generation == expected || (inFlight && generation == expected + 1))
          << "generation " << generation << ", confirmed saves " << confirmed;
    }
  }
}

}  // namespace
}  // namespace ravelind
