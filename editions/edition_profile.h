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
  std::string_view title;          // the banner's first line
  std::string_view addressPrefix;  // the path after the host, up to the version text
  AddressRule addressRule;
  std::string_view targetPath;  // relative to the working directory
};

// The web host of the code-hosting service that publishes the game; shared by both editions.
inline constexpr std::string_view kHost = "github.com";

inline constexpr EditionProfile kReleaseEdition{
    "Tollivane UPDATER",
    "/Kestro/Tollivane/releases/download/v",
    AddressRule::kNumberedRelease,
    "jre/desktop.jar",
};

inline constexpr EditionProfile kBleedingEdgeEdition{
    "Tollivane BLEEDING EDGE UPDATER",
    "/Kestro/TollivaneBuilds/releases/download/",
    AddressRule::kBleedingEdgeBuild,
    "TollivaneBE.jar",
};

}  // namespace tollivane
