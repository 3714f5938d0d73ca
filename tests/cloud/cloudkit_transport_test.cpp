// The transport's rules: when it prepares, what it checks, how it reads the store's answers.
// A scripted store gives the answers a real store cannot be made to give; the embedded store
// shows the same rules end to end.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "cloud/cloud_configuration.h"
#include "cloud/cloudkit_transport.h"
#include "cloud/embedded_record_store.h"
#include "cloud/record_store_test_support.h"
#include "model/fleet_error.h"
#include "platform/paths.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

using testing::expectStoreError;
using testing::pairingRecord;
using testing::TempDir;
using testing::thrownError;

// All errors made here carry the same text, so a test can build the expected error separately and
// compare it whole with the one that was thrown.
Error storeError(RecordStoreErrorCode code) { return recordStoreError(code, "scripted"); }

// Answers as scripted and counts what it was asked. Fails the test when two calls overlap.
class ScriptedStore final : public RecordStore {
 public:
  // The defaults describe an account that is available and a zone that already exists, so
  // preparation passes untouched. The three functions start empty, and calling an empty
  // std::function throws std::bad_function_call, so a test must set each one its operations reach.
  struct Script {
    AccountStatus account = AccountStatus::available;
    // When set, this is thrown and the status above is not looked at.
    std::optional<Error> accountFailure;
    std::vector<std::string> zones{std::string(kCloudZoneName)};
    std::optional<Error> zoneSaveFailure;
    std::function<Record(std::string_view)> fetch;
    std::function<std::vector<RecordResult>(const Record&)> save;
    std::function<std::vector<RecordResult>(std::span<const std::string>)> remove;
  };
  // Kept outside the store because the transport creates its stores itself: the counts add up over
  // all stores opened in a test and can be read after a store is gone. They are atomic because one
  // test calls from four threads.
  struct Calls {
    std::atomic<int> opened{0}, zoneSaves{0}, fetches{0}, saves{0}, deletes{0}, overlaps{0};
  };

  // The script is copied and the counters are shared. A change to the fixture's script therefore
  // reaches only stores opened afterwards, not one that is already open.
  ScriptedStore(const Script& script, Calls& calls) : script_(script), calls_(calls) { ++calls_.opened; }

  AccountStatus accountStatus() override {
    Call call(*this);
    if (script_.accountFailure) throw *script_.accountFailure;
    return script_.account;
  }
  std::string userRecordName() override {
    Call call(*this);
    return "_user";
  }
  std::vector<std::string> zoneNames() override {
    Call call(*this);
    return script_.zones;
  }
  // The count goes up before the scripted failure is thrown, so refused saves are counted too. The
  // zone is not added to the scripted list.
  void saveZone(std::string_view zone) override {
    Call call(*this);
    EXPECT_EQ(zone, kCloudZoneName);
    ++calls_.zoneSaves;
    if (script_.zoneSaveFailure) throw *script_.zoneSaveFailure;
  }
  Record fetchRecord(std::string_view zone, std::string_view name) override {
    Call call(*this);
    EXPECT_EQ(zone, kCloudZoneName);
    ++calls_.fetches;
    return script_.fetch(name);
  }
  std::vector<RecordResult> saveRecord(std::string_view zone, const Record& record) override {
    Call call(*this);
    EXPECT_EQ(zone, kCloudZoneName);
    ++calls_.saves;
    return script_.save(record);
  }
  std::vector<RecordResult> deleteRecords(std::string_view zone, std::span<const std::string> names) override {
    Call call(*this);
    EXPECT_EQ(zone, kCloudZoneName);
    ++calls_.deletes;
    return script_.remove(names);
  }

 private:
  // Marks the store as busy for the length of one call. The destructor clears the mark also when
  // the scripted answer throws, so a failing call does not make the next one look like an overlap.
  struct Call {
    explicit Call(ScriptedStore& store) : store_(store) {
      // exchange returns the value from before: true means another call was still inside when this
      // one came in.
      if (store_.inside_.exchange(true)) ++store_.calls_.overlaps;
      // Long enough for another thread to come in if the transport let it.
      std::this_thread::yield();
    }
    ~Call() { store_.inside_ = false; }
    ScriptedStore& store_;
  };
  Script script_;
  Calls& calls_;
  // Belongs to one store, so calls into two different stores would not be seen as overlapping. The
  // concurrency test therefore also checks that just one store was opened.
  std::atomic<bool> inside_{false};
};

// A transport made here holds callbacks that point back into the fixture, so it must not outlive
// the test. Transports declared in a test body go before the fixture does.
struct TransportFixture : ::testing::Test {
  ScriptedStore::Script script;
  ScriptedStore::Calls calls;
  int flagReads = 0;
  bool enabled = true;

  // Both callbacks read the fixture when they are called, not when the transport is made. A test
  // may still change the script before the first operation, or flip `enabled` between operations.
  CloudKitTransport transport() {
    return CloudKitTransport([this] { return std::make_unique<ScriptedStore>(script, calls); },
                             [this] {
                               ++flagReads;
                               return enabled;
                             });
  }
};

void expectFleetError(const Error& error, FleetError::Case kase, const std::string& description) {
  EXPECT_EQ(error.domain(), FleetError::kDomain);
  EXPECT_EQ(error.code(), static_cast<int>(kase));
  EXPECT_EQ(error.description(), description);
}

TEST(CloudConfiguration, OnlyThreeSpellingsSwitchCloudAccessOn) {
  const char* saved = std::getenv("RAVELIND_CLOUDKIT_ENABLED");
  // The text is copied because the pointer from getenv may no longer be valid once setenv or
  // unsetenv has changed the variable.
  std::optional<std::string> restore = saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
  // The comparison is exact: another letter case or a space at either end means off.
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"YES", true},  {"true", true}, {"1", true},   {"yes", false}, {"TRUE", false}, {"True", false},
               {"Yes", false}, {" 1", false},  {"1 ", false}, {"0", false},   {"", false},     {"on", false}};
  for (const auto& c : cases) {
    ::setenv("RAVELIND_CLOUDKIT_ENABLED", c.value, 1);
    EXPECT_EQ(cloudAccessEnabled(), c.on) << "'" << c.value << "'";
  }
  ::unsetenv("RAVELIND_CLOUDKIT_ENABLED");
  EXPECT_FALSE(cloudAccessEnabled());
  // Nothing needs restoring when the variable was absent at the start, because the test has just
  // unset it.
  if (restore) ::setenv("RAVELIND_CLOUDKIT_ENABLED", restore->c_str(), 1);
}

TEST(CloudConfiguration, TheRecordStoreFileIsTheSettingOrInTheDataFolder) {
  const char* saved = std::getenv("RAVELIND_RECORD_STORE");
  std::optional<std::string> restore = saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("RAVELIND_RECORD_STORE", "/srv/shared/records.sqlite3", 1);
  EXPECT_EQ(recordStoreFile(), "/srv/shared/records.sqlite3");
  ::setenv("RAVELIND_RECORD_STORE", "relative.sqlite3", 1);
  // A relative setting is taken from the current folder and comes back as an absolute path.
  EXPECT_EQ(recordStoreFile(), std::filesystem::current_path() / "relative.sqlite3");
  // An empty setting counts as none. The unset case runs last, so the variable is already gone at
  // the end if it was not there at the start.
  for (bool set : {true, false}) {
    if (set)
      ::setenv("RAVELIND_RECORD_STORE", "", 1);
    else
      ::unsetenv("RAVELIND_RECORD_STORE");
    EXPECT_EQ(recordStoreFile(), paths::dataDirectory() / "cloud" / "records.sqlite3");
  }
  if (restore) ::setenv("RAVELIND_RECORD_STORE", restore->c_str(), 1);
}

TEST_F(TransportFixture, CloudAccessOffStopsEveryOperationButAnEmptyDelete) {
  enabled = false;
  CloudKitTransport cloud = transport();
  // With no names there is nothing to ask the store, so the call returns before it even reads the
  // flag. It has to come first, while the count is still zero.
  cloud.deleteRecords({});
  EXPECT_EQ(flagReads, 0);
  expectFleetError(thrownError([&] { cloud.prepareDatabase(); }), FleetError::Case::configuration,
                   kCloudDisabledMessage);
  expectFleetError(thrownError([&] { (void)cloud.fetchRecord("x"); }), FleetError::Case::configuration,
                   kCloudDisabledMessage);
  expectFleetError(thrownError([&] { cloud.deleteRecords({"x"}); }), FleetError::Case::configuration,
                   kCloudDisabledMessage);
  // The flag is checked before the store is created, so a switched-off cloud never opens one.
  EXPECT_EQ(calls.opened, 0);
}

TEST_F(TransportFixture, AccountStatusDecidesWhetherPreparationGoesOn) {
  struct Case {
    const char* name;
    AccountStatus status;
    std::optional<Error> failure;
    std::optional<Error> expected;  // none: prepared
  } cases[] = {
      {"available", AccountStatus::available, std::nullopt, std::nullopt},
      {"no account", AccountStatus::noAccount, std::nullopt, FleetError::notAuthenticated()},
      {"restricted", AccountStatus::restricted, std::nullopt, FleetError::notAuthenticated()},
      {"could not determine", AccountStatus::couldNotDetermine, std::nullopt,
       FleetError::network(kCloudUnavailableMessage)},
      {"temporarily unavailable", AccountStatus::temporarilyUnavailable, std::nullopt,
       FleetError::network(kCloudUnavailableMessage)},
      {"the status call fails", AccountStatus::available, Error("Network", 7, "offline"),
       Error("Network", 7, "offline")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script.account = c.status;
    script.accountFailure = c.failure;
    CloudKitTransport cloud = transport();
    if (!c.expected) {
      EXPECT_NO_THROW(cloud.prepareDatabase());
      continue;
    }
    // The second attempt uses the same transport, to show that the first failure left it neither
    // half prepared nor stuck.
    for (int attempt = 0; attempt < 2; ++attempt) {
      Error error = thrownError([&] { (void)cloud.userRecordName(); });
      EXPECT_EQ(error, *c.expected);
    }
  }
  // A failed preparation keeps nothing: each attempt read the flag and opened the store again.
  EXPECT_EQ(flagReads, 1 + 5 * 2);
  // 11 in all: one for the available case, then two attempts for each of the five failing cases.
  // The fixture's counters run on through the whole table.
  EXPECT_EQ(calls.opened, 1 + 5 * 2);
}

TEST_F(TransportFixture, TheZoneIsSavedOnlyWhenMissing) {
  // The default script already lists the zone, so this preparation has no reason to save it.
  transport().prepareDatabase();
  EXPECT_EQ(calls.zoneSaves, 0);

  script.zones = {"Other"};
  script.zoneSaveFailure = storeError(RecordStoreErrorCode::limitExceeded);
  CloudKitTransport cloud = transport();
  for (int attempt = 0; attempt < 2; ++attempt) {
    expectStoreError(thrownError([&] { cloud.prepareDatabase(); }), RecordStoreErrorCode::limitExceeded);
  }
  // Both attempts got as far as saving the zone, so a refused save is not remembered as done.
  EXPECT_EQ(calls.zoneSaves, 2);
}

TEST_F(TransportFixture, OnePreparationServesTheTransportsWholeLife) {
  script.fetch = [](std::string_view) -> Record { throw storeError(RecordStoreErrorCode::unknownItem); };
  script.save = [](const Record& r) { return std::vector<RecordResult>{{r.name, std::nullopt, "tag"}}; };
  script.remove = [](std::span<const std::string>) { return std::vector<RecordResult>{}; };
  CloudKitTransport cloud = transport();
  cloud.prepareDatabase();
  enabled = false;  // would fail any check made again
  EXPECT_EQ(cloud.userRecordName(), "_user");
  EXPECT_EQ(cloud.fetchRecord("missing"), std::nullopt);
  cloud.saveRecord(pairingRecord("pair-1"));
  cloud.deleteRecords({"pair-1"});
  // The first call read the flag and opened the store; the four operations after it used that
  // result, even with the flag now off.
  EXPECT_EQ(flagReads, 1);
  EXPECT_EQ(calls.opened, 1);
}

TEST_F(TransportFixture, ASaveCountsOnlyWhenTheStoreConfirmsThisRecord) {
  Record record = pairingRecord("pair-1");
  struct Case {
    const char* name;
    std::vector<RecordResult> answer;
    std::optional<Error> expected;
  } cases[] = {
      {"confirmed", {{"pair-1", std::nullopt, "tag"}}, std::nullopt},
      {"no result at all", {}, FleetError::network(kCloudUnconfirmedMessage)},
      {"results for other records only",
       {{"pair-2", std::nullopt, "tag"}},
       FleetError::network(kCloudUnconfirmedMessage)},
      {"refused",
       {{"pair-2", std::nullopt, "tag"}, {"pair-1", storeError(RecordStoreErrorCode::serverRecordChanged), {}}},
       storeError(RecordStoreErrorCode::serverRecordChanged)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script.save = [&](const Record& saved) {
      EXPECT_EQ(saved, record);
      return c.answer;
    };
    // Each case needs a transport of its own, because a store keeps the script it was opened with.
    CloudKitTransport cloud = transport();
    if (c.expected) {
      EXPECT_EQ(thrownError([&] { cloud.saveRecord(record); }), *c.expected);
    } else {
      EXPECT_NO_THROW(cloud.saveRecord(record));
    }
  }
}

TEST_F(TransportFixture, FetchAndDeleteTakeAMissingRecordAsNoFailure) {
  script.fetch = [](std::string_view name) -> Record {
    if (name == "gone") throw storeError(RecordStoreErrorCode::unknownItem);
    throw storeError(RecordStoreErrorCode::zoneNotFound);
  };
  script.remove = [](std::span<const std::string> names) {
    std::vector<RecordResult> results;
    for (const std::string& name : names) {
      std::optional<Error> error;
      if (name.starts_with("gone")) error = storeError(RecordStoreErrorCode::unknownItem);
      // The error carries the record's name, so the test can tell which of several failures was
      // reported.
      if (name.starts_with("bad")) error = recordStoreError(RecordStoreErrorCode::invalidArguments, name);
      results.push_back({name, error, std::nullopt});
    }
    return results;
  };
  CloudKitTransport cloud = transport();
  EXPECT_EQ(cloud.fetchRecord("gone"), std::nullopt);
  expectStoreError(thrownError([&] { (void)cloud.fetchRecord("other"); }), RecordStoreErrorCode::zoneNotFound);
  EXPECT_NO_THROW(cloud.deleteRecords({"a", "gone-1", "b", "gone-2"}));
  // "gone" is passed over as already deleted, then "bad-1" is the first real failure and is the
  // one thrown. "bad-2" is not reported.
  Error error = thrownError([&] { cloud.deleteRecords({"gone", "bad-1", "a", "bad-2"}); });
  EXPECT_EQ(error, recordStoreError(RecordStoreErrorCode::invalidArguments, "bad-1"));
}

TEST_F(TransportFixture, OperationsRunOneAtATime) {
  script.fetch = [](std::string_view) -> Record { throw storeError(RecordStoreErrorCode::unknownItem); };
  script.save = [](const Record& r) { return std::vector<RecordResult>{{r.name, std::nullopt, "tag"}}; };
  CloudKitTransport cloud = transport();
  {
    // jthread joins when it is destroyed, so the end of this block waits for all four threads
    // before the counters are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          (void)cloud.fetchRecord("x");
          cloud.saveRecord(pairingRecord("x"));
        }
      });
    }
  }
  EXPECT_EQ(calls.overlaps, 0);
  // The threads also race for the first operation, and still only one of them prepares.
  EXPECT_EQ(calls.opened, 1);
  // 4 threads with 200 rounds each make 800 saves; none was lost or repeated.
  EXPECT_EQ(calls.saves, 800);
}

TEST(CloudKitTransportOverEmbeddedStore, RecordsGoThroughTheProgramsZone) {
  TempDir dir;
  auto file = dir.path() / "records.sqlite3";
  auto open = [&] { return std::make_unique<EmbeddedRecordStore>(file); };
  CloudKitTransport cloud(open, [] { return true; });
  std::string user = cloud.userRecordName();
  // The first operation prepared the zone. The name is spelled out here rather than taken from the
  // constant, so a change to the constant fails this test.
  EXPECT_EQ(EmbeddedRecordStore(file).zoneNames(), std::vector<std::string>{"Ravelind-v1"});

  EXPECT_EQ(cloud.fetchRecord("pair-1"), std::nullopt);
  cloud.saveRecord(pairingRecord("pair-1"));
  std::optional<Record> fetched = cloud.fetchRecord("pair-1");
  ASSERT_TRUE(fetched);
  // A second process's view: another transport over the same file.
  CloudKitTransport other(open, [] { return true; });
  EXPECT_EQ(other.userRecordName(), user);
  // Both transports now hold the same version of pair-1. This one saves first, which makes the
  // version in `fetched` out of date.
  Record claimed = *other.fetchRecord("pair-1");
  claimed.fields["state"] = std::string("claimed");
  other.saveRecord(claimed);
  fetched->fields["state"] = std::string("complete");
  expectStoreError(thrownError([&] { cloud.saveRecord(*fetched); }), RecordStoreErrorCode::serverRecordChanged);
  // A record built anew, not fetched, does not overwrite an existing one of the same name either.
  expectStoreError(thrownError([&] { cloud.saveRecord(pairingRecord("pair-1")); }),
                   RecordStoreErrorCode::serverRecordChanged);
  // Neither refused save left a trace: the other transport's value still stands.
  EXPECT_EQ(*cloud.fetchRecord("pair-1")->get<std::string>("state"), "claimed");

  cloud.saveRecord(pairingRecord("pair-2"));
  // pair-9 was never saved. It must not stop the deletion of pair-2, which comes after it.
  cloud.deleteRecords({"pair-1", "pair-9", "pair-2"});
  EXPECT_EQ(cloud.fetchRecord("pair-1"), std::nullopt);
  EXPECT_EQ(cloud.fetchRecord("pair-2"), std::nullopt);
}

}  // namespace
}  // namespace ravelind
