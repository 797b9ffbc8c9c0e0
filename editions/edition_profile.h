// The two editions of the updater. Everything that sets one program apart from the other lives in
// its profile; the dialogue and the transfer never name an edition.
#pragma once

#include <string_view>

namespace tollivane {

// How a profile turns the version text into the last part of its download address.
enum class AddressRule {
  // <prefix><version><archive>, where the archive name depends on the version's leading number.
  kNumberedRelease,
  // <prefix><version>/Tollivane-BE-Desktop-<version>.jar
  kBleedingEdgeBuild,
};

struct EditionProfile {
  std::string_view title;       // the banner's first line
  std::string_view owner;       // the account on the hosting service that publishes the edition
  std::string_view repository;  // the owner's repository whose releases are the builds
  std::string_view tagPrefix;   // a release's tag is this prefix followed by the version
  AddressRule addressRule;
  std::string_view targetPath;  // relative to the working directory
  // The other edition's game file, relative to the working directory: where this edition's is
  // missing, an update may take from it what the two builds share. It is only ever read.
  std::string_view seedPath;
};

// The web host of the code-hosting service that publishes the game; shared by both editions.
inline constexpr std::string_view kHost = "github.com";
// The host of the same service's REST API, which describes the releases and their files.
inline constexpr std::string_view kApiHost = "api.github.com";

inline constexpr EditionProfile kReleaseEdition{
    "Tollivane UPDATER",           "Kestro",          "Tollivane",       "v",
    AddressRule::kNumberedRelease, "jre/desktop.jar", "TollivaneBE.jar",
};

inline constexpr EditionProfile kBleedingEdgeEdition{
    "Tollivane BLEEDING EDGE UPDATER", "Kestro",          "TollivaneBuilds", "",
    AddressRule::kBleedingEdgeBuild,   "TollivaneBE.jar", "jre/desktop.jar",
};

}  // namespace tollivane
