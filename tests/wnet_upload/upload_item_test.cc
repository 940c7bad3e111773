// What the upload engine decides without a peer: the upload key and the channel a URL carries, the
// job record and the choice of job, the resume entry's tags and match rule, and the upload item's
// states and notices driven by a job that only records what it is asked.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "veklib/clock.h"
#include "veklib/utf8.h"
#include "wNet/filexfer/upload/upload_db_entry.h"
#include "wNet/filexfer/upload/upload_item_impl.h"
#include "wNet/filexfer/upload/upload_job_factory.h"
#include "wNet/filexfer/upload/upload_key.h"
#include "wNet/filexfer/upload/upload_protocol.h"
#include "wNet/filexfer/upload/upload_response_entity.h"
#include "wnetutils/digest.h"
#include "wnetutils/vorl_crypto_util.h"

namespace wnet_upload_test {
namespace {

using wXfer::UploadState;

// The tests feed hand-made parameters, entries and events to the upload engine and compare the
// results with values worked out by hand; many start from the parameters filled here. The key
// tests depend on whether a WNetCryptoUtilImp object is alive, since that decides between a
// SHA-256 digest and the fallback. The item tests put an UploadItemImpl between a job that records
// calls and an observer that records notices. They then drive it from the host's side (Pause,
// Resume, Cancel) and from the job's side (the On... methods), and compare both records in order.
xqv::ref_auto_ptr<wXfer::UploadUrlParameters> FileUpload(const std::string& url, const std::string& path) {
  xqv::ref_auto_ptr<wXfer::UploadUrlParameters> params(new wXfer::UploadUrlParameters());
  params->url = url;
  params->path = Vek::FilePath(path);
  params->id = Vek::CStringT<wchar_t>(L"id-1");
  params->file_name = "f.bin";
  return params;
}

// ---- Keys ---------------------------------------------------------------------------------------

TEST(UploadKey, TheParametersKeyDigestsTheUrlAndPathAndDegradesToTheTextItself) {
  auto params = FileUpload("https://h/up", "/data/é.bin");
  {
    // The digest is available only while this object lives. After the block GetWNetCryptoUtil() is
    // null again, and the key is the undigested text.
    QV_webservice::WNetCryptoUtilImp crypto;
    EXPECT_EQ(params->MakeUploadKey(), wnetutils::Sha256Hex("https://h/up|/data/é.bin"));
    params->source_kind = wXfer::UploadUrlParameters::kSourceBuffer;
    params->data.assign(12, 'x');
    // For a buffer, "bytes_" and its size stand where the path would be. The content is not part
    // of the key, so two buffers of 12 bytes for one URL share a key.
    EXPECT_EQ(params->MakeUploadKey(), wnetutils::Sha256Hex("https://h/up|bytes_12"));
    params->service_context_flag = true;
    params->service_context.user_jid = "u@x";
    params->service_context.share_jid = "s@x";
    params->service_context.key_tail = "tail";
    params->channel_type = 7;
    // With the service context on, the key is made of user, share, channel, URL and tail; neither
    // the path nor the buffer size enters it.
    EXPECT_EQ(params->MakeUploadKey(), wnetutils::Sha256Hex("u@x|s@x|7|https://h/up|tail"));
    params->upload_key = "given";
    // A key given by the caller wins over every derived one and is returned without hashing.
    EXPECT_EQ(params->MakeUploadKey(), "given");
  }
  ASSERT_EQ(GetWNetCryptoUtil(), nullptr);
  auto plain = FileUpload("https://h/up", "/data/f.bin");
  EXPECT_EQ(plain->MakeUploadKey(), "https://h/up|/data/f.bin");
}

TEST(UploadKey, TheManagersKeyFallsBackToSixteenHexDigitsOfFnv1a) {
  // An object left alive by another test would switch the keys below to SHA-256, so its absence is
  // asserted first.
  ASSERT_EQ(GetWNetCryptoUtil(), nullptr);
  const std::string key = wXfer::HashUploadKey("u", "s", 3, "https://h/a", "t");
  ASSERT_EQ(key.size(), 16u);
  // The fallback hash has 32 bits, which fill eight hex digits; the leading eight are zeros.
  EXPECT_EQ(key.substr(0, 8), "00000000");
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(key, wXfer::HashUploadKey("u", "s", 3, "https://h/a", "t"));
  // An empty tail must give another key, which shows that the tail enters the hash.
  EXPECT_NE(key, wXfer::HashUploadKey("u", "s", 3, "https://h/a", ""));
  // FNV-1a of "a": 0xe40c292c.
  wXfer::UploadServiceContext context;
  // With no id, an empty context and a URL that carries no channel, both functions work on the
  // same five fields: three empty ones, channel 0 and the URL "x".
  EXPECT_EQ(wXfer::HashUploadKey("", "", 0, "x", ""), wXfer::BuildUploadKey(L"", context, 0, "x"));
  QV_webservice::WNetCryptoUtilImp crypto;
  EXPECT_EQ(wXfer::HashUploadKey("u", "s", 3, "https://h/a", "t"), wnetutils::Sha256Hex("u|s|3|https://h/a|t"));
  // The id is the tail when the context has none; channel 0 takes the URL's.
  EXPECT_EQ(wXfer::BuildUploadKey(L"req", context, 0, "https://h/?channel=9"),
            wnetutils::Sha256Hex("||9|https://h/?channel=9|req"));
}

// The number must follow the equals sign directly, so "x1" and an empty value give 0, as does a
// URL without the word. A minus sign is accepted, and the number ends at the next "&" or at the
// end of the URL.
TEST(UploadKey, TheChannelIsTheDecimalAfterChannelEquals) {
  const struct {
    const char* url;
    int32_t channel;
  } cases[] = {{"https://h/up?a=1&channel=7&b=2", 7}, {"https://h/up?channel=", 0}, {"https://h/up", 0},
               {"https://h/up?channel=12", 12},      {"https://h/up?channel=x1", 0}, {"https://h/up?channel=-3&", -3}};
  for (const auto& c : cases) EXPECT_EQ(wXfer::ChannelFromUrl(c.url), c.channel) << c.url;
}

// ---- Job records and kinds ------------------------------------------------------------------------

TEST(UploadJobChoice, SizeMultipartFlagAndResumeRecordChooseTheJob) {
  auto params = FileUpload("https://h/up?channel=4", "/data/f.bin");
  params->multipart_allowed = true;
  // Parts of 5242880 bytes are 5 MiB, so the 12 MiB source below makes three parts of 5, 5 and 2
  // MiB.
  params->part_size = 5242880;
  wXfer::UploadDBEntry entry;
  entry.id = L"recorded";
  entry.upload_id = "U";
  entry.part_size = 5242880;
  const int64_t twelve = 12 << 20;
  // Multipart begins at exactly 6291456 bytes. With three parts, tags for 1 and 2 leave one to
  // send, and tags for all three leave only the completing step. Part numbers run from 1, so a tag
  // for part 0 or 4 makes the entry unusable, as does an empty upload id, and a new multipart
  // upload is chosen.
  const struct {
    const char* name;
    int64_t size;
    bool multipart;
    const char* tags;  // null: no resume entry
    const char* upload_id;
    int32_t kind;
  } cases[] = {
      {"below_six_mib", 6291455, true, nullptr, "U", wXfer::kUploadJobSimple},
      {"six_mib", 6291456, true, nullptr, "U", wXfer::kUploadJobMultipart},
      {"multipart_off", twelve, false, nullptr, "U", wXfer::kUploadJobSimple},
      {"parts_left", twelve, true, "1:a,2:b", "U", wXfer::kUploadJobResumeParts},
      {"all_parts", twelve, true, "1:a,2:b,3:c", "U", wXfer::kUploadJobResumeComplete},
      {"part_past_the_end", twelve, true, "4:d", "U", wXfer::kUploadJobMultipart},
      {"part_zero", twelve, true, "0:d", "U", wXfer::kUploadJobMultipart},
      {"no_upload_id", twelve, true, "1:a", "", wXfer::kUploadJobMultipart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    params->multipart_allowed = c.multipart;
    entry.part_tags = c.tags != nullptr ? c.tags : "";
    entry.upload_id = c.upload_id;
    // The entry is passed only when the row has tags, so the upload id of the other rows plays no
    // part.
    const wXfer::UploadJobParams record =
        wXfer::BuildJobParams(params, c.tags != nullptr ? &entry : nullptr, c.size, 100, "key");
    EXPECT_EQ(wXfer::ChooseJobKind(record), c.kind);
    // The parameters do not set a channel, so the 4 comes from the URL.
    EXPECT_EQ(record.channel_type, 4);
    // The entry's id is taken over even when its tags or upload id are no good for resuming, as in
    // the part_zero row.
    EXPECT_EQ(record.id, Vek::CStringT<wchar_t>(c.tags != nullptr ? L"recorded" : L"id-1"));
  }
  // The last row left the entry with an empty upload id, so it is set again to get a record that
  // can resume.
  entry.part_tags = "1:a";
  entry.upload_id = "U";
  wXfer::UploadJobParams record = wXfer::BuildJobParams(params, &entry, twelve, 100, "key");
  EXPECT_EQ(record.part_count, 3);
  EXPECT_EQ(wXfer::PartCount(record), 3);
  // Besides dropping the upload id and the tags, this puts the parameters' own id back in place of
  // the entry's.
  wXfer::ClearResumeData(params.get(), record);
  EXPECT_FALSE(record.resume);
  EXPECT_TRUE(record.upload_id.empty() && record.part_tags.empty());
  EXPECT_EQ(record.id, Vek::CStringT<wchar_t>(L"id-1"));
  EXPECT_EQ(wXfer::PartCount(record), 3);  // 12 MiB over the parameters' 5 MiB, rounded up
}

TEST(UploadJobChoice, OnlyPlainFileUploadsGetAnItem) {
  auto params = FileUpload("https://h/up", "/data/f.bin");
  EXPECT_NE(wXfer::CreateUploadItem(params, nullptr, 10, 0, "k"), nullptr);
  params->encryption_on = true;
  params->encryption_mode = 1;
  params->key_a = "a";
  params->key_b = "b";
  EXPECT_EQ(wXfer::CreateUploadItem(params, nullptr, 10, 0, "k"), nullptr);
  // Encryption is turned off again so that the buffer source alone causes the next refusal.
  params->encryption_on = false;
  params->source_kind = wXfer::UploadUrlParameters::kSourceBuffer;
  params->data.assign(10, 'x');
  EXPECT_EQ(wXfer::CreateUploadItem(params, nullptr, 10, 0, "k"), nullptr);
  // Null parameters are refused with a null item too.
  EXPECT_EQ(wXfer::CreateUploadItem(nullptr, nullptr, 10, 0, "k"), nullptr);
}

// ---- Resume entries -------------------------------------------------------------------------------

TEST(UploadResumeEntry, TagsJoinInPartOrderAndParseBackWhateverTheServerChose) {
  // The tags come out by ascending part number, whatever order they were given in.
  EXPECT_EQ(wXfer::JoinPartTags({{3, "y"}, {1, "x"}}), "1:x,3:y");
  EXPECT_EQ(wXfer::JoinPartTags({}), "");
  // A piece without a colon or without a number in front of it is skipped, and the pieces after it
  // still count. The first colon splits, so "1:a:b" gives the tag "a:b", and an empty tag is kept.
  // 99999999999 does not fit an int32_t, so that piece is dropped as well.
  const struct {
    const char* text;
    std::map<int32_t, std::string> tags;
  } cases[] = {
      {"", {}},
      {"1:x,junk,3:y", {{1, "x"}, {3, "y"}}},
      {"1:a:b,2:", {{1, "a:b"}, {2, ""}}},
      {"x:1,5:e", {{5, "e"}}},
      {"99999999999:a,2:b", {{2, "b"}}},
      {",,,", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(wXfer::ParsePartTags(c.text), c.tags) << c.text;
  // Commas separate the pieces, so a comma inside a tag has to be escaped when joining. The
  // literal "%2C" checks that the escape sign is escaped too; otherwise it would come back as a
  // comma.
  const std::map<int32_t, std::string> odd = {{1, "a,b"}, {2, "100%,%2C"}, {7, "\"etag\""}};
  EXPECT_EQ(wXfer::ParsePartTags(wXfer::JoinPartTags(odd)), odd);
}

TEST(UploadResumeEntry, TheMatchRuleWeighsPathSizeTimeKeyAgeAndIdentity) {
  // The clock is set in microseconds, while now and the entry's times are in seconds. Fixing it
  // makes the age limit testable to the second.
  Vek::clock::UseManualClock(2'000'000'000LL * 1'000'000);
  const int64_t now = 2'000'000'000;
  wXfer::UploadDBEntry entry;
  entry.path = Vek::FilePath("/d/f.bin");
  entry.file_size = 100;
  entry.update_time = 1000;
  entry.upload_key = "k";
  entry.save_time = now - 82800;
  entry.identity = {5, 1, 2};
  const wXfer::SourceIdentity same{5, 1, 2};
  // An entry is good for 82800 seconds, which is 23 hours, and one second more is too old. The
  // source's time may differ from the entry's by one second either way, but not by two. A save
  // time or entry time of 0 and an empty identity count as unknown and do not prevent a match,
  // while one differing identity field does. Keys are compared with regard to case.
  const struct {
    const char* name;
    const char* path;
    int64_t size;
    int64_t time;
    const char* key;
    int64_t save_time;
    int64_t entry_time;
    wXfer::SourceIdentity identity;
    bool match;
  } cases[] = {
      {"all_equal", "/d/f.bin", 100, 1000, "k", now - 82800, 1000, same, true},
      {"too_old", "/d/f.bin", 100, 1000, "k", now - 82801, 1000, same, false},
      {"saved_in_the_future", "/d/f.bin", 100, 1000, "k", now + 50, 1000, same, true},
      {"never_saved", "/d/f.bin", 100, 1000, "k", 0, 1000, same, true},
      {"a_second_later", "/d/f.bin", 100, 1001, "k", now, 1000, same, true},
      {"a_second_earlier", "/d/f.bin", 100, 999, "k", now, 1000, same, true},
      {"two_seconds", "/d/f.bin", 100, 1002, "k", now, 1000, same, false},
      {"entry_without_time", "/d/f.bin", 100, 55555, "k", now, 0, same, true},
      {"other_size", "/d/f.bin", 101, 1000, "k", now, 1000, same, false},
      {"other_path", "/d/g.bin", 100, 1000, "k", now, 1000, same, false},
      {"other_key", "/d/f.bin", 100, 1000, "K", now, 1000, same, false},
      {"rewritten_same_size", "/d/f.bin", 100, 1000, "k", now, 1000, {6, 1, 2}, false},
      {"replaced", "/d/f.bin", 100, 1000, "k", now, 1000, {5, 1, 3}, false},
      {"identity_unknown", "/d/f.bin", 100, 1000, "k", now, 1000, {}, true},
  };
  for (const auto& c : cases) {
    // Only these two fields vary in the entry; everything else that varies is passed as the
    // source's side of the comparison.
    entry.save_time = c.save_time;
    entry.update_time = c.entry_time;
    std::string why;
    EXPECT_EQ(entry.Matches(Vek::FilePath(c.path), c.size, c.time, c.key, c.identity, &why), c.match)
        << c.name << ": " << why;
  }
  // The manual clock is shared by the whole process, so leaving it on would affect the tests that
  // run later.
  Vek::clock::UseRealClock();
}

// ---- The item -----------------------------------------------------------------------------------

// A job that records what its item asks of it.
class RecordingJob : public wXfer::UploadJob {
 public:
  explicit RecordingJob(std::vector<std::string>* calls) : calls_(calls) {}
  void Start() override { calls_->push_back("start"); }
  void Pause() override { calls_->push_back("pause"); }
  void Resume() override { calls_->push_back("resume"); }
  void Cancel(bool byUser) override { calls_->push_back(byUser ? "cancel-user" : "cancel"); }
  bool SupportsResume() override { return false; }
  // The zeros here show that the 400 and 1000 bytes expected below are the item's own count and
  // not the job's.
  int64_t GetBytesSent() override { return 0; }
  int64_t GetTotalSize() override { return 0; }

 private:
  // Not owned: the vector has to exist whenever the item calls its job.
  std::vector<std::string>* calls_;
};

// What observers of an item heard: "updated <state>", "completed", "failed <error>".
class RecordingObserver : public wXfer::UploadItem::Observer {
 public:
  void OnUploadUpdated(wXfer::UploadItem* item) override {
    // The state is written as its number: 0 is IN_PROGRESS and 5 is COMPLETING.
    heard.push_back("updated " + std::to_string(static_cast<int>(item->GetState())));
  }
  void OnUploadCompleted(wXfer::UploadItem*) override { heard.push_back("completed"); }
  void OnUploadFailed(wXfer::UploadItem* item) override {
    heard.push_back("failed " + std::to_string(item->GetLastError()));
  }
  std::vector<std::string> heard;
};

// The item is declared last and so destroyed first, while the records its job, observer and
// callback point to still exist. The callback captures this, so a rig must stay where it was
// built.
struct ItemRig {
  ItemRig() {
    wXfer::UploadJobParams record;
    record.id = L"item-1";
    record.path = Vek::FilePath("/d/f.bin");
    record.source_size = 1000;
    record.upload_size = 1000;
    record.params = FileUpload("https://h/up", "/d/f.bin");
    item = std::make_unique<wXfer::UploadItemImpl>(record);
    item->SetJob(std::make_unique<RecordingJob>(&calls));
    item->AddObserver(&observer);
    // This callback tells the host of an end. The tests see it once per ended item, with 1 after a
    // completion and 3 after a failure or a user's cancel.
    item->SetStateCallback([this](const Vek::CStringT<wchar_t>&, UploadState state) {
      states.push_back(static_cast<int>(state));
    });
  }
  std::vector<std::string> calls;
  RecordingObserver observer;
  std::vector<int> states;
  std::unique_ptr<wXfer::UploadItemImpl> item;
};

TEST(UploadItem, PauseResumeCancelAndTheJobsEndsAsTheHostSeesThem) {
  using Strings = std::vector<std::string>;
  {
    SCOPED_TRACE("pause then resume");
    ItemRig rig;
    rig.item->Pause();
    rig.item->Resume();
    EXPECT_EQ(rig.calls, (Strings{"pause", "resume"}));
    EXPECT_EQ(rig.observer.heard, (Strings{"updated 4", "updated 0"}));
  }
  {
    SCOPED_TRACE("resume while completing");
    ItemRig rig;
    // This phase notice moves the item to COMPLETING. From there Resume must neither reach the job
    // nor change the state.
    rig.item->OnJobPhase(0);
    rig.item->Resume();
    EXPECT_EQ(rig.item->GetState(), UploadState::COMPLETING);
    EXPECT_EQ(rig.calls, Strings{});
    EXPECT_EQ(rig.observer.heard, Strings{"updated 5"});
  }
  {
    SCOPED_TRACE("user cancel twice");
    ItemRig rig;
    rig.item->Cancel(true);
    // The second cancel finds the item already ended, so the job, the observer and the state
    // callback each hear of it just once.
    rig.item->Cancel(true);
    EXPECT_EQ(rig.calls, Strings{"cancel-user"});
    EXPECT_EQ(rig.observer.heard, Strings{"failed 40"});
    EXPECT_EQ(rig.states, std::vector<int>{3});
  }
  {
    SCOPED_TRACE("cancel not by the user");
    ItemRig rig;
    // The job is cancelled here too, but the observer gets a plain update to state 2 instead of a
    // failure, and the state callback stays silent.
    rig.item->Cancel(false);
    EXPECT_EQ(rig.calls, Strings{"cancel"});
    EXPECT_EQ(rig.observer.heard, Strings{"updated 2"});
    EXPECT_TRUE(rig.states.empty());
  }
  {
    SCOPED_TRACE("completion after an interruption");
    ItemRig rig;
    rig.item->OnJobFailed(30, nullptr);
    // A late completion does not revive an item that has failed. The byte count rises to the full
    // 1000, but the observer hears an update in state 3 instead of "completed", and the state
    // callback is not called a second time.
    rig.item->OnJobCompleted(nullptr);
    EXPECT_EQ(rig.observer.heard, (Strings{"failed 30", "updated 3"}));
    EXPECT_EQ(rig.item->GetBytesSent(), 1000);
    EXPECT_EQ(rig.states, std::vector<int>{3});
  }
  {
    SCOPED_TRACE("failure without an entity");
    ItemRig rig;
    rig.item->OnJobProgress(10, 1000);
    rig.item->OnJobFailed(36, nullptr);
    rig.item->OnJobFailed(30, nullptr);  // a second failure is ignored
    // Without an entity from the job, the item makes one itself and puts the failure code in both
    // error and detail.
    ASSERT_NE(rig.item->response(), nullptr);
    EXPECT_EQ(rig.item->response()->success, 0);
    EXPECT_EQ(rig.item->response()->error, 36);
    EXPECT_EQ(rig.item->response()->detail, 36);
    EXPECT_EQ(rig.observer.heard, (Strings{"updated 0", "failed 36"}));
  }
  {
    SCOPED_TRACE("a part recorded twice");
    ItemRig rig;
    // The 400 is the part size, so one finished part counts as 400 bytes. Reporting part 1 again
    // must not make that 800, and the three calls give only two updates.
    rig.item->OnMultipartInitiated({"U", "/p", "m", 400, 0});
    rig.item->OnPartCompleted(1, "t1");
    rig.item->OnPartCompleted(1, "t1");
    EXPECT_EQ(rig.item->GetBytesSent(), 400);
    EXPECT_EQ(rig.observer.heard, (Strings{"updated 0", "updated 0"}));
    EXPECT_EQ(rig.item->GetUploadId(), "U");
  }
  {
    SCOPED_TRACE("completed");
    ItemRig rig;
    auto entity = std::make_shared<wXfer::UploadResponseEntity>();
    entity->http_status = 201;
    rig.item->OnJobCompleted(entity);
    // A last update comes before the completion notice, so an observer has to expect both, in this
    // order.
    EXPECT_EQ(rig.observer.heard, (Strings{"updated 0", "completed"}));
    EXPECT_EQ(rig.item->GetState(), UploadState::COMPLETE);
    EXPECT_EQ(rig.item->response(), entity);
    EXPECT_EQ(rig.states, std::vector<int>{1});
    EXPECT_GT(rig.item->GetEndTime(), 0);
  }
}

TEST(UploadItem, AnItemRebuiltFromAnInterruptedEntryRunsOnAndTellsOnce) {
  wXfer::UploadDBEntry entry;
  entry.id = L"E";
  entry.path = Vek::FilePath("/d/f.bin");
  entry.state = UploadState::INTERRUPTED;
  entry.last_error = 36;
  entry.upload_id = "U";
  entry.part_size = 400;
  entry.part_tags = "1:a";
  entry.file_size = 1000;
  wXfer::UploadItemImpl item(entry);
  std::vector<std::string> calls;
  item.SetJob(std::make_unique<RecordingJob>(&calls));
  RecordingObserver observer;
  item.AddObserver(&observer);
  EXPECT_EQ(item.GetState(), UploadState::INTERRUPTED);
  EXPECT_EQ(item.part_tags().size(), 1u);
  // The entry's INTERRUPTED state and its error 36 do not block a start. The item goes to
  // IN_PROGRESS with a single notice, and the job gets "start", not "resume".
  item.StartJob();
  EXPECT_EQ(item.GetState(), UploadState::IN_PROGRESS);
  EXPECT_EQ(observer.heard, std::vector<std::string>{"updated 0"});
  EXPECT_EQ(calls, std::vector<std::string>{"start"});
  // When the resume data no longer holds, the upload id, the tags and the byte count derived from
  // them go together, so the upload counts from zero again.
  item.OnResumeDataInvalid();
  EXPECT_TRUE(item.GetUploadId().empty());
  EXPECT_TRUE(item.part_tags().empty());
  EXPECT_EQ(item.GetBytesSent(), 0);
}

}  // namespace
}  // namespace wnet_upload_test
