// Warnings that libraries log while the tools decode images: they become
// part of the tool's own message for the file, never lines of their own on
// standard error.
#include <glib.h>
#include <vips/vips8>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/cluster_util.h"
#include "tests/support/harness.h"
#include "tools/prepare/prepare.h"

namespace {

TEST(PrepareLog, LibraryWarningsStayOffStandardError) {
  const std::string pgm = harness::read_file(tools_test::samples_dir() + "/scene1.pgm");
  ASSERT_FALSE(pgm.empty());
  ASSERT_EQ(VIPS_INIT("prepare_log_test"), 0);
  std::string error;
  std::string png;
  {
    vips::VImage img = vips::VImage::new_from_buffer(pgm, "");
    void* buf = nullptr;
    size_t size = 0;
    img.write_to_buffer(".png", &buf, &size);
    png.assign(static_cast<const char*>(buf), size);
    g_free(buf);
  }
  testing::internal::CaptureStderr();
  // The first PNG sets the tools' log handlers up.
  prepare::image_t out;
  EXPECT_TRUE(prepare::prepare_bytes(png, "a.png", out, error)) << error;
  // Warnings of GLib's own domains and of libvips between two images...
  g_log("GLib-GObject", G_LOG_LEVEL_WARNING, "a warning with its line end\n");
  g_log("GLib", G_LOG_LEVEL_CRITICAL, "a critical one");
  g_log("VIPS", G_LOG_LEVEL_WARNING, "vipspng: a decoder's warning");
  g_log_structured("GLib-GIO", G_LOG_LEVEL_WARNING, "MESSAGE", "a structured one");
  // ... are not the next image's: it decodes without them.
  prepare::image_t again;
  EXPECT_TRUE(prepare::prepare_bytes(png, "b.png", again, error)) << error;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(again.pgm, out.pgm);
}

}  // namespace
