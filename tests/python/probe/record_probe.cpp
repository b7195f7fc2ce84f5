// Another engine copy meeting the SDK's records: a record the SDK made is written by this copy's
// scene JSON writer and read back by its reader, and raw numbers are stored into record fields
// the way a file read by another module can fill them.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "asset_system/scene/scene_json.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string.h"
#include "core/string_cache.h"

namespace nb = nanobind;
using namespace qel;

namespace {

// Writes `instance` into a one-instance scene document and reads the document back, with this
// module's own memory system and StringCache. The texts the instance refers to are interned here
// first: ids are hashes of their texts, so they name the same texts in both modules.
std::pair<InstanceAsset, std::string> scene_json_round_trip(const InstanceAsset& instance,
                                                            const std::vector<std::string>& texts) {
    memory_globals::init(ESystemAllocatorType::Track);
    memory_globals::register_thread();
    Allocator& heap = *memory_globals::default_allocator();
    Singleton<StringCache>::create(heap);
    for (const std::string& text : texts) intern_string(text.c_str());

    bool ok = false;
    std::pair<InstanceAsset, std::string> result;
    {
        SceneAsset written(heap);
        written.instanceArray.resize(1);
        written.instanceArray[0] = instance;
        String json(heap);
        SceneAsset read(heap);
        ok = write_scene_asset_json(written, json, /* pretty= */ true) &&
             parse_scene_asset_json(TextSpan{json.c_str(), json.length()}, read) && read.instanceArray.size() == 1;
        if (ok) result = {read.instanceArray[0], std::string(json.c_str(), json.length())};
    }

    Singleton<StringCache>::destroy();
    memory_globals::unregister_thread();
    memory_globals::shutdown();
    if (!ok) throw std::runtime_error("the scene document did not round-trip");
    return result;
}

// Stores the low bytes of `value` over a field, at the field's own width.
template <typename F>
void store(F& field, uint64_t value) {
    static_assert(sizeof(F) <= sizeof(value));
    std::memcpy(&field, &value, sizeof(F));
}

[[noreturn]] void unknown_field(const std::string& name) { throw std::invalid_argument("no field " + name); }

}  // namespace

NB_MODULE(qel_record_probe, m) {
    m.def("scene_json_round_trip", &scene_json_round_trip, nb::arg("instance"), nb::arg("texts"));

    m.def("store_raw", [](MaterialAsset& r, const std::string& field, uint64_t value) {
        if (field == "opacity") return store(r.opacity, value);
        if (field == "clipping") return store(r.clipping, value);
        if (field == "sidedness") return store(r.sidedness, value);
        if (field == "normalMode") return store(r.normalMode, value);
        if (field == "features") return store(r.features, value);
        unknown_field(field);
    });
    m.def("store_raw", [](InstanceAsset& r, const std::string& field, uint64_t value) {
        if (field == "type") return store(r.type, value);
        unknown_field(field);
    });
    m.def("store_raw", [](CameraAsset& r, const std::string& field, uint64_t value) {
        if (field == "antiAliasing") return store(r.antiAliasing, value);
        unknown_field(field);
    });
    m.def("store_raw", [](LightFieldAsset& r, const std::string& field, uint64_t value) {
        if (field == "type") return store(r.type, value);
        unknown_field(field);
    });
}
