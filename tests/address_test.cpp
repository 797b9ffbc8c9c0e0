/*
 * Checks how an edition profile and a typed version become a download address, an API
 * release-record address, an asset file name and a recent-releases listing, and checks
 * `leadingInteger`. The parameterized `DownloadAddressTest` runs each `AddressCase` from three
 * suites. `Release` shows the leading integer choosing the asset name, `BleedingEdge` shows the
 * version repeated in the file name, and `TypedSeparators` shows typed characters percent-encoded
 * so they stay in one path segment. The release-record test checks each row's record address and
 * asset name in one loop.
 */
#include <gtest/gtest.h>

#include "editions/download_address.h"

namespace tollivane {
namespace {

// One row: the edition profile to build for, the text as typed, and the full address expected.
struct AddressCase {
  const EditionProfile* profile;
  std::string version;
  std::string address;
};

// gtest finds this through argument-dependent lookup to name a failing parameter. The quotes keep
// an empty version visible.
std::ostream& operator<<(std::ostream& out, const AddressCase& c) {
  return out << c.profile->title << " / '" << c.version << "'";
}

// Holds no state. The rows come from the three `INSTANTIATE_TEST_SUITE_P` suites below.
class DownloadAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(DownloadAddressTest, BuildsTheAddressOfTheTypedVersion) {
  const AddressCase& c = GetParam();
  EXPECT_EQ(buildDownloadAddress(*c.profile, c.version), c.address);
}

// Release builds and bleeding-edge builds come from two different repositories, so each suite
// prefixes its expected addresses with one of these.
constexpr const char* kReleases = "https://github.com/Kestro/Tollivane/releases/download/";
constexpr const char* kBuilds = "https://github.com/Kestro/TollivaneBuilds/releases/download/";

// The release tag is always `v` plus the typed text, even when the text is empty or already starts
// with `v`. The file name follows the text's leading integer: 90 and above give `Tollivane.jar`,
// and anything lower gives `desktop-release.jar`. For example, `v104` reads as 0 and gets the old
// name. `+95` reads as 95, and its `+` is sent as `%2B`.
INSTANTIATE_TEST_SUITE_P(
    Release, DownloadAddressTest,
    ::testing::Values(
        AddressCase{&kReleaseEdition, "104.6", std::string(kReleases) + "v104.6/Tollivane.jar"},
        AddressCase{&kReleaseEdition, "90", std::string(kReleases) + "v90/Tollivane.jar"},
        AddressCase{&kReleaseEdition, "89", std::string(kReleases) + "v89/desktop-release.jar"},
        AddressCase{&kReleaseEdition, "v104", std::string(kReleases) + "vv104/desktop-release.jar"},
        AddressCase{&kReleaseEdition, "", std::string(kReleases) + "v/desktop-release.jar"},
        AddressCase{&kReleaseEdition, "0", std::string(kReleases) + "v0/desktop-release.jar"},
        AddressCase{&kReleaseEdition, "-120", std::string(kReleases) + "v-120/desktop-release.jar"},
        AddressCase{&kReleaseEdition, "+95", std::string(kReleases) + "v%2B95/Tollivane.jar"},
        AddressCase{&kReleaseEdition, "99999999999999999999999",
                    std::string(kReleases) + "v99999999999999999999999/Tollivane.jar"},
        AddressCase{&kReleaseEdition, "104-rc1_b~2",
                    std::string(kReleases) + "v104-rc1_b~2/Tollivane.jar"}));

// Bleeding-edge tags have no `v`, and the typed text also appears inside the file name. An empty
// version therefore leaves an empty segment and `Tollivane-BE-Desktop-.jar`.
INSTANTIATE_TEST_SUITE_P(
    BleedingEdge, DownloadAddressTest,
    ::testing::Values(AddressCase{&kBleedingEdgeEdition, "126",
                                  std::string(kBuilds) + "126/Tollivane-BE-Desktop-126.jar"},
                      AddressCase{&kBleedingEdgeEdition, "",
                                  std::string(kBuilds) + "/Tollivane-BE-Desktop-.jar"},
                      AddressCase{&kBleedingEdgeEdition, "3.1",
                                  std::string(kBuilds) + "3.1/Tollivane-BE-Desktop-3.1.jar"}));

// Whatever is typed, it stays inside its own path segment: no other repository, path, query or
// fragment can be reached.
INSTANTIATE_TEST_SUITE_P(
    TypedSeparators, DownloadAddressTest,
    ::testing::Values(
        AddressCase{&kReleaseEdition, "104/../../../Other/repo",
                    std::string(kReleases) + "v104%2F..%2F..%2F..%2FOther%2Frepo/Tollivane.jar"},
        AddressCase{&kReleaseEdition, "104?x=1#top",
                    std::string(kReleases) + "v104%3Fx%3D1%23top/Tollivane.jar"},
        AddressCase{&kReleaseEdition, "95%2F..",
                    std::string(kReleases) + "v95%252F../Tollivane.jar"},
        AddressCase{&kReleaseEdition, "..", std::string(kReleases) + "v%2E%2E/desktop-release.jar"},
        AddressCase{&kBleedingEdgeEdition, "..",
                    std::string(kBuilds) + "%2E%2E/Tollivane-BE-Desktop-%2E%2E.jar"},
        AddressCase{&kBleedingEdgeEdition, ".",
                    std::string(kBuilds) + "%2E/Tollivane-BE-Desktop-%2E.jar"},
        AddressCase{&kBleedingEdgeEdition, "@evil.example:1",
                    std::string(kBuilds) +
                        "%40evil.example%3A1/Tollivane-BE-Desktop-%40evil.example%3A1.jar"},
        AddressCase{&kBleedingEdgeEdition, "\xD0\xB2\x01",
                    std::string(kBuilds) + "%D0%B2%01/Tollivane-BE-Desktop-%D0%B2%01.jar"}));

// The API's record of the same release, and the name under which it lists the downloaded file.
TEST(ReleaseRecordTest, NamesTheTagAndTheFileOfTheTypedVersion) {
  // The record addresses use the API's tags endpoint, not the download host.
  const std::string releases = "https://api.github.com/repos/Kestro/Tollivane/releases/tags/";
  const std::string builds = "https://api.github.com/repos/Kestro/TollivaneBuilds/releases/tags/";
  // The expected asset names are the raw typed text, while the record addresses are
  // percent-encoded. For example, `1/2` stays `1/2` in the name but becomes `1%2F2` in the
  // address.
  const struct {
    const EditionProfile* profile;
    const char* version;
    std::string recordAddress;
    std::string assetName;
  } cases[] = {
      {&kReleaseEdition, "104.6", releases + "v104.6", "Tollivane.jar"},
      {&kReleaseEdition, "89", releases + "v89", "desktop-release.jar"},
      {&kReleaseEdition, "", releases + "v", "desktop-release.jar"},
      {&kReleaseEdition, "104/../../Other", releases + "v104%2F..%2F..%2FOther", "Tollivane.jar"},
      {&kReleaseEdition, "104?x=1#top", releases + "v104%3Fx%3D1%23top", "Tollivane.jar"},
      {&kReleaseEdition, "..", releases + "v%2E%2E", "desktop-release.jar"},
      {&kBleedingEdgeEdition, "126", builds + "126", "Tollivane-BE-Desktop-126.jar"},
      {&kBleedingEdgeEdition, "3.1", builds + "3.1", "Tollivane-BE-Desktop-3.1.jar"},
      {&kBleedingEdgeEdition, "..", builds + "%2E%2E", "Tollivane-BE-Desktop-...jar"},
      {&kBleedingEdgeEdition, "1/2", builds + "1%2F2", "Tollivane-BE-Desktop-1/2.jar"},
      // Decoded once: what the player typed, not a second decoding of it.
      {&kBleedingEdgeEdition, "%41", builds + "%2541", "Tollivane-BE-Desktop-%41.jar"},
      {&kBleedingEdgeEdition, "\xD0\xB2 x", builds + "%D0%B2%20x",
       "Tollivane-BE-Desktop-\xD0\xB2 x.jar"},
  };
  // A plain loop inside one `TEST`, so each expectation streams the edition and version to show
  // which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(buildReleaseRecordAddress(*c.profile, c.version), c.recordAddress)
        << c.profile->title << " / '" << c.version << "'";
    EXPECT_EQ(buildAssetName(*c.profile, c.version), c.assetName)
        << c.profile->title << " / '" << c.version << "'";
  }
}

// The listing is capped at five releases through the `per_page` query, with no version in the
// path.
TEST(ReleaseRecordTest, ListsTheNewestFiveReleasesOfTheEdition) {
  EXPECT_EQ(buildRecentReleasesAddress(kReleaseEdition),
            "https://api.github.com/repos/Kestro/Tollivane/releases?per_page=5");
  EXPECT_EQ(buildRecentReleasesAddress(kBleedingEdgeEdition),
            "https://api.github.com/repos/Kestro/TollivaneBuilds/releases?per_page=5");
}

// Parsing follows `atoi`: leading spaces are skipped, one sign is allowed directly before the
// digits, and reading stops at the first non-digit. So `- 7` and `+` both give 0, and `12abc`
// gives 12.
TEST(LeadingIntegerTest, ReadsLikeAtoiWithoutOverflow) {
  const struct {
    const char* text;
    long long value;
  } cases[] = {
      {"104.6", 104}, {"90", 90}, {"089", 89},   {"v104", 0}, {"", 0},  {"-5x", -5},
      {"+7", 7},      {"- 7", 0}, {"12abc", 12}, {" 42", 42}, {"+", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(leadingInteger(c.text), c.value) << "'" << c.text << "'";
  // Overflowing digits are only bounded, not pinned to one value. Still, a huge positive version
  // must stay above 89 so it picks the newer file name, and a huge negative one must stay below
  // zero.
  EXPECT_GT(leadingInteger("999999999999999999999999999"), 89);
  EXPECT_LT(leadingInteger("-999999999999999999999999999"), 0);
}

}  // namespace
}  // namespace tollivane
