#include "asset_system/db/asset_db.h"

#include "asset_system/db/asset_cache.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/scratch_scope.h"
#include "core/singleton.h"

namespace qel {

namespace {

constexpr const char* kCategory = "ASSETDB";

// Load flags that change what a type's payload holds. A second create of the same id with other
// bits here gets the first creation's payload, so it is warned about (texture: generate mips,
// no mips, sRGB; mesh: smooth normals, axis conversion, forced conversion).
uint32_t payload_flag_mask(EAssetType type) {
    switch (type) {
        case EAssetType::Texture: return 0x7u;
        case EAssetType::Mesh: return 0x7u;
        default: return 0u;
    }
}

AssetEntry removed_record(const AssetEntry& entry) {
    AssetEntry record = entry;
    record.status = EAssetStatus::Empty;
    record.data = DataBuffer{};
    return record;
}

}  // namespace

const AssetEntry AssetDB::kNotFound = {EAssetType::Unknown, EFileType::Unknown, 0, EAssetStatus::Failed,
                                       DataBuffer{},        EAssetResult::AssetNotFound, 0};
const DataBuffer AssetDB::kEmptyBuffer = {};

AssetDB::AssetDB(Allocator& allocator)
    : mAllocator(&allocator), mEntries(allocator), mHandlers(allocator, kAssetTypeCount),
      mDependencies(allocator), mRootPath(allocator) {}

AssetDB::~AssetDB() {
    QEL_ASSERT_MSG(!mInitialized, "Asset DB was not properly shutdown.");
}

bool AssetDB::init() {
    if (mInitialized) return true;
    mEntries.clear();
    mDependencies.clear();  // destroys the lists
    mLoading = 0;
    mInterrupted = false;
    mInitialized = true;
    return true;
}

void AssetDB::set_root_path(const char* path) { mRootPath.assign(path != nullptr ? path : ""); }

bool AssetDB::valid_type(EAssetType type) const {
    if (uint32_t(type) < kAssetTypeCount) return true;
    QEL_REPORT("AssetDB: invalid asset type.");
    return false;
}

AssetTypeHandler* AssetDB::get_type_handler(EAssetType type) {
    return valid_type(type) ? &mHandlers[uint32_t(type)] : nullptr;
}

void AssetDB::add_load_stage(EAssetType type, AssetLoadStageFn stage) {
    if (AssetTypeHandler* handler = get_type_handler(type)) handler->stages.push_back(stage);
}
void AssetDB::set_cache_read(EAssetType type, AssetCacheReadFn hook) {
    if (AssetTypeHandler* handler = get_type_handler(type)) handler->cacheRead = hook;
}
void AssetDB::set_cache_write(EAssetType type, AssetCacheWriteFn hook) {
    if (AssetTypeHandler* handler = get_type_handler(type)) handler->cacheWrite = hook;
}
void AssetDB::set_unload(EAssetType type, AssetUnloadFn unload) {
    if (AssetTypeHandler* handler = get_type_handler(type)) handler->unload = unload;
}
void AssetDB::set_type_flags(uint32_t flags, EAssetType type) {
    if (AssetTypeHandler* handler = get_type_handler(type)) handler->flags = flags;
}
uint32_t AssetDB::get_type_flags(EAssetType type) const {
    return valid_type(type) ? mHandlers[uint32_t(type)].flags : 0u;
}

AssetEntry* AssetDB::find(AssetId id) {
    uint32_t slot = mEntries.find_index(id);
    return slot == mEntries.kNoSlot ? nullptr : &mEntries.entry_at(slot).value;
}

bool AssetDB::store(AssetId id, const AssetEntry& copy) {
    AssetEntry* stored = find(id);
    if (stored == nullptr) return false;
    // Only what a handler may change comes back from its copy. The count and status stay the
    // database's: a stage that creates or releases its own asset (directly, or through an
    // asset that depends on it) changed them in the stored entry, not in its copy.
    stored->data = copy.data;
    stored->fileType = copy.fileType;
    stored->flags = copy.flags;
    return true;
}

const AssetEntry* AssetDB::get_entry(AssetId id) const {
    const AssetEntry* entry = const_cast<AssetDB*>(this)->find(id);
    return entry != nullptr ? entry : &kNotFound;
}

void* AssetDB::get_asset_data(AssetId id) const {
    const AssetEntry* entry = const_cast<AssetDB*>(this)->find(id);
    if (entry == nullptr || entry->status != EAssetStatus::Ready) QEL_REPORT("Failed to load asset: %s", asset_name(id));
    return entry != nullptr ? entry->data.data : nullptr;
}

const DataBuffer* AssetDB::get_ready_buffer(AssetId id) const {
    const AssetEntry* entry = const_cast<AssetDB*>(this)->find(id);
    return entry != nullptr && entry->status == EAssetStatus::Ready ? &entry->data : &kEmptyBuffer;
}

void AssetDB::add_dependency(AssetId parent, AssetId child) {
    Vector<AssetId>& list = mDependencies[parent];
    for (AssetId present : list) {
        if (present == child) return;
    }
    list.push_back(child);
}

const Vector<AssetId>* AssetDB::find_dependencies(AssetId id) const {
    uint32_t slot = mDependencies.find_index(id);
    return slot == mDependencies.kNoSlot ? nullptr : &mDependencies.entry_at(slot).value;
}

void AssetDB::remove_dependency_list(AssetId id) {
    uint32_t slot = mDependencies.find_index(id);
    if (slot == mDependencies.kNoSlot) return;
    mDependencies.entry_at(slot).value.reserve(0);  // erase runs no destructor
    mDependencies.erase(id);
}

void AssetDB::warn_ignored_flags(AssetId id, const AssetEntry& existing, uint32_t flags) const {
    uint32_t mask = payload_flag_mask(existing.type);
    if (((existing.flags ^ flags) & mask) == 0) return;
    QEL_LOG_WARNING(kCategory,
                    "AssetDB: %s was created with the load flags 0x%X; a request with 0x%X gets the same payload.",
                    asset_name(id), existing.flags, flags);
}

AssetId AssetDB::create_asset(const char* name, EAssetType type, const DataBuffer* initial, uint32_t flags, bool loadNow) {
    if (!valid_type(type)) return 0;
    if (name == nullptr) {
        QEL_REPORT("AssetDB: an asset needs a name.");
        return 0;
    }
    AssetId id = make_asset_id(name, type);
    if (id == 0) return 0;

    // An asset created while another loads becomes its dependency, held once. An asset created by
    // its own stages is never its own dependency: releasing it would release itself.
    if (mLoading != 0 && mLoading != id) {
        Vector<AssetId>& list = mDependencies[mLoading];
        for (AssetId present : list) {
            if (present != id) continue;
            if (const AssetEntry* existing = find(id)) warn_ignored_flags(id, *existing, flags);
            return id;
        }
        list.push_back(id);
    }

    if (AssetEntry* existing = find(id)) {
        ++existing->refCount;
        warn_ignored_flags(id, *existing, flags);
        return id;
    }

    String extension(*mAllocator);
    file_extension_lower(name, extension);
    AssetEntry entry;
    entry.type = type;
    entry.fileType = file_type_from_extension(text_span(extension.c_str()));
    entry.flags = flags;
    entry.status = EAssetStatus::Created;
    entry.data = initial != nullptr ? *initial : DataBuffer{};
    entry.result = EAssetResult::Success;
    entry.refCount = 1;
    // Lookups dominate: the map grows before its chains run long (at one entry per bucket)
    // rather than only when its spill area is used up.
    const uint32_t buckets = mEntries.bucket_count();
    if (mEntries.size() >= buckets) mEntries.rehash(buckets < 9u ? 19u : buckets * 2u + 1u);
    mEntries[id] = entry;

    if (loadNow) load_asset(id, 0);
    return id;
}

AssetEntry AssetDB::load_asset(AssetId id, uint32_t flags) {
    AssetEntry* stored = find(id);
    if (stored == nullptr) return kNotFound;
    if (stored->status != EAssetStatus::Created || mInterrupted) return *stored;
    stored->flags |= flags;
    stored->status = EAssetStatus::Loading;

    const char* name = asset_name(id);
    const EAssetType type = stored->type;
    const uint32_t typeFlags = mHandlers[uint32_t(type)].flags;
    const uint32_t cacheFlags = typeFlags | stored->flags;
    const AssetId previousLoading = mLoading;
    mLoading = id;

    // Cache first: a hit skips every stage.
    bool fromCache = false;
    AssetCache* cache = nullptr;
    if (mCacheEnabled) cache = Singleton<AssetCache>::get();
    if (cache != nullptr && mHandlers[uint32_t(type)].cacheRead != nullptr && cache->exists(name, id, type, cacheFlags)) {
        AssetEntry copy = *find(id);
        const DataBuffer initial = copy.data;
        if (cache->read(name, id, type, cacheFlags, copy.data) == EAssetResult::Success) {
            if (copy.data.data != nullptr && mHandlers[uint32_t(type)].cacheRead(name, &copy) == 0) {
                fromCache = true;
            } else {
                // The stages run instead and need what the creator supplied (in-memory bytes).
                mAllocator->deallocate(copy.data.data);
                copy.data = initial;
            }
            store(id, copy);
        }
    }

    if (!fromCache) {
        // The stage list is read by index each time: a stage may register nothing, but the map
        // of entries can grow under it, so the entry is looked up afresh around every stage.
        for (uint32_t i = 0; i < mHandlers[uint32_t(type)].stages.size(); ++i) {
            AssetLoadStageFn stage = mHandlers[uint32_t(type)].stages[i];
            AssetEntry copy = *find(id);
            EAssetResult result = stage(name, &copy, typeFlags);
            if (!store(id, copy)) {
                // A stage released its own asset for good: nothing is left to hold the payload.
                QEL_REPORT("AssetDB: %s was removed while it loaded.", name);
                mAllocator->deallocate(copy.data.data);
                mLoading = previousLoading;
                return removed_record(copy);
            }
            if (result != EAssetResult::Success) {
                AssetEntry* failed = find(id);
                mAllocator->deallocate(failed->data.data);
                failed->data = DataBuffer{};
                failed->result = result;
                failed->status = EAssetStatus::Failed;
                mLoading = previousLoading;
                return *failed;
            }
        }
    }

    AssetEntry* ready = find(id);
    ready->status = EAssetStatus::Ready;
    ready->result = EAssetResult::Success;

    if (!fromCache && cache != nullptr && mHandlers[uint32_t(type)].cacheWrite != nullptr) {
        AssetEntry copy = *ready;
        if (mHandlers[uint32_t(type)].cacheWrite(name, &copy) == 0 && copy.data.data != nullptr) {
            cache->write(name, id, type, cacheFlags, copy.data);
            mAllocator->deallocate(copy.data.data);
        }
    }

    mLoading = previousLoading;
    return *find(id);
}

AssetEntry AssetDB::release_asset(AssetId id, bool destroy) {
    AssetEntry* stored = find(id);
    if (stored == nullptr) return kNotFound;
    if (stored->refCount > 0) {
        --stored->refCount;
        if (stored->refCount > 0) return *stored;
    }

    // Dependencies first, depth first. A cycle (B created A while A loaded B) can remove this
    // entry inside that loop, so it is looked up again afterwards.
    AssetEntry before = *stored;
    uint32_t slot = mDependencies.find_index(id);
    if (slot != mDependencies.kNoSlot) {
        Vector<AssetId> children(static_cast<Vector<AssetId>&&>(mDependencies.entry_at(slot).value));
        mDependencies.erase(id);
        for (AssetId child : children) release_asset(child, destroy);
        stored = find(id);
        if (stored == nullptr) return removed_record(before);
    }

    if (destroy && stored->status == EAssetStatus::Ready) {
        unload_asset(id, false);
        stored = find(id);
        if (stored == nullptr) return removed_record(before);
    }
    if (destroy || stored->status == EAssetStatus::Created) {
        AssetEntry record = removed_record(*stored);
        mEntries.erase(id);
        return record;
    }
    return *stored;
}

AssetEntry AssetDB::unload_asset(AssetId id, bool force) {
    AssetEntry* stored = find(id);
    if (stored == nullptr) return kNotFound;
    if (stored->status != EAssetStatus::Ready || (stored->refCount != 0 && !force)) return *stored;

    AssetUnloadFn unload = mHandlers[uint32_t(stored->type)].unload;
    if (unload == nullptr) {
        stored->status = EAssetStatus::Created;
        stored->result = EAssetResult::Success;
        return *stored;
    }
    AssetEntry copy = *stored;
    EAssetResult result = unload(asset_name(id), &copy);
    if (!store(id, copy)) return removed_record(copy);
    stored = find(id);
    stored->status = result == EAssetResult::Success ? EAssetStatus::Created : EAssetStatus::Failed;
    stored->result = result;
    return *stored;
}

void AssetDB::report_asset(AssetId id, uint32_t depth, Vector<AssetId>& path) const {
    char prefix[64];
    uint32_t dashes = depth * 3 < 60 ? depth * 3 : 60;
    for (uint32_t i = 0; i < dashes; ++i) prefix[i] = '-';
    uint32_t length = dashes;
    if (depth > 0) prefix[length++] = ' ';
    prefix[length] = 0;

    const AssetEntry* entry = const_cast<AssetDB*>(this)->find(id);
    if (entry == nullptr) {
        QEL_LOG_INFO(kCategory, "%sINVALID ASSET REF: %llu", prefix, static_cast<unsigned long long>(id));
        return;
    }
    QEL_LOG_INFO(kCategory, "%s%s [%016llX] = %s, refcnt = %d, status = %s, size = %u bytes", prefix,
                 asset_type_to_string(entry->type), static_cast<unsigned long long>(id), asset_name(id),
                 entry->refCount, asset_status_to_string(entry->status), entry->data.size);
    // Assets that depend on each other are listed once per path: never below themselves.
    for (AssetId above : path) {
        if (above == id) return;
    }
    const Vector<AssetId>* children = find_dependencies(id);
    if (children == nullptr) return;
    path.push_back(id);
    for (AssetId child : *children) report_asset(child, depth + 1, path);
    path.resize(path.size() - 1);
}

void AssetDB::report() const {
    ELogLevel saved = log_flags();
    set_log_flags(saved | ELogLevel::Info);
    {
        ScratchScope scope;
        Allocator& scratch = scope.allocator() != nullptr ? *scope.allocator() : *mAllocator;
        HashMap<AssetId, bool> isDependency(scratch);
        for (const auto& entry : mEntries) isDependency[entry.key] = false;
        for (const auto& list : mDependencies) {
            for (AssetId child : list.value) isDependency[child] = true;
        }
        QEL_LOG_INFO(kCategory, "--- Asset DB Report ------------");
        Vector<AssetId> path(scratch);
        for (const auto& entry : isDependency) {
            if (!entry.value) report_asset(entry.key, 0, path);
        }
        QEL_LOG_INFO(kCategory, "---------------------------------");
    }
    set_log_flags(saved);
}

void AssetDB::shutdown() {
    if (!mInitialized) return;
    {
        ScratchScope scope;
        Allocator& scratch = scope.allocator() != nullptr ? *scope.allocator() : *mAllocator;
        HashMap<AssetId, bool> dependencies(scratch);
        for (const auto& list : mDependencies) {
            for (AssetId child : list.value) dependencies[child] = true;
        }
        Vector<AssetId> roots(scratch);
        for (const auto& entry : mEntries) {
            if (dependencies.find_index(entry.key) == dependencies.kNoSlot) roots.push_back(entry.key);
        }
        for (AssetId id : roots) {
            if (find(id) == nullptr) continue;
            QEL_LOG_WARNING(kCategory, "Auto-destroying asset [%llu] during shutdown: %s",
                            static_cast<unsigned long long>(id), asset_name(id));
            release_asset(id, true);
        }
    }
    // Whatever is left (shared dependencies, cycles): one release per reference held. The walk
    // goes on from where it stood (wrapping at the end) instead of rescanning emptied slots.
    uint32_t cursor = 0;
    while (!mEntries.empty()) {
        auto first = decltype(mEntries)::iterator(&mEntries, cursor);
        if (first == mEntries.end()) {
            cursor = 0;
            continue;
        }
        cursor = first.slot();
        AssetId id = first->key;
        AssetEntry before = first->value;
        QEL_LOG_WARNING(kCategory, "Auto-destroying asset [%llu] during shutdown: %s",
                        static_cast<unsigned long long>(id), asset_name(id));
        release_asset(id, true);
        // Every release lowers a count or removes the entry; should an unload function undo
        // that, the entry goes anyway so that shutdown ends.
        const AssetEntry* after = find(id);
        if (after != nullptr && after->refCount >= before.refCount) mEntries.erase(id);
    }

    mInitialized = false;
    mLoading = 0;
    mEntries.clear();
    mDependencies.clear();
    for (AssetTypeHandler& handler : mHandlers) {
        handler.stages.reserve(0);
        handler.cacheRead = nullptr;
        handler.cacheWrite = nullptr;
        handler.unload = nullptr;
        handler.flags = 0;
    }
}

Allocator& asset_db_allocator() {
    AssetDB* db = Singleton<AssetDB>::get();
    return db != nullptr ? db->allocator() : *memory_globals::default_allocator();
}

}  // namespace qel
