// The one-thread rule of the video-encoder module: the encoder's state (its allocators, command
// buffers and pipelines) is used without locks by the thread that started it, so every method
// called from another thread is refused with a RuntimeError naming the method and the rule.
#pragma once

#include <stdexcept>
#include <string>
#include <thread>

namespace qel::video_encoder_module {

class OwnerThread {
public:
    // Throws std::runtime_error (RuntimeError in Python) when an owner is recorded and the calling
    // thread is another one; does nothing while no thread owns the encoder.
    void check(const char* method) const {
        if (!mOwned || std::this_thread::get_id() == mOwner) return;
        throw std::runtime_error(std::string("GPUVideoEncoder.") + method +
                                 ": called from a thread other than the one that started the encoder; every call must "
                                 "come from the thread that called 'startup'.");
    }
    void claim() {
        mOwner = std::this_thread::get_id();
        mOwned = true;
    }
    void release() { mOwned = false; }

private:
    std::thread::id mOwner;
    bool mOwned = false;
};

}  // namespace qel::video_encoder_module
