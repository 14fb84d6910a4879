// The describing step on a team of threads: the same records, bit for bit,
// as the key point by key point calls, for every team size and on a second
// run over the same object.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "fixtures.h"
#include "siftCPU/workers.h"

using fixtures::Image;
using Described = Fen::Sift::Described;

namespace {

// Orientations and descriptors one key point at a time, in detection order.
std::vector<Described> oneByOne(const Image& im) {
  auto s = fixtures::worker_sift(im);
  s->detectKeypoints(fixtures::threshold(), 10.0f);
  std::vector<Described> out;
  for (auto it = s->keypointsBegin(); it != s->keypointsEnd(); ++it) {
    float angles[4];
    const int n = s->computeKeypointOrientations(angles, *it);
    for (int a = 0; a < n; ++a) {
      out.emplace_back();
      out.back().keypoint = *it;
      out.back().angle = angles[a];
      s->computeKeypointDescriptor(out.back().descriptor, *it, angles[a]);
    }
  }
  return out;
}

void expectSameRecords(const std::vector<Described>& want, const std::vector<Described>& got) {
  ASSERT_EQ(want.size(), got.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Described &a = want[i], &b = got[i];
    ASSERT_EQ(0, std::memcmp(&a.keypoint, &b.keypoint, sizeof a.keypoint)) << "record " << i;
    ASSERT_EQ(0, std::memcmp(&a.angle, &b.angle, sizeof a.angle)) << "record " << i;
    ASSERT_EQ(0, std::memcmp(a.descriptor, b.descriptor, sizeof a.descriptor)) << "record " << i;
  }
}

}  // namespace

// Photos whose key points crowd (their windows overlap across the members'
// shares of the work, so that tiles are shared between chunks) and noise; no
// team, and teams of 1 to 16.
TEST(DescribeKeypoints, EveryTeamSizeGivesTheOneByOneRecords) {
  struct Case {
    const char* what;
    Image image;
  };
  std::vector<Case> cases;
  Image cliffs;
  ASSERT_TRUE(fixtures::load_photo("cliffs_640x480.pgm", cliffs));
  {
    // A corner of crowded detail: hundreds of records, kept small for the
    // sanitizer builds.
    Image crop{200, 150, {}};
    for (int y = 0; y < crop.height; ++y)
      for (int x = 0; x < crop.width; ++x) crop.data.push_back(cliffs.at(x + 40, y + 300));
    cases.push_back({"cliffs crop", std::move(crop)});
  }
  Image camera;
  ASSERT_TRUE(fixtures::load_photo("camera_64x48.pgm", camera));
  cases.push_back({"camera", camera});
  cases.push_back({"noise", fixtures::random_image(211, 157, 31)});
  // Narrow: most windows reach the last columns, where a row's vector loads
  // run on into the next field row.
  cases.push_back({"narrow noise", fixtures::random_image(45, 230, 7)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Described> want = oneByOne(c.image);
    EXPECT_GT(want.size(), 5u);
    std::cout << c.what << ": " << want.size() << " records\n";
    // Teams of 16 cut the small octaves into single key points.
    for (int threads : {0, 1, 2, 3, 5, 7, 16}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      std::unique_ptr<Fen::Workers> team;
      auto s = fixtures::worker_sift(c.image);
      if (threads > 0) {
        team = std::make_unique<Fen::Workers>(threads);
        s->setWorkers(team.get());
      }
      s->detectKeypoints(fixtures::threshold(), 10.0f);
      std::vector<Described> got(3);  // replaced, not appended to
      s->describeKeypoints(got);
      expectSameRecords(want, got);
      // Again on the same object, whose field is now partly computed.
      s->describeKeypoints(got);
      expectSameRecords(want, got);
    }
  }
}
