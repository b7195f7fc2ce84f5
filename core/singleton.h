// Singleton<T>: one process-wide object of a class, per module, created and destroyed
// explicitly by the module's start-up and shutdown; never created lazily or at load.
//
// T is constructed from the allocator it is made from (its first constructor argument), keeps
// it and returns it from allocator(); startup() runs right after construction and returns
// whether the object is usable, shutdown() runs before destruction (either may do nothing).
// The object is freed through its own allocator.
//
// create on a present object, or get and destroy on an absent one, is reported in the
// assertion category and changes nothing. The pointer is neither locked nor atomic: create and
// destroy run on the module's own thread during start-up and shutdown; get may be called from
// any thread while the object exists.
#pragma once

#include <concepts>

#include "core/allocator.h"
#include "core/log.h"

namespace qel {

template <typename T>
concept SingletonObject = std::constructible_from<T, Allocator&> && requires(T& object) {
    { object.allocator() } -> std::same_as<Allocator&>;
    { object.startup() } -> std::same_as<bool>;
    object.shutdown();
};

template <typename T>
class Singleton {
public:
    // Makes the object from `allocator` and returns the result of its startup(). When the
    // object already exists it is kept as it is, and the result is false.
    static bool create(Allocator& allocator) {
        static_assert(SingletonObject<T>);
        if (sInstance != nullptr) {
            QEL_REPORT("Singleton already initialized.");
            return false;
        }
        T* object = allocator_new<T>(allocator, allocator);
        if (object == nullptr) {
            QEL_REPORT("Singleton: out of memory.");
            return false;
        }
        sInstance = object;
        return object->startup();
    }

    // The object, or null (reported) when there is none.
    static T* get() {
        if (sInstance == nullptr) QEL_REPORT("Singleton not initialized.");
        return sInstance;
    }

    // Whether the object exists, without a report.
    static bool exists() { return sInstance != nullptr; }

    static void destroy() {
        static_assert(SingletonObject<T>);
        T* object = sInstance;
        if (object == nullptr) {
            QEL_REPORT("Singleton not initialized.");
            return;
        }
        object->shutdown();
        // Taken before the destructor runs: the object's fields are gone afterwards.
        Allocator& allocator = object->allocator();
        allocator_delete(allocator, object);
        sInstance = nullptr;
    }

private:
    static inline constinit T* sInstance = nullptr;
};

}  // namespace qel
