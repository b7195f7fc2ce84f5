// Writes the two lookup textures of the SMAA anti-aliasing programs into "assets/textures/smaa":
//   area_tex.tga    160 x 560, 24-bit: red and green hold the two areas an edge pixel blends by
//   search_tex.tga  64 x 16, 8-bit grey: the search-length correction of a two-pixel edge fetch
// Both follow the definitions of Jimenez et al., "SMAA: Enhanced Subpixel Morphological
// Antialiasing" (2012). The output depends on nothing but those definitions: every run writes the
// same bytes.
//
// Area texture. Seven slices of 80 rows, one per subpixel offset; in each slice the left 80
// columns hold the orthogonal patterns and the right 80 the diagonal ones.
//  - Orthogonal: a 5 x 5 grid of 16 x 16 blocks. Block (e1, e2) is the pair of crossing-edge codes
//    at the two ends of an edge run, as a bilinear fetch a quarter pixel off the edge reads them:
//    0 none, 1 a crossing edge on the far side of the edge, 3 one on the near side, 4 both (2 never
//    occurs). Texel (i, j) of a block is the run whose ends lie i * i and j * j pixels away, so that
//    a filtered read at (sqrt(left), sqrt(right)) covers runs up to 225 pixels.
//    The near side is the pixel that holds the edge flag (below a top edge, right of a left edge).
//    The run is re-vectorised into a line from height -0.5 (near side) or +0.5 (far side) at an end
//    with one crossing edge, through height 0 at the middle; ends without a crossing edge, or with
//    both, stay at 0. Red is the area between the line and the edge inside the near pixel (the
//    near pixel takes that much of the far one), green the area inside the far pixel.
//  - Diagonal: a 4 x 4 grid of 20 x 20 blocks, linear distances. Block (c1, c2) holds the two
//    crossing-edge bits at each end of a 45-degree staircase (bit 0: the end is cut by a vertical
//    edge, bit 1: by a horizontal one). The staircase through pixels (k, k) is re-vectorised into a
//    line of slope 1 through the middle of its steps; an end cut by one kind of edge pulls the line
//    to that step's corner. Red is the outside area inside the pixel (left, left), green the inside
//    area inside its outside neighbour.
//  Subpixel offsets move the line: orthogonally by 0, -0.25, 0.25, -0.125, 0.125, -0.375, 0.375,
//  diagonally by (0, 0), (0.25, -0.25), (-0.25, 0.25), (0.125, -0.125), (-0.125, 0.125) (the last two
//  diagonal slices stay zero).
//
// Search texture. A bilinear fetch of the edge texture a quarter pixel left and an eighth pixel up
// from a pixel's centre reads four edge flags at once as one of 16 values k / 32 per channel. For
// each pair (red: left edges, green: top edges) that a fetch can return, the texel holds 127 times
// the number of pixels (0, 1 or 2) by which a search that stopped on that fetch must step back.
// The left search's table fills columns 0 to 32, the right search's columns 33 to 65; rows run from
// green = 1 (row 0) down, and only the top 16 rows and the first 64 columns are kept.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kOrthoBlock = 16;
constexpr int kDiagBlock = 20;
constexpr int kSliceSize = 80;
constexpr int kSlices = 7;
constexpr int kAreaWidth = 2 * kSliceSize;
constexpr int kAreaHeight = kSlices * kSliceSize;
constexpr double kSmoothDistance = 32.0;  // U-shaped runs shorter than this are rounded off

constexpr double kOrthoOffsets[kSlices] = {0.0, -0.25, 0.25, -0.125, 0.125, -0.375, 0.375};
constexpr int kDiagSlices = 5;
constexpr double kDiagOffsets[kDiagSlices][2] = {{0.0, 0.0}, {0.25, -0.25}, {-0.25, 0.25}, {0.125, -0.125},
                                                 {-0.125, 0.125}};

struct Area {
    double nearSide = 0.0;
    double farSide = 0.0;
};

Area operator+(Area a, Area b) { return {a.nearSide + b.nearSide, a.farSide + b.farSide}; }
Area scaled(Area a, double s) { return {a.nearSide * s, a.farSide * s}; }

// The areas between the segment (x0, y0)-(x1, y1) and the axis y = 0 over the column [c, c + 1],
// the segment taken only over its own x range: below the axis (near side) and above it (far side).
Area segment_area(double x0, double y0, double x1, double y1, double c) {
    const double a = std::fmax(c, x0), b = std::fmin(c + 1.0, x1);
    if (b <= a) return {};
    auto y = [&](double x) { return y0 + (y1 - y0) * (x - x0) / (x1 - x0); };
    const double ya = y(a), yb = y(b);
    auto piece = [](double w, double u, double v) {  // u and v do not change sign over w
        const double area = 0.5 * (u + v) * w;
        return area < 0 ? Area{-area, 0.0} : Area{0.0, area};
    };
    if ((ya < 0) == (yb < 0) || ya == 0 || yb == 0) return piece(b - a, ya, yb);
    const double z = a + (b - a) * ya / (ya - yb);  // the crossing of the axis
    return piece(z - a, ya, 0.0) + piece(b - z, 0.0, yb);
}

// The height the re-vectorised line starts from at an end with crossing-edge code `code`, or NaN
// for an end that does not bend the line.
double end_height(int code, double offset) {
    if (code == 3) return -0.5 + offset;
    if (code == 1) return 0.5 + offset;
    return NAN;
}

Area ortho_area(int e1, int e2, double left, double right, double offset) {
    const double d = left + right + 1.0;
    const double h1 = end_height(e1, offset), h2 = end_height(e2, offset);
    const bool bend1 = !std::isnan(h1), bend2 = !std::isnan(h2);
    auto first = [&] { return segment_area(0.0, h1, d / 2.0, 0.0, left); };
    auto second = [&] { return segment_area(d / 2.0, 0.0, d, h2, left); };
    if (!bend1 && !bend2) return {};
    if (bend1 != bend2) {
        // An L: only the half of the run nearer to the bending end is filtered, so that it meets
        // the straight (unfiltered) run it continues into.
        if (bend1) return left <= right ? first() : Area{};
        return left >= right ? second() : Area{};
    }
    if (e1 == e2) {
        // A U: both halves bend towards the same side; short ones are rounded off.
        Area a1 = first(), a2 = second();
        const double p = std::fmin(d / kSmoothDistance, 1.0);
        auto smooth = [p](double a) { return std::sqrt(2.0 * a) * 0.5 * (1.0 - p) + a * p; };
        a1 = {smooth(a1.nearSide), smooth(a1.farSide)};
        a2 = {smooth(a2.nearSide), smooth(a2.farSide)};
        return a1 + a2;
    }
    // A Z: one line through the whole run. With a subpixel offset the pixels near the ends would
    // see L patterns of a shorter search, so the line is blended with the two Ls.
    const Area z = segment_area(0.0, h1, d, h2, left);
    if (offset == 0.0) return z;
    return scaled(z + first() + second(), 0.5);
}

// The part of the unit square [px, px + 1] x [py, py + 1] above the line through (x0, y0) with
// slope 1 (above = larger y), exactly: y - x is spread over the square as a triangle.
double above_slope_one(double x0, double y0, double px, double py) {
    // y - x > y0 - x0 over the square: the function t = y - x runs from py - px - 1 to py - px + 1.
    const double k = y0 - x0, lo = py - px - 1.0, hi = py - px + 1.0;
    if (k <= lo) return 1.0;
    if (k >= hi) return 0.0;
    // The distribution of y - x over the unit square is a triangle on [lo, hi] peaking at py - px.
    const double m = py - px;
    const double below = k <= m ? 0.5 * (k - lo) * (k - lo) : 1.0 - 0.5 * (hi - k) * (hi - k);
    return 1.0 - below;
}

Area diag_area(int c1, int c2, double left, double right, const double (&offset)[2]) {
    // The staircase's inside pixels are (k, k), k = 0 .. d - 1; its true line runs through the
    // steps' middles, y = x + 0.5. An end cut by a vertical edge (bit 0) pulls the line half a
    // pixel down at that end, one cut by a horizontal edge (bit 1) half a pixel up; both or none
    // leave it.
    const double d = left + right + 1.0;
    auto pull = [](int code) { return code == 1 ? -0.5 : code == 2 ? 0.5 : 0.0; };
    const double y0 = 0.5 + pull(c1) + offset[1], y1 = d + 0.5 + pull(c2) + offset[1];
    const double x0 = 0.0 + offset[0], x1 = d + offset[0];
    // Between ends that pull differently the line tilts a little off slope 1; the pixel's areas
    // are taken under the line of slope 1 through the line's height at the pixel's middle.
    const double slope = (y1 - y0) / (x1 - x0);
    const double mid = left + 0.5;
    const double ym = y0 + slope * (mid - x0);
    const double inside = above_slope_one(mid, ym, left, left);              // outside part of (left, left)
    const double outside = 1.0 - above_slope_one(mid, ym, left, left + 1.0);  // inside part of (left, left + 1)
    return {inside, outside};
}

uint8_t byte(double v) { return uint8_t(std::lround(std::fmin(std::fmax(v, 0.0), 1.0) * 255.0)); }

// An uncompressed TGA, rows from the top (descriptor bit 5), 1 (grey) or 3 (BGR) bytes per texel;
// `texels` holds the channels in R, G, B order.
bool write_tga(const std::string& path, int width, int height, int channels, const std::vector<uint8_t>& texels) {
    uint8_t header[18] = {};
    header[2] = channels == 1 ? 3 : 2;
    header[12] = uint8_t(width & 0xFF);
    header[13] = uint8_t(width >> 8);
    header[14] = uint8_t(height & 0xFF);
    header[15] = uint8_t(height >> 8);
    header[16] = uint8_t(channels * 8);
    header[17] = 0x20;
    std::vector<uint8_t> body(texels);
    if (channels == 3)
        for (size_t i = 0; i + 2 < body.size(); i += 3) std::swap(body[i], body[i + 2]);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(header, 1, sizeof header, f) == sizeof header &&
                    std::fwrite(body.data(), 1, body.size(), f) == body.size();
    return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> area_texture() {
    std::vector<uint8_t> texels(size_t(kAreaWidth) * kAreaHeight * 3, 0);
    auto put = [&](int x, int y, Area a) {
        uint8_t* t = &texels[(size_t(y) * kAreaWidth + x) * 3];
        t[0] = byte(a.nearSide);
        t[1] = byte(a.farSide);
    };
    for (int s = 0; s < kSlices; ++s) {
        const int base = s * kSliceSize;
        for (int e1 = 0; e1 < 5; ++e1)
            for (int e2 = 0; e2 < 5; ++e2)
                for (int i = 0; i < kOrthoBlock; ++i)
                    for (int j = 0; j < kOrthoBlock; ++j)
                        put(e1 * kOrthoBlock + i, base + e2 * kOrthoBlock + j,
                            ortho_area(e1, e2, double(i * i), double(j * j), kOrthoOffsets[s]));
        if (s >= kDiagSlices) continue;
        for (int c1 = 0; c1 < 4; ++c1)
            for (int c2 = 0; c2 < 4; ++c2)
                for (int i = 0; i < kDiagBlock; ++i)
                    for (int j = 0; j < kDiagBlock; ++j)
                        put(kSliceSize + c1 * kDiagBlock + i, base + c2 * kDiagBlock + j,
                            diag_area(c1, c2, double(i), double(j), kDiagOffsets[s]));
    }
    return texels;
}

// The value a fetch a quarter pixel left and an eighth up reads from four flags: e[0] above-left,
// e[1] above, e[2] left, e[3] the pixel itself; in 32nds.
int fetch(const int (&e)[4]) { return e[0] * 1 + e[1] * 3 + e[2] * 7 + e[3] * 21; }

int search_step_back_left(const int (&left)[4], const int (&top)[4]) {
    int d = 0;
    if (top[3] == 1) d = 1;                                                         // an edge: go on
    if (d == 1 && top[2] == 1 && left[1] != 1 && left[3] != 1) d = 2;               // and one more, uncrossed
    return d;
}

int search_step_back_right(const int (&left)[4], const int (&top)[4]) {
    int d = 0;
    if (top[3] == 1 && left[1] != 1 && left[3] != 1) d = 1;
    if (d == 1 && top[2] == 1 && left[0] != 1 && left[2] != 1) d = 2;
    return d;
}

std::vector<uint8_t> search_texture() {
    // Flags by fetched value (-1: no combination of flags reads that value).
    int flags[33][4];
    bool known[33] = {};
    for (int bits = 0; bits < 16; ++bits) {
        const int e[4] = {bits & 1, (bits >> 1) & 1, (bits >> 2) & 1, (bits >> 3) & 1};
        const int v = fetch(e);
        known[v] = true;
        for (int k = 0; k < 4; ++k) flags[v][k] = e[k];
    }
    constexpr int kWidth = 64, kHeight = 16;
    std::vector<uint8_t> texels(size_t(kWidth) * kHeight, 0);
    for (int r = 0; r < kHeight; ++r) {
        const int green = 32 - r;
        for (int x = 0; x < kWidth; ++x) {
            const bool right = x >= 33;
            const int red = right ? x - 33 : x;
            if (!known[red] || !known[green]) continue;
            const int d = right ? search_step_back_right(flags[red], flags[green])
                                : search_step_back_left(flags[red], flags[green]);
            texels[size_t(r) * kWidth + x] = uint8_t(127 * d);
        }
    }
    return texels;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qel_smaa_textures <output directory>\n");
        return 2;
    }
    const std::string dir = argv[1];
    if (!write_tga(dir + "/area_tex.tga", kAreaWidth, kAreaHeight, 3, area_texture())) {
        std::fprintf(stderr, "qel_smaa_textures: cannot write %s/area_tex.tga\n", dir.c_str());
        return 1;
    }
    if (!write_tga(dir + "/search_tex.tga", 64, 16, 1, search_texture())) {
        std::fprintf(stderr, "qel_smaa_textures: cannot write %s/search_tex.tga\n", dir.c_str());
        return 1;
    }
    return 0;
}
