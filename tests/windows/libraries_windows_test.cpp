// The libraries scripts/windows-deps cross-builds for layers that Windows does not build yet:
// libzip with zlib for the archive, re2 with the Unicode tables generated from Debian's data
// for the device and the engine. Until those layers' own tests run here, these show that the
// static builds link and work.
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <string>
#include <zip.h>

namespace ordelt {
namespace {

TEST(CrossBuiltLibzip, WritesADeflatedZipAndReadsItBack) {
  testing::TempDir tmp;
  const std::string path = tmp / "session.zip";
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += "line " + std::to_string(i) + " of the operation log\n";

  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  ASSERT_NE(archive, nullptr) << error;
  zip_source_t* source = zip_source_buffer(archive, text.data(), text.size(), 0);
  ASSERT_NE(source, nullptr);
  const zip_int64_t index =
      zip_file_add(archive, "операция/operation.log", source, ZIP_FL_ENC_UTF_8);
  ASSERT_GE(index, 0) << zip_strerror(archive);
  ASSERT_EQ(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9),
            0);
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);

  archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(archive, nullptr) << error;
  zip_stat_t stat;
  ASSERT_EQ(zip_stat(archive, "операция/operation.log", 0, &stat), 0) << zip_strerror(archive);
  EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE);
  EXPECT_EQ(stat.size, text.size());
  EXPECT_LT(stat.comp_size, stat.size);
  zip_file_t* entry = zip_fopen_index(archive, stat.index, 0);
  ASSERT_NE(entry, nullptr) << zip_strerror(archive);
  std::string read(text.size() + 1, '\0');
  EXPECT_EQ(zip_fread(entry, read.data(), read.size()), static_cast<zip_int64_t>(text.size()));
  read.resize(text.size());
  EXPECT_TRUE(read == text);
  zip_fclose(entry);
  zip_discard(archive);
}

TEST(CrossBuiltRe2, MatchesPerlClassesAndUnicodeText) {
  // esptool's progress, with the pattern the command runner reads it with.
  int percent = -1;
  EXPECT_TRUE(RE2::PartialMatch("Writing at 0x00010000... (42 %)",
                                R"((?i)(?:\(|\b)(100|[0-9]{1,2})(?:\.[0-9]+)?\s*%)", &percent));
  EXPECT_EQ(percent, 42);
  // The generated tables: a script class, and case folding beyond ASCII.
  EXPECT_TRUE(RE2::FullMatch("порт", R"(\p{Cyrillic}+)"));
  EXPECT_FALSE(RE2::FullMatch("port", R"(\p{Cyrillic}+)"));
  EXPECT_TRUE(RE2::FullMatch("ПОРТ ЗАНЯТ", "(?i)порт занят"));
}

} // namespace
} // namespace ordelt
