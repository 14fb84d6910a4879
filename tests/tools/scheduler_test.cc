// The master's scheduler, driven with a hand-made clock: dispatch in
// proportion to compute_power, bounded outstanding jobs, re-sends after a
// time-out, a lost worker or a failed load, and reports that must count once.
#include "tools/master/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "tests/support/fake_worker.h"
#include "tools/master/joblist.h"

namespace {

using master::job_status;

// In-memory bytes 7F 00 00 01 on a little-endian host, that is, an address in network byte order.
// The value equals addr(1), so workers in these tests start at addr(2) to stay distinct from the
// depot.
constexpr node_id_t kDepot = 0x0100007F;  // 127.0.0.1
// Travels in job_aux of each record and comes back in the worker's reports; a report carrying
// another value is not taken as one of this batch.
constexpr uint16_t kNonce = 0xBEEF;

// The last octet lands in the top byte, matching kDepot's byte order. The cast comes before the
// shift so that an octet of 128 or more would not overflow a signed int.
node_id_t addr(int last) { return 0x0000007Fu | (uint32_t(last) << 24); }  // 127.0.0.last

// Job i gets img<i>.pgm and img<i>.key, so a test can tell from a name which index it is looking
// at. All of them name kDepot; tests that need other depots overwrite that field before building
// the scheduler.
std::vector<master::job_entry_t> make_jobs(int n) {
  std::vector<master::job_entry_t> jobs;
  for (int i = 0; i < n; ++i) {
    master::job_entry_t j;
    j.image = "img" + std::to_string(i) + ".pgm";
    j.key = "img" + std::to_string(i) + ".key";
    j.depot = kDepot;
    jobs.push_back(j);
  }
  return jobs;
}

// Builds the report from the record that was sent, so the job and attempt it refers to are exactly
// those of that send. Keeping an old send_t therefore lets a test play a late report.
worker_dgram_t report_for(const master::send_t& s, uint8_t type, uint8_t status) {
  return tools_test::report_for(s.worker, s.record, type, status);
}

// Workers that were sent nothing have no entry; reading one with [] gives 0.
std::map<node_id_t, int> per_worker(const std::vector<master::send_t>& sends) {
  std::map<node_id_t, int> n;
  for (const auto& s : sends) ++n[s.worker];
  return n;
}

// Capacity is per_power times the announced power: 3 x 1 = 3 and 3 x 3 = 9. Twelve of the 40 jobs
// leave, so the round ends because the workers are full and not because the jobs run out.
TEST(Scheduler, FirstRoundFollowsComputePowerAndStopsAtCapacity) {
  master::settings_t st;
  st.per_power = 3;
  master::scheduler s(make_jobs(40), st, kNonce);
  s.advertisement(addr(2), 1, 0);
  s.advertisement(addr(3), 3, 0);
  auto sends = s.dispatch(0);
  auto n = per_worker(sends);
  EXPECT_EQ(n[addr(2)], 3);
  EXPECT_EQ(n[addr(3)], 9);
  EXPECT_TRUE(s.dispatch(0.1).empty()) << "no worker may be handed more than its capacity";

  // Each completion frees exactly one place on that worker.
  s.report(report_for(sends[0], kMsgCompletionReport, kReportExtracted), 0.2);
  // The job that ended freed a place only on its own worker, so the one new send must go there
  // even though the other worker is the stronger one.
  auto more = s.dispatch(0.2);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].worker, sends[0].worker);
  EXPECT_EQ(s.done_count(), 1u);
}

// The worker learns everything from this one record, so image and key file each carry their own
// owner and directory. The size comes from the job entry unchanged.
TEST(Scheduler, JobRecordNamesImageKeyAndDepot) {
  auto jobs = make_jobs(1);
  jobs[0].size = 76815;
  master::scheduler s(jobs, {}, kNonce);
  s.advertisement(addr(2), 4, 0);
  auto sends = s.dispatch(0);
  ASSERT_EQ(sends.size(), 1u);
  const job_t& r = sends[0].record;
  EXPECT_EQ(r.image.owner, kDepot);
  EXPECT_EQ(r.image.size, 76815u);
  EXPECT_EQ(r.image.directory, kDirImages);
  EXPECT_STREQ(r.image.name, "img0.pgm");
  EXPECT_EQ(r.keys.owner, kDepot);
  EXPECT_EQ(r.keys.directory, kDirKeys);
  EXPECT_STREQ(r.keys.name, "img0.key");
  EXPECT_EQ(r.job_aux, kNonce);
}

// Sent at 0 with a time-out of 5, the job is still in flight at 4.9 and given up at exactly 5.0:
// the deadline itself counts as expired. The long worker_timeout keeps both workers live, so that
// only the job's own time-out can cause the re-send.
TEST(Scheduler, TimedOutJobGoesToAnotherWorkerAndALateSuccessCountsOnce) {
  master::settings_t st;
  st.job_timeout = 5;
  st.worker_timeout = 100;
  master::scheduler s(make_jobs(1), st, kNonce);
  s.advertisement(addr(2), 4, 0);
  auto first = s.dispatch(0);
  ASSERT_EQ(first.size(), 1u);
  // The second worker joins only after the first send, which makes the first attempt's worker
  // certain and gives the re-send somewhere else to go.
  s.advertisement(addr(3), 4, 1);
  s.tick(4.9);
  EXPECT_TRUE(s.dispatch(4.9).empty());
  s.tick(5.0);
  // A timed-out job can be sent in the same instant as the tick that gave it up; tick only changes
  // the state, and dispatch does the sending.
  auto second = s.dispatch(5.0);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].worker, first[0].worker) << "a re-send goes to another worker";
  EXPECT_NE(second[0].record.lifr, first[0].record.lifr) << "attempts are told apart";
  EXPECT_EQ(s.resent_count(), 1u);

  // The first attempt's report arrives late: the job is done, once.
  EXPECT_TRUE(s.report(report_for(first[0], kMsgCompletionReport, kReportExtracted), 6));
  // A success from a superseded attempt still ends the job, since the key work is done whichever
  // attempt did it. Its return value is true because the attempt really was sent.
  EXPECT_TRUE(s.finished());
  EXPECT_EQ(s.done_count(), 1u);
  // The second attempt reports too: nothing changes.
  s.report(report_for(second[0], kMsgLoadReport, kReportLoaded), 7);
  s.report(report_for(second[0], kMsgCompletionReport, kReportExtracted), 7);
  EXPECT_EQ(s.done_count(), 1u);
  EXPECT_EQ(s.failed_count(), 0u);
  // Both attempts must have given their places back. A place left occupied here would lower that
  // worker's capacity for the rest of the batch.
  for (const auto& [id, w] : s.workers()) EXPECT_EQ(w.outstanding, 0) << master::address_text(id);
}

// The load report at 4 moves the deadline from 0 + 5 to 4 + 5 = 9. At 8 the job would be overdue
// by its sending time but is still in flight; at 9 it returns to waiting.
TEST(Scheduler, LoadReportRestartsTheTimeOut) {
  master::settings_t st;
  st.job_timeout = 5;
  st.worker_timeout = 100;
  master::scheduler s(make_jobs(1), st, kNonce);
  s.advertisement(addr(2), 4, 0);
  auto sends = s.dispatch(0);
  s.report(report_for(sends[0], kMsgLoadReport, kReportLoaded), 4);
  s.tick(8);
  EXPECT_TRUE(s.dispatch(8).empty());
  EXPECT_EQ(s.jobs()[0].status, job_status::in_flight);
  s.tick(9);
  EXPECT_EQ(s.jobs()[0].status, job_status::waiting);
}

// Two retries mean three attempts. Each failed load makes the job wait longer before it may go out
// again: sent at 0, then after 1 second at 1, then after 2 more at 3. The third failure ends it
// for good.
TEST(Scheduler, FailedLoadsAreRetriedWithGrowingDelayThenGivenUp) {
  master::settings_t st;
  st.retries = 2;
  st.retry_delay = 1;
  // The single worker advertises once, at 0, so its time-out must outlast the whole loop.
  st.worker_timeout = 100;
  master::scheduler s(make_jobs(1), st, kNonce);
  s.advertisement(addr(2), 4, 0);
  double now = 0;
  std::vector<double> gaps;
  double last_sent = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<master::send_t> sends;
    // The clock moves only while nothing can be sent, so now is the first quarter second at which
    // the job is ready. Steps of 0.25 are exact in binary, which lets the gaps be compared without
    // a tolerance.
    while ((sends = s.dispatch(now)).empty()) {
      now += 0.25;
      ASSERT_LT(now, 100) << "attempt " << attempt << " never sent";
    }
    if (attempt > 0) gaps.push_back(now - last_sent);
    last_sent = now;
    // With a single worker the re-send goes to it again.
    EXPECT_EQ(sends[0].worker, addr(2));
    s.report(report_for(sends[0], kMsgLoadReport, kReportNotLoaded), now);
  }
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_DOUBLE_EQ(gaps[0], 1.0);
  EXPECT_DOUBLE_EQ(gaps[1], 2.0);
  EXPECT_TRUE(s.finished());
  EXPECT_EQ(s.failed_count(), 1u);
  EXPECT_NE(s.jobs()[0].reason.find("image not loaded"), std::string::npos) << s.jobs()[0].reason;
  EXPECT_NE(s.jobs()[0].reason.find("3 attempts"), std::string::npos) << s.jobs()[0].reason;
}

// A failed load may succeed elsewhere and is retried, but a failed extraction is not: the job ends
// after one attempt. The second job completes without any load report, which is accepted too.
TEST(Scheduler, ExtractionFailureIsFinalWithItsReason) {
  master::scheduler s(make_jobs(2), {}, kNonce);
  s.advertisement(addr(2), 4, 0);
  auto sends = s.dispatch(0);
  ASSERT_EQ(sends.size(), 2u);
  s.report(report_for(sends[0], kMsgLoadReport, kReportLoaded), 1);
  s.report(report_for(sends[0], kMsgCompletionReport, kReportFailed), 1);
  s.report(report_for(sends[1], kMsgCompletionReport, kReportExtracted), 1);
  EXPECT_TRUE(s.finished());
  EXPECT_EQ(s.failed_count(), 1u);
  EXPECT_EQ(s.jobs()[0].attempts, 1);
  EXPECT_NE(s.jobs()[0].reason.find("extraction failed"), std::string::npos);
}

// A job_timeout of 1000 leaves the loss of the worker as the only way its jobs can come back. With
// six jobs over two equal workers, each holds three.
TEST(Scheduler, JobsOfAWorkerThatStopsAdvertisingGoToTheOthers) {
  master::settings_t st;
  st.worker_timeout = 6;
  st.job_timeout = 1000;
  master::scheduler s(make_jobs(6), st, kNonce);
  s.advertisement(addr(2), 1, 0);
  s.advertisement(addr(3), 1, 0);
  auto sends = s.dispatch(0);
  ASSERT_EQ(sends.size(), 6u);
  // addr(3) is heard up to 8 before the clock is ticked to 6.5, while addr(2) was last heard at 0.
  // Its silence of 6.5 passes the limit of 6, so only addr(2) is lost.
  for (double t = 2; t <= 8; t += 2) s.advertisement(addr(3), 1, t);
  s.tick(6.5);
  EXPECT_EQ(s.live_workers(), 1u);
  // addr(3)'s jobs finish; addr(2)'s three come back and go to addr(3).
  for (const auto& x : sends)
    if (x.worker == addr(3)) s.report(report_for(x, kMsgCompletionReport, kReportExtracted), 7);
  // addr(3) has room for these only because its own three jobs were reported first. The returned
  // jobs go out with no retry delay.
  auto resent = s.dispatch(7);
  ASSERT_EQ(resent.size(), 3u);
  for (const auto& x : resent) {
    EXPECT_EQ(x.worker, addr(3));
    s.report(report_for(x, kMsgCompletionReport, kReportExtracted), 8);
  }
  EXPECT_TRUE(s.finished());
  EXPECT_EQ(s.done_count(), 6u);
  EXPECT_EQ(s.workers().at(addr(2)).lost, 3);
}

// An unreachable error is matched on both worker and attempt before it takes effect, so a stray
// one cannot give up a job that is running well. A match returns the job to waiting, to be sent
// after retry_delay.
TEST(Scheduler, UnreachableJobPortRetriesOnlyThatAttempt) {
  master::settings_t st;
  st.retry_delay = 1;
  st.worker_timeout = 100;
  master::scheduler s(make_jobs(2), st, kNonce);
  s.advertisement(addr(2), 1, 0);
  s.advertisement(addr(3), 1, 0);
  auto sends = s.dispatch(0);
  ASSERT_EQ(sends.size(), 2u);
  // An error naming another worker, or another attempt, changes nothing.
  s.unreachable(sends[0].record, sends[1].worker, 0.1);
  job_t other_attempt = sends[0].record;
  // Rewrites only the reference fields to name attempt 3 of the same job; the attempt in flight is
  // number 0.
  master::encode_ref(sends[0].job, 3, kNonce, other_attempt);
  s.unreachable(other_attempt, sends[0].worker, 0.1);
  EXPECT_EQ(s.jobs()[sends[0].job].status, job_status::in_flight);

  s.unreachable(sends[0].record, sends[0].worker, 0.1);
  EXPECT_EQ(s.jobs()[sends[0].job].status, job_status::waiting);
  s.report(report_for(sends[1], kMsgCompletionReport, kReportExtracted), 0.2);
  EXPECT_NE(s.jobs()[sends[0].job].reason.find("unreachable"), std::string::npos);
  EXPECT_TRUE(s.dispatch(0.5).empty()) << "re-sent after the retry delay";
  // The error came at 0.1 and the delay is 1, so 1.1 is the first moment the job may go out again.
  auto again = s.dispatch(1.1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].worker, sends[1].worker) << "and to the other worker";
  EXPECT_EQ(s.done_count(), 1u);
}

// Power 1 times per_power 1 would allow one job, but min_outstanding raises that to two, which
// leaves the third unsent. The error frees a place, yet the worker is held back as a whole, so
// even the untouched third job waits.
TEST(Scheduler, WorkerWithAnUnreachableJobPortGetsNoNewJobsForAWhile) {
  master::settings_t st;
  st.retry_delay = 1;
  st.per_power = 1;
  st.min_outstanding = 2;
  master::scheduler s(make_jobs(3), st, kNonce);
  s.advertisement(addr(2), 1, 0);
  auto sends = s.dispatch(0);
  ASSERT_EQ(sends.size(), 2u);
  s.unreachable(sends[0].record, addr(2), 0.1);
  EXPECT_TRUE(s.dispatch(0.2).empty()) << "a fresh job would meet the same closed port";
  // Two jobs are waiting by now, the returned one and the fresh one, but sends[1] still occupies
  // the other place, so just one goes out.
  EXPECT_EQ(s.dispatch(1.2).size(), 1u) << "one place is free again";
}

// Within join_grace of a worker's first advertisement, an unreachable port takes the send back as
// if it had not happened: the attempt number, the sent count and the re-send count stay as they
// were. unreachable returns false for such a free return and true when the attempt is counted.
TEST(Scheduler, JobPortNotYetBoundRightAfterJoiningCostsNoAttempt) {
  master::settings_t st;
  st.retry_delay = 1;
  st.retries = 0;  // a counted attempt would fail the job outright
  st.join_grace = 1;
  st.per_power = 1;
  master::scheduler s(make_jobs(2), st, kNonce);
  s.advertisement(addr(2), 2, 0);
  auto sends = s.dispatch(0);
  ASSERT_EQ(sends.size(), 2u);
  // Both datagrams of the first burst meet the unbound port.
  for (const auto& x : sends) EXPECT_FALSE(s.unreachable(x.record, addr(2), 0.001));
  for (const auto& x : sends) {
    EXPECT_EQ(s.jobs()[x.job].status, job_status::waiting);
    EXPECT_EQ(s.jobs()[x.job].attempts, 0);
  }
  EXPECT_TRUE(s.dispatch(0.005).empty()) << "held for a moment";
  // The hold after a free return is far shorter than retry_delay: sending resumes by 0.05, not
  // after a second. The second error of the burst must not lengthen it.
  auto again = s.dispatch(0.05);
  ASSERT_EQ(again.size(), 2u) << "one burst holds the worker once, briefly";
  EXPECT_EQ(again[0].record.lifr, sends[0].record.lifr) << "the same, first, attempt";
  EXPECT_EQ(s.resent_count(), 0u);
  // Four datagrams went out, but the two taken back are not counted.
  EXPECT_EQ(s.workers().at(addr(2)).sent, 2);

  // Once the grace is over an unreachable port costs the attempt as before.
  EXPECT_TRUE(s.unreachable(again[0].record, addr(2), 1.5));
  // The worker joined at 0 and the grace is 1, so at 1.5 the error counts; with no retries
  // allowed, the first counted attempt is also the last.
  EXPECT_EQ(s.jobs()[again[0].job].status, job_status::failed);
  EXPECT_NE(s.jobs()[again[0].job].reason.find("unreachable"), std::string::npos);
}

// report returns false when the nonce, the attempt or the job index fits nothing that was sent.
// Each case spoils one field of an otherwise valid success, so a missing check would show up as a
// finished job.
TEST(Scheduler, ReportsThatMatchNoAttemptAreIgnored) {
  master::scheduler s(make_jobs(2), {}, kNonce);
  s.advertisement(addr(2), 1, 0);
  auto sends = s.dispatch(0);
  ASSERT_FALSE(sends.empty());
  struct {
    const char* what;
    // The lambdas below capture nothing, so they convert to a plain function pointer.
    void (*edit)(worker_dgram_t&);
  } cases[] = {
      {"other batch", [](worker_dgram_t& d) { d.job_aux ^= 1; }},
      {"attempt never sent", [](worker_dgram_t& d) { d.lifr = static_cast<uint16_t>(d.lifr + 1); }},
      {"job out of range", [](worker_dgram_t& d) { d.job_ref = 7; }},
  };
  for (const auto& c : cases) {
    worker_dgram_t d = report_for(sends[0], kMsgCompletionReport, kReportExtracted);
    c.edit(d);
    EXPECT_FALSE(s.report(d, 1)) << c.what;
  }
  EXPECT_EQ(s.done_count(), 0u);
}

// With await_keys set, a completion report frees the worker's place but does not end the job; only
// key_arrived does. The wait has its own deadline, counted from the completion: 1 + 5 = 6, when
// job 1, whose key file never came, goes back to be sent again.
TEST(Scheduler, AwaitedKeyFileEndsTheJobOrItIsSentAgain) {
  master::settings_t st;
  st.await_keys = true;
  st.job_timeout = 5;
  st.worker_timeout = 100;
  master::scheduler s(make_jobs(2), st, kNonce);
  s.advertisement(addr(2), 4, 0);
  auto sends = s.dispatch(0);
  ASSERT_EQ(sends.size(), 2u);
  for (const auto& x : sends) s.report(report_for(x, kMsgCompletionReport, kReportExtracted), 1);
  EXPECT_EQ(s.awaiting_keys().size(), 2u);
  EXPECT_EQ(s.workers().at(addr(2)).outstanding, 0) << "extraction is over on the worker";
  s.key_arrived(0, 2);
  EXPECT_EQ(s.done_count(), 1u);
  s.tick(6);
  auto again = s.dispatch(6);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].job, 1u);
  EXPECT_NE(s.jobs()[1].reason.find("did not arrive"), std::string::npos);
}

// The tick at 1.5 puts the two silent jobs back to waiting with the reason "no report". abandon
// then fails them and keeps that earlier reason after its own, so the user sees what was wrong
// before the batch was stopped.
TEST(Scheduler, AbandonFailsWhatIsLeftAndKeepsTheLastReason) {
  master::settings_t st;
  st.job_timeout = 1;
  master::scheduler s(make_jobs(3), st, kNonce);
  s.advertisement(addr(2), 1, 0);
  auto sends = s.dispatch(0);
  s.report(report_for(sends[0], kMsgCompletionReport, kReportExtracted), 0.5);
  s.tick(1.5);
  s.abandon("interrupted", 2);
  EXPECT_TRUE(s.finished());
  EXPECT_EQ(s.done_count(), 1u);
  EXPECT_EQ(s.failed_count(), 2u);
  EXPECT_NE(s.jobs()[1].reason.find("interrupted; last: no report"), std::string::npos)
      << s.jobs()[1].reason;
}

// encode_ref and decode_ref must be exact inverses. The cases sit at the edges: attempt 15 is the
// largest that fits four bits, 65535 and 65536 lie on either side of what 16 bits hold, and
// kMaxJobs - 1 is the largest index.
TEST(Scheduler, EchoedFieldsCarryIndexAndAttempt) {
  struct {
    size_t index;
    int attempt;
  } cases[] = {{0, 0}, {1, 15}, {65535, 3}, {65536, 0}, {master::kMaxJobs - 1, 15}};
  for (const auto& c : cases) {
    job_t r{};
    master::encode_ref(c.index, c.attempt, kNonce, r);
    worker_dgram_t d{};
    d.job_ref = r.job_ref;
    d.lifr = r.lifr;
    d.job_aux = r.job_aux;
    size_t index = 0;
    // Starts at a value no case expects, so a decode that leaves it unset cannot pass for attempt
    // 0.
    int attempt = -1;
    ASSERT_TRUE(master::decode_ref(d, kNonce, index, attempt));
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(attempt, c.attempt);
  }
}

// Each worker has room for 2 x 2 = 4 jobs. addr(2) takes four from d1 and addr(3) four from d2;
// addr(5), bound to neither, splits its four evenly, giving six each and twelve in all. addr(4)
// reaches only d3 and gets the single job that names it, leaving three places empty.
TEST(Scheduler, PoolJobsSpreadOverDepotsAndFollowWhatEachWorkerReaches) {
  const node_id_t d1 = addr(101), d2 = addr(102), d3 = addr(103);
  master::settings_t st;
  st.per_power = 2;
  st.depot_pool = {d1, d2};
  auto jobs = make_jobs(30);
  for (auto& j : jobs) j.depot = 0;  // any depot of the pool
  jobs[0].depot = d3;                // ... except one that names its own
  master::scheduler s(std::move(jobs), st, kNonce);
  s.set_worker_depot(addr(2), d1);
  s.set_worker_depot(addr(3), d2);
  s.set_worker_depot(addr(4), d3);
  s.advertisement(addr(2), 2, 0);
  s.advertisement(addr(3), 2, 0);
  s.advertisement(addr(4), 2, 0);
  s.advertisement(addr(5), 2, 0);  // reaches every depot
  std::map<node_id_t, int> per_depot;
  for (const auto& x : s.dispatch(0)) {
    SCOPED_TRACE(master::address_text(x.worker));
    EXPECT_EQ(x.record.image.owner, x.record.keys.owner);
    // A pool job starts with depot 0; dispatch picks one and writes it back to the job, so the job
    // list and the record agree on where the image is fetched.
    EXPECT_EQ(s.jobs()[x.job].depot, x.record.image.owner);
    if (x.worker == addr(2)) {
      EXPECT_EQ(x.record.image.owner, d1);
    }
    if (x.worker == addr(3)) {
      EXPECT_EQ(x.record.image.owner, d2);
    }
    if (x.worker == addr(4)) {
      EXPECT_EQ(x.job, 0u) << "a worker of another depot gets none of the pool's jobs";
      EXPECT_EQ(x.record.image.owner, d3);
    }
    ++per_depot[x.record.image.owner];
  }
  EXPECT_EQ(per_depot[d3], 1);
  EXPECT_EQ(per_depot[d1], per_depot[d2]) << "the free worker evens the pool out";
  EXPECT_EQ(per_depot[d1] + per_depot[d2], 12);
}

// The worker gets two jobs although 1 x 1 would allow one, so exactly one of the three is never
// sent. interrupt gives only that unfinished job the third outcome and leaves the done and the
// failed one as they are.
TEST(Scheduler, InterruptedJobsAreNeitherDoneNorFailed) {
  master::settings_t st;
  st.per_power = 1;
  master::scheduler s(make_jobs(3), st, kNonce);
  s.advertisement(addr(2), 1, 0);
  auto sends = s.dispatch(0);
  ASSERT_EQ(sends.size(), 2u);
  s.report(report_for(sends[0], kMsgCompletionReport, kReportExtracted), 1);
  s.report(report_for(sends[1], kMsgCompletionReport, kReportFailed), 1);
  s.interrupt(2);
  EXPECT_TRUE(s.finished());
  EXPECT_EQ(s.done_count(), 1u);
  EXPECT_EQ(s.failed_count(), 1u);
  EXPECT_EQ(s.interrupted_count(), 1u);
  EXPECT_EQ(s.jobs()[2].status, job_status::interrupted);
  // A report after the interruption changes nothing.
  EXPECT_TRUE(s.report(report_for(sends[1], kMsgCompletionReport, kReportExtracted), 3));
  EXPECT_EQ(s.done_count(), 1u);
}

// A job marked with await_image is held back until image_ready, image_failed or withdraw settles
// it. Each of these acts only on a job that is still waiting for its image; later calls are
// ignored.
TEST(Scheduler, JobsWaitForTheirImagesAndWithdrawnOnesLeaveTheBatch) {
  master::scheduler s(make_jobs(5), {}, kNonce);
  for (size_t j = 0; j < 5; ++j) s.await_image(j);
  s.advertisement(addr(2), 4, 0);
  EXPECT_TRUE(s.dispatch(0).empty()) << "no image is ready yet";

  // Ready images go out in the order they became ready, at their sizes.
  s.image_ready(3, 1000);
  s.image_ready(1, 2000);
  auto sends = s.dispatch(0.1);
  ASSERT_EQ(sends.size(), 2u);
  // Job 1 goes out ahead of job 3 although job 3 was marked ready first: the lower index leads.
  EXPECT_EQ(sends[0].job, 1u);
  EXPECT_EQ(sends[0].record.image.size, 2000u);
  EXPECT_EQ(sends[1].job, 3u);
  s.image_ready(3, 5);  // not waiting for an image any more: no effect
  EXPECT_TRUE(s.dispatch(0.2).empty());

  // One image needs no job, one could not be staged; the others finish.
  s.withdraw(0, 0.3);
  s.image_failed(2, "cannot write stage/x.pgm: No space left on device", 0.3);
  s.withdraw(1, 0.3);  // already sent: not withdrawn
  // Withdrawn and failed jobs are both listed as ended. Taking the list empties it, so a caller
  // must act on what it receives.
  std::vector<size_t> ended = s.take_finished();
  EXPECT_EQ(ended, (std::vector<size_t>{0, 2}));
  EXPECT_TRUE(s.take_finished().empty()) << "each end is told once";
  EXPECT_EQ(s.failed_count(), 1u);
  // Five jobs less the withdrawn one; the failed job still belongs to the batch.
  EXPECT_EQ(s.batch_size(), 4u);
  for (const auto& x : sends) s.report(report_for(x, kMsgCompletionReport, kReportExtracted), 0.4);
  s.image_ready(4, 10);
  auto last = s.dispatch(0.5);
  ASSERT_EQ(last.size(), 1u);
  s.drop_withdrawn();
  EXPECT_EQ(s.jobs().size(), 5u) << "only once the batch is over";
  s.report(report_for(last[0], kMsgCompletionReport, kReportExtracted), 0.6);
  ASSERT_TRUE(s.finished());
  s.drop_withdrawn();
  // Dropping job 0 shifts the rest down: old index 1 becomes 0, and the failed job 2 becomes 1.
  // Indices kept from before this call no longer name the same jobs.
  ASSERT_EQ(s.jobs().size(), 4u);
  EXPECT_EQ(s.jobs()[0].entry.image, "img1.pgm");
  EXPECT_EQ(s.done_count(), 3u);
  EXPECT_EQ(s.failed_count(), 1u);
  EXPECT_EQ(s.jobs()[1].reason, "cannot write stage/x.pgm: No space left on device");
}

// interrupt covers the job in flight as well as the two whose images never became ready, so all
// three are handed over by take_finished.
TEST(Scheduler, JobsStillAwaitingTheirImagesAreInterrupted) {
  master::scheduler s(make_jobs(3), {}, kNonce);
  s.await_image(1);
  s.await_image(2);
  s.advertisement(addr(2), 2, 0);
  s.advertisement(addr(3), 0, 0);
  // Slots are the announced power, at least one: 2 + 1 = 3. Unlike the capacity used for dispatch,
  // per_power does not enter into it.
  EXPECT_EQ(s.live_slots(), 3) << "a worker that announces no power has one slot";
  ASSERT_EQ(s.dispatch(0).size(), 1u);
  s.interrupt(1);
  EXPECT_TRUE(s.finished());
  EXPECT_EQ(s.interrupted_count(), 3u);
  EXPECT_EQ(s.take_finished().size(), 3u);
  s.tick(100);
  EXPECT_EQ(s.live_slots(), 0) << "only live workers' slots count";
}

// A depot can take only so many fetches at once. A worker (modelled here
// as the stand-in: a slot per unit of power, each taking the oldest open
// job and holding it until it ends) fetches the jobs at its free slots.
// The scheduler's count of those fetches per depot matches the model at
// every step, and a dispatch never starts one beyond depot_unloaded (only a
// slot freeing may start a queued one); jobs on the workers' own storage are
// not paced. Driven to the end with reports that free places in every way:
// a load report, a completion without one (the load report was lost), a
// failed load, and a time-out with no report at all.
TEST(Scheduler, FetchesPerDepotStayWithinWhatItCanQueue) {
  const node_id_t d1 = addr(101), d2 = addr(102);
  constexpr int kPlaces = 3, kSlots = 4;
  master::settings_t st;
  st.depot_unloaded = kPlaces;
  st.per_power = 3;
  st.job_timeout = 5;
  // The loop below covers at most 600 x 0.25 = 150 seconds, so no worker is lost although each
  // advertises only once.
  st.worker_timeout = 1000;
  st.retry_delay = 0.5;
  auto jobs = make_jobs(90);
  for (size_t i = 0; i < jobs.size(); ++i)
    jobs[i].depot = i % 3 == 0 ? d1 : i % 3 == 1 ? d2 : kBroadcastId;
  master::scheduler s(std::move(jobs), st, kNonce);
  for (int w = 2; w < 6; ++w) s.advertisement(addr(w), kSlots, 0);

  // Each worker's open attempts in the order sent, and which have loaded.
  std::map<node_id_t, std::vector<master::send_t>> open;
  std::set<size_t> loaded;
  // A job may have been sent several times; the low four bits of lifr hold the zero-based attempt,
  // and only the latest one, while in flight, is open.
  auto still_open = [&](const master::send_t& x) {
    const auto& j = s.jobs()[x.job];
    return j.status == job_status::in_flight && j.attempts - 1 == (x.record.lifr & 0xF);
  };
  // Removing ended attempts moves later ones forward, which is how a queued job reaches one of the
  // first kSlots positions in the model.
  auto prune = [&] {
    for (auto& [w, v] : open)
      v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& x) { return !still_open(x); }),
              v.end());
  };
  // The lookup by job alone is unambiguous because prune has removed a job's older attempt before
  // a new one is added.
  auto fetching = [&](const master::send_t& x) {  // at a slot, not loaded
    const auto& v = open[x.worker];
    const auto at = std::find_if(v.begin(), v.end(), [&](const auto& y) { return y.job == x.job; });
    return at - v.begin() < kSlots && loaded.count(x.job) == 0;
  };
  auto count_at = [&](node_id_t depot) {
    int n = 0;
    for (const auto& [w, v] : open)
      for (const auto& x : v) n += x.record.image.owner == depot && fetching(x) ? 1 : 0;
    return n;
  };
  // Prunes first, so that before already includes queued jobs that moved up into freed slots.
  // These may take a depot past kPlaces, which is why the bound is the larger of the two: dispatch
  // itself must add nothing beyond it.
  auto send_and_check = [&](double now) {
    prune();
    const int before1 = count_at(d1), before2 = count_at(d2);
    for (const auto& x : s.dispatch(now)) {
      open[x.worker].push_back(x);
      // A re-sent job has to fetch its image again, whatever an earlier attempt had loaded.
      loaded.erase(x.job);
    }
    for (auto [d, before] : {std::pair{d1, before1}, std::pair{d2, before2}}) {
      EXPECT_LE(count_at(d), std::max(before, kPlaces)) << master::address_text(d) << " at " << now;
      EXPECT_EQ(s.unloaded_at(d), count_at(d)) << master::address_text(d) << " at " << now;
    }
  };

  send_and_check(0);
  EXPECT_EQ(count_at(d1), kPlaces);
  EXPECT_EQ(count_at(d2), kPlaces);
  size_t sent = 0;
  for (const auto& [w, v] : open) sent += v.size();
  // Four workers with room for 12 each make 48. Only 30 jobs are on shared storage, so at least 18
  // depot jobs are out while just six fetch; the others sit queued behind busy slots.
  EXPECT_EQ(sent, 4u * kSlots * 3)
      << "shared-storage jobs take the other slots, and jobs queued behind busy slots wait for "
         "no place: the workers are filled";

  double now = 0;
  for (int step = 0; step < 600 && !s.finished(); ++step) {
    now += 0.25;
    std::vector<master::send_t> all;
    for (const auto& [w, v] : open) all.insert(all.end(), v.begin(), v.end());
    for (const auto& x : all) {
      if (!still_open(x)) continue;
      if (loaded.count(x.job) > 0) {  // loaded a step ago: completes now
        s.report(report_for(x, kMsgCompletionReport, kReportExtracted), now);
        continue;
      }
      if (!fetching(x)) continue;  // queued behind busy slots
      // The remainder grows by one each step, so a job passes through the cases in turn: job 10
      // takes case 4 at step 1 and reaches case 0 at step 4, where it loads.
      switch ((x.job + step) % 7) {
        case 0:
        case 1:
          s.report(report_for(x, kMsgLoadReport, kReportLoaded), now);
          loaded.insert(x.job);
          break;
        case 2:  // its load report is lost: the completion frees the place
          s.report(report_for(x, kMsgCompletionReport, kReportExtracted), now);
          break;
        case 3:  // could not fetch its image: sent again later
          // Only a first attempt is refused, so this case cannot use up a job's retries and all 90
          // jobs can still end as done.
          if (s.jobs()[x.job].attempts == 1)
            s.report(report_for(x, kMsgLoadReport, kReportNotLoaded), now);
          break;
        default:  // no report yet (some never: the time-out ends those)
          break;
      }
    }
    // Time-outs are applied before the model is pruned and compared, so both sides have let go of
    // the same attempts.
    s.tick(now);
    send_and_check(now);
  }
  EXPECT_TRUE(s.finished()) << "every place freed in time: the batch ends";
  EXPECT_EQ(s.done_count(), 90u);
  EXPECT_EQ(s.unloaded_at(d1), 0);
  EXPECT_EQ(s.unloaded_at(d2), 0);
  for (const auto& [id, w] : s.workers()) {
    EXPECT_EQ(w.loaded + w.fetching + int(w.queued.size()), 0) << master::address_text(id);
  }
}

// A load report that never comes holds its place only until the attempt's
// deadline: the job is given up and sent again, and the depot's other jobs
// go out meanwhile as places free.
TEST(Scheduler, ALostLoadReportDoesNotStallTheDepot) {
  // first[0] stays silent and holds one of the two places, so the remaining jobs pass one at a
  // time through the other. Load reports move the other deadlines to 6 and later, leaving first[0]
  // alone to expire at 5.
  master::settings_t st;
  st.depot_unloaded = 2;
  st.job_timeout = 5;
  st.worker_timeout = 1000;
  master::scheduler s(make_jobs(4), st, kNonce);
  s.advertisement(addr(2), 4, 0);
  s.advertisement(addr(3), 4, 0);
  auto first = s.dispatch(0);
  ASSERT_EQ(first.size(), 2u) << "two places at the depot";
  EXPECT_TRUE(s.dispatch(0.1).empty()) << "the depot has no room although the workers have";
  s.report(report_for(first[1], kMsgLoadReport, kReportLoaded), 1);
  auto second = s.dispatch(1);
  ASSERT_EQ(second.size(), 1u);
  s.report(report_for(second[0], kMsgLoadReport, kReportLoaded), 1.5);
  auto third = s.dispatch(1.5);
  ASSERT_EQ(third.size(), 1u);
  s.report(report_for(third[0], kMsgLoadReport, kReportLoaded), 2);
  // first[0] sends nothing at all: it is given up at its deadline and sent
  // again to the other worker.
  s.tick(4.9);
  EXPECT_TRUE(s.dispatch(4.9).empty());
  s.tick(5);
  auto again = s.dispatch(5);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].job, first[0].job);
  EXPECT_NE(again[0].worker, first[0].worker);
  // The attempt given up released its place and the new one took it; a count of 2 would mean the
  // old place had leaked.
  EXPECT_EQ(s.unloaded_at(kDepot), 1);
  for (const auto& x : {first[1], second[0], third[0], again[0]})
    s.report(report_for(x, kMsgCompletionReport, kReportExtracted), 6);
  EXPECT_TRUE(s.finished());
  EXPECT_EQ(s.unloaded_at(kDepot), 0);
}

// Pool jobs go to a depot with room: a worker that reaches every depot
// takes the one with places left, a worker bound to a full depot waits.
TEST(Scheduler, PoolJobsTakeADepotWithRoom) {
  // addr(2) has four slots but reaches only d1, so it gets two jobs and the other slots stay idle.
  // addr(3) could use either depot, finds d1 full and takes the two places of d2. Eighteen and
  // then sixteen jobs remain, so room at the depots is the only limit.
  const node_id_t d1 = addr(101), d2 = addr(102);
  master::settings_t st;
  st.depot_unloaded = 2;
  st.per_power = 10;
  st.depot_pool = {d1, d2};
  auto jobs = make_jobs(20);
  for (auto& j : jobs) j.depot = 0;
  master::scheduler s(std::move(jobs), st, kNonce);
  s.set_worker_depot(addr(2), d1);
  s.advertisement(addr(2), 4, 0);
  auto bound = s.dispatch(0);
  ASSERT_EQ(bound.size(), 2u);
  for (const auto& x : bound) EXPECT_EQ(x.record.image.owner, d1);
  s.advertisement(addr(3), 4, 0);  // reaches both
  auto free = s.dispatch(0.1);
  ASSERT_EQ(free.size(), 2u) << "only d2 has room";
  for (const auto& x : free) {
    EXPECT_EQ(x.worker, addr(3));
    EXPECT_EQ(x.record.image.owner, d2);
  }
  s.report(report_for(bound[0], kMsgLoadReport, kReportLoaded), 0.2);
  // One load report frees one place at d1, and the next job goes there because d2 is still full.
  auto next = s.dispatch(0.2);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].record.image.owner, d1);
  EXPECT_EQ(s.unloaded_at(d1), 2);
  EXPECT_EQ(s.unloaded_at(d2), 2);
}

// The last argument allows lines without a depot: they get 0, which the scheduler reads as any
// depot of the pool. Without it, the same line and a default of 0 are an error, as the next test
// shows.
TEST(JobList, PoolLinesLeaveTheDepotOpen) {
  std::vector<master::job_entry_t> jobs;
  std::string error;
  ASSERT_TRUE(master::parse_job_list("a.pgm\nb.pgm 10.213.0.1\n", 0, jobs, error, true)) << error;
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].depot, 0u);
  EXPECT_EQ(master::address_text(jobs[1].depot), "10.213.0.1");
}

// Comment and blank lines are skipped, and leading spaces and a carriage return are trimmed. A
// missing key name is made from the image name by replacing its last extension, or by adding one:
// d.e.pgm gives d.e.key and noext gives noext.key.
TEST(JobList, LinesAndErrors) {
  std::vector<master::job_entry_t> jobs;
  std::string error;
  ASSERT_TRUE(master::parse_job_list(
      "# batch\n\na.pgm\nb.pgm 10.213.0.1\n  c.pgm local c-keys.txt\r\nd.e.pgm\nnoext\n", kDepot,
      jobs, error))
      << error;
  ASSERT_EQ(jobs.size(), 5u);
  EXPECT_EQ(jobs[0].depot, kDepot);
  EXPECT_EQ(jobs[0].key, "a.key");
  EXPECT_EQ(master::address_text(jobs[1].depot), "10.213.0.1");
  // The word "local" in place of an address stands for the worker's own storage.
  EXPECT_EQ(jobs[2].depot, kBroadcastId);
  EXPECT_EQ(jobs[2].key, "c-keys.txt");
  EXPECT_EQ(jobs[3].key, "d.e.key");
  EXPECT_EQ(jobs[4].key, "noext.key");

  struct {
    const char* text;
    node_id_t depot;
    const char* message;
  } bad[] = {
      {"a.pgm\nb.pgm 1.2.3\n", kDepot, "line 2: \"1.2.3\" is not a dotted IPv4"},
      {"a.pgm\n", 0, "line 1: no depot address"},
      {"../a.pgm\n", kDepot, "line 1: image name"},
      {"a.pgm 127.0.0.1 sub/a.key\n", kDepot, "line 1: key name"},
      {"a.pgm 127.0.0.1 a.key extra\n", kDepot, "line 1: expected NAME [DEPOT [KEY]]"},
      {"a23456789012345678901234567890123456789.pgm\n", kDepot, "line 1: image name"},
  };
  for (const auto& b : bad) {
    // Both are emptied for each case, so a message left by an earlier line cannot satisfy the
    // check.
    jobs.clear();
    error.clear();
    EXPECT_FALSE(master::parse_job_list(b.text, b.depot, jobs, error)) << b.text;
    EXPECT_NE(error.find(b.message), std::string::npos) << error;
  }
  // A 38-character name fits; the 39th character does not.
  EXPECT_TRUE(master::plain_file_name(std::string(38, 'a')));
  EXPECT_FALSE(master::plain_file_name(std::string(39, 'a')));
}

}  // namespace
