#version 460
// One triangle covering the viewport, counter-clockwise (front-facing), at depth 0. Drawn
// with three vertices and no vertex buffer. The anti-aliasing programs use it too, each under
// its own define (FXAA, SMAA_EDGE, SMAA_WEIGHT, SMAA_BLEND) so that every library entry keeps its
// own key; the defines change nothing here.
void main() {
    const vec2 corners[3] = vec2[3](vec2(-1.0, -1.0), vec2(-1.0, 3.0), vec2(3.0, -1.0));
    gl_Position = vec4(corners[gl_VertexIndex % 3], 0.0, 1.0);
}
