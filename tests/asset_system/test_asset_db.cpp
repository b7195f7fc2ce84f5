// The AssetDB itself: entries, counts, dependencies, stages, unload, report and shutdown. The
// test type is Animation (no stages of its own), given two scripted stages and an unload.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "asset_test_env.h"

using namespace qel;
using namespace qel::test;

namespace {

// The database runs stages in the order they were added, so the two scripted stages make up the
// whole pipeline only because this type starts with none.
constexpr EAssetType kTestType = EAssetType::Animation;

using StageScript = std::function<EAssetResult(const char* name, AssetEntry* entry)>;

// Stages are registered as plain functions, which cannot capture anything, so a test passes its
// behaviour to them through this struct. An unset callback selects the default: the first stage
// allocates a payload, the second just succeeds. The counters show how often the database really
// called a stage or the unload.
struct Script {
    StageScript first;
    StageScript second;
    int firstRuns = 0;
    int secondRuns = 0;
    int unloads = 0;
};
// One instance is shared by all tests and by nested loads, so it has to be reset between tests and
// between table rows, or callbacks and counts would carry over.
Script gScript;

// A payload block of the database's allocator.
void give_payload(AssetEntry* entry, uint32_t size = 16) {
    // test_unload hands the block back to this same allocator, so the two must stay paired. The
    // size is stored with the pointer because the report and some tests read it.
    entry->data = DataBuffer{size, asset_db_allocator().allocate(size, 8)};
}

EAssetResult first_stage(const char* name, AssetEntry* entry, uint32_t) {
    // Counted before the script runs, so a run that fails or that creates further assets is
    // counted too.
    ++gScript.firstRuns;
    // A script replaces the default entirely, payload included: one that wants a payload has to
    // call give_payload itself. It may be re-entered, since an asset created inside it runs this
    // same stage.
    if (gScript.first) return gScript.first(name, entry);
    give_payload(entry);
    return EAssetResult::Success;
}
EAssetResult second_stage(const char* name, AssetEntry* entry, uint32_t) {
    ++gScript.secondRuns;
    // Without a script the entry passes through unchanged, so the first stage's payload becomes
    // the final one.
    return gScript.second ? gScript.second(name, entry) : EAssetResult::Success;
}
// Clears the buffer after freeing it, so an entry that outlives its payload reads back a null
// pointer and size 0 rather than a stale address. The rows for unloading and for a failed second
// stage check that null.
EAssetResult test_unload(const char*, AssetEntry* entry) {
    ++gScript.unloads;
    asset_db_allocator().deallocate(entry->data.data);
    entry->data = DataBuffer{};
    return EAssetResult::Success;
}

// Registers the scripted stages on a running asset system. The helpers are public because the
// table rows are lambdas outside the class that reach them through an AssetDbTest reference.
class AssetDbTest : public AssetSystemTest {
protected:
    void SetUp() override {
        // Has to come first: it starts the asset system, and db() below needs a running database
        // to register the stages with.
        AssetSystemTest::SetUp();
        gScript = Script{};
        db().add_load_stage(kTestType, first_stage);
        db().add_load_stage(kTestType, second_stage);
        db().set_unload(kTestType, test_unload);
    }
    void TearDown() override {
        gScript = Script{};  // drops captured state before the leak check
        AssetSystemTest::TearDown();
    }

public:

    // Passes an empty source buffer, so whatever payload an entry ends up with was made by a
    // stage. Called from inside a stage, it also makes the new asset a dependency of the one being
    // loaded.
    AssetId create(const char* name, bool loadNow = true, uint32_t flags = 0) {
        const DataBuffer empty{};
        return db().create_asset(name, kTestType, &empty, flags, loadNow);
    }
    // The reference points into the database's own storage, and entries move when others are
    // inserted, so read what is needed at once and do not hold it across a create. An unknown id
    // gives the shared not-found record, so reading after a removal still works.
    const AssetEntry& entry(AssetId id) { return *db().get_entry(id); }
    // A null list means that the parent has no dependencies. The whole list is walked instead of
    // stopping at the first match, so a child listed twice is reported as a failure and also
    // returns false.
    bool depends_on(AssetId parent, AssetId child) {
        const Vector<AssetId>* list = db().find_dependencies(parent);
        if (list == nullptr) return false;
        int n = 0;
        for (AssetId id : *list) n += id == child;
        EXPECT_LE(n, 1) << "listed twice";
        return n == 1;
    }
};

// A row's text is also its failure trace; the function gets the fixture as an argument because the
// row is built without capturing it.
struct DbCase {
    const char* what;
    std::function<void(AssetDbTest&)> run;
};

}  // namespace

// Each row runs on a fresh database; together they are the database's documented edge cases.
TEST_F(AssetDbTest, documented_edge_cases) {
    const DbCase cases[] = {
        {"same asset created twice with load now: one Ready entry, count 2; one release leaves count 1",
         [](AssetDbTest& t) {
             AssetId a = t.create("a");
             EXPECT_EQ(t.create("a"), a);
             // Still one run after two creates: the second found the entry Ready and only raised
             // its count from 1 to 2.
             EXPECT_EQ(gScript.firstRuns, 1);
             EXPECT_EQ(t.entry(a).status, EAssetStatus::Ready);
             EXPECT_EQ(t.entry(a).refCount, 2);
             AssetEntry after = t.db().release_asset(a, false);
             EXPECT_EQ(after.status, EAssetStatus::Ready);
             EXPECT_EQ(after.refCount, 1);
         }},
        {"a stage creating B twice: B counted once, listed once, removed with A",
         [](AssetDbTest& t) {
             // Runs inside create("a"). The nested create("b") enters this same script, but the
             // name test keeps it from recursing further.
             gScript.first = [&t](const char* name, AssetEntry* entry) {
                 if (std::string(name) == "a") {
                     // The first call gives B count 1 and lists it under A. The second finds it
                     // already listed for the asset being loaded and takes no further reference,
                     // so one release of A is enough to let B go.
                     t.create("b");
                     t.create("b");
                 }
                 give_payload(entry);
                 return EAssetResult::Success;
             };
             AssetId a = t.create("a");
             AssetId b = make_asset_id("b", kTestType);
             EXPECT_EQ(t.entry(b).refCount, 1);
             EXPECT_TRUE(t.depends_on(a, b));
             t.db().release_asset(a, true);
             // B had only A's reference, so it went to 0 with A. Its id now leads to the not-found
             // record, which is why the result can still be read.
             EXPECT_EQ(t.entry(b).result, EAssetResult::AssetNotFound);
             EXPECT_EQ(t.db().entry_count(), 0u);
         }},
        {"created outside, then again while A loads: count 2, A's dependency; releasing A leaves 1",
         [](AssetDbTest& t) {
             // No asset is loading here, so this reference belongs to the caller alone. That is
             // what keeps B alive at the end.
             AssetId b = t.create("b");
             gScript.first = [&t](const char* name, AssetEntry* entry) {
                 if (std::string(name) == "a") t.create("b");
                 give_payload(entry);
                 return EAssetResult::Success;
             };
             AssetId a = t.create("a");
             EXPECT_EQ(t.entry(b).refCount, 2);
             EXPECT_TRUE(t.depends_on(a, b));
             // A gives back just the reference it took: B goes from 2 to 1 and stays Ready,
             // although A was released with destroy.
             t.db().release_asset(a, true);
             EXPECT_EQ(t.entry(b).refCount, 1);
             EXPECT_EQ(t.entry(b).status, EAssetStatus::Ready);
         }},
        {"loading a Ready asset runs nothing; a Failed one stays failed",
         [](AssetDbTest& t) {
             AssetId a = t.create("a");
             EXPECT_EQ(t.db().load_asset(a, 0).status, EAssetStatus::Ready);
             EXPECT_EQ(gScript.firstRuns, 1);
             // Set after a has loaded, so a's second stage ran with the default and only f fails.
             gScript.second = [](const char*, AssetEntry*) { return EAssetResult::URINotFound; };
             AssetId f = t.create("f");
             // A failure is final for this entry: the load returns the recorded status and result
             // without trying the stages again.
             AssetEntry again = t.db().load_asset(f, 0);
             EXPECT_EQ(again.status, EAssetStatus::Failed);
             EXPECT_EQ(again.result, EAssetResult::URINotFound);
             EXPECT_EQ(gScript.secondRuns, 2);  // once for a, once for f, never again
         }},
        {"created without loading, then released: removed, record reads Empty, no stage ran",
         [](AssetDbTest& t) {
             AssetId a = t.create("a", /* loadNow= */ false);
             EXPECT_EQ(t.entry(a).status, EAssetStatus::Created);
             // Even without destroy the entry goes at count 0, because it never loaded and has no
             // payload worth keeping. The returned record is a copy, so its type can be read after
             // the removal.
             AssetEntry record = t.db().release_asset(a, false);
             EXPECT_EQ(record.status, EAssetStatus::Empty);
             EXPECT_EQ(record.type, kTestType);
             EXPECT_EQ(gScript.firstRuns, 0);
             EXPECT_EQ(t.db().entry_count(), 0u);
         }},
        {"creating an existing Created asset with load now only raises its count",
         [](AssetDbTest& t) {
             AssetId a = t.create("a", false);
             // loadNow counts only for the call that inserts the entry. For an existing one the
             // count goes from 1 to 2 and loading is left to an explicit load_asset.
             t.create("a", true);
             EXPECT_EQ(t.entry(a).status, EAssetStatus::Created);
             EXPECT_EQ(t.entry(a).refCount, 2);
             EXPECT_EQ(t.db().load_asset(a, 0).status, EAssetStatus::Ready);
         }},
        {"released without destroy: payload kept at count 0; created again: Ready at once with count 1",
         [](AssetDbTest& t) {
             AssetId a = t.create("a");
             // Remembered so that the later checks can tell the same block from a reloaded one: an
             // equal address together with one stage run means that nothing was loaded again.
             void* payload = t.entry(a).data.data;
             AssetEntry kept = t.db().release_asset(a, false);
             EXPECT_EQ(kept.status, EAssetStatus::Ready);
             EXPECT_EQ(kept.refCount, 0);
             EXPECT_EQ(kept.data.data, payload);
             EXPECT_EQ(t.create("a"), a);
             EXPECT_EQ(t.entry(a).refCount, 1);
             EXPECT_EQ(t.entry(a).data.data, payload);
             EXPECT_EQ(gScript.firstRuns, 1);
         }},
        {"second stage fails: the first stage's payload is freed, Failed with its result",
         [](AssetDbTest& t) {
             gScript.second = [](const char*, AssetEntry*) { return EAssetResult::InvalidData; };
             // create returns the id although the second stage fails, so the caller can look up
             // the reason and still has a reference to release.
             AssetId a = t.create("a");
             EXPECT_EQ(t.entry(a).status, EAssetStatus::Failed);
             EXPECT_EQ(t.entry(a).result, EAssetResult::InvalidData);
             EXPECT_EQ(t.entry(a).data.data, nullptr);
             EXPECT_EQ(t.entry(a).refCount, 1);  // keeps its reference
             // Released without destroy, a Failed entry stays at count 0.
             EXPECT_EQ(t.db().release_asset(a, false).status, EAssetStatus::Failed);
             EXPECT_EQ(t.entry(a).refCount, 0);
         }},
        {"unload: only at count 0 or with force; back to Created and loadable again",
         [](AssetDbTest& t) {
             AssetId a = t.create("a");
             // The count is 1 and force is false, so the request is refused: the entry comes back
             // unchanged and the unload function is not called.
             EXPECT_EQ(t.db().unload_asset(a, false).status, EAssetStatus::Ready);
             EXPECT_EQ(gScript.unloads, 0);
             AssetEntry unloaded = t.db().unload_asset(a, true);
             EXPECT_EQ(unloaded.status, EAssetStatus::Created);
             EXPECT_EQ(unloaded.data.data, nullptr);
             EXPECT_EQ(t.db().load_asset(a, 0).status, EAssetStatus::Ready);
             // One run for the create and one for the load after the forced unload.
             EXPECT_EQ(gScript.firstRuns, 2);
         }},
        {"load flags are ORed into the entry; stages get the type flags",
         [](AssetDbTest& t) {
             t.db().set_type_flags(0x40, kTestType);
             uint32_t seen = 0;
             // Captures a local by reference, which is fine as long as the load happens within
             // this row; the loop drops the script once the row returns.
             gScript.second = [&seen](const char*, AssetEntry* entry) {
                 seen = entry->flags;
                 return EAssetResult::Success;
             };
             AssetId a = t.create("a", false, 0x1);
             t.db().load_asset(a, 0x4);
             // 0x1 from create ORed with 0x4 from load gives 0x5. The type's 0x40 is not mixed
             // into the entry's own flags.
             EXPECT_EQ(seen, 0x5u);
             EXPECT_EQ(t.db().get_type_flags(kTestType), 0x40u);
         }},
        {"a stage interrupts: the assets it creates then stay Created and run no stage, also when loaded, and go "
         "with it; once cleared, they load",
         [](AssetDbTest& t) {
             gScript.first = [&t](const char* name, AssetEntry* entry) {
                 if (std::string(name) == "a") {
                     // The interrupt stays set after this stage returns, so it also affects the
                     // top-level calls below until it is cleared.
                     t.db().interrupt();
                     t.create("b");
                 }
                 give_payload(entry);
                 return EAssetResult::Success;
             };
             AssetId a = t.create("a");
             AssetId b = make_asset_id("b", kTestType);
             EXPECT_TRUE(t.db().interrupted());
             EXPECT_EQ(t.entry(b).status, EAssetStatus::Created);
             EXPECT_EQ(t.db().load_asset(b, 0).status, EAssetStatus::Created);
             EXPECT_EQ(t.entry(t.create("c")).status, EAssetStatus::Created);
             // Only A's own stage ran; neither b nor c reached one, although b was also asked for
             // through load_asset.
             EXPECT_EQ(gScript.firstRuns, 1);
             // B was recorded as A's dependency although it never loaded, so it leaves with A. C
             // was created outside any load and has to be released by itself.
             t.db().release_asset(a, true);
             t.db().release_asset(make_asset_id("c", kTestType), true);
             EXPECT_EQ(t.db().entry_count(), 0u);
             t.db().clear_interrupt();
             EXPECT_EQ(t.entry(t.create("b")).status, EAssetStatus::Ready);
         }},
        {"ready buffer and asset data",
         [](AssetDbTest& t) {
             AssetId a = t.create("a");
             EXPECT_EQ(t.db().get_ready_buffer(a)->data, t.entry(a).data.data);
             EXPECT_EQ(t.db().get_asset_data(a), t.entry(a).data.data);
             AssetId c = t.create("c", false);
             EXPECT_EQ(t.db().get_ready_buffer(c), &AssetDB::kEmptyBuffer);
             // Empties the log so that only() below sees nothing but the line from get_asset_data,
             // which reports an asset that is not Ready and returns null.
             t.log().take();
             EXPECT_EQ(t.db().get_asset_data(c), nullptr);
             EXPECT_TRUE(t.log().only(assert_line("Failed to load asset: c")));
         }},
    };
    for (const DbCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh database for every row.
        shutdown_asset_system();
        // The stages registered by SetUp went away with the old database, so they are registered
        // again for the new one.
        start();
        // Has to follow the shutdown above: unloading what the previous row left behind would
        // otherwise add to this row's unload count.
        gScript = Script{};
        db().add_load_stage(kTestType, first_stage);
        db().add_load_stage(kTestType, second_stage);
        db().set_unload(kTestType, test_unload);
        c.run(*this);
        // Drops the row's callbacks at once, since they may refer to locals of the row that no
        // longer exist.
        gScript = Script{};
    }
}

TEST_F(AssetDbTest, unknown_ids_give_the_not_found_record_and_change_nothing) {
    AssetId a = create("a");
    const AssetId unknown = make_asset_id("missing", kTestType);
    // The braced list copies the records, so all five answers are checked alike. Dereferencing
    // get_entry is fine for unknown ids and for id 0, because it returns the address of the shared
    // record and not null.
    for (const AssetEntry& record : {db().load_asset(unknown, 0), db().release_asset(unknown, true),
                                     db().unload_asset(unknown, true), *db().get_entry(unknown), *db().get_entry(0)}) {
        EXPECT_EQ(record.status, EAssetStatus::Failed);
        EXPECT_EQ(record.result, EAssetResult::AssetNotFound);
        EXPECT_EQ(record.type, EAssetType::Unknown);
        EXPECT_FALSE(record.is_valid());
    }
    // The address is compared, not just the content: callers can recognise the shared record by
    // its pointer.
    EXPECT_EQ(db().get_entry(unknown), &AssetDB::kNotFound);
    EXPECT_EQ(db().entry_count(), 1u);
    EXPECT_EQ(entry(a).refCount, 1);
    EXPECT_EQ(db().get_ready_buffer(unknown), &AssetDB::kEmptyBuffer);
}

TEST_F(AssetDbTest, type_16_is_reported_and_touches_nothing) {
    const EAssetType bad = EAssetType(16);
    // Compared again at the end, to show that the rejected add_load_stage did not land in another
    // type's handler.
    const uint32_t stagesBefore = db().get_type_handler(EAssetType::CapturedDataset)->stages.size();
    log().take();
    const DataBuffer empty{};
    db().add_load_stage(bad, first_stage);
    db().set_cache_read(bad, nullptr);
    db().set_cache_write(bad, nullptr);
    db().set_unload(bad, test_unload);
    db().set_type_flags(7, bad);
    EXPECT_EQ(db().get_type_flags(bad), 0u);
    EXPECT_EQ(db().get_type_handler(bad), nullptr);
    EXPECT_EQ(db().get_type_handler(EAssetType(0xFFFFFFFFu)), nullptr);
    EXPECT_EQ(db().create_asset("x", bad, &empty, 0, true), 0u);
    auto lines = log().take();
    // One line per call: five setters, get_type_flags, two get_type_handler calls and create_asset
    // make nine. Comparing the pointers and values above therefore adds nothing to the log.
    EXPECT_EQ(lines.size(), 9u);
    for (const std::string& line : lines) EXPECT_EQ(line, assert_line("AssetDB: invalid asset type."));
    EXPECT_EQ(db().entry_count(), 0u);
    EXPECT_EQ(db().get_type_handler(EAssetType::CapturedDataset)->stages.size(), stagesBefore);
}

TEST_F(AssetDbTest, a_stage_creating_a_thousand_assets_survives_the_map_growing_under_it) {
    // The stage works on a copy of the entry, so the pointer it was given stays good while the
    // nested creates make the map grow. The test would read freed memory, or lose the flag, if the
    // stage wrote straight into the map.
    gScript.first = [this](const char* name, AssetEntry* entry) {
        if (std::string(name) == "parent") {
            give_payload(entry);
            // The parent's own entry moves many times while these are inserted.
            for (int i = 0; i < 1000; ++i) create(("child" + std::to_string(i)).c_str());
            entry->flags |= 0x100;  // written to the copy, stored back after the stage
            return EAssetResult::Success;
        }
        give_payload(entry, 8);
        return EAssetResult::Success;
    };
    AssetId parent = create("parent");
    EXPECT_EQ(entry(parent).status, EAssetStatus::Ready);
    EXPECT_EQ(entry(parent).flags, 0x100u);
    // 16 is the parent's size while the children get 8, so this shows that no child's entry was
    // stored over the parent's.
    EXPECT_EQ(entry(parent).data.size, 16u);
    ASSERT_NE(db().find_dependencies(parent), nullptr);
    EXPECT_EQ(db().find_dependencies(parent)->size(), 1000u);
    EXPECT_EQ(db().entry_count(), 1001u);
    // Nothing is left marked as loading after 1000 nested loads.
    EXPECT_EQ(db().loading(), 0u);
    // The parent holds the only reference to each child, so one release removes all 1001 entries
    // and runs the unload once for each.
    db().release_asset(parent, true);
    EXPECT_EQ(db().entry_count(), 0u);
    EXPECT_EQ(gScript.unloads, 1001);
}

TEST_F(AssetDbTest, an_asset_its_own_stage_creates_never_depends_on_itself) {
    gScript.first = [this](const char* name, AssetEntry* entry) {
        create(name);  // asks for itself while Loading: counted, loads nothing
        give_payload(entry);
        return EAssetResult::Success;
    };
    // Both passes use the same name, so the first has to leave the database empty, or the second
    // would find the old entry and run no stage.
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "with destroy" : "without destroy");
        AssetId a = create("self");
        EXPECT_EQ(db().find_dependencies(a), nullptr);
        // One reference from the test and one from the stage. With no dependency recorded, nothing
        // returns the second one automatically, hence the two releases below.
        EXPECT_EQ(entry(a).refCount, 2);
        EXPECT_EQ(db().release_asset(a, destroy).refCount, 1);
        AssetEntry last = db().release_asset(a, destroy);
        EXPECT_EQ(last.refCount, 0);
        EXPECT_EQ(last.status, destroy ? EAssetStatus::Empty : EAssetStatus::Ready);
        // Without destroy the entry is still there at count 0; a further release with destroy
        // removes it.
        if (!destroy) db().release_asset(a, true);
        EXPECT_EQ(db().entry_count(), 0u);
    }
}

TEST_F(AssetDbTest, mutual_dependencies_release_without_touching_a_removed_entry) {
    // A's stage loads B; B's stage creates A again: each depends on the other.
    gScript.first = [this](const char* name, AssetEntry* entry) {
        if (std::string(name) == "a") create("b");
        if (std::string(name) == "b") create("a");
        give_payload(entry);
        return EAssetResult::Success;
    };
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "with destroy" : "without destroy");
        AssetId a = create("a");
        AssetId b = make_asset_id("b", kTestType);
        EXPECT_TRUE(depends_on(a, b));
        EXPECT_TRUE(depends_on(b, a));
        // A is held by the test and by B, which makes 2; B is held by A alone, which makes 1.
        EXPECT_EQ(entry(a).refCount, 2);
        EXPECT_EQ(entry(b).refCount, 1);
        // The first release only drops the creator's count; the second reaches 0, releases B,
        // which releases A again: A's entry may be gone when the outer call goes on.
        db().release_asset(a, destroy);
        AssetEntry last = db().release_asset(a, destroy);
        EXPECT_EQ(last.refCount, 0);
        if (destroy) {
            EXPECT_EQ(last.status, EAssetStatus::Empty);
            EXPECT_EQ(db().entry_count(), 0u);
            // Each payload is freed exactly once, although the release of A is entered again
            // through B.
            EXPECT_EQ(gScript.unloads, 2);
        } else {
            EXPECT_EQ(entry(a).status, EAssetStatus::Ready);
            EXPECT_EQ(entry(b).status, EAssetStatus::Ready);
            EXPECT_EQ(entry(b).refCount, 0);
            // The lists are dropped when the references are given back. If they stayed, the
            // releases with destroy below would give back the same references a second time.
            EXPECT_EQ(db().find_dependencies(a), nullptr);
            EXPECT_EQ(db().find_dependencies(b), nullptr);
            db().release_asset(a, true);
            db().release_asset(b, true);
            EXPECT_EQ(db().entry_count(), 0u);
        }
        // The cleanup of the first pass already unloaded two assets; without this reset the second
        // pass would count 4 instead of 2.
        gScript.unloads = 0;
    }
}

TEST_F(AssetDbTest, shutdown_announces_every_reference_and_empties_the_database) {
    AssetId held = create("held");
    create("held");
    create("held");
    gScript.first = [this](const char* name, AssetEntry* entry) {
        if (std::string(name) == "x") create("y");
        if (std::string(name) == "y") create("x");  // a cycle: no root among them
        give_payload(entry);
        return EAssetResult::Success;
    };
    // Leaves x at count 2, from the test and from y, and y at count 1, from x.
    create("x");
    const AssetId ready0 = create("kept");
    db().release_asset(ready0, false);  // Ready at count 0
    log().take();
    shutdown_asset_system();
    int heldWarnings = 0, total = 0;
    for (const std::string& line : log().take()) {
        // Other lines may be logged during shutdown; only the announcements are counted.
        if (line.find("Auto-destroying asset") == std::string::npos) continue;
        ++total;
        if (line == warning_line("Auto-destroying asset [" + std::to_string(held) + "] during shutdown: held")) ++heldWarnings;
    }
    EXPECT_EQ(heldWarnings, 3);
    // held three times, kept once; the cycle twice: its last reference goes with the release
    // of the other member, which removes both.
    EXPECT_EQ(total, 3 + 1 + 2);
    // Six announcements but four unloads: references are announced one by one, while held, kept, x
    // and y each have a single payload to free.
    EXPECT_EQ(gScript.unloads, 4);
}

TEST_F(AssetDbTest, report_lists_dependencies_below_their_parent) {
    gScript.first = [this](const char* name, AssetEntry* entry) {
        if (std::string(name) == "a") create("b");
        give_payload(entry);
        return EAssetResult::Success;
    };
    AssetId a = create("a");
    AssetId b = make_asset_id("b", kTestType);
    // A dependency may name an id that has no entry. It is stored all the same, and the report
    // shows it as an invalid reference.
    db().add_dependency(a, make_asset_id("gone", kTestType));
    db().add_dependency(a, b);  // already listed: no second entry
    // Turns Info off, although the report writes Info lines. The report has to enable them itself
    // and then restore the caller's flags, which is compared below.
    log().set_level_flags(ELogLevel::Warning | ELogLevel::Error);
    log().take();
    const ELogLevel before = log_flags();
    db().report();
    EXPECT_EQ(log_flags(), before);
    char line[256];
    auto lines = log().take();
    // Header, a, b, the invalid reference and footer. B appears only below its parent and not a
    // second time at the top level.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], info_line("--- Asset DB Report ------------"));
    // The id is printed as 16 hexadecimal digits here, whereas the line for an invalid reference
    // prints it in decimal.
    std::snprintf(line, sizeof line, "animation [%016llX] = a, refcnt = 1, status = Ready, size = 16 bytes",
                  static_cast<unsigned long long>(a));
    EXPECT_EQ(lines[1], info_line(line));
    std::snprintf(line, sizeof line, "--- animation [%016llX] = b, refcnt = 1, status = Ready, size = 16 bytes",
                  static_cast<unsigned long long>(b));
    EXPECT_EQ(lines[2], info_line(line));
    EXPECT_EQ(lines[3], info_line("--- INVALID ASSET REF: " + std::to_string(make_asset_id("gone", kTestType))));
    EXPECT_EQ(lines[4], info_line("---------------------------------"));
}

TEST_F(AssetDbTest, report_of_a_cycle_stops_at_the_repeated_asset) {
    gScript.first = [this](const char* name, AssetEntry* entry) {
        if (std::string(name) == "a") create("b");
        if (std::string(name) == "b") create("a");
        give_payload(entry);
        return EAssetResult::Success;
    };
    AssetId a = create("a");
    // Called once before root exists and once after. Either way the report below must show a only
    // once under root.
    db().add_dependency(make_asset_id("root", kTestType), a);
    // Since a and b depend on each other, neither of them is a root. This entry gives the report a
    // place from which to enter the cycle.
    create("root", false);
    db().add_dependency(make_asset_id("root", kTestType), a);
    log().take();
    db().report();
    // root, a below it, b below a, a once more below b and no deeper.
    auto lines = log().take();
    ASSERT_EQ(lines.size(), 6u);
    // Index 4 is the repeated a, three levels below the top; each level adds three dashes, which
    // makes nine.
    EXPECT_NE(lines[4].find("--------- animation"), std::string::npos);
}

TEST_F(AssetDbTest, stage_that_removes_its_own_asset_is_reported_not_followed) {
    gScript.first = [this](const char* name, AssetEntry* entry) {
        give_payload(entry);
        // The asset has count 1 while it loads, so this release removes the entry that the running
        // load is about to store its result in.
        db().release_asset(make_asset_id(name, kTestType), true);
        return EAssetResult::Success;
    };
    log().take();
    AssetId a = create("doomed");
    EXPECT_EQ(db().get_entry(a), &AssetDB::kNotFound);
    // The load stops after the stage that removed the entry; carrying on would mean working for an
    // asset that is gone.
    EXPECT_EQ(gScript.secondRuns, 0);
    auto lines = log().take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), assert_line("AssetDB: doomed was removed while it loaded."));
}

TEST_F(AssetDbTest, a_second_create_with_other_payload_flags_keeps_the_first_and_warns) {
    const DataBuffer empty{};
    // Texture: sRGB is payload-changing. The id stays the same: the flags are not in the id.
    db().get_type_handler(EAssetType::Texture)->stages.clear();
    AssetId linear = db().create_asset("albedo.png", EAssetType::Texture, &empty, 0, false);
    log().take();
    EXPECT_EQ(db().create_asset("albedo.png", EAssetType::Texture, &empty, 4, false), linear);
    EXPECT_TRUE(log().only(warning_line(
        "AssetDB: albedo.png was created with the load flags 0x0; a request with 0x4 gets the same payload.")));
    // The second request's flags are not merged in, unlike those given to load_asset: the stored
    // flags have to describe the payload that is really there.
    EXPECT_EQ(db().get_entry(linear)->flags, 0u);
    EXPECT_EQ(db().create_asset("albedo.png", EAssetType::Texture, &empty, 8, false), linear);  // InMemory: not payload
    EXPECT_TRUE(log().empty());
    // Types without payload flags never warn.
    create("plain", false, 1);
    // The flags differ, 1 against 2, and still nothing is logged, because this type declares no
    // flags that change the payload.
    create("plain", false, 2);
    EXPECT_TRUE(log().empty());
}

TEST_F(AssetDbTest, init_and_root_path) {
    EXPECT_TRUE(db().initialized());
    EXPECT_TRUE(db().init());  // already initialised: nothing changes
    EXPECT_STREQ(db().get_root_path(), "resources");
    // Null is stored as an empty path, so get_root_path still returns a usable string.
    db().set_root_path(nullptr);
    EXPECT_STREQ(db().get_root_path(), "");
    EXPECT_FALSE(db().cache_enabled());
}
