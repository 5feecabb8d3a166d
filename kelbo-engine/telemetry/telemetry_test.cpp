/*
 * Runs Buffer and Recorder against real files in a temporary directory, with a fixed clock and a
 * logger that collects its output in lines_. Most tests write through the recorder or Fill, then
 * look at the stored JSON, the raw files or the log lines. The upload is a lambda that records
 * batches and can refuse them, so no network is involved. The later tests push more data than the
 * limits allow and check sizes, order and the number of log lines.
 */
#include "kelbo-engine/telemetry/telemetry.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/random.h"

namespace kelbo::telemetry {
namespace {

using namespace std::chrono_literals;
using base::OrderedJson;

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps tests that run at the same time apart. The directory is not created
    // here; it comes into being when the buffer is used.
    dir_ = std::filesystem::temp_directory_path() / ("kelbo-tel-" + base::RandomHex(6));
    // Logger() is the fixture's own method, not the class, so the buffer's warnings land in lines_
    // as well.
    buffer_ = std::make_unique<Buffer>(dir_, Logger());
    rec_ = std::make_unique<Recorder>(*buffer_, "1.1.0", "linux/6.1", Logger(), [] {
      // The 456 microseconds are there to be dropped: the expected timestamp is 1700000000.123.
      return std::chrono::system_clock::time_point(1'700'000'000'123'456us);
    });
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  logx::Logger Logger() {
    return logx::Logger([this](logx::Level, const std::string& t) { lines_.push_back(t); });
  }
  void Fill(int n) {
    // Goes straight to the buffer, so these lines have no line_id; the running n is what tells
    // them apart.
    for (int i = 0; i < n; ++i) buffer_->Append(OrderedJson{{"kind", "log"}, {"n", i}});
  }
  std::vector<OrderedJson> Stored() {
    std::vector<OrderedJson> out;
    // The count is too high to matter, but the byte bound of a batch still applies, so this shows
    // everything only while the lines stay under 256 KiB. Taking does not remove, so it can be
    // called again.
    for (const auto& l : buffer_->Take(100000)) out.push_back(*base::ParseOrderedJson(l));
    return out;
  }
  std::filesystem::path dir_;
  std::unique_ptr<Buffer> buffer_;
  std::unique_ptr<Recorder> rec_;
  std::vector<std::string> lines_;
};

TEST_F(TelemetryTest, LineShapes) {
  rec_->Lifecycle("connect", "", "", "", -1);
  rec_->LifecycleOf(true, "up", "app", "because", 12, "s-1");
  rec_->Logf("wg_probe");
  rec_->Mem(10, 20, 30, 40, 50, "");
  auto lines = Stored();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0]["line_id"].get<std::string>().starts_with("l-"));
  // The id is random, so its prefix is checked alone and the key removed before the exact
  // comparison, which also pins the order of the keys.
  lines[0].erase("line_id");
  EXPECT_EQ(
      lines[0].dump(),
      R"({"kind":"lifecycle","ts":1700000000.123,"event":"connect","started_by":null,)"
      R"("reason":null,"session_uptime_sec":null,"app_version":"1.1.0","include_all_networks":false})");
  EXPECT_EQ(lines[1]["session_id"], "s-1");
  EXPECT_EQ(lines[1]["session_uptime_sec"], 12);
  EXPECT_EQ(lines[2]["params"], OrderedJson::object());
  // A mem line keeps an empty session id, unlike the lifecycle line above, which has no such key.
  EXPECT_EQ(lines[3]["session_id"], "");
  EXPECT_NE(
      std::find(
          lines_.begin(), lines_.end(),
          "lifecycle up started_by=app reason=\"because\" session=s-1 include_all_networks=true"),
      lines_.end());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "telemetry.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TelemetryTest, AttemptStampsAndKeepsWhatTheCallerGave) {
  AttemptLine fresh;
  fresh.AttemptID = "0123456789abcdef0123456789abcdef";
  fresh.Outcome = "OK";
  auto done = rec_->Attempt(fresh);
  EXPECT_EQ(done.Ts, 1700000000.123);
  EXPECT_EQ(done.OS, "linux/6.1");
  AttemptLine kept;
  kept.LineID = "l-given";
  kept.Ts = 5.5;
  kept.Stage = "dns";
  kept.ErrorText = "x";
  // The first step has no transport and the second has one, which shows the key being left out and
  // written.
  kept.LadderTrace =
      std::vector<Trace>{{"de-1", 51820, "wg", "", "timeout"}, {"de-1", 443, "tls", "tcp", "ok"}};
  rec_->Attempt(kept);
  auto lines = Stored();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["ladder_trace"], OrderedJson::array());
  EXPECT_EQ(lines[0]["endpoint"], nullptr);
  EXPECT_EQ(lines[0]["stage"], nullptr);
  EXPECT_EQ(lines[1]["line_id"], "l-given");
  EXPECT_EQ(lines[1]["ts"], 5.5);
  EXPECT_EQ(lines[1]["ladder_trace"].dump(),
            R"([{"node_id":"de-1","port":51820,"path":"wg","result":"timeout"},)"
            R"({"node_id":"de-1","port":443,"path":"tls","transport":"tcp","result":"ok"}])");
  // Two spaces follow "attempt" because the attempt id is empty.
  EXPECT_EQ(lines_.back(), "attempt  outcome= path= reason= stage=dns error=\"x\" trace=2");
  auto back = AttemptLine::FromJson(lines[1]);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->LadderTrace->size(), 2u);
}

TEST_F(TelemetryTest, TakeTrimsToTheNewest2000AndSkipsCutLines) {
  // Append trims by bytes alone, so 2001 short lines all stay in the file until Take applies the
  // line bound.
  Fill(2001);
  auto first = buffer_->Take(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ((*base::ParseJson(first[0]))["n"], 1);
  EXPECT_NE(std::find(lines_.begin(), lines_.end(),
                      "telemetry: buffer holds 2001 lines → dropping the oldest 1"),
            lines_.end());
  EXPECT_EQ(buffer_->Len(), 2000u);
  // A line cut in the middle is skipped and disappears at the next rewrite.
  auto content = *base::ReadFile(dir_ / "telemetry.jsonl");
  // Put in front of the content with its own newline, the broken piece can't spoil the line after
  // it.
  ASSERT_TRUE(base::WriteFileInPlace(dir_ / "telemetry.jsonl", "{\"kind\":\"lo\n" + content, 0600));
  EXPECT_EQ(buffer_->Len(), 2000u);
  // Removing any stored line forces the rewrite that also clears the broken piece.
  buffer_->Remove({first[0]});
  EXPECT_EQ(buffer_->Len(), 1999u);
  EXPECT_EQ(base::ReadFile(dir_ / "telemetry.jsonl")->find("\"lo\n"), std::string::npos);
}

TEST_F(TelemetryTest, FlushSendsBatchesAndKeepsWhatFailed) {
  // In the third row the second batch fails: 500 lines are gone and 700 left, but two batches are
  // listed because the refused one is recorded as well. The second row shows that exactly one full
  // batch causes no further upload.
  struct Case {
    int lines;
    int fail_on_batch;  // 0: never
    int want_sent;
    size_t want_left;
    std::vector<size_t> want_batches;
  } cases[] = {{1000, 0, 1000, 0, {500, 500}},
               {500, 0, 500, 0, {500}},
               {1200, 2, 500, 700, {500, 500}},
               {0, 0, 0, 0, {}}};
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_);
    Fill(c.lines);
    std::vector<size_t> batches;
    rec_->SetUpload([&](const base::Context&, const std::string& id,
                        const std::vector<std::string>& lines) -> base::Result<int> {
      EXPECT_TRUE(id.starts_with("b-"));
      // Recorded before the failure check, so the size of the vector is the number of the current
      // batch, counted from 1.
      batches.push_back(lines.size());
      if (c.fail_on_batch == static_cast<int>(batches.size())) return base::Fail("hub: down");
      return static_cast<int>(lines.size()) - 1;  // what the service counts does not matter
    });
    auto r = rec_->Flush(base::Context::Background());
    EXPECT_EQ(r.sent, c.want_sent) << c.lines;
    EXPECT_EQ(r.error.has_value(), c.fail_on_batch != 0);
    EXPECT_EQ(buffer_->Len(), c.want_left);
    EXPECT_EQ(batches, c.want_batches);
  }
  // A recorder that never got an upload function must leave the buffer as it is.
  Recorder no_upload(*buffer_, "v", "os", Logger());
  Fill(3);
  EXPECT_EQ(no_upload.Flush(base::Context::Background()).sent, 0);
  EXPECT_EQ(buffer_->Len(), 3u);
}

// A node's raw answer may carry bytes that are not UTF-8: the line is kept, with each bad
// sequence written as U+FFFD, and the valid text around it unchanged.
TEST_F(TelemetryTest, InvalidUtf8IsReplacedAndTheLineKept) {
  // A lead byte followed by a character that can't continue it costs one replacement, and the "("
  // stays; a three-byte sequence cut after two bytes also becomes one. The last row is a complete
  // sequence and passes unchanged.
  struct Case {
    std::string text;
    std::string stored;
  } cases[] = {{"\xff\xfe", "\uFFFD\uFFFD"},
               {"node said \xc3(", "node said \uFFFD("},
               {"cut \xe2\x82", "cut \uFFFD"},
               {"ok \xe2\x82\xac", "ok \u20AC"}};
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_);
    lines_.clear();
    AttemptLine a;
    a.Outcome = "N_ALL_UDP_EXHAUSTED";
    a.ErrorText = c.text;
    rec_->Attempt(a);
    rec_->Logf("wg_probe", {{"answer", c.text}});
    auto stored = Stored();
    ASSERT_EQ(stored.size(), 2u) << c.stored;
    // Parsing the expected text as JSON compares decoded values, so it doesn't matter whether the
    // file holds raw bytes or escapes.
    EXPECT_EQ(stored[0]["error_text"], OrderedJson::parse("\"" + c.stored + "\"")) << c.stored;
    EXPECT_EQ(stored[1]["params"]["answer"], OrderedJson::parse("\"" + c.stored + "\""));
    for (const auto& l : lines_) EXPECT_EQ(l.find("not encodable"), std::string::npos) << l;
  }
}

// Neither file outgrows its bytes, also when nothing takes from it, and a stream of appends
// rewrites a file once per chunk rather than on every line; a flood writes only a few warnings.
TEST_F(TelemetryTest, AppendKeepsEachFileWithinItsBytesAndRewritesInChunks) {
  struct Case {
    bool callers;
    const char* file;
    size_t max_bytes;
  } cases[] = {{false, "telemetry.jsonl", kMaxBufferedBytes},
               {true, "telemetry-callers.jsonl", kMaxCallerBytes}};
  const std::string pad(2000, 'p');
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_);
    lines_.clear();
    const auto path = dir_ / c.file;
    // Twice the file's bound in padding alone, 4194 lines for the first case and 1048 for the
    // second, so each file has to be cut along the way.
    const int n = static_cast<int>(c.max_bytes * 2 / pad.size());
    size_t largest = 0;
    int rewrites = 0;
    ino_t inode = 0;
    for (int i = 0; i < n; ++i) {
      {
        std::optional<CallerLines> theirs;
        if (c.callers) theirs.emplace();
        buffer_->Append(OrderedJson{{"kind", "log"}, {"n", i}, {"pad", pad}});
      }
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << c.file;
      // A rewrite puts a new file in place, which shows as a changed inode, while a plain append
      // keeps it.
      if (inode != 0 && st.st_ino != inode) ++rewrites;
      inode = st.st_ino;
      largest = std::max(largest, static_cast<size_t>(st.st_size));
    }
    // The allowance is one line: the padding plus the JSON around it.
    EXPECT_LE(largest, c.max_bytes + pad.size() + 100) << c.file;
    EXPECT_GE(rewrites, 1) << c.file;
    // A cut frees about a fifth of the bound, roughly 410 of these lines in the larger file, so
    // the second half of the stream needs about six rewrites.
    EXPECT_LE(rewrites, 8) << c.file;
    const std::string raw = base::ReadFile(path).value_or("");
    // The newest line must survive, since cuts take from the oldest end.
    EXPECT_NE(raw.find("{\"kind\":\"log\",\"n\":" + std::to_string(n - 1) + ","),
              std::string::npos);
    // The buffer's budget allows three trim warnings a minute, fewer than the rewrites counted
    // above.
    EXPECT_LE(lines_.size(), 3u) << c.file;
  }
}

// A batch stays within what the service takes, whatever the lines: a service that refuses a
// batch over kMaxBatchBytes, as one with a body limit does, still gets every line. The device's
// own lines go first and stay, while callers on the socket flood theirs around them.
TEST_F(TelemetryTest, BatchesStayWithinTheirBytesAndTheDevicesOwnLinesComeFirst) {
  const std::string pad(3000, 'p');
  auto flood = [&] {
    // Lives for the length of the lambda, so the "own" lines written between the two floods go to
    // the device's file.
    CallerLines theirs;
    for (int i = 0; i < 1000; ++i) rec_->Logf("flood", {{"pad", pad}});
  };
  flood();
  // About 0.9 MB in all: below the device file's bound, so none may be lost, yet enough to need
  // several batches by bytes long before 500 lines are reached.
  for (int i = 0; i < 300; ++i) rec_->Logf("own", {{"n", std::to_string(i)}, {"pad", pad}});
  flood();
  EXPECT_LE(std::filesystem::file_size(dir_ / "telemetry-callers.jsonl"), kMaxCallerBytes);

  std::vector<std::string> sent;
  rec_->SetUpload([&](const base::Context&, const std::string&,
                      const std::vector<std::string>& lines) -> base::Result<int> {
    size_t bytes = 0;
    for (const auto& l : lines) bytes += l.size() + 1;
    // Stands in for a body limit: one batch over the bound would end the flush with an error and
    // fail the test.
    if (bytes > kMaxBatchBytes) return base::Fail("hub: 413 the body is too large");
    for (const auto& l : lines) {
      auto j = *base::ParseJson(l);
      sent.push_back(j["name"] == "own" ? j["params"]["n"].get<std::string>() : "flood");
    }
    return static_cast<int>(lines.size());
  });
  auto r = rec_->Flush(base::Context::Background());
  EXPECT_FALSE(r.error) << r.error->message();
  ASSERT_GT(sent.size(), 300u);
  // The first flood was written earlier, yet the device's 300 lines must arrive first and in
  // order.
  for (size_t i = 0; i < 300; ++i) ASSERT_EQ(sent[i], std::to_string(i));
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "flood"), static_cast<long>(sent.size() - 300));
  EXPECT_EQ(buffer_->Len(), 0u);
}

// Attempts handed in through the socket: every one is stored, but the log line shows a short
// text and a flood of them writes only a bounded number of lines.
TEST_F(TelemetryTest, OutsideAttemptsLogShortAndRateLimited) {
  AttemptLine a;
  a.Outcome = std::string(5000, 'O');
  a.Stage = std::string(5000, 'S');
  a.ErrorText = std::string(5000, 'x');
  // Each line takes a little over 15000 bytes, so 200 of them make about 3 MB and the callers'
  // file is cut repeatedly. A cut to 80 percent of 1 MiB leaves some 54 lines, hence the lower
  // bound of 50.
  for (int i = 0; i < 200; ++i) rec_->Attempt(a, Recorder::Source::kOutside);
  // Stored with the callers' lines, within their bytes.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "telemetry.jsonl"));
  EXPECT_GT(buffer_->Len(), 50u);
  EXPECT_LE(std::filesystem::file_size(dir_ / "telemetry-callers.jsonl"), kMaxCallerBytes);
  ASSERT_FALSE(lines_.empty());
  // Twenty attempt lines from the outside budget and three trim warnings make 23, with a little
  // room to spare.
  EXPECT_LE(lines_.size(), 25u);
  // Three texts of 200 characters make 600; the rest is for the fixed words around them.
  for (const auto& l : lines_) EXPECT_LE(l.size(), 700u) << l.substr(0, 80);
  EXPECT_EQ(lines_.front(), "attempt  outcome=" + std::string(kMaxLoggedOutsideText, 'O') +
                                " path= reason= stage=" + std::string(kMaxLoggedOutsideText, 'S') +
                                " error=\"" + std::string(kMaxLoggedOutsideText, 'x') +
                                "\" trace=0");
  // The engine's own attempts keep their whole text in the log.
  lines_.clear();
  rec_->Attempt(a);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(std::string(5000, 'x')), std::string::npos);
}

}  // namespace
}  // namespace kelbo::telemetry
