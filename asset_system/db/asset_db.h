// AssetDB: the module's database of assets, keyed by AssetId.
//
// Each entry holds a type, a file type, load flags, a status, a reference count and an opaque
// payload block. How a payload is made belongs to its type: every EAssetType has one handler
// with ordered load stages (the first failing stage fails the asset), optional cache hooks and an
// unload function, registered at start-up. The database creates entries, runs stages, consults
// the AssetCache when caching is on, counts references, records the assets created while another
// one loads as that asset's dependencies (released with it) and destroys what is left at
// shutdown, with a warning for each reference still held.
//
// Re-entrancy: stages create, load, release and look up other assets while their own asset
// loads, so the entry map may grow under them. Stages work on a copy of their entry, which the
// database stores back after the stage; no pointer from get_entry survives a stage, a
// create_asset or a release. One thread (the engine's) uses the database; nothing locks.
//
// Payload ownership: blocks made by stages come from the database's allocator, and the database
// frees the block recorded in a failed entry. A creator's initial block that must stay the
// creator's (an in-memory material, importer handles) is cleared from the entry by the stage
// before it can fail.
//
// Interruption: an importer that meets its caller's request to stop (Ctrl-C in the interpreter
// that hosts the module, which only an importer running Python sees) fails its stage and calls
// interrupt(). From then on no stage runs: the load in progress unwinds at once, and the scene
// that began it fails (the scene loader), leaving its assets to be released with it. The one who
// started that load clears the flag once it has let go of what the load made.
#pragma once

#include <cstdint>

#include "asset_system/scene/asset_types.h"
#include "core/allocator.h"
#include "core/file.h"
#include "core/hash_map.h"
#include "core/string.h"
#include "core/vector.h"

namespace qel {

struct AssetEntry {
    EAssetType type = EAssetType::Unknown;
    EFileType fileType = EFileType::Unknown;
    uint32_t flags = 0;  // the asset's load flags; their meaning belongs to the type
    EAssetStatus status = EAssetStatus::Empty;
    DataBuffer data;  // the payload
    EAssetResult result = EAssetResult::Success;  // of the last load or unload
    int32_t refCount = 0;

    // Not of type Unknown and not Failed.
    bool is_valid() const { return type != EAssetType::Unknown && status != EAssetStatus::Failed; }
};

// Handler shapes. `name` is asset_name of the id; `entry` is a copy the database stores back.
// A stage returns Success to go on; anything else fails the asset.
using AssetLoadStageFn = EAssetResult (*)(const char* name, AssetEntry* entry, uint32_t typeFlags);
// Frees the payload and leaves the entry's data empty.
using AssetUnloadFn = EAssetResult (*)(const char* name, AssetEntry* entry);
// On entry the data holds the cache file's bytes; turns them into the payload in place. 0 = success.
using AssetCacheReadFn = int (*)(const char* name, AssetEntry* entry);
// Replaces the copy's data by a new block of the bytes to store. 0 = success.
using AssetCacheWriteFn = int (*)(const char* name, AssetEntry* entry);

struct AssetTypeHandler {
    QEL_RELOCATABLE;

    explicit AssetTypeHandler(Allocator& allocator) : stages(allocator) {}

    Vector<AssetLoadStageFn> stages;  // run in order
    AssetCacheReadFn cacheRead = nullptr;
    AssetCacheWriteFn cacheWrite = nullptr;
    AssetUnloadFn unload = nullptr;
    uint32_t flags = 0;  // passed to every stage, combined into the cache file name
};

// Bucket rule of the entry map: an AssetId is already an FNV-1a hash of its text, so its own
// bits choose the bucket (both halves folded) without hashing it again.
struct AssetIdKey : HashMapCopiedKey<AssetId> {
    static uint32_t bucket(AssetId id, uint32_t buckets) { return uint32_t(id ^ (id >> 32)) % buckets; }
};

class AssetDB {
public:
    explicit AssetDB(Allocator& allocator);
    virtual ~AssetDB();
    AssetDB(const AssetDB&) = delete;
    AssetDB& operator=(const AssetDB&) = delete;

    // Singleton hooks: creation initialises, destruction shuts down first.
    Allocator& allocator() const { return *mAllocator; }
    bool startup() { return init(); }

    // Empties the maps and starts; an initialised database stays as it is. Always true.
    bool init();
    // Destroys every asset (roots first, then whatever remains, one warning per reference
    // held), empties the maps and resets every handler. Nothing happens unless initialised.
    void shutdown();
    bool initialized() const { return mInitialized; }

    void set_root_path(const char* path);
    const char* get_root_path() const { return mRootPath.c_str(); }
    void set_cache_enabled(bool enabled) { mCacheEnabled = enabled; }
    bool cache_enabled() const { return mCacheEnabled; }

    // Registration. A type above 15 is reported ("AssetDB: invalid asset type.") and the call
    // does nothing (get_type_handler returns null, get_type_flags 0).
    void add_load_stage(EAssetType type, AssetLoadStageFn stage);
    void set_cache_read(EAssetType type, AssetCacheReadFn hook);
    void set_cache_write(EAssetType type, AssetCacheWriteFn hook);
    void set_unload(EAssetType type, AssetUnloadFn unload);
    void set_type_flags(uint32_t flags, EAssetType type);
    uint32_t get_type_flags(EAssetType type) const;
    AssetTypeHandler* get_type_handler(EAssetType type);

    // Creates the entry of (name, type) with refCount 1, taking over `initial` (null counts as
    // empty), or raises the count of an existing one (whose flags and data stay: a request for
    // other payload-changing flags is warned about). While another asset loads, the id becomes
    // that asset's dependency, counted once however often that load creates it. Loads at once
    // when loadNow is set; read the outcome with get_entry. 0 for a null name or a bad type.
    AssetId create_asset(const char* name, EAssetType type, const DataBuffer* initial, uint32_t flags, bool loadNow);
    // Runs the stages of a Created asset (or reads it from the cache); other states, and every
    // asset while interrupted, are returned unchanged. `flags` are ORed into the asset's flags
    // first.
    AssetEntry load_asset(AssetId id, uint32_t flags);
    // Drops one reference; at 0 releases the dependencies (depth first), then unloads and
    // removes the asset with destroy, removes a Created one, and keeps a Ready or Failed one.
    AssetEntry release_asset(AssetId id, bool destroy);
    // Unloads a Ready asset that nobody holds (or any Ready one with force) back to Created.
    AssetEntry unload_asset(AssetId id, bool force);

    // The stored entry, or the shared not-found entry. Valid until the next insertion or removal.
    const AssetEntry* get_entry(AssetId id) const;
    // The payload pointer; a missing or not Ready asset is reported ("Failed to load asset: %s").
    void* get_asset_data(AssetId id) const;
    // The data of a Ready asset, else the shared empty buffer.
    const DataBuffer* get_ready_buffer(AssetId id) const;

    void add_dependency(AssetId parent, AssetId child);
    // The assets created while `id` loaded, or null. Valid until the next dependency change.
    const Vector<AssetId>* find_dependencies(AssetId id) const;
    // The asset that loads now, 0 when none.
    AssetId loading() const { return mLoading; }

    // While interrupted, load_asset runs no stage: an asset not loaded yet stays Created.
    void interrupt() { mInterrupted = true; }
    bool interrupted() const { return mInterrupted; }
    void clear_interrupt() { mInterrupted = false; }
    uint32_t entry_count() const { return mEntries.size(); }

    // Logs every asset with its dependencies below it (Info, category "ASSETDB").
    void report() const;

    static const AssetEntry kNotFound;
    static const DataBuffer kEmptyBuffer;

private:
    bool valid_type(EAssetType type) const;
    AssetEntry* find(AssetId id);
    // Stores `entry` as the entry of `id` when it still exists; false when it is gone.
    bool store(AssetId id, const AssetEntry& entry);
    void warn_ignored_flags(AssetId id, const AssetEntry& existing, uint32_t flags) const;
    void report_asset(AssetId id, uint32_t depth, Vector<AssetId>& path) const;
    void remove_dependency_list(AssetId id);

    Allocator* mAllocator;
    bool mInitialized = false;
    bool mCacheEnabled = false;
    bool mInterrupted = false;
    AssetId mLoading = 0;
    HashMap<AssetId, AssetEntry, AssetIdKey> mEntries;
    Vector<AssetTypeHandler> mHandlers;
    HashMap<AssetId, Vector<AssetId>> mDependencies;
    String mRootPath;
};

// The database's allocator, the one every payload comes from (Singleton<AssetDB>).
Allocator& asset_db_allocator();

}  // namespace qel
