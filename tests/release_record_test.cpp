// Reading the hosting service's answers about releases: pure functions of the text, no server.
#include "updater/release_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tollivane {
namespace {

const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kUpperHex = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// A release record as the API writes it, trimmed to what matters here, with `asset` as the
// second of its files.
std::string record(const std::string& asset) {
  return R"({"tag_name":"v146","draft":false,"assets":[)"
         R"({"name":"Tollivane-sources.zip","size":5,"digest":"sha256:)" +
         std::string(64, 'f') + R"("},)" + asset + "]}";
}

std::string asset(const std::string& size, const std::string& digest) {
  return R"({"name":"Tollivane.jar","size":)" + size + R"(,"digest":)" + digest + "}";
}

TEST(PublishedAssetTest, ReadsTheSizeAndDigestOfTheNamedFile) {
  const struct {
    std::string json;
    std::uint64_t size;
    std::string sha256;
  } cases[] = {
      {record(asset("123456", "\"sha256:" + kHex + "\"")), 123456, kHex},
      {record(asset("123456", "\"sha256:" + kUpperHex + "\"")), 123456, kHex},
      {record(asset("0", "\"sha256:" + kHex + "\"")), 0, kHex},
      {record(asset("18446744073709551615", "\"sha256:" + kHex + "\"")), 18446744073709551615u,
       kHex},
      // Other members, and files of other shapes before it, do not matter.
      {R"({"tag_name":"v146","assets":[7,null,"x",[],{"name":1},{"name":"Tollivane.jar","browser_download_url":)"
       R"("https://x/y","size":9,"content_type":"application/java-archive","digest":"sha256:)" +
           kHex + R"("}],"extra":{"deep":[[[]]]}})",
       9, kHex},
  };
  for (const auto& c : cases) {
    const auto published = readPublishedAsset(c.json, "v146", "Tollivane.jar");
    ASSERT_TRUE(published.has_value()) << c.json;
    EXPECT_EQ(published->size, c.size) << c.json;
    EXPECT_EQ(published->sha256, c.sha256) << c.json;
  }
}

// Whatever the answer holds, a digest that cannot be trusted to be the publisher's SHA-256 of this
// very file is "not known", and reading never throws or crashes.
TEST(PublishedAssetTest, IsNotKnownUnlessTheAnswerSaysItPlainly) {
  const std::string goodDigest = "\"sha256:" + kHex + "\"";
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  const std::string cases[] = {
      // The digest.
      record(asset("10", "null")),
      record(asset("10", "\"sha512:" + kHex + kHex + "\"")),
      record(asset("10", "\"SHA256:" + kHex + "\"")),
      record(asset("10", "\"sha256:" + kHex.substr(1) + "\"")),
      record(asset("10", "\"sha256:" + kHex + "0\"")),
      record(asset("10", "\"sha256:" + kHex.substr(1) + "g\"")),
      record(asset("10", "\"sha256: " + kHex.substr(1) + "\"")),
      record(asset("10", "\"sha256:\"")),
      record(asset("10", "\"\"")),
      record(asset("10", "12")),
      record(asset("10", "[\"sha256:" + kHex + "\"]")),
      record(R"({"name":"Tollivane.jar","size":10})"),
      // The size.
      record(asset("-1", goodDigest)),
      record(asset("10.5", goodDigest)),
      record(asset("1e3", goodDigest)),
      record(asset("18446744073709551616", goodDigest)),
      record(asset("\"10\"", goodDigest)),
      record(asset("null", goodDigest)),
      record(asset("true", goodDigest)),
      record(R"({"name":"Tollivane.jar","digest":)" + goodDigest + "}"),
      // The release: a record of another tag speaks of other bytes.
      R"({"tag_name":"v999","assets":[)" + asset("10", goodDigest) + "]}",
      R"({"tag_name":"v1460","assets":[)" + asset("10", goodDigest) + "]}",
      R"({"tag_name":"V146","assets":[)" + asset("10", goodDigest) + "]}",
      R"({"tag_name":146,"assets":[)" + asset("10", goodDigest) + "]}",
      R"({"tag_name":null,"assets":[)" + asset("10", goodDigest) + "]}",
      R"({"assets":[)" + asset("10", goodDigest) + "]}",
      // The file itself.
      record(R"({"name":"tollivane.jar","size":10,"digest":)" + goodDigest + "}"),
      record(R"({"name":"Tollivane.jar ","size":10,"digest":)" + goodDigest + "}"),
      record(R"({"name":["Tollivane.jar"],"size":10,"digest":)" + goodDigest + "}"),
      R"({"assets":{"name":"Tollivane.jar","size":10,"digest":)" + goodDigest + "}}",
      R"({"assets":null})",
      R"({"assets":[]})",
      R"({"message":"Not Found","status":"404"})",
      R"([{"name":"Tollivane.jar","size":10,"digest":)" + goodDigest + "}]",
      // The text.
      "",
      "null",
      "\"Tollivane.jar\"",
      "<html>rate limited</html>",
      record(asset("10", goodDigest)).substr(0, 150),
      record(asset("10", goodDigest)) + "}",
      record(asset("1e400", goodDigest)),
      std::string(100000, '['),
      nested,
      R"({"assets":[)" + nested + R"(,{"name":"Tollivane.jar","size":10,"digest":)" + goodDigest +
          "}" + std::string(1, '\0') + "]}",
      record(asset("10", goodDigest)).replace(3, 1, "\xFF"),
  };
  for (const std::string& json : cases) {
    EXPECT_FALSE(readPublishedAsset(json, "v146", "Tollivane.jar").has_value())
        << json.substr(0, 300);
  }
}

// A releases list as the API writes it, newest first, trimmed to what matters here.
std::string releases(const std::vector<std::string>& entries) {
  std::string json = "[";
  for (const std::string& entry : entries) {
    if (json.size() > 1) json += ',';
    json += entry;
  }
  return json + "]";
}

std::string release(const std::string& tag, const std::string& draft = "false") {
  return R"({"tag_name":")" + tag + R"(","draft":)" + draft + R"(,"prerelease":false})";
}

TEST(RecentVersionsTest, ListsTheNewestShowableVersionsWithoutTheTagPrefix) {
  const struct {
    std::string json;
    std::string prefix;
    std::vector<std::string> versions;
  } cases[] = {
      {releases({release("v146"), release("v145.1"), release("v145"), release("v144.2"),
                 release("v144")}),
       "v",
       {"146", "145.1", "145", "144.2", "144"}},
      {releases({release("126"), release("125")}), "", {"126", "125"}},
      {releases({release("v7"), release("v6"), release("v5"), release("v4"), release("v3"),
                 release("v2"), release("v1")}),
       "v",
       {"7", "6", "5", "4", "3"}},
      // Drafts, and names the player could not type or should not see.
      {releases({release("v9", "true"), release("v8", "\"true\""), release("v7", "null")}),
       "v",
       {"8", "7"}},
      {releases({release("146"), release("v"), release("vv1"), release("V2")}), "v", {"v1"}},
      {releases({release(std::string(32, '9')), release(std::string(33, '9'))}),
       "",
       {std::string(32, '9')}},
      {releases({release("v" + std::string(32, '1')), release("v" + std::string(33, '1'))}),
       "v",
       {std::string(32, '1')}},
      {releases({release("1 2"), release("1\\t2"), release("\\u001b[2J"), release("\\u00e9"),
                 release("\xD0\xB2"), release("\\u007f"), release("~!#$%&'()*+,-./:;<=>?@[]^_`{|}"),
                 release("3")}),
       "",
       {"~!#$%&'()*+,-./:;<=>?@[]^_`{|}", "3"}},
      // Entries of the wrong shape are passed over; the rest still count.
      {R"([null,7,"v5",[],{"tag_name":5},{"name":"v4"},{"tag_name":"v3","draft":true},)"
       R"({"tag_name":"v2"}])",
       "v",
       {"2"}},
      // Answers that are not a list of releases.
      {R"({"message":"API rate limit exceeded"})", "v", {}},
      {"", "v", {}},
      {"[", "v", {}},
      {"[]", "v", {}},
      {"null", "", {}},
      {releases({release("v2"), release("v1")}) + ",", "v", {}},
      {releases({release("v2"), R"({"tag_name":"v1","size":1e400})"}), "v", {}},
      {std::string(100000, '[') + std::string(100000, ']'), "v", {}},
      {"[" + std::string(100000, '{'), "v", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readRecentVersions(c.json, c.prefix), c.versions) << c.json.substr(0, 300);
  }
}

TEST(DigestMismatchTest, ShowsBothDigests) {
  EXPECT_EQ(describeDigestMismatch(kHex, std::string(64, '0')),
            "expected sha256:" + kHex + ", got sha256:" + std::string(64, '0'));
}

}  // namespace
}  // namespace tollivane
