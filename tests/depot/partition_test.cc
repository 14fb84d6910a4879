// The partition exchange against a real depot on loopback.
#include <sys/stat.h>

#include "tests/depot/depot_fixture.h"

namespace depot_test {
namespace {

// A binary PGM of w x h whose sample at (x, y) is (x + 3y) mod 256.
std::string pgm(int w, int h) {
  // The header is 15 bytes for 640 x 480, and the samples follow row by row from the top. One
  // column changes a sample by 1 and one row by 3, so a tile cut at the wrong place shows: the
  // first samples of the four quarters of a 640 x 480 image are 0, 64, 208 and 16.
  std::string s = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) s += static_cast<char>((x + 3 * y) & 0xFF);
  return s;
}

file_msg_t part_request(const std::string& name, int32_t extent) {
  // The claimed sender is another loopback address: the reply must go to
  // the datagram's source instead, where the test listens.
  file_msg_t m = request(0, 0, name, 0, "127.0.0.5");
  m.extent = extent;
  // A non-zero filler, so that the whole-message comparisons notice a reply that clears or
  // rebuilds this field.
  m.spare = 0xA5A5;
  return m;
}

// Each test gets its own depot and fresh images, so tile files of one test cannot satisfy another.
// Requests go out through send() and replies are taken from the depot fixture's reply socket, one
// per reply() call; a reply left unread would be taken for the answer to the next request.
class DepotPartition : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(depot.start()) << depot.log_text();
    harness::write_file(depot.img("a.pgm"), pgm(640, 480));
    harness::write_file(depot.img("tiny.pgm"), pgm(4, 4));
  }
  void TearDown() override { depot.expect_healthy_and_stop(); }

  bool send(const void* msg, size_t length) {
    return harness::udp_send("127.0.0.1", depot.partition_port(), msg, length);
  }
  // The next reply, or a zero-length one on time-out.
  std::pair<ssize_t, file_msg_t> reply(std::chrono::milliseconds timeout = 20s) {
    // Zeroed first, so a short or absent reply leaves no stray bytes. Callers check the length
    // before they trust the fields.
    file_msg_t m{};
    ssize_t n = harness::udp_recv(depot.reply_socket(), &m, sizeof m, timeout);
    return {n, m};
  }
  // Sends `msg`, which must get no reply, then a request for tiny.pgm whose
  // reply must be the first to come back.
  void expect_no_reply(const void* msg, size_t length) {
    // The probe proves silence without waiting out a time-out. `msg` must not name tiny.pgm
    // itself, or its reply would pass for the probe's. A failed ASSERT here leaves only this
    // helper, not the calling test.
    ASSERT_TRUE(send(msg, length));
    // Extent 1000 exceeds the 16 pixels, so each probe leaves a single tile, 0_tiny.pgm, in the
    // image directory.
    file_msg_t probe = part_request("tiny.pgm", 1000);
    ASSERT_TRUE(send(&probe, sizeof probe));
    auto [n, m] = reply();
    ASSERT_EQ(n, 64);
    EXPECT_STREQ(m.file.name, "tiny.pgm");
  }
  depot_process depot;
};

TEST_F(DepotPartition, FourTilesOfAQuarterEach) {
  file_msg_t req = part_request("a.pgm", 76800);
  ASSERT_TRUE(send(&req, sizeof req));
  auto [n, m] = reply();
  ASSERT_EQ(n, 64);
  EXPECT_EQ(m.status, kPartitionDone);
  EXPECT_EQ(m.tiles, 4);
  EXPECT_EQ(m.extent, 76827);
  // Everything else comes back as it was sent.
  file_msg_t expected = req;
  // These three fields are the depot's to fill in and were checked above; copying them lets the
  // memcmp cover all the others.
  expected.status = m.status;
  expected.tiles = m.tiles;
  expected.extent = m.extent;
  EXPECT_EQ(std::memcmp(&m, &expected, sizeof m), 0);

  std::string source = pgm(640, 480);
  size_t raster = source.size() - 640 * 480;
  for (int k = 0; k < 4; k++) {
    SCOPED_TRACE(k);
    std::string tile = harness::read_file(depot.img(std::to_string(k) + "_a.pgm"));
    ASSERT_EQ(tile.size(), 76827u);
    // Tiles are numbered row by row. Tile 3 is row 1, column 1, so its last corner (319, 239) is
    // source (639, 479), the final sample.
    int row = k / 2, col = k % 2;
    // The header is 3 + 6 + 8 + 6 + 4 = 27 bytes, which with 320 x 240 samples makes the 76827
    // expected above.
    EXPECT_EQ(tile.substr(0, 27), "P5\n#" + std::to_string(row) + "#2Z\n320 240\n#" +
                                      std::to_string(col) + "#2Z\n255\n");
    // Tile 1 is row 0, column 1: its first pixel is source (320, 0).
    for (int y : {0, 239})
      for (int x : {0, 319})
        EXPECT_EQ(tile[27 + y * 320 + x], source[raster + (240 * row + y) * 640 + 320 * col + x]);
  }
  EXPECT_FALSE(harness::file_exists(depot.img("4_a.pgm")));
}

TEST_F(DepotPartition, ExtentBeyondThePixelCountGivesOneWholeTile) {
  file_msg_t req = part_request("a.pgm", 1000000);
  ASSERT_TRUE(send(&req, sizeof req));
  auto [n, m] = reply();
  ASSERT_EQ(n, 64);
  EXPECT_EQ(m.tiles, 1);
  // The reply carries the size of the tile file, header included, and not the extent that was
  // asked for.
  EXPECT_EQ(m.extent, static_cast<int32_t>(27 + 640 * 480));
  std::string tile = harness::read_file(depot.img("0_a.pgm"));
  EXPECT_EQ(tile.substr(0, 27), "P5\n#0#1Z\n640 480\n#0#1Z\n255\n");
  EXPECT_FALSE(harness::file_exists(depot.img("1_a.pgm")));
}

TEST_F(DepotPartition, SecondRequestOverwritesTheTiles) {
  file_msg_t req = part_request("a.pgm", 76800);
  ASSERT_TRUE(send(&req, sizeof req));
  // Waiting for the first reply keeps the image from being replaced while the first request may
  // still be reading it.
  ASSERT_EQ(reply().first, 64);
  harness::write_file(depot.img("a.pgm"), pgm(320, 240));
  req.extent = 19200;
  ASSERT_TRUE(send(&req, sizeof req));
  auto [n, m] = reply();
  ASSERT_EQ(n, 64);
  EXPECT_EQ(m.tiles, 4);
  std::string tile = harness::read_file(depot.img("3_a.pgm"));
  // The first round left 76827 bytes under this name. The exact 19227 shows that the old file was
  // cut and not just overwritten at its start.
  EXPECT_EQ(tile.size(), 27u + 160 * 120);
  EXPECT_EQ(tile.substr(0, 27), "P5\n#1#2Z\n160 120\n#1#2Z\n255\n");
}

TEST_F(DepotPartition, RequestsThatGetNoReply) {
  harness::write_file(depot.img("text.pgm"), "not an image");
  // Nothing ever opens the FIFO for writing, so a plain blocking open for reading would hang the
  // depot and the probe would go unanswered.
  ASSERT_EQ(::mkfifo(depot.img("fifo.pgm").c_str(), 0600), 0);
  file_msg_t full = part_request("a.pgm", 76800);
  expect_no_reply(&full, 40);
  struct {
    const char* what;
    file_msg_t msg;
    const char* logged;
  } cases[] = {
      {"missing image", part_request("absent.pgm", 100), "wrong file for part: "},
      {"empty name", part_request("", 100), "wrong file for part: "},
      {"outside the directory", part_request("../a.pgm", 100), "wrong file for part: "},
      {"not a PGM", part_request("text.pgm", 100), "Could not load image for part: "},
      {"a FIFO", part_request("fifo.pgm", 100), "wrong file for part: Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_no_reply(&c.msg, sizeof c.msg);
    EXPECT_TRUE(depot.wait_log(c.logged)) << depot.log_text();
  }
  // This is the log line of the 40-byte datagram sent before the table.
  EXPECT_TRUE(depot.wait_log("wrong message for part: "));
  // No rejected request may leave a tile; the substring match lets the probes' own tiles through.
  for (const std::string& name : harness::list_dir(depot.img()))
    EXPECT_TRUE(name == "a.pgm" || name == "text.pgm" || name == "fifo.pgm" ||
                name.find("tiny.pgm") != std::string::npos)
        << name;
}

// Requests that can never succeed get a refusal at once, so that the
// requester need not wait out its time-out; no tile file is written.
TEST_F(DepotPartition, RequestsThatCanNeverSucceedAreRefused) {
  // With ".pgm" added the names have 36 and 38 characters. Both images exist, so only the length
  // of the tile names can be the reason for refusal.
  const std::string name36(32, 'n'), name38(34, 'n');
  harness::write_file(depot.img(name36 + ".pgm"), pgm(640, 480));
  harness::write_file(depot.img(name38 + ".pgm"), pgm(640, 480));
  // The tile counts follow from 640 x 480 = 307,200 pixels divided by the extent: 4 gives 76,800
  // tiles and 19200 gives 16.
  struct {
    const char* what;
    file_msg_t msg;
    uint8_t status;
    const char* logged;
  } cases[] = {
      {"zero extent", part_request("a.pgm", 0), kPartitionBadExtent, "wrong extent for part: 0"},
      {"negative extent", part_request("a.pgm", -76800), kPartitionBadExtent,
       "wrong extent for part: -76800"},
      {"307,200 tiles", part_request("a.pgm", 1), kPartitionTooMany, "Too many tiles for part: "},
      {"76,800 tiles", part_request("a.pgm", 4), kPartitionTooMany, "extent 4 (76800 tiles)"},
      // "0_" and 38 characters: no tile name fits a request.
      {"38-character name", part_request(name38 + ".pgm", 76800), kPartitionNamesTooLong,
       "Tile names too long for part: "},
      // 16 tiles: "15_" and 36 characters are 39.
      {"36-character name, 16 tiles", part_request(name36 + ".pgm", 19200), kPartitionNamesTooLong,
       "extent 19200 (16 tiles)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(send(&c.msg, sizeof c.msg));
    // Shorter than the default wait, since a refusal has to come at once.
    auto [n, m] = reply(5s);
    ASSERT_EQ(n, 64);
    EXPECT_EQ(m.status, c.status);
    EXPECT_EQ(m.tiles, 0);
    // Only the status differs from the request, so a refusal returns the extent as it was asked
    // for.
    file_msg_t expected = c.msg;
    expected.status = c.status;
    EXPECT_EQ(std::memcmp(&m, &expected, sizeof m), 0) << "the rest as received";
    EXPECT_TRUE(depot.wait_log(c.logged)) << depot.log_text();
  }
  // An underscore at index 1 or 2 marks a tile with a one- or two-digit number. The check must
  // precede the successful request below, which does write tiles.
  for (const std::string& name : harness::list_dir(depot.img()))
    EXPECT_FALSE(name.find('_') == 1 || name.find('_') == 2) << name;
  // Four tiles of the 36-character name still fit: "3_" and 36 are 38.
  file_msg_t fits = part_request(name36 + ".pgm", 76800);
  ASSERT_TRUE(send(&fits, sizeof fits));
  auto [n, m] = reply();
  ASSERT_EQ(n, 64);
  EXPECT_EQ(m.status, kPartitionDone);
  EXPECT_EQ(m.tiles, 4);
  EXPECT_TRUE(harness::file_exists(depot.img("3_" + name36 + ".pgm")));
}

TEST_F(DepotPartition, LongerDatagramIsCutToItsFirst64Bytes) {
  char big[100];
  file_msg_t req = part_request("tiny.pgm", 4);
  // The filler goes in first and the request over it, so bytes 64 to 99 hold only filler that must
  // not affect the result.
  std::memset(big, 0x7E, sizeof big);
  std::memcpy(big, &req, sizeof req);
  ASSERT_TRUE(send(big, sizeof big));
  auto [n, m] = reply();
  ASSERT_EQ(n, 64);
  EXPECT_EQ(m.tiles, 4);
  EXPECT_EQ(m.extent, static_cast<int32_t>(harness::read_file(depot.img("0_tiny.pgm")).size()));
}

}  // namespace
}  // namespace depot_test
