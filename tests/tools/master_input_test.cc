// What the master takes as input and what it reports of it: job lists it
// refuses before sending anything, and folder batches whose files cannot
// all be taken or whose key files cannot all be put in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/cluster_util.h"
#include "tests/support/harness.h"

namespace {

using namespace std::chrono_literals;
using tools_test::run_result;

run_result run(const std::string& program, const std::vector<std::string>& args,
               const std::string& cwd, std::chrono::milliseconds limit = 20s) {
  run_result r = tools_test::run_program(program, args, cwd, limit);
  EXPECT_EQ(r.sanitizer, "");
  return r;
}

std::chrono::milliseconds batch_limit() { return tools_test::sanitized_build() ? 600s : 120s; }

// Job lists and options that are refused at once, before the socket is
// bound: no worker needs to be there, and nothing is sent.
TEST(MasterInput, BadJobListsAreRefusedBeforeAnythingIsSent) {
  std::string missing = tools_test::missing_program({"sift-master"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  harness::TempDir dir;
  harness::write_file(dir / "shared-key.txt", "a.pgm\nb.pgm 127.0.0.1 a.key\n");
  harness::write_file(dir / "shared-default.txt", "# two stems\nx.pgm\nx.png\n");
  harness::write_file(dir / "long-line.txt", "a.pgm\n" + std::string(5000, 'b') + "\n");
  harness::write_file(dir / "no-line-end.txt", std::string(70000, 'c'));
  harness::write_file(dir / "good.txt", "a.pgm\nb.pgm 127.0.0.1 b.key\n");
  const std::string port = std::to_string(harness::pick_free_port());
  const std::vector<std::string> common = {"--port",  port,        "--job-port",     "9",
                                           "--depot", "127.0.0.1", "--wait-workers", "0.2"};
  struct {
    const char* what;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"one key file twice",
       {dir / "shared-key.txt"},
       "job list line 2: key file a.key of b.pgm is also that of line 1 (a.pgm)"},
      {"one default key name twice",
       {dir / "shared-default.txt"},
       "job list line 3: key file x.key of x.png is also that of line 2 (x.pgm)"},
      {"a line past the bound", {dir / "long-line.txt"}, "job list line 2: longer than 4096 bytes"},
      {"a list that never ends a line",
       {dir / "no-line-end.txt"},
       "job list line 1: longer than 4096 bytes"},
      {"/dev/zero", {"/dev/zero"}, "job list line 1: longer than 4096 bytes"},
      {"a folder", {dir.path()}, "cannot read job list " + dir.path() + ": Is a directory"},
      {"--timeout 0", {"--timeout", "0", dir / "good.txt"}, "--timeout wants a number of seconds"},
      {"a job port table that never ends a line",
       {"--job-ports", "/dev/zero", dir / "good.txt"},
       "job port table line 1: longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = common;
    args.insert(args.end(), c.args.begin(), c.args.end());
    const run_result r = run("sift-master", args, dir.path(), 10s);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("listening"), std::string::npos) << r.err;
  }
  // The same list with a key name of its own for each line goes on to wait
  // for workers (none come).
  std::vector<std::string> args = common;
  args.push_back(dir / "good.txt");
  const run_result r = run("sift-master", args, dir.path(), 10s);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("2 jobs; listening"), std::string::npos) << r.err;
}

// Makes `dir`/<names...> with one folder per name, deeper than a path may
// reach, and puts an image at the bottom; returns the first folder's name.
std::string make_too_deep(const std::string& dir, const std::string& image) {
  const std::string name(200, 'd');
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  for (int depth = 0; depth < 22 && fd >= 0; ++depth) {
    ::mkdirat(fd, name.c_str(), 0755);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  if (fd >= 0) {
    int out = ::openat(fd, "deep.pgm", O_WRONLY | O_CREAT, 0644);
    if (out >= 0) {
      ssize_t n = ::write(out, image.data(), image.size());
      (void)n;
      ::close(out);
    }
    ::close(fd);
  }
  return name;
}

// Folder batches run by sift-cluster on a folder "photos" of a temporary
// directory, key files into "keys".
class MasterFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing =
        tools_test::missing_program({"sift-cluster", "sift-master", "worker", "depot"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    ASSERT_EQ(::mkdir(images.c_str(), 0755), 0);
  }
  harness::TempDir dir;
  const std::string images = dir / "photos", out = dir / "keys";
};

// A folder with what a user's folder may hold: a dangling link, a file
// that only claims to be a PNG, a name with a line end, a sub-folder too
// deep to reach, and an output folder where a folder stands in one key
// file's place.
TEST_F(MasterFolder, CountsWhatItSkipsAndWhatItCouldNotPlace) {
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  const std::string scene = harness::read_file(tools_test::samples_dir() + "/scene1.pgm");
  for (const char* name : {"a.pgm", "b.pgm", "new\nline.pgm"})
    harness::write_file(images + "/" + name, scene);
  harness::write_file(images + "/fake.png", "not really a picture\n");
  ASSERT_EQ(::symlink("nowhere.jpg", (images + "/gone.jpg").c_str()), 0);
  const std::string deep = make_too_deep(images, scene);
  ASSERT_EQ(::mkdir((out + "/b.key").c_str(), 0755), 0);

  const std::string json_path = dir / "first.json";
  const run_result first = run(
      "sift-cluster", {"run", images, out, "--recursive", "--json", json_path, "--timeout", "30"},
      dir.path(), batch_limit());
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  // Done counts the key files in place; b's is failed with its reason.
  EXPECT_NE(first.out.find("3 jobs: 2 done, 1 failed"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("failed: b.pgm -> " + out + "/b.key: key file not put in place: "),
            std::string::npos)
      << first.out;
  // The name with a line end stays on its line, escaped.
  EXPECT_NE(first.out.find("\ndone: new\\nline.pgm -> " + out + "/new\\nline.key: "),
            std::string::npos)
      << first.out;
  EXPECT_TRUE(harness::file_exists(out + "/new\nline.key"));
  // Each skipped file once: the fake PNG is not also "not an image".
  EXPECT_NE(first.out.find("skipped: 0 up to date, 0 not images, 1 could not be decoded, "
                           "2 could not be read;"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.err.find("skipped gone.jpg: a symbolic link to nothing"), std::string::npos)
      << first.err;
  EXPECT_EQ(first.err.find("\n\n"), std::string::npos) << first.err;

  const std::string json = harness::read_file(json_path);
  EXPECT_EQ(tools_test::json_number(json, "done"), 2);
  EXPECT_EQ(tools_test::json_number(json, "failed"), 1);
  EXPECT_EQ(tools_test::json_number(json, "skipped"), 3);
  EXPECT_NE(json.find("\"key\": \"" + out +
                      "/b.key\", \"depot_image\": \"000001-b.pgm\", "
                      "\"depot_key\": \"000001-b.key\", \"depot\": \"127.0.0.1\", "
                      "\"status\": \"failed\""),
            std::string::npos)
      << json;
  for (const std::string& skipped :
       {std::string("{\"path\": \"gone.jpg\", \"reason\": \"a symbolic link to nothing\"}"),
        std::string("{\"path\": \"fake.png\", \"reason\": \"not an image"),
        "{\"path\": \"" + deep + "/" + deep})
    EXPECT_NE(json.find(skipped), std::string::npos) << skipped << "\n" << json;

  // With the folder gone and the fake file removed, only b is sent again;
  // then there is nothing left to do, and nothing is started for it.
  ASSERT_EQ(::rmdir((out + "/b.key").c_str()), 0);
  ASSERT_EQ(::unlink((images + "/fake.png").c_str()), 0);
  const run_result second =
      run("sift-cluster", {"run", images, out, "--recursive"}, dir.path(), batch_limit());
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("1 job: 1 done, 0 failed"), std::string::npos) << second.out;
  const run_result third =
      run("sift-cluster", {"run", images, out, "--recursive"}, dir.path(), batch_limit());
  EXPECT_EQ(third.status, 0) << third.out << third.err;
  EXPECT_EQ(third.out.rfind("sift-master: 0 jobs: 0 done, 0 failed; nothing to do\n", 0), 0u)
      << third.out;
  EXPECT_NE(third.out.find("skipped: 3 up to date"), std::string::npos) << third.out;
  for (const char* never : {"listening", "depot(s)", "wait_for", "No record of process"})
    EXPECT_EQ(third.err.find(never), std::string::npos) << never << "\n" << third.err;
}

// a.pgm and a.ppm of one folder share a.key, and the second is skipped;
// with --key-names full each has a key file of its own. --verbose gives a
// line per image as it finishes.
TEST_F(MasterFolder, FullKeyNamesKeepImagesOfOneStemApart) {
  const std::string grey = harness::read_file(tools_test::samples_dir() + "/scene1.pgm");
  const std::string header = "P5\n320 240\n255\n";
  ASSERT_EQ(grey.compare(0, header.size(), header), 0) << "the sample's header changed";
  std::string colour = "P6\n320 240\n255\n";
  for (size_t i = header.size(); i < grey.size(); ++i) colour.append(3, grey[i]);
  harness::write_file(images + "/a.pgm", grey);
  harness::write_file(images + "/a.ppm", colour);

  const run_result stem = run("sift-cluster", {"run", images, out}, dir.path(), batch_limit());
  EXPECT_NE(stem.out.find("1 job: 1 done"), std::string::npos) << stem.out;
  EXPECT_NE(stem.out.find("1 sharing a key file name"), std::string::npos) << stem.out;

  const run_result full =
      run("sift-cluster", {"run", images, out, "--key-names", "full", "--verbose"}, dir.path(),
          batch_limit());
  EXPECT_EQ(full.status, 0) << full.out << full.err;
  // --verbose: a line for each image as it finishes, not only at the end.
  for (const char* image : {"a.pgm", "a.ppm"})
    EXPECT_NE(
        full.err.find(std::string("\ndone: ") + image + " -> " + out + "/" + image + ".key: "),
        std::string::npos)
        << full.err;
  EXPECT_NE(full.out.find("2 jobs: 2 done, 0 failed"), std::string::npos) << full.out;
  for (const char* key : {"/a.pgm.key", "/a.ppm.key"})
    EXPECT_TRUE(harness::file_exists(out + key)) << key;
  // A grey image and its three equal channels give the same key points.
  EXPECT_EQ(harness::read_file(out + "/a.pgm.key"), harness::read_file(out + "/a.ppm.key"));
  const run_result bad =
      run("sift-cluster", {"run", images, out, "--key-names", "long"}, dir.path(), 10s);
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--key-names wants stem or full"), std::string::npos) << bad.err;
}

}  // namespace
