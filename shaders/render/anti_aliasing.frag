#version 460
// Screen-space anti-aliasing of the post-processing pass (render/anti_aliasing.md): FXAA in one
// draw, SMAA in three (SMAA_EDGE, SMAA_WEIGHT, SMAA_BLEND). Each draws one full-screen triangle
// over the camera's viewport; every read of the pool textures is clamped to the camera's region,
// whose texels beyond it hold whatever an earlier user left there.
#include "bindings.glsl"
#include "global_constants.glsl"
#include "gpu_camera.glsl"

layout(location = 0) out vec4 outColor;

QEL_PUSH_WORDS  // the frame's camera slot in the last word; the rest unused
QEL_GLOBAL_CB(0)
layout(set = 0, binding = 1, scalar, row_major) readonly buffer _CameraBuffer { GPUCamera cameras[]; };

#if defined(FXAA)
QEL_TEXTURE(2, _ColorTexture)
QEL_SAMPLER(3, _LinearSampler)
#elif defined(SMAA_EDGE)
QEL_TEXTURE(2, _ColorTexture)
QEL_SAMPLER(3, _PointSampler)
#elif defined(SMAA_WEIGHT)
QEL_TEXTURE(2, _EdgeTexture)
QEL_TEXTURE(3, _AreaTexture)
QEL_TEXTURE(4, _SearchTexture)
QEL_SAMPLER(5, _LinearSampler)
#elif defined(SMAA_BLEND)
QEL_TEXTURE(2, _ColorTexture)
QEL_TEXTURE(3, _BlendTexture)
QEL_SAMPLER(4, _LinearSampler)
#else
#error "anti_aliasing.frag: no program chosen"
#endif

ivec2 region_size() {
    const uint size = cameras[QEL_FRAME_CAMERA_SLOT].size;
    return ivec2(int(size & 0xFFFFu), int(size >> 16));
}

#if defined(FXAA) || defined(SMAA_EDGE) || defined(SMAA_BLEND)
vec3 colour_at(ivec2 p, ivec2 size) { return texelFetch(_ColorTexture, clamp(p, ivec2(0), size - 1), 0).rgb; }
#endif

#if defined(FXAA) || defined(SMAA_EDGE)
// Edges are found on the luma of the exposed colour, square-rooted like a display encoding so
// that thresholds mean the same in dark and bright parts; colours beyond white show as white.
float g_exposure;

void init_exposure() {
    const GPUCamera cam = cameras[QEL_FRAME_CAMERA_SLOT];
    const vec2 isoNoise = unpackHalf2x16(cam.isoNoise);
    const vec2 apertureShutter = unpackHalf2x16(cam.apertureShutter);
    const float fNumber = max(apertureShutter.x, 1e-3);
    g_exposure = isoNoise.x * apertureShutter.y * exp2(unpackHalf2x16(cam.exposureSensorRows).x) /
                 (120.0 * fNumber * fNumber);
}

float luma(vec3 c) { return sqrt(clamp(dot(c * g_exposure, vec3(0.2126, 0.7152, 0.0722)), 0.0, 1.0)); }
#endif

#if defined(FXAA)
// FXAA (after Lottes, "FXAA", 2009/2011): pixels whose 3 x 3 luma range is small keep their colour
// exactly; on an edge, the end of the edge is searched along it both ways and the pixel takes a
// bilinear read moved across the edge by how far it lies from the nearer end (measured to the
// end's border rather than to the texel past it).
const float kEdgeThreshold = 0.125;
const float kEdgeThresholdMin = 0.0312;
const float kSubpixel = 0.75;
const int kSearchSteps = 12;
const float kSearchStep[kSearchSteps] = float[](1.0, 1.0, 1.0, 1.0, 1.0, 1.5, 2.0, 2.0, 2.0, 2.0, 4.0, 8.0);

// A bilinear read at pixel position p (texel centres at integer + 0.5) from the region's texels only.
vec3 read(vec2 p, ivec2 size) {
    const vec2 q = p - 0.5;
    const ivec2 i = ivec2(floor(q));
    const vec2 f = q - vec2(i);
    const vec3 a = mix(colour_at(i, size), colour_at(i + ivec2(1, 0), size), f.x);
    const vec3 b = mix(colour_at(i + ivec2(0, 1), size), colour_at(i + ivec2(1, 1), size), f.x);
    return mix(a, b, f.y);
}

void main() {
    init_exposure();
    const ivec2 size = region_size();
    const ivec2 p = ivec2(gl_FragCoord.xy);
    const vec3 centre = colour_at(p, size);
    const float m = luma(centre);
    const float n = luma(colour_at(p + ivec2(0, -1), size)), s = luma(colour_at(p + ivec2(0, 1), size));
    const float w = luma(colour_at(p + ivec2(-1, 0), size)), e = luma(colour_at(p + ivec2(1, 0), size));
    const float lo = min(m, min(min(n, s), min(w, e))), hi = max(m, max(max(n, s), max(w, e)));
    const float range = hi - lo;
    if (range < max(kEdgeThresholdMin, hi * kEdgeThreshold)) {
        outColor = vec4(centre, 1.0);
        return;
    }
    const float nw = luma(colour_at(p + ivec2(-1, -1), size)), ne = luma(colour_at(p + ivec2(1, -1), size));
    const float sw = luma(colour_at(p + ivec2(-1, 1), size)), se = luma(colour_at(p + ivec2(1, 1), size));

    // Sub-pixel aliasing: how far the centre stands out of its neighbourhood's low-pass.
    const float average = (2.0 * (n + s + w + e) + nw + ne + sw + se) / 12.0;
    const float subA = clamp(abs(average - m) / range, 0.0, 1.0);
    const float subB = (-2.0 * subA + 3.0) * subA * subA;
    const float subpixel = subB * subB * kSubpixel;

    // A horizontal edge (luma changes along y) or a vertical one.
    const float edgeH = abs(n + s - 2.0 * m) * 2.0 + abs(ne + se - 2.0 * e) + abs(nw + sw - 2.0 * w);
    const float edgeV = abs(w + e - 2.0 * m) * 2.0 + abs(ne + nw - 2.0 * n) + abs(se + sw - 2.0 * s);
    const bool horizontal = edgeH >= edgeV;
    const float l1 = horizontal ? n : w, l2 = horizontal ? s : e;
    const float g1 = abs(l1 - m), g2 = abs(l2 - m);
    const bool towards1 = g1 >= g2;
    const float gradient = 0.25 * max(g1, g2);
    const float across = towards1 ? -1.0 : 1.0;           // the step across the edge, in pixels
    const float localAverage = 0.5 * ((towards1 ? l1 : l2) + m);
    const vec2 acrossDir = horizontal ? vec2(0.0, 1.0) : vec2(1.0, 0.0);
    const vec2 along = horizontal ? vec2(1.0, 0.0) : vec2(0.0, 1.0);

    // Walk along the edge, half a pixel across it, until the luma leaves the edge's average or
    // the walk leaves the camera's region (whose border then ends the edge, without telling which
    // way it bends).
    const vec2 start = gl_FragCoord.xy + acrossDir * (0.5 * across);
    const float alongSize = dot(vec2(size), along);
    vec2 p1 = start, p2 = start;
    float end1 = 0.0, end2 = 0.0;
    bool done1 = false, done2 = false, border1 = false, border2 = false;
    for (int i = 0; i < kSearchSteps && !(done1 && done2); ++i) {
        if (!done1) {
            p1 -= along * kSearchStep[i];
            if (dot(p1, along) < 0.5) {
                p1 -= along * dot(p1, along);
                done1 = border1 = true;
            } else {
                end1 = luma(read(p1, size)) - localAverage;
                done1 = abs(end1) >= gradient;
            }
        }
        if (!done2) {
            p2 += along * kSearchStep[i];
            if (dot(p2, along) > alongSize - 0.5) {
                p2 += along * (alongSize - dot(p2, along));
                done2 = border2 = true;
            } else {
                end2 = luma(read(p2, size)) - localAverage;
                done2 = abs(end2) >= gradient;
            }
        }
    }
    // A search that found its end stopped on the first texel past it: the edge's end is the border
    // half a texel before, so the distances count to there (a run of n pixels then ramps its
    // offset from 0.5 - 0.5 / n at its ends to 0 in its middle, as its re-vectorised line does).
    const float d1 = dot(gl_FragCoord.xy - p1, along) - (done1 && !border1 ? 0.5 : 0.0);
    const float d2 = dot(p2 - gl_FragCoord.xy, along) - (done2 && !border2 ? 0.5 : 0.0);
    const bool nearer1 = d1 < d2;
    const float offset = 0.5 - min(d1, d2) / (d1 + d2);
    // Only an end where the luma crosses the average the other way from the centre bends the edge
    // towards this pixel; the region's border is no such end.
    const bool centreDarker = m < localAverage;
    const bool bends = !(nearer1 ? border1 : border2) && ((nearer1 ? end1 : end2) < 0.0) != centreDarker;
    const float shift = max(bends ? offset : 0.0, subpixel);
    outColor = vec4(read(gl_FragCoord.xy + acrossDir * (shift * across), size), 1.0);
}

#elif defined(SMAA_EDGE)
// Luma edges (Jimenez et al., "SMAA", 2012): red flags an edge on the pixel's left border, green
// on its top border. Pixels without an edge are discarded, so the stencil marks edge pixels only.
const float kThreshold = 0.1;
const float kLocalContrast = 2.0;  // an edge weaker than 1/2 of its strongest neighbour is dropped

void main() {
    init_exposure();
    const ivec2 size = region_size();
    const ivec2 p = ivec2(gl_FragCoord.xy);
    // Border pixels read themselves beyond the region: no edge on the region's own border.
    const float l = luma(colour_at(p, size));
    const float left = luma(colour_at(p + ivec2(-1, 0), size)), top = luma(colour_at(p + ivec2(0, -1), size));
    const vec2 delta = abs(vec2(l) - vec2(left, top));
    vec2 edges = step(vec2(kThreshold), delta);
    if (edges.x == 0.0 && edges.y == 0.0) discard;
    const float right = luma(colour_at(p + ivec2(1, 0), size)), bottom = luma(colour_at(p + ivec2(0, 1), size));
    const float left2 = luma(colour_at(p + ivec2(-2, 0), size)), top2 = luma(colour_at(p + ivec2(0, -2), size));
    vec2 strongest = max(delta, abs(vec2(l) - vec2(right, bottom)));
    strongest = max(strongest, abs(vec2(left, top) - vec2(left2, top2)));
    edges *= step(vec2(max(strongest.x, strongest.y)), kLocalContrast * delta);
    if (edges.x == 0.0 && edges.y == 0.0) discard;
    outColor = vec4(edges, 0.0, 0.0);
}

#elif defined(SMAA_WEIGHT)
// Blending weights of the edge pixels (the stencil keeps the others out). An edge run is followed
// both ways to its ends, the crossing edges at its ends give the run's shape, and the area
// texture gives the two areas the re-vectorised line cuts from the pixel and from its neighbour
// across the edge (tools/smaa_textures.cpp writes both textures' layouts): red and green for the
// top edge, blue and alpha for the left edge.
// Runs are followed two pixels per step: a bilinear read a quarter pixel off a pixel pair (and an
// eighth across) returns the pair's edge flags and their crossing edges at once, and the search
// texture turns the read that stopped the walk into the last step back. A walk stops before its
// pair of pixels leaves the camera's region: the region's border ends a run.
const float kMaxSearch = 64.0;     // pixels each way; the area texture covers 225
const float kOrthoBlock = 16.0;
const vec2 kAreaTextureSize = vec2(160.0, 560.0);
const vec2 kSearchTextureSize = vec2(64.0, 16.0);
const float kBothEdges = 0.8281;   // a read above this saw the edge on both pixels of its pair

vec2 g_invEdgeSize;
vec2 g_size;  // the camera's region

// The edge texture read bilinearly at a position in pixels (texel centres at integer + 0.5).
vec2 edges_at(vec2 p) { return textureLod(sampler2D(_EdgeTexture, _LinearSampler), p * g_invEdgeSize, 0.0).rg; }

// How many pixels (0, 1 or 2) of the last pair read, `e` (along, across), still belong to the
// run, scaled by 127 / 255; `side` 0 for a walk towards lower coordinates, 0.5 for higher.
float step_back(vec2 e, float side) {
    const vec2 texel = vec2(32.0 * e.x + 0.5 + 66.0 * side, 32.5 - 32.0 * e.y);
    return textureLod(sampler2D(_SearchTexture, _LinearSampler), texel / kSearchTextureSize, 0.0).r;
}

// The run's end coordinates (pixel centres) along x from `centre`: left and right.
vec2 run_along_x(vec2 centre) {
    vec2 p = centre + vec2(-0.25, -0.125);
    vec2 e = vec2(0.0, 1.0);
    while (p.x > max(centre.x - kMaxSearch, 1.0) && e.g > kBothEdges && e.r == 0.0) {
        e = edges_at(p);
        p.x -= 2.0;
    }
    const float left = p.x + 3.25 - (255.0 / 127.0) * step_back(e, 0.0);
    p = centre + vec2(1.25, -0.125);
    e = vec2(0.0, 1.0);
    while (p.x < min(centre.x + kMaxSearch, g_size.x - 1.0) && e.g > kBothEdges && e.r == 0.0) {
        e = edges_at(p);
        p.x += 2.0;
    }
    const float right = p.x - 3.25 + (255.0 / 127.0) * step_back(e, 0.5);
    return vec2(left, right);
}

// The same along y: top and bottom.
vec2 run_along_y(vec2 centre) {
    vec2 p = centre + vec2(-0.125, -0.25);
    vec2 e = vec2(1.0, 0.0);
    while (p.y > max(centre.y - kMaxSearch, 1.0) && e.r > kBothEdges && e.g == 0.0) {
        e = edges_at(p);
        p.y -= 2.0;
    }
    const float top = p.y + 3.25 - (255.0 / 127.0) * step_back(e.gr, 0.0);
    p = centre + vec2(-0.125, 1.25);
    e = vec2(1.0, 0.0);
    while (p.y < min(centre.y + kMaxSearch, g_size.y - 1.0) && e.r > kBothEdges && e.g == 0.0) {
        e = edges_at(p);
        p.y += 2.0;
    }
    const float bottom = p.y - 3.25 + (255.0 / 127.0) * step_back(e.gr, 0.5);
    return vec2(top, bottom);
}

// The areas of a run whose ends are `left` and `right` pixels away with crossing codes e1, e2
// (0 none, 1 far side, 3 near side, 4 both), read between the texels of square-rooted distance.
vec2 area(vec2 distances, float e1, float e2) {
    const vec2 texel = kOrthoBlock * vec2(e1, e2) + sqrt(distances) + 0.5;
    return textureLod(sampler2D(_AreaTexture, _LinearSampler), texel / kAreaTextureSize, 0.0).rg;
}

void main() {
    g_invEdgeSize = 1.0 / vec2(textureSize(_EdgeTexture, 0));
    g_size = vec2(region_size());
    const vec2 centre = gl_FragCoord.xy;
    const vec2 e = texelFetch(_EdgeTexture, ivec2(centre), 0).rg;
    vec4 weights = vec4(0.0);
    if (e.g > 0.0) {
        // A top edge: the crossing (left) edges at the run's ends, read a quarter pixel up so
        // that this row counts 3 and the row above 1.
        const vec2 ends = run_along_x(centre);
        const float e1 = round(4.0 * edges_at(vec2(ends.x, centre.y - 0.25)).r);
        const float e2 = round(4.0 * edges_at(vec2(ends.y + 1.0, centre.y - 0.25)).r);
        weights.rg = area(abs(round(vec2(centre.x - ends.x, ends.y - centre.x))), e1, e2);
    }
    if (e.r > 0.0) {
        // A left edge: the crossing (top) edges at the run's ends, read a quarter pixel left.
        const vec2 ends = run_along_y(centre);
        const float e1 = round(4.0 * edges_at(vec2(centre.x - 0.25, ends.x)).g);
        const float e2 = round(4.0 * edges_at(vec2(centre.x - 0.25, ends.y + 1.0)).g);
        weights.ba = area(abs(round(vec2(centre.y - ends.x, ends.y - centre.y))), e1, e2);
    }
    outColor = weights;
}

#elif defined(SMAA_BLEND)
// Neighbourhood blending: each pixel mixes with its neighbours across the edges by the weights
// the pixel and its right and bottom neighbours hold; without weights it keeps its colour exactly.
void main() {
    const ivec2 size = region_size();
    const ivec2 p = ivec2(gl_FragCoord.xy);
    const vec4 own = texelFetch(_BlendTexture, p, 0);
    const float right = p.x + 1 < size.x ? texelFetch(_BlendTexture, p + ivec2(1, 0), 0).a : 0.0;
    const float bottom = p.y + 1 < size.y ? texelFetch(_BlendTexture, p + ivec2(0, 1), 0).g : 0.0;
    // Towards the right, bottom, left and top neighbours.
    const vec4 a = vec4(right, bottom, own.b, own.r);
    const vec3 centre = colour_at(p, size);
    if (a.x + a.y + a.z + a.w < 1e-5) {
        outColor = vec4(centre, 1.0);
        return;
    }
    // The stronger direction wins; its two sides mix by their weights.
    const bool horizontal = max(a.x, a.z) > max(a.y, a.w);
    const vec2 w = horizontal ? a.xz : a.yw;
    const ivec2 step1 = horizontal ? ivec2(1, 0) : ivec2(0, 1);
    const vec3 c1 = mix(centre, colour_at(p + step1, size), w.x);
    const vec3 c2 = mix(centre, colour_at(p - step1, size), w.y);
    outColor = vec4((w.x * c1 + w.y * c2) / (w.x + w.y), 1.0);
}
#endif
