// What the master prints: progress in both modes, JSON strings.
#include "tools/master/summary.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string drive(master::progress::mode m, size_t total, double step_seconds) {
  std::FILE* f = std::tmpfile();
  master::progress p(f, m);
  for (size_t done = 0; done <= total; ++done)
    for (int repeat = 0; repeat < 3; ++repeat)  // the loop calls it many times per job
      p.update(done, done / 10, total, 3, (done * 3 + repeat) * step_seconds);
  p.end();
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

size_t count(const std::string& s, char c) {
  size_t n = 0;
  for (char x : s) n += x == c;
  return n;
}

TEST(Progress, PlainLinesEveryFivePercentOnce) {
  std::string out = drive(master::progress::mode::lines, 200, 0.01);
  EXPECT_EQ(count(out, '\n'), 21u) << out;  // 0 %, 5 %, ..., 100 %
  EXPECT_EQ(count(out, '\r'), 0u);
  EXPECT_NE(out.find("progress: 100% (200 of 200 jobs finished, 20 failed, 3 workers"),
            std::string::npos)
      << out;
  EXPECT_EQ(drive(master::progress::mode::none, 200, 0.01), "");
}

TEST(Progress, BarRedrawsInPlaceAndEndsItsLine) {
  std::string out = drive(master::progress::mode::bar, 20, 0.001);
  EXPECT_EQ(count(out, '\n'), 1u);
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(count(out, '\r'), 21u) << "once per finished job, not per call";
  EXPECT_NE(out.find("[##############################] 100% 18/20 done, 2 failed"),
            std::string::npos)
      << out;
}

TEST(Summary, JsonStringsAreEscaped) {
  struct { const char* in; const char* out; } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nend\ttab", "\"line\\nend\\ttab\""},
      {"\x01", "\"\\u0001\""},
  };
  for (const auto& c : cases) EXPECT_EQ(master::json_string(c.in), c.out) << c.in;
}

}  // namespace
