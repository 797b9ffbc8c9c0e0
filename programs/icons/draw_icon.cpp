// Draws the application icon of one edition and writes it as a Windows .ico file:
//
//   draw_icon release|edge OUTPUT.ico
//
// The icon holds one 64x64 picture at 32 bits per pixel (a bottom-up BGRA bitmap with its alpha
// channel, followed by the 1-bit mask that old Windows versions read). The release edition is a
// blue-to-green disc with a download arrow; the bleeding edge is an orange-to-red diamond with a
// lightning bolt. Built and run on the build machine during the Windows build; returns non-zero
// with a message when the arguments are wrong or the file cannot be written.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

namespace {

constexpr int kSize = 64;
constexpr int kSamples = 4;  // per side of a pixel, for smooth edges
constexpr double kBorderWidth = 1.8;

struct Point {
  double x;
  double y;
};

struct Color {
  double r, g, b;  // 0..1
};

Color mix(Color from, Color to, double t) {
  return {from.r + (to.r - from.r) * t, from.g + (to.g - from.g) * t, from.b + (to.b - from.b) * t};
}

Color darker(Color c) { return {c.r * 0.6, c.g * 0.6, c.b * 0.6}; }

// Even-odd rule: whether `p` lies inside the closed polygon `corners`.
bool insidePolygon(const std::vector<Point>& corners, Point p) {
  bool inside = false;
  for (std::size_t i = 0, j = corners.size() - 1; i < corners.size(); j = i++) {
    const Point a = corners[i];
    const Point b = corners[j];
    if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) {
      inside = !inside;
    }
  }
  return inside;
}

// One edition's picture: an emblem filled with a vertical gradient and a darker rim, and a white
// sign on it.
struct Design {
  // How far `p` lies inside the emblem's outline, in pixels; negative outside.
  double (*depth)(Point p);
  Color top;
  Color bottom;
  std::vector<std::vector<Point>> sign;  // polygons
};

double discDepth(Point p) { return 30.0 - std::hypot(p.x - 32.0, p.y - 32.0); }

double diamondDepth(Point p) {
  return (31.0 - std::fabs(p.x - 32.0) - std::fabs(p.y - 32.0)) / std::sqrt(2.0);
}

Design releaseDesign() {
  return {&discDepth,
          {0.12, 0.44, 0.85},
          {0.17, 0.71, 0.45},
          {
              // A downward arrow over a bar: "fetch the build".
              {{27, 12}, {37, 12}, {37, 31}, {46, 31}, {32, 46}, {18, 31}, {27, 31}},
              {{19, 49}, {45, 49}, {45, 54}, {19, 54}},
          }};
}

Design edgeDesign() {
  return {&diamondDepth,
          {1.00, 0.60, 0.12},
          {0.84, 0.15, 0.24},
          {
              // A lightning bolt: "the newest, least tested build".
              {{36, 9}, {20, 35}, {31, 35}, {27, 55}, {44, 28}, {33, 28}},
          }};
}

// The colour and opacity of one sample point.
struct Sample {
  Color color;
  double alpha;
};

Sample sampleAt(const Design& design, Point p) {
  const double depth = design.depth(p);
  if (depth < 0) return {{0, 0, 0}, 0};
  for (const auto& polygon : design.sign) {
    if (insidePolygon(polygon, p)) return {{1, 1, 1}, 1};
  }
  const Color fill = mix(design.top, design.bottom, p.y / kSize);
  return {depth < kBorderWidth ? darker(fill) : fill, 1};
}

void putLittleEndian(std::vector<std::uint8_t>& bytes, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint8_t toByte(double value) {
  const long rounded = std::lround(value * 255.0);
  return static_cast<std::uint8_t>(rounded < 0 ? 0 : rounded > 255 ? 255 : rounded);
}

// The whole .ico file for `design`.
std::vector<std::uint8_t> drawIcon(const Design& design) {
  constexpr std::uint32_t kHeaderSize = 40;
  constexpr std::uint32_t kPixelBytes = kSize * kSize * 4;
  constexpr std::uint32_t kMaskBytes = kSize / 8 * kSize;  // rows of 64 bits need no padding
  constexpr std::uint32_t kImageSize = kHeaderSize + kPixelBytes + kMaskBytes;
  constexpr std::uint32_t kImageOffset = 6 + 16;

  std::vector<std::uint8_t> bytes;
  // ICONDIR: reserved, type 1 (icon), one image.
  putLittleEndian(bytes, 0, 2);
  putLittleEndian(bytes, 1, 2);
  putLittleEndian(bytes, 1, 2);
  // ICONDIRENTRY: width, height, colour count, reserved, planes, bits per pixel, size, offset.
  bytes.push_back(kSize);
  bytes.push_back(kSize);
  bytes.push_back(0);
  bytes.push_back(0);
  putLittleEndian(bytes, 1, 2);
  putLittleEndian(bytes, 32, 2);
  putLittleEndian(bytes, kImageSize, 4);
  putLittleEndian(bytes, kImageOffset, 4);
  // BITMAPINFOHEADER; the height counts the picture and its mask.
  putLittleEndian(bytes, kHeaderSize, 4);
  putLittleEndian(bytes, kSize, 4);
  putLittleEndian(bytes, kSize * 2, 4);
  putLittleEndian(bytes, 1, 2);
  putLittleEndian(bytes, 32, 2);
  putLittleEndian(bytes, 0, 4);  // BI_RGB
  putLittleEndian(bytes, kPixelBytes + kMaskBytes, 4);
  for (int i = 0; i < 4; ++i) putLittleEndian(bytes, 0, 4);

  std::vector<std::uint8_t> mask(kMaskBytes, 0);
  for (int row = kSize - 1; row >= 0; --row) {  // bottom-up
    for (int column = 0; column < kSize; ++column) {
      double r = 0, g = 0, b = 0, alpha = 0;  // premultiplied sums
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const Point p{column + (sx + 0.5) / kSamples, row + (sy + 0.5) / kSamples};
          const Sample s = sampleAt(design, p);
          r += s.color.r * s.alpha;
          g += s.color.g * s.alpha;
          b += s.color.b * s.alpha;
          alpha += s.alpha;
        }
      }
      const double unpremultiply = alpha > 0 ? 1.0 / alpha : 0.0;
      bytes.push_back(toByte(b * unpremultiply));
      bytes.push_back(toByte(g * unpremultiply));
      bytes.push_back(toByte(r * unpremultiply));
      bytes.push_back(toByte(alpha / (kSamples * kSamples)));
      if (alpha == 0) {  // fully transparent: set in the mask
        const int maskRow = kSize - 1 - row;
        mask[maskRow * (kSize / 8) + column / 8] |= static_cast<std::uint8_t>(0x80 >> (column % 8));
      }
    }
  }
  bytes.insert(bytes.end(), mask.begin(), mask.end());
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view edition = argc == 3 ? argv[1] : "";
  if (edition != "release" && edition != "edge") {
    std::fprintf(stderr, "usage: draw_icon release|edge OUTPUT.ico\n");
    return 2;
  }
  const std::vector<std::uint8_t> icon =
      drawIcon(edition == "release" ? releaseDesign() : edgeDesign());
  std::FILE* file = std::fopen(argv[2], "wb");
  if (file == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  const bool written = std::fwrite(icon.data(), 1, icon.size(), file) == icon.size();
  if (std::fclose(file) != 0 || !written) {
    std::perror(argv[2]);
    std::remove(argv[2]);
    return 1;
  }
  return 0;
}
