// The AssetDB against a minimal database on std::unordered_map and std::vector doing the same
// steps: the same asset ids (interned through the StringCache), the same sampler stage and
// unload, entry copies around each stage, dependency lists, and the same shutdown walk with its
// warning per asset (to a logger that drops messages, in both).
//
// - 100,000 create + load + release-with-destroy cycles of Sampler assets (16 names in turn);
// - 1,000,000 get_entry lookups over 10,000 Ready assets, in a shuffled order;
// - shutdown of 10,000 Ready assets.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "asset_system/db/asset_loaders.h"
#include "asset_system/db/asset_system.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "support/engine_bench.h"

using namespace qel;

namespace {

void ensure_engine() { bench::ensure_quiet_engine(); }

// A fresh asset system (its sampler stage serves both databases).
void restart_asset_system() {
    // The check lets a call go straight to startup when no system is running, as after the
    // shutdown benchmarks, which end by shutting it down.
    if (Singleton<AssetDB>::exists()) shutdown_asset_system();
    startup_asset_system(*memory_globals::default_allocator(), "res", nullptr, nullptr, nullptr);
}

constexpr uint32_t kCycles = 100000;
constexpr uint32_t kLookups = 1000000;
constexpr uint32_t kAssets = 10000;

const char* const kSamplerNames[16] = {
    "linear_wrap",        "linear_clamp",       "linear_mirror",       "linear_border",
    "point_wrap",         "point_clamp",        "point_mirror",        "point_border",
    "aniso4_wrap",        "aniso8_clamp",       "aniso16_mirror",      "nearest_mirror-once",
    "linear_repeat",      "default_sampler",    "point_clamp_sampler", "linear_clamp_sampler",
};

// Names of many distinct Ready samplers: valid keywords followed by a counter word (reported as
// unknown to the dropping logger, in both databases).
std::vector<std::string> many_names() {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < kAssets; ++i) names.push_back("linear_clamp_" + std::to_string(i));
    return names;
}

// ---- The minimal database ---------------------------------------------------------------------

class MiniDB {
public:
    // Without this call a sampler would run no stage and turn Ready at once, and its release would
    // skip unloading, so the baseline would do less work than the AssetDB.
    void register_sampler() {
        mStages[uint32_t(EAssetType::Sampler)].push_back(sampler_loader::build_stage);
        mUnloads[uint32_t(EAssetType::Sampler)] = sampler_loader::unload;
    }

    // Returns the id of a new or existing entry. An existing one only gains a reference: its data
    // and flags stay, and loadNow is ignored. The initial buffer is dereferenced for a new entry,
    // so it must not be null. The id comes back even if the load fails, so callers learn of that
    // from the entry's status.
    AssetId create_asset(const char* name, EAssetType type, const DataBuffer* initial, uint32_t flags, bool loadNow) {
        AssetId id = make_asset_id(name, type);
        // An asset created while another loads becomes a dependency of the loading one. A child
        // already on the list returns before the count is raised, so a parent holds one reference
        // per child, matching the single release it gives back later.
        if (mLoading != 0 && mLoading != id) {
            std::vector<AssetId>& list = mDependencies[mLoading];
            for (AssetId present : list) {
                if (present == id) return id;
            }
            list.push_back(id);
        }
        auto found = mEntries.find(id);
        if (found != mEntries.end()) {
            ++found->second.refCount;
            return id;
        }
        String extension(*memory_globals::default_allocator());
        file_extension_lower(name, extension);
        AssetEntry entry;
        entry.type = type;
        entry.fileType = file_type_from_extension(text_span(extension.c_str()));
        entry.flags = flags;
        entry.status = EAssetStatus::Created;
        entry.data = *initial;
        entry.refCount = 1;
        mEntries.emplace(id, entry);
        // The entry has to be in the map first, because load_asset finds it by id.
        if (loadNow) load_asset(id, 0);
        return id;
    }

    // Runs the type's stages in order and returns a copy of the entry. Only a Created entry is
    // loaded; one that is Loading, Ready or Failed comes back as it stands, which also stops a
    // load that asks for itself again.
    AssetEntry load_asset(AssetId id, uint32_t flags) {
        auto found = mEntries.find(id);
        if (found == mEntries.end()) return AssetDB::kNotFound;
        if (found->second.status != EAssetStatus::Created) return found->second;
        found->second.flags |= flags;
        found->second.status = EAssetStatus::Loading;
        const char* name = asset_name(id);
        const EAssetType type = found->second.type;
        // Remembering the outer asset lets loads nest: both ways out after this point put it back,
        // so later creations are again credited to the right parent.
        const AssetId previous = mLoading;
        mLoading = id;
        for (AssetLoadStageFn stage : mStages[uint32_t(type)]) {
            // The stage works on a copy, and the entry is looked up again by id afterwards. If a
            // stage created assets in this map, a rehash would invalidate the iterator found
            // above.
            AssetEntry copy = mEntries.find(id)->second;
            EAssetResult result = stage(name, &copy, 0);
            AssetEntry& stored = mEntries.find(id)->second;
            // Only these three fields are taken from the copy, so a stage cannot alter the
            // reference count or the status.
            stored.data = copy.data;
            stored.fileType = copy.fileType;
            stored.flags = copy.flags;
            // A failed stage ends the load. The data is freed and its pointer cleared, but the
            // entry stays in the map as Failed with its references, until it is released.
            if (result != EAssetResult::Success) {
                memory_globals::default_allocator()->deallocate(stored.data.data);
                stored.data = DataBuffer{};
                stored.status = EAssetStatus::Failed;
                stored.result = result;
                mLoading = previous;
                return stored;
            }
        }
        AssetEntry& ready = mEntries.find(id)->second;
        ready.status = EAssetStatus::Ready;
        ready.result = EAssetResult::Success;
        mLoading = previous;
        return ready;
    }

    // Gives back one reference and acts further only when none remain: a count of 2 drops to 1 and
    // returns, a count of 1 drops to 0 and goes on. A count already at 0 is not lowered again but
    // still goes on, so a kept entry can be destroyed later.
    AssetEntry release_asset(AssetId id, bool destroy) {
        auto found = mEntries.find(id);
        if (found == mEntries.end()) return AssetDB::kNotFound;
        if (found->second.refCount > 0 && --found->second.refCount > 0) return found->second;
        auto deps = mDependencies.find(id);
        if (deps != mDependencies.end()) {
            // The list is moved out and erased before the recursion, since releasing children may
            // change mDependencies. It also means a cycle of dependencies cannot walk the same
            // list twice.
            std::vector<AssetId> children = std::move(deps->second);
            mDependencies.erase(deps);
            for (AssetId child : children) release_asset(child, destroy);
            // The recursion may have come back to this id and erased it, so the old iterator
            // cannot be trusted.
            found = mEntries.find(id);
            if (found == mEntries.end()) return AssetEntry{};
        }
        // Only Ready entries are unloaded. A type without an unload function counts as unloaded
        // successfully.
        if (destroy && found->second.status == EAssetStatus::Ready && found->second.refCount == 0) {
            AssetEntry copy = found->second;
            AssetUnloadFn unload = mUnloads[uint32_t(copy.type)];
            EAssetResult result = unload != nullptr ? unload(asset_name(id), &copy) : EAssetResult::Success;
            found->second.data = copy.data;
            found->second.status = result == EAssetResult::Success ? EAssetStatus::Created : EAssetStatus::Failed;
        }
        // With destroy the entry goes even if its unload failed. Without it only a Created entry
        // goes; a Ready one stays at count 0, and a later create_asset raises it to 1 without
        // loading again.
        if (destroy || found->second.status == EAssetStatus::Created) {
            // The caller gets a record marked Empty with no data pointer, so it cannot reach what
            // the unload has dealt with.
            AssetEntry record = found->second;
            record.status = EAssetStatus::Empty;
            record.data = DataBuffer{};
            mEntries.erase(found);
            return record;
        }
        return found->second;
    }

    // Never returns null: an unknown id gives the shared kNotFound entry. The pointer for a known
    // id survives insertions, because unordered_map does not move its elements, but ends when that
    // entry is erased.
    const AssetEntry* get_entry(AssetId id) const {
        auto found = mEntries.find(id);
        return found != mEntries.end() ? &found->second : &AssetDB::kNotFound;
    }

    // Releases the assets nobody depends on first, so children go through their parents, then
    // whatever is left. The roots are gathered beforehand because releasing erases from the map
    // being walked.
    void shutdown() {
        std::unordered_set<AssetId> dependencies;
        for (const auto& list : mDependencies) dependencies.insert(list.second.begin(), list.second.end());
        std::vector<AssetId> roots;
        for (const auto& entry : mEntries) {
            if (dependencies.count(entry.first) == 0) roots.push_back(entry.first);
        }
        for (AssetId id : roots) {
            if (mEntries.count(id) == 0) continue;
            QEL_LOG_WARNING("ASSETDB", "Auto-destroying asset [%llu] during shutdown: %s", static_cast<unsigned long long>(id),
                            asset_name(id));
            release_asset(id, true);
        }
        // Each round drops one reference, so an entry may need several: a root with count 3 loses
        // one above and two here. Starting again from begin() matters because one release can
        // erase several entries.
        while (!mEntries.empty()) {
            AssetId id = mEntries.begin()->first;
            QEL_LOG_WARNING("ASSETDB", "Auto-destroying asset [%llu] during shutdown: %s", static_cast<unsigned long long>(id),
                            asset_name(id));
            release_asset(id, true);
        }
        mDependencies.clear();
    }

private:
    std::unordered_map<AssetId, AssetEntry> mEntries;
    // Maps a loading asset to the assets it asked for, each listed once.
    std::unordered_map<AssetId, std::vector<AssetId>> mDependencies;
    std::vector<AssetLoadStageFn> mStages[kAssetTypeCount];
    AssetUnloadFn mUnloads[kAssetTypeCount] = {};
    // The asset whose stages are running, or 0 when none is.
    AssetId mLoading = 0;
};

// ---- The same steps for both --------------------------------------------------------------------

template <typename Db>
void sampler_cycles(Db& db) {
    const DataBuffer empty{};
    for (uint32_t i = 0; i < kCycles; ++i) {
        // The mask picks the 16 names in turn. In MiniDB the release takes the count from 1 to 0
        // and erases the entry, so the next use of that name loads from the start.
        AssetId id = db.create_asset(kSamplerNames[i & 15], EAssetType::Sampler, &empty, 0, /* loadNow= */ true);
        db.release_asset(id, /* destroy= */ true);
    }
}

// Keeps one reference to each asset, so they stay Ready until the database is shut down.
template <typename Db>
std::vector<AssetId> fill(Db& db, const std::vector<std::string>& names) {
    const DataBuffer empty{};
    std::vector<AssetId> ids;
    for (const std::string& name : names) ids.push_back(db.create_asset(name.c_str(), EAssetType::Sampler, &empty, 0, true));
    return ids;
}

// The ids in a fixed shuffled order: callers look assets up by what they draw, not in the
// order the assets were made (which would favour a map whose nodes lie in creation order).
std::vector<AssetId> shuffled(std::vector<AssetId> ids) {
    // The constant seed gives both databases the same lookup order within a build.
    std::mt19937 random(1234);
    std::shuffle(ids.begin(), ids.end(), random);
    return ids;
}

// Makes 100 rounds over the 10,000 ids, wrapping the index with a comparison rather than a
// division that would add to the measured cost. The list must not be empty. Reading the status and
// returning the sum gives the loop a result that depends on each lookup.
template <typename Db>
uint64_t lookups(const Db& db, const std::vector<AssetId>& ids) {
    uint64_t ready = 0;
    for (uint32_t i = 0, j = 0; i < kLookups; ++i) {
        ready += uint64_t(db.get_entry(ids[j])->status == EAssetStatus::Ready);
        j = j + 1 == ids.size() ? 0 : j + 1;
    }
    return ready;
}

AssetDB& asset_db() { return *Singleton<AssetDB>::get(); }

// ---- Benchmarks ---------------------------------------------------------------------------------

void BM_SamplerCycles_AssetDB(benchmark::State& state) {
    ensure_engine();
    restart_asset_system();
    for (auto _ : state) sampler_cycles(asset_db());
    state.SetItemsProcessed(int64_t(state.iterations()) * kCycles);
}

void BM_SamplerCycles_Baseline(benchmark::State& state) {
    ensure_engine();
    restart_asset_system();
    MiniDB db;
    db.register_sampler();
    for (auto _ : state) sampler_cycles(db);
    state.SetItemsProcessed(int64_t(state.iterations()) * kCycles);
}

void BM_GetEntry_AssetDB(benchmark::State& state) {
    ensure_engine();
    restart_asset_system();
    std::vector<AssetId> ids = shuffled(fill(asset_db(), many_names()));
    for (auto _ : state) benchmark::DoNotOptimize(lookups(asset_db(), ids));
    state.SetItemsProcessed(int64_t(state.iterations()) * kLookups);
    restart_asset_system();
}

void BM_GetEntry_Baseline(benchmark::State& state) {
    ensure_engine();
    restart_asset_system();
    MiniDB db;
    db.register_sampler();
    std::vector<AssetId> ids = shuffled(fill(db, many_names()));
    for (auto _ : state) benchmark::DoNotOptimize(lookups(db, ids));
    state.SetItemsProcessed(int64_t(state.iterations()) * kLookups);
    // MiniDB has no destructor that unloads its assets, so they are released here, while the asset
    // system is still running.
    db.shutdown();
}

void BM_Shutdown_AssetDB(benchmark::State& state) {
    ensure_engine();
    const std::vector<std::string> names = many_names();
    for (auto _ : state) {
        // Restarting and refilling are kept off the clock, leaving only the shutdown walk over
        // 10,000 assets to be timed.
        state.PauseTiming();
        restart_asset_system();
        fill(asset_db(), names);
        state.ResumeTiming();
        asset_db().shutdown();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kAssets);
    shutdown_asset_system();
}

void BM_Shutdown_Baseline(benchmark::State& state) {
    ensure_engine();
    restart_asset_system();
    const std::vector<std::string> names = many_names();
    for (auto _ : state) {
        state.PauseTiming();
        // Made with new so that its destruction can be placed in the paused part below; a local
        // would be torn down at the end of the loop body, with the clock running.
        MiniDB* db = new MiniDB();
        db->register_sampler();
        fill(*db, names);
        state.ResumeTiming();
        db->shutdown();
        state.PauseTiming();
        delete db;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kAssets);
    shutdown_asset_system();
}

}  // namespace

BENCHMARK(BM_SamplerCycles_AssetDB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SamplerCycles_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetEntry_AssetDB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetEntry_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Shutdown_AssetDB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Shutdown_Baseline)->Unit(benchmark::kMillisecond);
