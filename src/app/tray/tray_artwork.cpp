#include "app/tray/tray_artwork.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string_view>
#include <vector>

namespace app::tray {
namespace tray_artwork_detail {

struct Color {
  double r, g, b, a;
};

constexpr Color kNavy{0x12 / 255.0, 0x2c / 255.0, 0x66 / 255.0, 1};
constexpr Color kGrey{0x2a / 255.0, 0x2a / 255.0, 0x2a / 255.0, 1};
constexpr Color kWhite{1, 1, 1, 1};
constexpr Color kRed{0xef / 255.0, 0x44 / 255.0, 0x44 / 255.0, 1};
constexpr Color kAmber{0xf5 / 255.0, 0x9e / 255.0, 0x0b / 255.0, 1};

using Shape = std::function<bool(double x, double y)>;

// A canvas in premultiplied floating point, painted shape by shape with 4 × 4 samples
// a pixel for smooth edges.
class Canvas {
 public:
  explicit Canvas(int size) : size_(size), px_(static_cast<std::size_t>(size * size)) {}

  void fill(const Shape& inside, Color c, double opacity = 1.0) {
    constexpr int kSamples = 4;
    for (int y = 0; y < size_; ++y) {
      for (int x = 0; x < size_; ++x) {
        int hits = 0;
        for (int sy = 0; sy < kSamples; ++sy)
          for (int sx = 0; sx < kSamples; ++sx)
            if (inside(x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples)) ++hits;
        if (hits == 0) continue;
        const double a = c.a * opacity * hits / (kSamples * kSamples);
        auto& p = px_[static_cast<std::size_t>(y * size_ + x)];
        p[0] = c.r * a + p[0] * (1 - a);
        p[1] = c.g * a + p[1] * (1 - a);
        p[2] = c.b * a + p[2] * (1 - a);
        p[3] = a + p[3] * (1 - a);
      }
    }
  }

  shell::TrayImage image() const {
    shell::TrayImage out{size_, size_, {}};
    out.rgba.reserve(px_.size() * 4);
    for (const auto& p : px_) {
      const double a = p[3];
      auto byte = [](double v) {
        return static_cast<std::uint8_t>(std::clamp(std::lround(v * 255), 0L, 255L));
      };
      out.rgba.push_back(a > 0 ? byte(p[0] / a) : 0);
      out.rgba.push_back(a > 0 ? byte(p[1] / a) : 0);
      out.rgba.push_back(a > 0 ? byte(p[2] / a) : 0);
      out.rgba.push_back(byte(a));
    }
    return out;
  }

 private:
  int size_;
  std::vector<std::array<double, 4>> px_;
};

Shape disc(double cx, double cy, double r) {
  return [=](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; };
}

Shape rounded_square(double size, double radius) {
  return [=](double x, double y) {
    const double qx = std::max({radius - x, x - (size - radius), 0.0});
    const double qy = std::max({radius - y, y - (size - radius), 0.0});
    return qx * qx + qy * qy <= radius * radius;
  };
}

double segment_distance(double x, double y, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  const double px = ax + t * dx - x, py = ay + t * dy - y;
  return std::sqrt(px * px + py * py);
}

// The logo: a pointy-topped hexagon outline, its three long diagonals and a node at
// each corner.
Shape logo() {
  constexpr double kCx = 32, kCy = 32, kR = 20;
  std::array<std::array<double, 2>, 6> v{};
  for (int k = 0; k < 6; ++k) {
    const double angle = (-90.0 + 60.0 * k) * M_PI / 180.0;
    v[static_cast<std::size_t>(k)] = {kCx + kR * std::cos(angle), kCy + kR * std::sin(angle)};
  }
  return [v](double x, double y) {
    for (std::size_t k = 0; k < 6; ++k) {
      const auto& a = v[k];
      const auto& b = v[(k + 1) % 6];
      if (segment_distance(x, y, a[0], a[1], b[0], b[1]) <= 1.6) return true;
      if (std::hypot(x - a[0], y - a[1]) <= 4.2) return true;
    }
    for (std::size_t k = 0; k < 3; ++k) {
      if (segment_distance(x, y, v[k][0], v[k][1], v[k + 3][0], v[k + 3][1]) <= 1.2) return true;
    }
    return false;
  };
}

// 5 × 7 glyphs for the badge texts, one row a string, '#' set.
constexpr std::array<std::string_view, 7> glyph(char c) {
  switch (c) {
    case '1':
      return {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."};
    case '2':
      return {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"};
    case '3':
      return {"####.", "....#", "....#", ".###.", "....#", "....#", "####."};
    case '4':
      return {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."};
    case '5':
      return {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."};
    case '6':
      return {".###.", "#....", "#....", "####.", "#...#", "#...#", ".###."};
    case '7':
      return {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."};
    case '8':
      return {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."};
    case '9':
      return {".###.", "#...#", "#...#", ".####", "....#", "....#", ".###."};
    default:
      return {".....", "..#..", "..#..", "#####", "..#..", "..#..", "....."};  // '+'
  }
}

// White text centred in a 32 × 32 picture, each glyph cell `scale` pixels.
Shape text_shape(std::string_view text, double scale) {
  const double width = (static_cast<double>(text.size()) * 6 - 1) * scale;
  const double left = (kBadgeSize - width) / 2;
  const double top = (kBadgeSize - 7 * scale) / 2;
  return [=](double x, double y) {
    const int row = static_cast<int>(std::floor((y - top) / scale));
    const int col = static_cast<int>(std::floor((x - left) / scale));
    if (row < 0 || row >= 7 || col < 0) return false;
    const std::size_t ch = static_cast<std::size_t>(col / 6);
    const int cx = col % 6;
    if (ch >= text.size() || cx == 5) return false;
    return glyph(text[ch])[static_cast<std::size_t>(row)][static_cast<std::size_t>(cx)] == '#';
  };
}

shell::TrayImage draw_icon(TrayIconKind kind) {
  Canvas c(kTrayIconSize);
  const bool offline = kind == TrayIconKind::Offline;
  const double opacity = offline ? 0.8 : 1.0;
  c.fill(rounded_square(kTrayIconSize, 12), offline ? kGrey : kNavy, opacity);
  c.fill(logo(), kWhite, opacity);
  if (kind == TrayIconKind::Unread) c.fill(disc(52, 12, 10), kRed);
  if (kind == TrayIconKind::DoNotDisturb) {
    const Shape outer = disc(50, 50, 12);
    const Shape bite = disc(56, 45, 10);
    c.fill([=](double x, double y) { return outer(x, y) && !bite(x, y); }, kAmber);
  }
  return c.image();
}

shell::TrayImage draw_badge(std::string_view text) {
  Canvas c(kBadgeSize);
  c.fill(disc(16, 16, 15.5), kWhite);
  c.fill(disc(16, 16, 14), kRed);
  c.fill(text_shape(text, text.size() == 1 ? 2.2 : 1.8), kWhite);
  return c.image();
}

}  // namespace tray_artwork_detail

const shell::TrayImage& tray_icon_image(TrayIconKind kind) {
  namespace d = tray_artwork_detail;
  static const std::array<shell::TrayImage, 4> icons = {
      d::draw_icon(TrayIconKind::Normal),
      d::draw_icon(TrayIconKind::Unread),
      d::draw_icon(TrayIconKind::Offline),
      d::draw_icon(TrayIconKind::DoNotDisturb),
  };
  return icons[static_cast<std::size_t>(kind)];
}

const shell::TrayImage& badge_image(std::uint32_t unread) {
  namespace d = tray_artwork_detail;
  static const std::array<shell::TrayImage, 10> badges = [] {
    std::array<shell::TrayImage, 10> out;
    for (int n = 1; n <= 9; ++n)
      out[static_cast<std::size_t>(n - 1)] = d::draw_badge(std::string(1, static_cast<char>('0' + n)));
    out[9] = d::draw_badge("9+");
    return out;
  }();
  const std::uint32_t index = unread >= 10 ? 9 : (unread == 0 ? 0 : unread - 1);
  return badges[index];
}

const shell::TrayImage& transparent_image() {
  static const shell::TrayImage image{kTrayIconSize, kTrayIconSize,
                                      std::vector<std::uint8_t>(kTrayIconSize * kTrayIconSize * 4, 0)};
  return image;
}

}  // namespace app::tray
