#include "downloads/firmware_download.hpp"
#include "downloads/update.hpp"

#include <cctype>
#include <gtest/gtest.h>
#include <string>

namespace ordelt {
namespace {

// One release record as each of its readers takes it: the firmware download reads the tag, the
// draft mark and each asset's name, size, digest and address; the update check reads the tag, the
// page, the notes and each asset's name, address and digest, and never looks at a size or the
// draft mark. An empty expectation is a record that reader accepts.
struct MalformedRecord {
  const char* name;
  const char* body;
  std::string firmwareError;
  std::string updateError;
};

std::string typeError(const std::string& what) {
  return "неверный тип поля JSON (json: cannot unmarshal " + what + ")";
}

const MalformedRecord kMalformedRecords[] = {
    {"record an array", "[]", typeError("array into field \"\" of type firmwareRelease"),
     typeError("array into field \"\" of type latestRelease")},
    {"record a string", "\"v1\"", typeError("string into field \"\" of type firmwareRelease"),
     typeError("string into field \"\" of type latestRelease")},
    {"record null", "null", "", ""},
    {"tag a number", R"({"tag_name":11})",
     typeError("number into field \"tag_name\" of type string"),
     typeError("number into field \"tag_name\" of type string")},
    {"draft a string", R"({"draft":"no"})", typeError("string into field \"draft\" of type bool"),
     ""},
    {"page and notes of other types", R"({"html_url":1,"body":false})", "",
     typeError("number into field \"html_url\" of type string")},
    {"notes an array", R"({"body":[]})", "", typeError("array into field \"body\" of type string")},
    {"assets a number", R"({"assets":5})", typeError("number into field \"assets\" of type array"),
     typeError("number into field \"assets\" of type array")},
    {"asset a number", R"({"assets":[null,1]})",
     typeError("number into field \"assets[1]\" of type firmwareReleaseAsset"),
     typeError("number into field \"assets[1]\" of type updateAsset")},
    {"asset name a number", R"({"assets":[null,{"name":7}]})",
     typeError("number into field \"assets[1].name\" of type string"),
     typeError("number into field \"assets[1].name\" of type string")},
    {"size a string", R"({"assets":[{"size":"5"}]})",
     typeError("string into field \"assets[0].size\" of type int64"), ""},
    {"size a fraction", R"({"assets":[{"size":1.5}]})",
     typeError("number into field \"assets[0].size\" of type int64"), ""},
    {"size beyond 64 signed bits", R"({"assets":[{"size":18446744073709551615}]})",
     typeError("number into field \"assets[0].size\" of type int64"), ""},
    {"address an object", R"({"assets":[{"browser_download_url":{}}]})",
     typeError("object into field \"assets[0].browser_download_url\" of type string"),
     typeError("object into field \"assets[0].browser_download_url\" of type string")},
    // Each reader names the first wrong member in its own order of reading.
    {"digest and address both wrong", R"({"assets":[{"browser_download_url":2,"digest":1}]})",
     typeError("number into field \"assets[0].digest\" of type string"),
     typeError("number into field \"assets[0].browser_download_url\" of type string")},
    {"size and digest both wrong", R"({"assets":[{"digest":1,"size":"5"}]})",
     typeError("string into field \"assets[0].size\" of type int64"),
     typeError("number into field \"assets[0].digest\" of type string")},
    {"tag and draft both wrong", R"({"draft":"x","tag_name":1})",
     typeError("number into field \"tag_name\" of type string"),
     typeError("number into field \"tag_name\" of type string")},
    {"draft and an asset both wrong", R"({"assets":[1],"draft":"x"})",
     typeError("string into field \"draft\" of type bool"),
     typeError("number into field \"assets[0]\" of type updateAsset")},
    {"page and an asset both wrong", R"({"assets":[1],"html_url":1})",
     typeError("number into field \"assets[0]\" of type firmwareReleaseAsset"),
     typeError("number into field \"html_url\" of type string")},
    {"only the first value counts", R"({"tag_name":"v1"} {"tag_name":2})", "", ""},
    {"unknown members of any type", R"({"tag":1,"assets":[{"label":[],"id":"x"}]})", "", ""},
    {"cut short", R"({"tag_name":"v1")",
     "неверный JSON ([json.exception.parse_error.101] parse error at line 1, column 17: syntax "
     "error while parsing object - unexpected end of input; expected '}')",
     "неверный JSON ([json.exception.parse_error.101] parse error at line 1, column 17: syntax "
     "error while parsing object - unexpected end of input; expected '}')"},
};

class MalformedRecordTest : public ::testing::TestWithParam<MalformedRecord> {};

TEST_P(MalformedRecordTest, EachReaderHasItsOwnVerdict) {
  const MalformedRecord& c = GetParam();
  const Result<ReleaseRecord> firmware = parseFirmwareRelease(c.body);
  if (c.firmwareError.empty()) {
    EXPECT_TRUE(firmware) << firmware.error().text();
  } else {
    ASSERT_FALSE(firmware);
    EXPECT_EQ(firmware.error().text(), c.firmwareError);
  }
  const Result<UpdateInfo> update = readLatestRelease(c.body);
  if (c.updateError.empty()) {
    EXPECT_TRUE(update) << update.error().text();
  } else {
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().text(), c.updateError);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedRecordTest, ::testing::ValuesIn(kMalformedRecords),
                         [](const ::testing::TestParamInfo<MalformedRecord>& param) {
                           std::string name = param.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

} // namespace
} // namespace ordelt
