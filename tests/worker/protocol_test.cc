// Report and request layouts, the prefetch window and the reply thread's
// ring arithmetic.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "worker/protocol.h"

namespace {

node_header_t header() {
  node_header_t h;
  std::memset(&h, 0, sizeof h);
  h.id = 0x0500007f;  // 127.0.0.5
  h.max_size = 0x01020304;
  h.type = 1;
  h.compute_power = 8;
  return h;
}

TEST(WorkerDatagram, AdvertisementBytes) {
  worker_dgram_t d = make_advertisement(header());
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&d);
  const unsigned char want_head[12] = {127, 0, 0, 5, 4, 3, 2, 1, 1, 8, 0, 0};
  EXPECT_EQ(std::memcmp(b, want_head, sizeof want_head), 0);
  for (int i = 11; i < 64; i++) EXPECT_EQ(b[i], i == 27 ? 1 : 0) << "byte " << i;
}

TEST(WorkerDatagram, ReportCarriesTheJobBack) {
  job_t j;
  std::memset(&j, 0, sizeof j);
  j.job_ref = 0x1122;
  j.master_index = 0;
  j.lifr = 0x3344;
  j.job_aux = 0x5566;
  worker_dgram_t d = make_report(header(), j, 999, kMsgCompletionReport, kReportExtracted);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&d);
  const unsigned char want[12] = {0x22, 0x11, 0, 0, 0xe7, 0x03, 0x44, 0x33, 0x66, 0x55, 11, 3};
  EXPECT_EQ(std::memcmp(b + 16, want, sizeof want), 0);
  for (int i = 28; i < 64; i++) EXPECT_EQ(b[i], 0) << "byte " << i;
}

TEST(DepotRequest, WriteForcesKeyDirectoryAndTextSize) {
  file_ref_t keys;
  std::memset(&keys, 0, sizeof keys);
  keys.owner = 0x0100007f;
  keys.size = 12345;
  keys.directory = 1;
  std::strcpy(keys.name, "a.key");
  file_msg_t m = make_write_request(0x0500007f, keys, 4096);
  EXPECT_EQ(m.sender, 0x0500007fu);
  EXPECT_EQ(m.file.owner, keys.owner);
  EXPECT_EQ(m.file.size, 4096u);
  EXPECT_EQ(m.file.directory, kDirKeys);
  EXPECT_STREQ(m.file.name, "a.key");
  EXPECT_EQ(m.type, kFileWrite);
  EXPECT_EQ(m.status, 0);
  file_msg_t r = make_read_request(0x0500007f, keys);
  EXPECT_EQ(std::memcmp(&r.file, &keys, sizeof keys), 0);
  EXPECT_EQ(r.type, kFileRead);
}

TEST(PrefetchWindow, ElevenJobsAtMostAcrossTheWrap) {
  struct Case {
    int unloaded, load, finished;
    bool may;
  } cases[] = {
      {0, 0, 0, false},      // nothing waiting
      {5, 0, 0, true},       // first job
      {10, 10, 0, true},     // 10 in the window
      {9, 11, 0, false},     // 11 in the window: full
      {17, 3, 995, true},    // 8 in the window across the wrap
      {14, 6, 995, false},   // 11 across the wrap
      {1, 998, 987, false},  // 11 in the window
      {1, 999, 989, true},   // recv wrapped to 0, load at 999
      // A full ring: recv_index has come round to load_index again, with
      // 1000 jobs waiting. The indices alone look like an empty ring.
      {1000, 103, 103, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(may_prefetch(c.unloaded, c.load, c.finished), c.may)
        << c.unloaded << " " << c.load << " " << c.finished;
  EXPECT_EQ(jobs_in_window(3, 995), 8);
}

struct Ring {
  std::unique_ptr<argument_t> st{new argument_t()};
  Ring() { init(st.get()); }
  void set(int p, uint16_t state) {
    st->jobs[p].state = state;
    st->held[p] = true;
  }
};

TEST(CompletionScan, TakesTheLatestFinishedJobFirst) {
  Ring r;
  r.set(3, kJobDone);
  r.set(4, kJobLoaded);
  r.set(5, kJobFailed);
  r.set(6, kJobLoaded);
  EXPECT_EQ(completion_scan(r.st->jobs, 3, 4), 5);
  r.st->jobs[5].state = kJobReported;
  EXPECT_EQ(completion_scan(r.st->jobs, 3, 4), 3);
  r.st->jobs[3].state = kJobReported;
  EXPECT_EQ(completion_scan(r.st->jobs, 3, 4), -1);
  // Across the wrap, and an empty range.
  r.set(999, kJobDone);
  r.set(1, kJobDone);
  EXPECT_EQ(completion_scan(r.st->jobs, 998, 4), 1);
  EXPECT_EQ(completion_scan(r.st->jobs, 998, 0), -1);
  // The whole ring: the range starts and ends at the same position.
  r.set(997, kJobFailed);
  EXPECT_EQ(completion_scan(r.st->jobs, 998, kRingSize), 997);
}

TEST(ReleaseReported, FreesReportedEntriesAtTheHeadOnly) {
  Ring r;
  r.st->done_reply_index = 997;
  r.st->process_index = 3;
  r.st->unreleased_count = 6;
  r.set(997, kJobReported);
  r.set(998, kJobNotLoaded);
  r.st->load_reported[998] = true;
  r.set(999, kJobReported);
  r.set(0, kJobDone);  // finished, completion not yet reported: stops here
  r.set(1, kJobReported);
  release_reported(r.st.get());
  EXPECT_EQ(r.st->done_reply_index, 0);
  EXPECT_FALSE(r.st->held[997]);
  EXPECT_FALSE(r.st->held[998]);
  EXPECT_FALSE(r.st->held[999]);
  EXPECT_TRUE(r.st->held[0]);
  EXPECT_TRUE(r.st->held[1]);

  // A job that failed to load is released only once its load report is done.
  r.st->jobs[0].state = kJobReported;
  r.set(2, kJobNotLoaded);
  release_reported(r.st.get());
  EXPECT_EQ(r.st->done_reply_index, 2);
  EXPECT_TRUE(r.st->held[2]);
  r.st->load_reported[2] = true;
  release_reported(r.st.get());
  EXPECT_EQ(r.st->done_reply_index, 3);  // stops at process_index
  EXPECT_FALSE(r.st->held[2]);
  EXPECT_EQ(r.st->unreleased_count, 0);

  // Every entry taken and reported: done_reply_index equals process_index
  // before and after, and all 1000 entries are released.
  for (int p = 0; p < kRingSize; p++) r.set(p, kJobReported);
  r.st->unreleased_count = kRingSize;
  release_reported(r.st.get());
  EXPECT_EQ(r.st->done_reply_index, 3);
  EXPECT_EQ(r.st->unreleased_count, 0);
  for (int p = 0; p < kRingSize; p++) EXPECT_FALSE(r.st->held[p]) << p;
}

TEST(PlainFileName, RefusesPathsOutOfTheDirectory) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"a.pgm", true},          {"", false},          {".", false}, {"..", false},
               {"../etc/passwd", false}, {"sub/a.pgm", false}, {"..a", true}};
  for (const Case& c : cases) {
    char field[kFileNameBytes] = {};
    std::strcpy(field, c.name);
    EXPECT_EQ(plain_file_name(field, sizeof field), c.ok) << c.name;
  }
  char unterminated[kFileNameBytes];
  std::memset(unterminated, 'a', sizeof unterminated);
  EXPECT_FALSE(plain_file_name(unterminated, sizeof unterminated));
}

}  // namespace
