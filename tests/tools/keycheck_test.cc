// Key-file confirmation: what counts as a complete key file, fed in any
// block sizes, and the read exchange with a real depot (found, cut short,
// missing, depot down).
#include "tools/master/keycheck.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/cluster_util.h"
#include "tests/support/harness.h"

namespace {

using master::key_verdict;
using namespace std::chrono_literals;

// One key point's two lines as the key writer prints them.
std::string record(double y, double x, int value) {
  char head[128];
  // The format pads to five characters and keeps three decimals, so 20.25 is written as 20.250.
  // With the two-digit positions used here the line is 26 bytes long.
  std::snprintf(head, sizeof head, "%5.3f %5.3f %5.3f %5.3f\n", y, x, 2.0, 1.5);
  std::string text = head;
  // The modulus keeps each value in 0 to 512; a start of 14 gives 14, 15 and so on up to 141.
  // Every number is followed by a blank, the last one too.
  for (int i = 0; i < 128; ++i) text += std::to_string((value + i) % 513) + " ";
  return text + "\n";
}

// The count line announces n and exactly n records follow. Tests that falsify the count overwrite
// just the first character, which works while n has one digit.
std::string key_text(int n) {
  std::string t = std::to_string(n) + " 128\n";
  for (int i = 0; i < n; ++i) t += record(20.25 + i, 10.5, i * 7);
  return t;
}

// The GPU slot's key text: shortest number forms, a blank before each
// descriptor value.
std::string gpu_key_text() {
  std::string t = "2 128\n";
  for (const char* head : {"5 7 2 0\n", "20.25 10.5 1.6 -3.14159\n"}) {
    t += head;
    for (int i = 0; i < 128; ++i) t += " " + std::to_string(i % 3);
    t += "\n";
  }
  return t;
}

// Feeds the text in pieces of block bytes, the last one possibly shorter, and takes total
// separately so that a test can announce more bytes than it feeds. An empty text reaches finish
// without any feed. block must not be 0, or the loop would never move on.
master::key_check_t check_text(const std::string& text, size_t block, uint64_t total) {
  master::key_text_check c;
  for (size_t at = 0; at < text.size(); at += block)
    c.feed(text.data() + at, std::min(block, text.size() - at));
  return c.finish(total);
}

TEST(KeyCheck, CompleteKeyFilesAndTheWaysTheyFallShort) {
  const std::string three = key_text(3);
  struct {
    const char* what;
    std::string text;
    uint64_t total;  // bytes announced (0: the text's length)
    key_verdict want;
    long keypoints;
  } cases[] = {
      {"three key points", three, 0, key_verdict::complete, 3},
      {"no key points", "0 128\n", 0, key_verdict::complete, 0},
      {"the GPU slot's layout", gpu_key_text(), 0, key_verdict::complete, 2},
      {"last line cut", three.substr(0, three.size() - 40), 0, key_verdict::incomplete, 3},
      {"last line end missing", three.substr(0, three.size() - 1), 0, key_verdict::incomplete, 3},
      {"a record missing", key_text(2).replace(0, 1, "3"), 0, key_verdict::incomplete, 3},
      {"a record too many", key_text(4).replace(0, 1, "3"), 0, key_verdict::incomplete, 3},
      {"lines too short for a record", "1 128\nx\ny\n", 0, key_verdict::incomplete, 1},
      {"descriptor length not 128", "0 127\n", 0, key_verdict::incomplete, -1},
      {"not a key file", "P5\n64 64\n255\n", 0, key_verdict::incomplete, -1},
      {"empty", "", 0, key_verdict::incomplete, -1},
      {"count out of range", "9999999999999999999999 128\n", 0, key_verdict::incomplete, -1},
      {"transfer broke off", three, three.size() + 100, key_verdict::incomplete, -1},
  };
  for (const auto& c : cases) {
    const uint64_t total = c.total ? c.total : c.text.size();
    // One byte at a time splits every number and line, 7 puts the cuts at odd places, and 4096
    // takes each nonempty text in one piece. The verdict must be the same for all three.
    for (size_t block : {size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(std::string(c.what) + ", blocks of " + std::to_string(block));
      master::key_check_t r = check_text(c.text, block, total);
      EXPECT_EQ(r.verdict, c.want) << r.detail;
      if (c.want == key_verdict::complete) {
        EXPECT_EQ(r.keypoints, c.keypoints);
      } else {
        EXPECT_FALSE(r.detail.empty());
      }
    }
  }
}

TEST(KeyCheck, LocalFile) {
  harness::TempDir dir;
  harness::write_file(dir / "a.key", key_text(2));
  // 300 bytes end inside the first record's descriptor line, since the count line and the header
  // before it take 32, while the count promises two records.
  harness::write_file(dir / "cut.key", key_text(2).substr(0, 300));
  EXPECT_EQ(master::check_local_key(dir / "a.key").verdict, key_verdict::complete);
  EXPECT_EQ(master::check_local_key(dir / "a.key").keypoints, 2);
  EXPECT_EQ(master::check_local_key(dir / "cut.key").verdict, key_verdict::incomplete);
  EXPECT_EQ(master::check_local_key(dir / "none.key").verdict, key_verdict::missing);
}

TEST(KeyCheck, ThroughARealDepotsReadService) {
  std::string missing = tools_test::missing_program({"depot"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  tools_test::local_cluster c;
  ASSERT_TRUE(c.start_depot());
  // Longer than one 4096-byte block, so the text arrives in several.
  const std::string big = key_text(40);
  ASSERT_GT(big.size(), 3 * kBlockBytes);
  harness::write_file(c.keys() + "/big.key", big);
  // The cut lies beyond the first 4096 bytes, so the shortage shows only after a whole block of
  // good text.
  harness::write_file(c.keys() + "/cut.key", big.substr(0, 5000));
  harness::write_file(c.images() + "/only-an-image.key", big);
  const node_id_t depot = htonl(INADDR_LOOPBACK);
  struct {
    const char* name;
    key_verdict want;
  } cases[] = {
      {"big.key", key_verdict::complete},
      {"cut.key", key_verdict::incomplete},
      {"absent.key", key_verdict::missing},
      {"only-an-image.key", key_verdict::missing},  // directory 2 only
  };
  for (const auto& k : cases) {
    master::key_check_t r = master::check_depot_key(depot, c.ports().read, depot, k.name, 5);
    EXPECT_EQ(r.verdict, k.want) << k.name << ": " << r.detail;
  }

  // The same through the checker's threads, several at once.
  {
    master::key_checker checker(3, depot, 5);
    // Odd jobs ask for the good file and even ones for the absent one, so the job number alone
    // tells which verdict to expect.
    for (size_t i = 0; i < 12; ++i)
      checker.submit(i, depot, c.ports().read, i % 2 ? "big.key" : "absent.key");
    std::vector<std::pair<size_t, master::key_check_t>> got;
    ASSERT_TRUE(harness::wait_until(
        [&] {
          // Results may come in several portions, so each poll adds what take() hands over until
          // all twelve are there. Their order is left open; the number in each pair says which job
          // it answers.
          for (auto& r : checker.take()) got.push_back(std::move(r));
          return got.size() == 12;
        },
        10s));
    for (const auto& [job, r] : got) {
      EXPECT_EQ(r.verdict, job % 2 ? key_verdict::complete : key_verdict::missing) << job;
      if (job % 2) {
        EXPECT_EQ(r.keypoints, 40);
      }
    }
  }

  // The checker's scope has ended, so its lookups are not mixed up with this one. big.key was
  // complete a moment ago, which leaves the stopped depot as the difference: the verdict must be
  // unreachable, not missing.
  c.depot().stop();
  master::key_check_t down = master::check_depot_key(depot, c.ports().read, depot, "big.key", 5);
  EXPECT_EQ(down.verdict, key_verdict::unreachable) << down.detail;
}

}  // namespace
