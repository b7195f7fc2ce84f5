// RenderingScene: the GPU side of the rendered scene. For now it holds the camera set; the
// scene's instances, materials and acceleration structures join it later.
#pragma once

#include "renderer/camera_set.h"

namespace qel {

class RenderingScene {
public:
    explicit RenderingScene(Allocator& allocator) : mCameraSet(allocator) {}

    void init(GraphicsDevice* device) { mCameraSet.init(device); }
    void release() { mCameraSet.release(); }

    CameraSet& camera_set() { return mCameraSet; }
    const CameraSet& camera_set() const { return mCameraSet; }

private:
    CameraSet mCameraSet;
};

}  // namespace qel
