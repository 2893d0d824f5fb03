/*
 * Checks three in-memory registries that are keyed by task id: holds on transfers with a shared
 * cancel state, open tasks with their paths, and listing jobs that gather folder names. Apart from
 * the check of the shared instances, each test builds its own registry, so no hold, closed state
 * or job carries over to another test. Upload holds are counted, so an id counts as gone once its
 * acquisitions, also those made inside an expectation, are matched by releases. Closing affects
 * what later calls get, and reopening does not revive tokens that were cancelled.
 */
#include "src/cbfs_bridge/registries.h"

#include <gtest/gtest.h>

namespace {

using vbd::cbfs_bridge::IconJobRegistry;
using vbd::cbfs_bridge::PendingTaskRegistry;
using vbd::cbfs_bridge::UploadRegistry;

TEST(Registries, InstancesAreProcessWide) {
    EXPECT_EQ(&UploadRegistry::instance(), &UploadRegistry::instance());
    EXPECT_EQ(&PendingTaskRegistry::instance(), &PendingTaskRegistry::instance());
    EXPECT_EQ(&IconJobRegistry::instance(), &IconJobRegistry::instance());
}

TEST(UploadRegistryTest, PartsOfOneTaskShareAnEntryUntilTheLastRelease) {
    UploadRegistry uploads;
    auto first = uploads.acquire("task-1");
    auto second = uploads.acquire("task-1");
    EXPECT_EQ(uploads.holds("task-1"), 2u);

    // release() takes the id and not a token, so the registry only counts: 2 holds become 1 and
    // the shared state lives on for both tokens.
    uploads.release("task-1");
    EXPECT_EQ(uploads.holds("task-1"), 1u);
    EXPECT_FALSE(second.is_cancelled());

    uploads.cancel("task-1");
    EXPECT_TRUE(first.is_cancelled());
    EXPECT_TRUE(second.is_cancelled());
    // Still held: a new part of the cancelled task is cancelled at once.
    EXPECT_TRUE(uploads.acquire("task-1").is_cancelled());
    // The acquisition in the expectation above took a hold too, so the count went from 1 to 2 and
    // two releases are needed to reach 0.
    uploads.release("task-1");

    uploads.release("task-1");
    EXPECT_EQ(uploads.holds("task-1"), 0u);
    // Gone: the next transfer of that id starts afresh.
    EXPECT_FALSE(uploads.acquire("task-1").is_cancelled());
}

TEST(UploadRegistryTest, ReleaseDropsTheEntryWithoutCancellingAndUnknownIdsChangeNothing) {
    UploadRegistry uploads;
    auto token = uploads.acquire("a");
    uploads.release("never-acquired");
    uploads.cancel("never-acquired");
    EXPECT_EQ(uploads.holds("a"), 1u);
    EXPECT_EQ(uploads.holds("never-acquired"), 0u);

    uploads.release("a");
    uploads.release("a");  // below zero: still nothing
    EXPECT_EQ(uploads.holds("a"), 0u);
    // The token outlives its entry and keeps the state it had: letting go is not cancelling.
    EXPECT_FALSE(token.is_cancelled());
    EXPECT_FALSE(uploads.acquire("a").is_cancelled());
    EXPECT_EQ(uploads.holds("a"), 1u);
}

TEST(UploadRegistryTest, CloseCancelsEveryEntryAndEveryLaterAcquisition) {
    UploadRegistry uploads;
    EXPECT_EQ(uploads.close_and_cancel_all(), 0u);
    // Tokens acquired while the registry is closed start out cancelled, so it is opened again
    // before the acquisitions below.
    uploads.reopen();

    auto a1 = uploads.acquire("a");
    auto a2 = uploads.acquire("a");
    auto b = uploads.acquire("b");
    EXPECT_EQ(uploads.close_and_cancel_all(), 2u);  // tasks, not holds
    EXPECT_TRUE(uploads.is_closed());
    EXPECT_TRUE(a1.is_cancelled());
    EXPECT_TRUE(a2.is_cancelled());
    EXPECT_TRUE(b.is_cancelled());
    EXPECT_EQ(uploads.holds("a"), 2u);  // entries stay until released

    auto late = uploads.acquire("c");
    EXPECT_TRUE(late.is_cancelled());
    uploads.reopen();
    EXPECT_FALSE(uploads.is_closed());
    EXPECT_TRUE(late.is_cancelled());
    // The entry made while closed was cancelled too: while held it hands out cancelled tokens.
    EXPECT_TRUE(uploads.acquire("c").is_cancelled());
    // An id without an entry gets a fresh token after reopening, unlike "c" above.
    EXPECT_FALSE(uploads.acquire("d").is_cancelled());
}

TEST(PendingTaskRegistryTest, RecordsReplacesAndSortsBySignedId) {
    PendingTaskRegistry tasks;
    ASSERT_TRUE(tasks.insert(7, "/R/seven"));
    ASSERT_TRUE(tasks.insert(3, "/R/three"));
    ASSERT_TRUE(tasks.insert(12, "/R/twelve"));
    ASSERT_TRUE(tasks.insert(-4, "/R/negative"));
    ASSERT_TRUE(tasks.insert(7, "/R/seven-again"));
    using Open = std::vector<std::pair<std::int64_t, std::string>>;
    // Ids are compared as signed numbers: as unsigned ones, -4 would be huge and come last. The
    // second insert of 7 was accepted and replaced the path, so four entries remain from five
    // inserts.
    EXPECT_EQ(tasks.sorted_open_tasks(),
              (Open{{-4, "/R/negative"}, {3, "/R/three"}, {7, "/R/seven-again"}, {12, "/R/twelve"}}));

    tasks.remove(3);
    tasks.remove(99);
    EXPECT_FALSE(tasks.contains(3));
    EXPECT_TRUE(tasks.contains(12));
    EXPECT_EQ(tasks.sorted_open_tasks().size(), 3u);
}

TEST(PendingTaskRegistryTest, ClosedRefusesNewTasksButKeepsTheOpenOnes) {
    PendingTaskRegistry tasks;
    ASSERT_TRUE(tasks.insert(1, "/a"));
    tasks.close();
    EXPECT_FALSE(tasks.insert(2, "/b"));
    // Closed also refuses a known id, so the path recorded before stays.
    EXPECT_FALSE(tasks.insert(1, "/replaced"));
    EXPECT_EQ(tasks.sorted_open_tasks(), (std::vector<std::pair<std::int64_t, std::string>>{{1, "/a"}}));
    // Removal still works while closed, so open tasks can finish.
    tasks.remove(1);
    EXPECT_FALSE(tasks.contains(1));
    tasks.reopen();
    EXPECT_TRUE(tasks.insert(2, "/b"));
    EXPECT_TRUE(tasks.contains(2));
}

TEST(IconJobRegistryTest, JobsCollectPublicNamesInListingOrder) {
    IconJobRegistry jobs;
    jobs.add_public_folder(5, "ignored");  // never registered
    EXPECT_FALSE(jobs.job(5).has_value());

    jobs.register_listing(5, "/Room");
    jobs.add_public_folder(5, "Shared");
    jobs.add_public_folder(5, "Press");
    auto job = jobs.job(5);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->listing_path, "/Room");
    EXPECT_EQ(job->public_names, (std::vector<std::string>{"Shared", "Press"}));

    jobs.register_listing(5, "/Other");  // replaces, with an empty list
    job = jobs.job(5);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->listing_path, "/Other");
    EXPECT_TRUE(job->public_names.empty());

    jobs.discard(5);
    EXPECT_FALSE(jobs.job(5).has_value());
    jobs.discard(5);  // unknown: nothing
}

TEST(IconJobRegistryTest, FinalizingTakesTheJobOut) {
    IconJobRegistry jobs;
    jobs.register_listing(6, "/Room");
    jobs.run_on_finalize(6);  // no names: dropped, no icon pass
    EXPECT_FALSE(jobs.job(6).has_value());
    jobs.run_on_finalize(6);  // already gone: nothing
    EXPECT_FALSE(jobs.job(6).has_value());
}

}  // namespace
