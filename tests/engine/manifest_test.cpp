/*
 * Checks how the firmware manifest is loaded, decoded, validated and turned into flashing
 * arguments. The bundled manifest is the usual starting point: a test copies it as JSON or as a
 * decoded struct, changes something in the copy and compares the result or error text. Cases for
 * parseFirmwareManifest start from text and so cover acceptance, decoding and validation together,
 * while the validation table calls validateFirmwareManifest directly on a struct. Other tests pass
 * a target through dryRunTarget and writeArguments, or pin the JSON form. Editing the bundled
 * manifest can therefore change expected values in several tests at once.
 */
#include "device/esptool_commands.hpp"
#include "engine/manifest.hpp"
#include "platform/build_info.hpp"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ordelt {
namespace {

using nlohmann::json;

// `name` in the folder `dir`, joined by the system's separator as the program joins them.
std::string inDir(const std::string& dir, const std::string& name) {
  // On Linux "/x/firmware" and "firmware.bin" give "/x/firmware/firmware.bin"; on Windows only the
  // added separator is a backslash, because slashes already in `dir` stay as written.
  return (std::filesystem::path(dir) / name).string();
}

// Raw manifest text for tests that edit the JSON before it is decoded. It returns its own copy, so
// a caller may append to it. If the entry is absent the text is empty, and json::parse in the
// callers throws on that.
std::string shippedText() {
  for (const EmbeddedFile& f : bundledResources().files) {
    if (f.path == "resources/manifest.json") return std::string(f.content);
  }
  // FAIL() can't be used here: fatal gtest assertions return without a value, so they need a void
  // function.
  ADD_FAILURE() << "no manifest in the bundle";
  return {};
}

// Decoded counterpart of shippedText, for tests that start from a struct. A load error is recorded
// as a non-fatal failure, and the caller then receives a default manifest. The message after << is
// evaluated only when the check fails, so error() is not called on a successful result.
FirmwareManifest shipped() {
  Result<FirmwareManifest> m = loadBundledManifest();
  EXPECT_TRUE(m) << m.error().text();
  return m ? *m : FirmwareManifest{};
}

// Pins the bundled file twice: selected fields after decoding, then the complete compact JSON,
// which also fixes key order and the absence of path, size and sha256 when they are unset.
TEST(Manifest, ShippedManifestLoadsWithItsContent) {
  Result<FirmwareManifest> m = loadBundledManifest();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->schema, 1);
  EXPECT_EQ(m->toolVersion, "0.4.10");
  EXPECT_EQ(m->firmwareVersion, "2026.3.4");
  // A Status holds an error when there is one, so nullopt means the manifest is valid.
  EXPECT_EQ(validateFirmwareManifest(*m), std::nullopt);
  ASSERT_EQ(m->targets.size(), 2u);
  EXPECT_EQ(m->targets[0].id, "esp32");
  EXPECT_EQ(m->targets[1].id, "esp32s3-wt32");
  EXPECT_EQ(m->targets[1].images[0].offset, "0x0000"); // passed on as written, not "0x0"

  // The shipped manifest as the page receives it.
  EXPECT_EQ(
      writeJson(toJson(*m), JsonStyle::kCompact),
      R"({"schema":1,"toolVersion":"0.4.10","firmwareVersion":"2026.3.4",)"
      R"("firmwareRepository":"ordelt/ordelt-firmware",)"
      R"("firmwareRelease":"https://github.com/ordelt/ordelt-firmware/releases/tag/v2026.3.4",)"
      R"("targets":[)"
      R"({"id":"esp32","name":"ESP32 DEVKIT1, 4 MB","chip":"esp32","flashSize":"4MB",)"
      R"("writeArguments":["--flash_mode","dio","--flash_freq","40m","--flash_size","4MB"],)"
      R"("images":[{"offset":"0x1000","asset":"bootloader.bin"},)"
      R"({"offset":"0x8000","asset":"partitions.bin"},)"
      R"({"offset":"0x10000","asset":"firmware.bin"}]},)"
      R"({"id":"esp32s3-wt32","name":"WT32-SC01 Plus, ESP32-S3, 16 MB","chip":"esp32s3",)"
      R"("flashSize":"16MB",)"
      R"("writeArguments":["--flash_mode","qio","--flash_freq","80m","--flash_size","16MB"],)"
      R"("images":[{"offset":"0x0000","asset":"bootloader_s3.bin"},)"
      R"({"offset":"0x8000","asset":"partitions_s3.bin"},)"
      R"({"offset":"0x10000","asset":"firmware_s3.bin"}]}]})");
}

// An absent manifest and an unreadable one are reported with different texts, so a user can tell
// which happened.
TEST(Manifest, LoadFromBundleWithoutManifestFails) {
  ResourceBundle empty;
  Result<FirmwareManifest> m = loadManifestFrom(empty);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(),
            "не удалось прочитать манифест: open resources/manifest.json: file does not exist");

  // The entry exists here, but its content stops after the opening brace, so the lookup succeeds
  // and the JSON parser fails.
  ResourceBundle damaged{{{"resources/manifest.json", "{"}}, {}};
  m = loadManifestFrom(damaged);
  ASSERT_FALSE(m);
  // rfind with position 0 can match only at the start, which makes this a prefix test. The rest of
  // the message is left open because it carries the parser's own wording.
  EXPECT_EQ(m.error().text().rfind("манифест поврежден: ", 0), 0u) << m.error().text();
}

struct ParseCase {
  const char* name;
  // Receives the whole document by reference, so a row can edit one key or replace the root value,
  // as "whole file an array" does.
  std::function<void(json&)> change;
  std::string error; // empty: accepted; ending in "…": a prefix of the error
};

// Separates two kinds of refusal. A value of the wrong JSON type is reported as damaged, while a
// well-typed but unacceptable value, or a missing toolVersion or schema, is unsupported. Schema 2
// is thus unsupported, but "1" and 1.5 are damaged, as is 18446744073709551615, which does not fit
// a signed 64-bit integer.
TEST(Manifest, ParseTable) {
  const std::string unsupported = "неподдерживаемый манифест firmware";
  const std::string damaged = "манифест поврежден: …";
  const ParseCase cases[] = {
      {"shipped", [](json&) {}, ""},
      {"unknown keys ignored",
       [](json& j) {
         // Extra keys are tried at the root, in a target and in an image, since each level is
         // decoded separately from its own object.
         j["comment"] = {1, 2};
         j["targets"][0]["extra"] = true;
         j["targets"][0]["images"][0]["note"] = "x";
       },
       ""},
      {"null leaves a field empty", [](json& j) { j["firmwareRelease"] = nullptr; }, ""},
      {"runtime fields decoded",
       [](json& j) {
         // Checks acceptance only; DecodesRuntimeFieldsAndRejectsBadText reads such values back.
         j["targets"][0]["images"][0]["size"] = 12345;
         j["targets"][0]["images"][0]["sha256"] = "ab";
       },
       ""},
      {"tool version with v", [](json& j) { j["toolVersion"] = "v0.4.10"; }, unsupported},
      {"older tool version", [](json& j) { j["toolVersion"] = "0.4.9"; }, unsupported},
      {"no tool version", [](json& j) { j.erase("toolVersion"); }, unsupported},
      {"schema 2", [](json& j) { j["schema"] = 2; }, unsupported},
      {"no schema", [](json& j) { j.erase("schema"); }, unsupported},
      {"empty repository", [](json& j) { j["firmwareRepository"] = ""; }, unsupported},
      {"no targets", [](json& j) { j["targets"] = json::array(); }, unsupported},
      // Acceptance comes before validation.
      {"unsupported and invalid",
       [](json& j) {
         // This repository alone gives the repository message, as the next row shows; with schema
         // 2 beside it, the schema decides.
         j["schema"] = 2;
         j["firmwareRepository"] = "not a repository";
       },
       unsupported},
      {"validation runs", [](json& j) { j["firmwareRepository"] = "not a repository"; },
       "в манифесте указан недопустимый GitHub-репозиторий firmware"},
      {"schema as text", [](json& j) { j["schema"] = "1"; }, damaged},
      {"schema as fraction", [](json& j) { j["schema"] = 1.5; }, damaged},
      {"schema beyond 64 bits", [](json& j) { j["schema"] = std::uint64_t{18446744073709551615u}; },
       damaged},
      {"tool version as number", [](json& j) { j["toolVersion"] = 0.4; }, damaged},
      {"targets as object", [](json& j) { j["targets"] = json::object(); }, damaged},
      {"target as text", [](json& j) { j["targets"][0] = "esp32"; }, damaged},
      {"write argument as number", [](json& j) { j["targets"][0]["writeArguments"][1] = 40; },
       damaged},
      {"image as array", [](json& j) { j["targets"][1]["images"][2] = json::array(); }, damaged},
      {"size as text", [](json& j) { j["targets"][0]["images"][0]["size"] = "12"; }, damaged},
      {"whole file an array", [](json& j) { j = json::array({1}); }, damaged},
  };
  const json base = json::parse(shippedText());
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row keeps one row's edits out of the next.
    json j = base;
    c.change(j);
    Result<FirmwareManifest> m = parseFirmwareManifest(j.dump());
    if (c.error.empty()) {
      EXPECT_TRUE(m) << m.error().text();
    } else if (c.error.ends_with("…")) {
      // The fatal form is needed because error() is read next; it also ends the whole table, so
      // later rows don't run after such a failure.
      ASSERT_FALSE(m);
      // The ellipsis takes several bytes in UTF-8, so its length is measured instead of cutting
      // one character.
      const std::string prefix = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_EQ(m.error().text().rfind(prefix, 0), 0u) << m.error().text();
      EXPECT_GT(m.error().text().size(), prefix.size()); // the parser's own text follows
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text(), c.error);
    }
  }
}

TEST(Manifest, DecodesRuntimeFieldsAndRejectsBadText) {
  json j = json::parse(shippedText());
  j["targets"][0]["images"][2]["size"] = 1048576;
  j["targets"][0]["images"][2]["sha256"] = "00ff";
  j["targets"][0]["images"][2]["path"] = "/tmp/firmware.bin";
  Result<FirmwareManifest> m = parseFirmwareManifest(j.dump());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->targets[0].images[2].size, 1048576);
  EXPECT_EQ(m->targets[0].images[2].sha256, "00ff");
  EXPECT_EQ(m->targets[0].images[2].path, "/tmp/firmware.bin");

  // The last text is a valid manifest followed by 1048576 blanks. JSON allows trailing whitespace,
  // so it is the added length that gets it refused, though the error has the same prefix as for
  // broken syntax.
  const std::string texts[] = {"", "{", "{} {}", "not json",
                               shippedText() + std::string(1 << 20, ' ')};
  for (const std::string& text : texts) {
    // Cuts the label to 20 bytes, which keeps the megabyte text out of the failure output.
    SCOPED_TRACE(text.substr(0, 20));
    Result<FirmwareManifest> bad = parseFirmwareManifest(text);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text().rfind("манифест поврежден: ", 0), 0u) << bad.error().text();
  }
}

// Like ParseCase, but `change` edits the decoded struct, so neither JSON decoding nor the
// acceptance check takes part.
struct ValidationCase {
  const char* name;
  std::function<void(FirmwareManifest&)> change;
  std::string error; // empty: valid
};

// Besides the rules themselves, the rows fix which error wins when several apply. Offsets are
// compared as text: "0x08000" beside "0x8000" passes although both are the same number, while
// "0x8000" twice is refused.
TEST(Manifest, ValidationTable) {
  const std::string repository = "в манифесте указан недопустимый GitHub-репозиторий firmware";
  const std::string version = "в манифесте указана недопустимая версия firmware";
  const ValidationCase cases[] = {
      {"shipped", [](FirmwareManifest&) {}, ""},
      {"repository characters",
       [](FirmwareManifest& m) { m.firmwareRepository = "A.b_c-9/x.Y-z_0"; }, ""},
      {"repository empty", [](FirmwareManifest& m) { m.firmwareRepository = ""; }, repository},
      {"repository without owner", [](FirmwareManifest& m) { m.firmwareRepository = "name"; },
       repository},
      {"repository with two slashes", [](FirmwareManifest& m) { m.firmwareRepository = "a/b/c"; },
       repository},
      {"repository with blank", [](FirmwareManifest& m) { m.firmwareRepository = "a b/c"; },
       repository},
      {"repository with trailing line feed",
       [](FirmwareManifest& m) { m.firmwareRepository = "a/b\n"; }, repository},
      {"repository address",
       [](FirmwareManifest& m) { m.firmwareRepository = "https://github.com/a/b"; }, repository},
      {"repository checked before version",
       [](FirmwareManifest& m) {
         m.firmwareRepository = "a";
         m.firmwareVersion = "x";
       },
       repository},
      {"version with suffix", [](FirmwareManifest& m) { m.firmwareVersion = "2026.3.4-rc1"; }, ""},
      {"version with dot suffix", [](FirmwareManifest& m) { m.firmwareVersion = "1.2.3.4"; }, ""},
      {"version two numbers", [](FirmwareManifest& m) { m.firmwareVersion = "2026.3"; }, version},
      {"version leading v", [](FirmwareManifest& m) { m.firmwareVersion = "v2026.3.4"; }, version},
      {"version plus suffix", [](FirmwareManifest& m) { m.firmwareVersion = "2026.3.4+b1"; },
       version},
      {"version empty suffix", [](FirmwareManifest& m) { m.firmwareVersion = "2026.3.4-"; },
       version},
      {"version empty", [](FirmwareManifest& m) { m.firmwareVersion = ""; }, version},
      {"target without id", [](FirmwareManifest& m) { m.targets[0].id = ""; },
       "неполное описание цели firmware \"\""},
      {"target without chip", [](FirmwareManifest& m) { m.targets[1].chip = ""; },
       "неполное описание цели firmware \"esp32s3-wt32\""},
      {"target without flash size", [](FirmwareManifest& m) { m.targets[0].flashSize = ""; },
       "неполное описание цели firmware \"esp32\""},
      {"target with two images", [](FirmwareManifest& m) { m.targets[1].images.pop_back(); },
       "неполное описание цели firmware \"esp32s3-wt32\""},
      {"target with four images",
       [](FirmwareManifest& m) {
         // The added image has an unused offset and asset name, so only the count of four is
         // wrong.
         m.targets[0].images.push_back({"0x20000", "extra.bin", "", 0, ""});
       },
       "неполное описание цели firmware \"esp32\""},
      {"id quoted with escapes",
       [](FirmwareManifest& m) {
         // The id is not empty, so the chip is cleared to provoke the message that quotes the id.
         m.targets[0].id = "a\"b";
         m.targets[0].chip = "";
       },
       "неполное описание цели firmware \"a\\\"b\""},
      {"asset empty", [](FirmwareManifest& m) { m.targets[0].images[1].asset = ""; },
       "недопустимое описание образа для esp32"},
      {"asset with folder",
       [](FirmwareManifest& m) { m.targets[1].images[0].asset = "boot/bootloader_s3.bin"; },
       "недопустимое описание образа для esp32s3-wt32"},
      {"asset with backslash folder",
       [](FirmwareManifest& m) { m.targets[1].images[0].asset = "boot\\bootloader_s3.bin"; },
       "недопустимое описание образа для esp32s3-wt32"},
      {"asset with trailing slash",
       [](FirmwareManifest& m) { m.targets[0].images[2].asset = "firmware.bin/"; },
       "недопустимое описание образа для esp32"},
      {"asset climbing up", [](FirmwareManifest& m) { m.targets[0].images[2].asset = "../x"; },
       "недопустимое описание образа для esp32"},
      {"offset empty", [](FirmwareManifest& m) { m.targets[0].images[2].offset = ""; },
       "недопустимое описание образа для esp32"},
      {"offsets differing in text only",
       [](FirmwareManifest& m) { m.targets[0].images[0].offset = "0x08000"; }, ""},
      {"same offset twice", [](FirmwareManifest& m) { m.targets[0].images[0].offset = "0x8000"; },
       "повторяющийся asset или offset для esp32"},
      {"same asset twice",
       [](FirmwareManifest& m) { m.targets[1].images[2].asset = "bootloader_s3.bin"; },
       "повторяющийся asset или offset для esp32s3-wt32"},
      {"every image checked before duplicates",
       [](FirmwareManifest& m) {
         // Images 0 and 1 now share 0x1000, and image 2 has a folder in its asset. The later
         // image's error is reported, so the duplicate search must not be merged into the loop
         // that checks single images.
         m.targets[0].images[1].offset = "0x1000";
         m.targets[0].images[2].asset = "a/b";
       },
       "недопустимое описание образа для esp32"},
      {"targets checked in order",
       [](FirmwareManifest& m) {
         // Target 0 has a bad asset and target 1 has no images; the error of the earlier target is
         // the one returned.
         m.targets[0].images[0].asset = "a/b";
         m.targets[1].images.clear();
       },
       "недопустимое описание образа для esp32"},
      {"targets independent: shared id, offsets and assets",
       [](FirmwareManifest& m) {
         // Duplicates count only within one target, so two targets may repeat everything.
         m.targets[1].id = "esp32";
         m.targets[1].images = m.targets[0].images;
       },
       ""},
      {"name and write options may be empty",
       [](FirmwareManifest& m) {
         m.targets[0].name = "";
         m.targets[0].writeArguments.clear();
       },
       ""},
  };
  const FirmwareManifest base = shipped();
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    FirmwareManifest m = base;
    c.change(m);
    Status error = validateFirmwareManifest(m);
    // No error is mapped to an empty string, which lets valid and refused rows share one
    // comparison.
    EXPECT_EQ(error ? error->text() : "", c.error);
  }
}

// The system name is a parameter, so the Windows rules can be tested on any build. Both systems
// trim blanks; Windows also upper-cases and puts COM before text that parses as a signed 64-bit
// integer. "\t12\n" becomes "12" and then "COM12", while 9223372036854775808 is one too large and
// stays bare.
TEST(Manifest, NormalizePortForOS) {
  struct Case {
    const char* os;
    const char* port;
    const char* expected;
  };
  const Case cases[] = {
      {"windows", "3", "COM3"},
      {"windows", "12", "COM12"},
      {"windows", "com7", "COM7"},
      {"windows", " COM12 ", "COM12"},
      {"windows", "\t12\n", "COM12"},
      {"windows", "", ""},
      {"windows", "   ", ""},
      {"windows", "-5", "COM-5"}, // a standard integer parser takes a sign
      {"windows", "+5", "COM+5"},
      {"windows", "+-5", "+-5"},
      {"windows", "-", "-"},
      {"windows", "9223372036854775807", "COM9223372036854775807"},
      {"windows", "9223372036854775808", "9223372036854775808"}, // beyond 64 bits
      {"windows", "12345678901234567890", "12345678901234567890"},
      {"windows", "1 2", "1 2"},
      {"windows", "0x5", "0X5"},
      {"windows", "usb-порт", "USB-ПОРТ"},
      {"windows", "COM3", "COM3"}, // applying it again changes nothing
      {"linux", " /dev/ttyUSB0 ", "/dev/ttyUSB0"},
      {"linux", "3", "3"},
      {"linux", "com7", "com7"},
      {"Windows", "3", "3"}, // only the exact name selects the Windows rules
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.os) + " [" + c.port + "]");
    EXPECT_EQ(normalizePortForOS(c.os, c.port), c.expected);
  }
}

// Fixes the order esptool needs: chip, port and reset options before write_flash, then the
// target's own options, then pairs of offset and file path. dryRunTarget comes first because it
// supplies the paths.
TEST(Manifest, WriteArgumentsForShippedTarget) {
  const FirmwareTarget target = dryRunTarget("/work/op/firmware", shipped().targets[1]);
  const std::vector<std::string> expected = {"--chip",
                                             "esp32s3",
                                             "--port",
                                             "COM5",
                                             "--after",
                                             "no_reset",
                                             "write_flash",
                                             "--flash_mode",
                                             "qio",
                                             "--flash_freq",
                                             "80m",
                                             "--flash_size",
                                             "16MB",
                                             "0x0000",
                                             inDir("/work/op/firmware", "bootloader_s3.bin"),
                                             "0x8000",
                                             inDir("/work/op/firmware", "partitions_s3.bin"),
                                             "0x10000",
                                             inDir("/work/op/firmware", "firmware_s3.bin")};
  // "COM5" is already upper-case and trimmed, so the full list is the same on every system.
  EXPECT_EQ(writeArguments("COM5", target), expected);
  // The port goes through the build's own normalisation: on Linux only trimmed, on Windows
  // upper-cased as well.
  EXPECT_EQ(writeArguments(" com5 ", target)[3],
            std::string(buildOperatingSystem()) == "windows" ? "COM5" : "com5");
}

TEST(Manifest, WriteArgumentsWithoutWriteOptions) {
  // With no write options the first offset directly follows write_flash; the flash size "4MB" is
  // not turned into an option by itself.
  FirmwareTarget target{"t",
                        "",
                        "esp32",
                        "4MB",
                        {},
                        {{"0x1000", "a.bin", "/f/a.bin", 0, ""},
                         {"0x8000", "b.bin", "/f/b.bin", 0, ""},
                         {"0x10000", "c.bin", "/f/c.bin", 0, ""}}};
  EXPECT_EQ(writeArguments("COM7", target),
            (std::vector<std::string>{"--chip", "esp32", "--port", "COM7", "--after", "no_reset",
                                      "write_flash", "0x1000", "/f/a.bin", "0x8000", "/f/b.bin",
                                      "0x10000", "/f/c.bin"}));
}

TEST(Manifest, DryRunTargetFillsPathsOnly) {
  FirmwareTarget target = shipped().targets[0];
  // Only image 1 gets a size and hash, so the checks below show that set values are kept and that
  // image 0 stays at 0.
  target.images[1].size = 77;
  target.images[1].sha256 = "abcd";
  const FirmwareTarget dry = dryRunTarget("/x/firmware", target);
  ASSERT_EQ(dry.images.size(), 3u);
  EXPECT_EQ(dry.images[0].path, inDir("/x/firmware", "bootloader.bin"));
  EXPECT_EQ(dry.images[1].path, inDir("/x/firmware", "partitions.bin"));
  EXPECT_EQ(dry.images[2].path, inDir("/x/firmware", "firmware.bin"));
  EXPECT_EQ(dry.images[1].size, 77);
  EXPECT_EQ(dry.images[1].sha256, "abcd");
  EXPECT_EQ(dry.images[0].size, 0);
  EXPECT_EQ(dry.id, target.id);
  EXPECT_EQ(dry.writeArguments, target.writeArguments);
}

// An image leaves out path, size and sha256 when they are empty or zero, but keeps offset and
// asset. A target keeps all its keys, with empty lists written as [].
TEST(Manifest, ImageAndTargetJsonOmitOnlyTheMarkedFields) {
  EXPECT_EQ(writeJson(toJson(FirmwareImage{"0x0", "a.bin", "/f/a.bin", 1024, "00ff"}),
                      JsonStyle::kCompact),
            R"({"offset":"0x0","asset":"a.bin","path":"/f/a.bin","size":1024,"sha256":"00ff"})");
  EXPECT_EQ(writeJson(toJson(FirmwareImage{"", "", "", 0, ""}), JsonStyle::kCompact),
            R"({"offset":"","asset":""})");
  EXPECT_EQ(writeJson(toJson(FirmwareTarget{}), JsonStyle::kCompact),
            R"({"id":"","name":"","chip":"","flashSize":"","writeArguments":[],"images":[]})");
}

} // namespace
} // namespace ordelt
