// What the master prints: progress in both modes, JSON strings.
#include "tools/master/summary.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/version.h"
#include "tests/support/fake_worker.h"

namespace {

// What `write` puts into a progress display's stream.
template <typename Write>
std::string written(Write write) {
  std::FILE* f = std::tmpfile();
  write(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

std::string drive(master::progress::mode m, size_t total, double step_seconds) {
  return written([&](std::FILE* f) {
    master::progress p(f, m);
    for (size_t done = 0; done <= total; ++done)
      for (int repeat = 0; repeat < 3; ++repeat)  // the loop calls it many times per job
        p.update(done, done / 10, total, 3, (done * 3 + repeat) * step_seconds);
    p.end();
  });
}

size_t count(const std::string& s, char c) {
  size_t n = 0;
  for (char x : s) n += x == c;
  return n;
}

TEST(Progress, PlainLinesEveryFivePercentOnce) {
  std::string out = drive(master::progress::mode::lines, 200, 0.01);
  // 100 / 5 steps plus the line for 0 % make 21, however often update is called.
  EXPECT_EQ(count(out, '\n'), 21u) << out;  // 0 %, 5 %, ..., 100 %
  EXPECT_EQ(count(out, '\r'), 0u);
  EXPECT_NE(out.find("progress: 100% (200 of 200 jobs finished, 20 failed, 3 workers"),
            std::string::npos)
      << out;
  // The rate so far and the rest's time at it: 100 jobs in 3 s of 200.
  EXPECT_NE(out.find("progress: 50% (100 of 200 jobs finished, 10 failed, 3 workers, 3.0 s, "
                     "33.3 images/s, ETA 3.0 s)"),
            std::string::npos)
      << out;
  // At time 0 with nothing finished there is no rate to work from, so the images/s part is absent
  // and the ETA is unknown.
  EXPECT_NE(
      out.find("progress: 0% (0 of 200 jobs finished, 0 failed, 3 workers, 0.0 s, ETA unknown)"),
      std::string::npos)
      << out;
  EXPECT_EQ(drive(master::progress::mode::none, 200, 0.01), "");
}

TEST(Progress, BarRedrawsInPlaceAndEndsItsLine) {
  // 20 jobs give 21 different counts, 0 to 20, over 63 calls; the repeats must not redraw.
  std::string out = drive(master::progress::mode::bar, 20, 0.001);
  EXPECT_EQ(count(out, '\n'), 1u);
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(count(out, '\r'), 21u) << "once per finished job, not per call";
  // Here "done" leaves out the failures: 20 finished with 20 / 10 = 2 failed shows as 18/20. The
  // plain lines count both as finished.
  EXPECT_NE(out.find("[##############################] 100% 18/20 done, 2 failed"),
            std::string::npos)
      << out;
}

// A message while the bar is drawn wipes the bar's line, stands on a line
// of its own, and the bar comes back below it; one worker is "1 worker".
TEST(Progress, MessagesTakeLinesOfTheirOwn) {
  const std::string out = written([](std::FILE* f) {
    master::progress p(f, master::progress::mode::bar);
    p.update(0, 0, 10, 1, 0.1);
    p.note("sift-master: worker 127.0.0.3 joined (compute_power 4) at 0.100 s");
    p.update(0, 0, 10, 2, 0.11);
    p.end();
  });
  const size_t bar = out.find("0/10 done, 0 failed, 1 worker, 0.1 s");
  ASSERT_NE(bar, std::string::npos) << out;
  const size_t note = out.find("\r\033[Ksift-master: worker 127.0.0.3 joined");
  ASSERT_NE(note, std::string::npos) << out;
  EXPECT_LT(bar, note);
  EXPECT_NE(out.find("(compute_power 4) at 0.100 s\n\r["), std::string::npos) << out;
  EXPECT_NE(out.find("0/10 done, 0 failed, 2 workers"), std::string::npos) << out;
  EXPECT_EQ(master::joined_text(0x0300007F, 4, 0.1),
            "sift-master: worker 127.0.0.3 joined (compute_power 4) at 0.100 s");
}

TEST(Summary, JsonStringsAreEscaped) {
  // A hex escape swallows any hex digits that follow it, so the character after one must not be
  // 0-9 or a-f unless the literal is split.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nend\ttab", "\"line\\nend\\ttab\""},
      {"\x01", "\"\\u0001\""},
      // Well-formed UTF-8 passes; every byte of an ill-formed sequence
      // becomes U+FFFD.
      {"sc\xc3\xa8ne \xe6\x99\xaf \xf0\x9f\x93\xb7",
       "\"sc\xc3\xa8ne \xe6\x99\xaf \xf0\x9f\x93\xb7\""},
      {"latin1 \xe8.pgm", "\"latin1 \\ufffd.pgm\""},
      {"\xff\xfe", "\"\\ufffd\\ufffd\""},
      {"cut \xe6\x99", "\"cut \\ufffd\\ufffd\""},
      {"overlong \xc0\xaf", "\"overlong \\ufffd\\ufffd\""},
      {"surrogate \xed\xa0\x80", "\"surrogate \\ufffd\\ufffd\\ufffd\""},
      {"beyond \xf4\x90\x80\x80", "\"beyond \\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"stray \x80 byte", "\"stray \\ufffd byte\""},
  };
  for (const auto& c : cases) EXPECT_EQ(master::json_string(c.in), c.out) << c.in;
}

// Addresses are in network byte order: on a little-endian machine 0x0100007F lies in memory as 7f
// 00 00 01.
constexpr node_id_t kDepot = 0x0100007F;   // 127.0.0.1
constexpr node_id_t kWorker = 0x0200007F;  // 127.0.0.2

// One job per compute power, each finished only once its key file arrives.
master::settings_t awaiting_keys() {
  master::settings_t st;
  st.await_keys = true;
  st.per_power = 1;
  return st;
}

// Sends the first two jobs of `s` to one worker of power 1 at 127.0.0.2:
// the first is done, loaded at 0.2 s, completed at 0.5 s, its key file of
// `keypoints` key points and 4321 bytes arriving at 0.75 s; the second
// failed.
void first_done_second_failed(master::scheduler& s, long keypoints) {
  s.advertisement(kWorker, 1, 0);
  auto sends = s.dispatch(0);
  ASSERT_EQ(sends.size(), 2u);
  s.report(tools_test::report_for(kWorker, sends[0].record, kMsgLoadReport, kReportLoaded), 0.2);
  s.report(tools_test::report_for(kWorker, sends[0].record, kMsgCompletionReport, kReportExtracted),
           0.5);
  s.key_arrived(0, 0.75, keypoints, 4321);
  s.report(tools_test::report_for(kWorker, sends[1].record, kMsgCompletionReport, kReportFailed),
           0.5);
}

// A batch of three: one done with its key file confirmed, one failed, one
// interrupted; one name is not UTF-8.
TEST(Summary, PerImageResultsInTextAndJson) {
  std::vector<master::job_entry_t> jobs(3);
  const char* names[] = {"a.pgm", "b\xe8.pgm", "c.pgm"};
  for (int i = 0; i < 3; ++i) {
    jobs[i].image = names[i];
    jobs[i].key = std::string(names[i], 1) + ".key";
    jobs[i].depot = kDepot;
    jobs[i].size = 1000u + i;
  }
  master::scheduler s(std::move(jobs), awaiting_keys(), 7);
  ASSERT_NO_FATAL_FAILURE(first_done_second_failed(s, 321));
  s.interrupt(1);

  const std::string text = master::summary_text(s, 1);
  EXPECT_NE(text.find("3 jobs: 1 done, 1 failed, 1 interrupted, 0 re-sent"), std::string::npos)
      << text;
  EXPECT_NE(
      text.find(
          "done: a.pgm -> a.key: 4321 bytes, 321 key points, 1 attempt, 127.0.0.2, 0.300 s\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("failed: b\xe8.pgm -> b.key: extraction failed"), std::string::npos) << text;
  EXPECT_NE(text.find("interrupted: c.pgm -> c.key: interrupted"), std::string::npos) << text;

  const std::string json = master::summary_json(s, 1);
  EXPECT_TRUE(master::valid_utf8(json));
  EXPECT_NE(json.find(std::string("\"version\": \"") + SIFT_VERSION + "\""), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"interrupted\": 1,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"image\": \"a.pgm\", \"key\": \"a.key\", \"depot\": \"127.0.0.1\", "
                      "\"status\": \"done\", \"attempts\": 1, \"size\": 1000, \"keypoints\": 321, "
                      "\"key_bytes\": 4321, \"worker\": \"127.0.0.2\", \"seconds\": 0.300, "
                      "\"turnaround_seconds\": 0.750"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"image\": \"b\\ufffd.pgm\", \"image_hex\": \"62e82e70676d\""),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"status\": \"interrupted\", \"attempts\": 0, \"size\": 1002, "
                      "\"keypoints\": null"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find("depot_"), std::string::npos) << "a job list has one name per file";
}

// A folder batch sends its images under depot names; the user reads the
// summary by the images' own paths and the key files' final places, and
// the JSON keeps both.
TEST(Summary, FolderBatchJobsGoByTheUsersPaths) {
  struct {
    const char *image, *key, *source, *key_path;
  } files[] = {
      {"000000-IMG_0001.pgm", "000000-IMG_0001.key", "holiday/IMG 0001.JPG",
       "out/holiday/IMG 0001.key"},
      {"000001-b.pgm", "000001-b.key", "caf\xe9/b.png", "out/caf\xe9/b.key"},
  };
  std::vector<master::job_entry_t> jobs;
  for (const auto& f : files) {
    master::job_entry_t e;
    e.image = f.image;
    e.key = f.key;
    e.source = f.source;
    e.key_path = f.key_path;
    e.depot = kDepot;
    e.size = 3087;
    jobs.push_back(e);
  }
  master::scheduler s(std::move(jobs), awaiting_keys(), 7);
  ASSERT_NO_FATAL_FAILURE(first_done_second_failed(s, 12));

  const std::string text = master::summary_text(s, 1);
  EXPECT_NE(text.find("done: holiday/IMG 0001.JPG -> out/holiday/IMG 0001.key: 4321 bytes, "
                      "12 key points"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("failed: caf\xe9/b.png -> out/caf\xe9/b.key: extraction failed"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("000000-"), std::string::npos) << text;

  const std::string json = master::summary_json(s, 1);
  EXPECT_TRUE(master::valid_utf8(json));
  EXPECT_NE(
      json.find("{\"image\": \"holiday/IMG 0001.JPG\", \"key\": \"out/holiday/IMG 0001.key\", "
                "\"depot_image\": \"000000-IMG_0001.pgm\", \"depot_key\": \"000000-IMG_0001.key\", "
                "\"depot\": \"127.0.0.1\", \"status\": \"done\""),
      std::string::npos)
      << json;
  EXPECT_NE(
      json.find("\"image\": \"caf\\ufffd/b.png\", \"image_hex\": \"636166e92f622e706e67\", "
                "\"key\": \"out/caf\\ufffd/b.key\", \"key_hex\": \"6f75742f636166e92f622e6b6579\", "
                "\"depot_image\": \"000001-b.pgm\""),
      std::string::npos)
      << json;
}

// One line per image whatever the names hold; the JSON keeps them exact.
TEST(Summary, NamesWithLineEndsStayOnTheirLine) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain.pgm", "plain.pgm"},
      {"two\nlines.pgm", "two\\nlines.pgm"},
      {"back\\slash\r\t.pgm", "back\\\\slash\\r\\t.pgm"},
      {"bell\x07 del\x7f", "bell\\x07 del\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(master::line_text(c.in), c.out) << c.in;

  std::vector<master::job_entry_t> jobs(2);
  jobs[0].image = "x";
  jobs[0].source = "new\nline.png";
  jobs[0].key_path = "out/new\nline.key";
  jobs[1].image = "y";
  jobs[1].source = "b.png";
  jobs[1].key_path = "out/b.key";
  for (auto& j : jobs) j.depot = kDepot;
  master::scheduler s(std::move(jobs), awaiting_keys(), 7);
  ASSERT_NO_FATAL_FAILURE(first_done_second_failed(s, 5));
  const std::string text = master::summary_text(s, 1);
  EXPECT_NE(text.find("\ndone: new\\nline.png -> out/new\\nline.key: 4321 bytes"),
            std::string::npos)
      << text;
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 4u) << text;  // counts, two images, one worker
  EXPECT_NE(master::summary_json(s, 1).find("\"image\": \"new\\nline.png\""), std::string::npos);
}

// A key file that arrived but could not be put in place fails its job:
// the done count is the key files in place.
TEST(Summary, KeyFileNotPutInPlaceIsAFailure) {
  std::vector<master::job_entry_t> jobs(2);
  jobs[0].image = "a.pgm", jobs[0].key = "a.key";
  jobs[1].image = "b.pgm", jobs[1].key = "b.key";
  for (auto& j : jobs) j.depot = kDepot;
  master::scheduler s(std::move(jobs), awaiting_keys(), 7);
  s.advertisement(kWorker, 2, 0);
  auto sends = s.dispatch(0);
  ASSERT_EQ(sends.size(), 2u);
  for (const auto& send : sends)
    s.report(tools_test::report_for(kWorker, send.record, kMsgCompletionReport, kReportExtracted),
             0.5);
  s.key_arrived(0, 0.6, 7, 100);
  s.key_unplaced(1, "key file not put in place: cannot create out/b.key: No space left on device",
                 0.6);
  s.key_arrived(1, 0.7, 7, 100);  // too late: the job has failed
  EXPECT_TRUE(s.finished());
  EXPECT_EQ(s.done_count(), 1u);
  EXPECT_EQ(s.failed_count(), 1u);
  const std::string text = master::summary_text(s, 1);
  EXPECT_NE(text.find("2 jobs: 1 done, 1 failed"), std::string::npos) << text;
  EXPECT_NE(text.find("failed: b.pgm -> b.key: key file not put in place: cannot create out/b.key: "
                      "No space left on device\n"),
            std::string::npos)
      << text;
  const std::string json = master::summary_json(s, 1);
  EXPECT_NE(json.find("\"done\": 1,\n  \"failed\": 1,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"key\": \"b.key\", \"depot\": \"127.0.0.1\", \"status\": \"failed\""),
            std::string::npos)
      << json;
}

// Each skipped file is listed once with its reason and counted under one
// kind only.
TEST(Summary, SkippedFilesAreListedAndCountedOnce) {
  master::skip_list skipped;
  EXPECT_EQ(skipped.line(), "skipped: 0 up to date, 0 not images, 0 could not be decoded");
  skipped.add("a.png", "its key file out/a.key is up to date", master::skip_kind::up_to_date);
  skipped.add("notes.txt", "not an image (extension .txt)", master::skip_kind::not_image);
  skipped.add("fake.png", "not an image: not a PNG file", master::skip_kind::undecodable);
  skipped.add("gone.jpg", "a symbolic link to nothing", master::skip_kind::unreadable);
  skipped.add("deep/x", "cannot be read: File name too long", master::skip_kind::unreadable);
  skipped.add("a.jpg", "its key file out/a.key is that of a.png", master::skip_kind::key_clash);
  EXPECT_EQ(skipped.line(),
            "skipped: 1 up to date, 1 not images, 1 could not be decoded, 2 could not be read, "
            "1 sharing a key file name");

  master::scheduler s({}, master::settings_t{}, 7);
  EXPECT_EQ(master::summary_text(s, 0), "sift-master: 0 jobs: 0 done, 0 failed; nothing to do\n");
  const std::string json = master::summary_json(s, 0, &skipped);
  EXPECT_NE(json.find("\"skipped\": 6,"), std::string::npos) << json;
  for (const auto& f : skipped.files())
    EXPECT_NE(json.find("{\"path\": " + master::json_string(f.path) +
                        ", \"reason\": " + master::json_string(f.reason) + "}"),
              std::string::npos)
        << f.path << "\n"
        << json;
  EXPECT_NE(master::summary_json(s, 0).find("\"skipped_files\": []"), std::string::npos);
}

// A worker of compute_power 2 runs two jobs at once: a job waits in its
// queue until one of the two before it completes, and that wait is not
// extraction time.
TEST(Summary, SecondsAreTheSlotsTimeNotTheQueues) {
  std::vector<master::job_entry_t> jobs(4);
  for (size_t k = 0; k < jobs.size(); ++k) {
    jobs[k].image = std::to_string(k) + ".pgm";
    jobs[k].key = std::to_string(k) + ".key";
    jobs[k].depot = kDepot;
  }
  master::settings_t st;
  st.per_power = 2;
  master::scheduler s(std::move(jobs), st, 7);
  s.advertisement(kWorker, 2, 0);
  auto sends = s.dispatch(0);
  ASSERT_EQ(sends.size(), 4u);
  // All four loaded at once; completions at 1, 2, 3 and 3.5 s.
  const double done_at[] = {1, 2, 3, 3.5};
  for (const auto& send : sends)
    s.report(tools_test::report_for(kWorker, send.record, kMsgLoadReport, kReportLoaded), 0.1);
  for (size_t k = 0; k < 4; ++k)
    s.report(
        tools_test::report_for(kWorker, sends[k].record, kMsgCompletionReport, kReportExtracted),
        done_at[k]);
  const std::string text = master::summary_text(s, 4);
  // 0.9 and 1.9 s from the load; then from the completions at 1 and 2 s.
  for (const char* line : {"0.pgm -> 0.key: size unknown, key points unknown, 1 attempt, "
                           "127.0.0.2, 0.900 s\n",
                           "1.pgm -> 1.key: size unknown, key points unknown, 1 attempt, "
                           "127.0.0.2, 1.900 s\n",
                           "2.pgm -> 2.key: size unknown, key points unknown, 1 attempt, "
                           "127.0.0.2, 2.000 s\n",
                           "3.pgm -> 3.key: size unknown, key points unknown, 1 attempt, "
                           "127.0.0.2, 1.500 s\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;

  // The live lines, one per finished job, give the same seconds.
  const std::string out = written([&](std::FILE* f) {
    master::progress p(f, master::progress::mode::lines, 5, true);
    p.finished_jobs(s);
    p.finished_jobs(s);  // nothing new
  });
  EXPECT_EQ(out.find("done: 0.pgm"), 0u) << out;
  size_t lines = 0;
  for (char c : out) lines += c == '\n';
  EXPECT_EQ(lines, 4u) << out;
  EXPECT_NE(out.find("2.pgm -> 2.key: size unknown, key points unknown, 1 attempt, 127.0.0.2, "
                     "2.000 s\n"),
            std::string::npos)
      << out;
}

}  // namespace
