/*
 * Checks how deletions are collected into sequences by top-level folder, called a room, and
 * reduced to the fewest events worth reporting. Most tests drive the steps by hand: add deletions
 * to a local list of sequences, analyse or process it, and compare the emitted events with a
 * table. Others queue events to the background thread and watch its timing through the emitted
 * JSON and the log. The last group feeds renames through the same channel and checks that pending
 * deletions are reported at their current path. Task ids stand for the order in which the kit
 * raised the events, and that order decides which moves apply to a deletion.
 */
#include "src/cbfs_bridge/events/delete_debounce.h"

#include "src/logging_plugin.h"

#include "events_fixture.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace {

namespace ev = vbd::cbfs_bridge::events;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vbd::logging_plugin::redact_path;

// Turns the flag into the item type, so the tables can describe a deletion by its path and a bool.
ev::FileSystemEvent deletion(std::int64_t id, const std::string& path, bool folder) {
    return ev::new_simple_event(id, path, ev::kind::DeleteItem{folder ? ev::ItemType::Folder : ev::ItemType::File});
}

// Puts a comma between items and none at the ends, so an empty list gives an empty string.
std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
    return out;
}

// "SingleFolder /R/F", "Mixed /R/A | /R/y", ...
std::string describe(const ev::DeleteSequenceAnalysis& verdict) {
    if (auto* v = std::get_if<ev::analysis::SingleFolder>(&verdict)) return "SingleFolder " + v->folder;
    if (auto* v = std::get_if<ev::analysis::MultipleFolders>(&verdict)) return "MultipleFolders " + join(v->folders);
    if (std::holds_alternative<ev::analysis::IndividualFiles>(verdict)) return "IndividualFiles";
    // The last alternative is taken without a test, so any verdict not handled above makes
    // std::get throw and fails the test.
    const auto& mixed = std::get<ev::analysis::Mixed>(verdict);
    return "Mixed " + join(mixed.folders) + " | " + join(mixed.files);
}

// Adds readers for emitted deletions and log lines, used both after direct calls and while polling
// the background thread.
class DeleteDebounce : public events_test::EventsFixture {
protected:
    // Emitted delete events as "path#taskid:itemType".
    std::vector<std::string> deleted() {
        std::vector<std::string> out;
        for (const auto& [name, text] : app.emitted_text_copy()) {
            auto json = nlohmann::json::parse(text);
            // Other event types share the same record, so they are skipped here. The order of
            // emission is kept, and the tests compare it.
            if (name != "file_system_events" || json["type"] != "delete_item") continue;
            out.push_back(json["path"].get<std::string>() + "#" + json["taskid"].get<std::string>() + ":" +
                          json["itemType"].get<std::string>());
        }
        return out;
    }
    bool logged(const std::string& fragment) {
        for (const auto& line : logs.lines())
            if (line.find(fragment) != std::string::npos) return true;
        return false;
    }
};

struct Deletion {
    std::string path;
    bool folder;
};

// One list of deletions with the result expected at two stages: the verdict on each sequence, and
// the events emitted once the sequences are processed.
struct SequenceCase {
    const char* name;
    std::vector<Deletion> deletions;     // task ids 1, 2, ... in this order
    std::vector<std::string> verdicts;   // one per sequence, in creation order
    std::vector<std::string> emitted;    // "path#taskid:itemType" in order
};

// A deletion below a deleted folder is covered by it, whichever was reported first, and the
// survivors keep the order they came in. In "nested and unrelated folders with files in each",
// /R/C (4) and /R/A (5) remain. Folder /R/A/B and the two files x and z are covered, and the loose
// /R/q (6) is reported by itself. Covering goes by whole path components, so /R/A does not cover
// /R/AB/x. A repeated path is reported once, under its first task id.
const std::vector<SequenceCase> kSequenceCases = {
    {"folder tree, subfolder reported first",
     {{"/R/F/a", false}, {"/R/F/G/b", false}, {"/R/F/G", true}, {"/R/F", true}},
     {"SingleFolder /R/F"},
     {"/R/F#4:folder"}},
    {"folder tree, top folder reported first",
     {{"/R/F", true}, {"/R/F/G", true}, {"/R/F/G/b", false}, {"/R/F/a", false}},
     {"SingleFolder /R/F"},
     {"/R/F#1:folder"}},
    {"loose files in one room", {{"/R/c", false}, {"/R/a", false}, {"/R/b", false}}, {"IndividualFiles"},
     {"/R/c#1:file", "/R/a#2:file", "/R/b#3:file"}},
    {"files in two rooms", {{"/R1/a", false}, {"/R2/b", false}, {"/R1/c", false}},
     {"IndividualFiles", "IndividualFiles"},
     {"/R1/a#1:file", "/R1/c#3:file", "/R2/b#2:file"}},
    {"sibling empty folders", {{"/R/A", true}, {"/R/B", true}}, {"MultipleFolders /R/A,/R/B"},
     {"/R/A#1:folder", "/R/B#2:folder"}},
    {"one empty folder", {{"/R/A", true}}, {"SingleFolder /R/A"}, {"/R/A#1:folder"}},
    {"nested folders without files", {{"/R/A/B", true}, {"/R/A", true}}, {"SingleFolder /R/A"}, {"/R/A#2:folder"}},
    {"nested folders, outer one first", {{"/R/A", true}, {"/R/A/B", true}}, {"SingleFolder /R/A"},
     {"/R/A#1:folder"}},
    {"folder with its file plus a loose file", {{"/R/A/x", false}, {"/R/A", true}, {"/R/y", false}},
     {"Mixed /R/A | /R/y"},
     {"/R/A#2:folder", "/R/y#3:file"}},
    {"a covering folder does not swallow an unrelated one", {{"/R/A", true}, {"/R/C", true}, {"/R/A/x", false}},
     {"MultipleFolders /R/A,/R/C"},
     {"/R/A#1:folder", "/R/C#2:folder"}},
    {"a loose file before a folder keeps entry order", {{"/R/y", false}, {"/R/A/x", false}, {"/R/A", true}},
     {"Mixed /R/A | /R/y"},
     {"/R/y#1:file", "/R/A#3:folder"}},
    {"nested and unrelated folders with files in each",
     {{"/R/A/B/x", false}, {"/R/C/z", false}, {"/R/A/B", true}, {"/R/C", true}, {"/R/A", true}, {"/R/q", false}},
     {"Mixed /R/C,/R/A | /R/q"},
     {"/R/C#4:folder", "/R/A#5:folder", "/R/q#6:file"}},
    {"a shared name prefix is not containment", {{"/R/A", true}, {"/R/AB/x", false}},
     {"Mixed /R/A | /R/AB/x"},
     {"/R/A#1:folder", "/R/AB/x#2:file"}},
    {"the same folder twice", {{"/R/A", true}, {"/R/A", true}}, {"SingleFolder /R/A"}, {"/R/A#1:folder"}},
    {"the same file twice, spelled differently", {{"/R/a", false}, {"/R//a", false}, {"/R/b", false}},
     {"IndividualFiles"},
     {"/R/a#1:file", "/R/b#3:file"}},
    {"paths without a room get a sequence each", {{"R/x", false}, {"R/y", false}, {"/", true}},
     {"IndividualFiles", "IndividualFiles", "SingleFolder /"},
     {"R/x#1:file", "R/y#2:file", "/#3:folder"}},
};

TEST_F(DeleteDebounce, AnalysesAndEmitsEachSequenceCase) {
    for (const auto& c : kSequenceCases) {
        SCOPED_TRACE(c.name);
        {
            // Empties the fixture's record under its lock, so that each case sees its own events
            // alone.
            std::lock_guard lock(app.emit_mutex);
            app.emitted.clear();
            app.emitted_text.clear();
        }
        std::vector<ev::DeleteSequence> sequences;
        std::int64_t id = 0;
        // The id is raised before use, so the first deletion of a case gets task 1, as the tables
        // expect.
        for (const auto& d : c.deletions) ev::add_to_delete_sequence(sequences, deletion(++id, d.path, d.folder));

        std::vector<std::string> verdicts;
        for (const auto& sequence : sequences) {
            auto verdict = ev::analyze_delete_sequence(sequence);
            // Needed before the value is read. A failure here ends the whole test, not just this
            // case.
            ASSERT_TRUE(verdict.ok());
            verdicts.push_back(describe(verdict.value()));
        }
        // One verdict per sequence also checks the grouping: a deletion put into the wrong room
        // changes the length of this list.
        EXPECT_EQ(verdicts, c.verdicts);

        ev::process_delete_sequences(sequences);
        EXPECT_EQ(deleted(), c.emitted);
    }
}

// A deletion in another room falls between two of the same room, and must not split that room's
// sequence in two.
TEST_F(DeleteDebounce, GroupsByRoomAndLogsWhatIsSuppressed) {
    std::vector<ev::DeleteSequence> sequences;
    ev::add_to_delete_sequence(sequences, deletion(1, "/R/F/a", false));
    ev::add_to_delete_sequence(sequences, deletion(2, "/Other/z", false));
    ev::add_to_delete_sequence(sequences, deletion(3, "/R/F/G/b", false));
    ev::add_to_delete_sequence(sequences, deletion(4, "/R/F/G", true));
    ev::add_to_delete_sequence(sequences, deletion(5, "/R/F", true));
    ASSERT_EQ(sequences.size(), 2u);
    ASSERT_TRUE(sequences[0].root.has_value());
    EXPECT_EQ(*sequences[0].root, "/R");
    EXPECT_EQ(sequences[0].entries.size(), 4u);
    // Entries keep the order of arrival. Index 3 is task 5, the top folder, since task 2 went to
    // the other sequence.
    EXPECT_TRUE(sequences[0].entries[3].is_folder);
    EXPECT_FALSE(sequences[0].entries[0].is_folder);
    // The first sequence was opened earlier but got the latest deletion (task 5), so its time
    // can't be before that of the second.
    EXPECT_GE(sequences[0].last_added, sequences[1].last_added);
    EXPECT_TRUE(logged(fmt::format("[Delete_Debounce] Adding event path {} to existing sequence: {} (now 4 items)",
                                   redact_path("/R/F"), redact_path("/R"))));
    EXPECT_TRUE(logged(fmt::format("[Delete_Debounce] Starting new delete sequence #2 with path: {}",
                                   redact_path("/Other"))));

    ev::process_delete_sequences(sequences);
    // Sequences are processed in the order they were opened, so /R comes first although its
    // surviving deletion was raised after the one in /Other.
    EXPECT_EQ(deleted(), (std::vector<std::string>{"/R/F#5:folder", "/Other/z#2:file"}));
    // Counts files only: /R/F/a and /R/F/G/b make 2, while the covered subfolder /R/F/G is left
    // out.
    EXPECT_TRUE(logged(fmt::format(
        "[Delete_Debounce] Folder deletion {} - emitting folder delete event, suppressing 2 file event(s)",
        redact_path("/R/F"))));

    std::vector<ev::DeleteSequence> lone;
    // A path without a leading slash has no room, so the sequence gets no root and the log names
    // it "unknown".
    ev::add_to_delete_sequence(lone, deletion(6, "relative", false));
    EXPECT_FALSE(lone[0].root.has_value());
    EXPECT_TRUE(logged("[Delete_Debounce] Starting new delete sequence #1 with path: unknown"));
}

// A sequence without entries can't be judged. Processing has to log the reason and emit nothing
// rather than guess.
TEST_F(DeleteDebounce, EmptySequenceIsSkippedWithAnError) {
    ev::DeleteSequence empty;
    auto verdict = ev::analyze_delete_sequence(empty);
    ASSERT_FALSE(verdict.ok());
    EXPECT_EQ(verdict.error(), "No delete events found in sequence");

    std::vector<ev::DeleteSequence> sequences{empty};
    ev::process_delete_sequences(sequences);
    EXPECT_TRUE(deleted().empty());
    EXPECT_TRUE(logged("[Delete_Debounce] Failed to analyze delete sequence: No delete events found in sequence - "
                       "skipping all events to avoid incorrect deletions"));
}

TEST_F(DeleteDebounce, FailedEmissionIsLoggedAndTheRestStillGoes) {
    {
        std::lock_guard lock(app.emit_mutex);
        // Every emission in this test is meant to fail with this text, so the log is the only
        // place to see what was tried.
        app.emit_error = "window gone";
    }
    std::vector<ev::DeleteSequence> sequences;
    ev::add_to_delete_sequence(sequences, deletion(1, "/R/a", false));
    ev::add_to_delete_sequence(sequences, deletion(2, "/R/b", false));
    ev::process_delete_sequences(sequences);
    int failures = 0;
    for (const auto& line : logs.lines())
        if (line.find("Failed to emit delete event: ") != std::string::npos) ++failures;
    // Two failures show that the second file was still tried after the first one failed. Stopping
    // early would give 1.
    EXPECT_EQ(failures, 2);
}

struct NormalizeCase {
    const char* path;
    bool ok;
    // Holds the room when the path is accepted, and the error text when it is not.
    const char* answer;
};

TEST(DeleteDebounceNormalize, AnswersTheTopLevelPathOrWhyNot) {
    // Repeated slashes and "." components are passed over, so "//R//x" and "/./R/x" both give
    // "/R". A first component of ".." counts as having none, so "/../R" is refused instead of
    // being resolved to "/R".
    const NormalizeCase cases[] = {
        {"/RoomA/Sub/file.txt", true, "/RoomA"},
        {"/R", true, "/R"},
        {"//R//x", true, "/R"},
        {"/./R/x", true, "/R"},
        {"", false, "Path is empty"},
        {"R/x", false, "Path must be absolute (start with '/')"},
        {"./R", false, "Path must be absolute (start with '/')"},
        {"C:\\R\\x", false, "Path must be absolute (start with '/')"},
        {"/", false, "Path has no component after root"},
        {"/../R", false, "Path has no component after root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = ev::normalize_delete_path(c.path);
        ASSERT_EQ(result.ok(), c.ok);
        // Picks the half of the result that exists. The assertion above has already made sure that
        // it matches the expected outcome.
        EXPECT_EQ(c.ok ? result.value() : result.error(), c.answer);
    }
}

TEST(DeleteDebounceQueue, FailsWithoutTheEventHandle) {
    // Runs without the fixture, so a handle set by an earlier test has to be cleared first.
    ev::testing::reset_event_handle();
    auto queued = ev::queue_delete_event(deletion(1, "/R/a", false));
    ASSERT_FALSE(queued.ok());
    EXPECT_EQ(queued.error().kind, vbd::BridgeError::Kind::Event);
    EXPECT_EQ(queued.error().message, "AppHandle not initialized for CBFS events");
}

// A deletion nobody will report must not be made locally: the kit's handler answers it failed.
TEST_F(DeleteDebounce, SendToAnEndedThreadFails) {
    // The receiver is moved into a local that dies at once. This closes the channel, and the send
    // below has to report that as an error.
    auto [sender, receiver] = vbd::cbfs_bridge::make_channel<ev::DeleteMessage>();
    { auto gone = std::move(receiver); }
    data->delete_sender = sender;
    auto queued = ev::queue_delete_event(deletion(1, "/R/a", false));
    ASSERT_FALSE(queued.ok());
    EXPECT_EQ(queued.error().message, "Failed to send delete event to debouncer: sending on a closed channel");
    EXPECT_TRUE(logged("Failed to send delete event to debouncer: sending on a closed channel"));
}

// Sequences by room; `age` is the time since each one's last deletion.
struct AgedSequence {
    const char* path;
    std::chrono::milliseconds age;
};

// Gives the sequences, each holding one deletion, an age and states which are emitted and which
// stay open.
struct ExpiryCase {
    const char* name;
    std::vector<AgedSequence> sequences;  // task ids 1, 2, ... in this order
    bool ending;                          // the channel disconnected
    std::vector<std::string> emitted;
    std::vector<std::string> still_open;  // rooms, when not ending
    // Null where the case has no log line to check.
    const char* log;
};

// An age of exactly 2000ms counts as expired, while 1999ms does not. Each sequence is judged
// alone, so /C at 2000ms goes out although /B before it is still open. When the channel ends, the
// expired ones are still emitted but the open ones are dropped, since a sequence cut short could
// still lack the folder or files that would change its verdict.
const std::vector<ExpiryCase> kExpiryCases = {
    {"an open sequence does not hold back expired ones",
     {{"/A/x", 2500ms}, {"/B/x", 100ms}, {"/C/x", 2000ms}},
     false,
     {"/A/x#1:file", "/C/x#3:file"},
     {"/B"},
     "[Delete_Debounce] 2 sequence(s) expired after 2000ms, 1 still open."},
    {"nothing expired yet", {{"/A/x", 1999ms}}, false, {}, {"/A"}, nullptr},
    {"ending emits expired sequences and drops open ones",
     {{"/A/x", 100ms}, {"/B/x", 3000ms}, {"/C/x", 10ms}},
     true,
     {"/B/x#2:file"},
     {},
     "[Delete_Debounce] Remaining 2 delete sequences are skipped to avoid deleting files incorrectly"},
    {"ending with everything expired drops nothing",
     {{"/A/x", 2000ms}},
     true,
     {"/A/x#1:file"},
     {},
     "[Delete_Debounce] Remaining 0 delete sequences are skipped to avoid deleting files incorrectly"},
};

TEST_F(DeleteDebounce, ProcessesOnlyExpiredSequences) {
    for (const auto& c : kExpiryCases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(app.emit_mutex);
            app.emitted.clear();
            app.emitted_text.clear();
        }
        // Read once and passed in as the current time, so the ages are exact and the 1999ms case
        // doesn't depend on how fast the test runs.
        const auto now = Clock::now();
        std::vector<ev::DeleteSequence> sequences;
        std::int64_t id = 0;
        for (const auto& s : c.sequences) {
            ev::add_to_delete_sequence(sequences, deletion(++id, s.path, false));
            // The last sequence is the one just added to, because no room occurs twice within a
            // case.
            sequences.back().last_added = now - s.age;
        }
        if (c.ending)
            ev::end_delete_sequences(sequences, now);
        else
            ev::process_expired_delete_sequences(sequences, now);
        EXPECT_EQ(deleted(), c.emitted);
        std::vector<std::string> open;
        for (const auto& sequence : sequences) open.push_back(sequence.root.value_or("?"));
        // For the ending cases the expected list is empty, so this also checks that the dropped
        // sequences are removed.
        EXPECT_EQ(open, c.still_open);
        if (c.log != nullptr) {
            EXPECT_TRUE(logged(c.log));
        }
    }
}

// A move onto `path` takes out the sequences with a deletion at, above or below it.
TEST_F(DeleteDebounce, SequencesAMoveOntoAPathWaitsForAreProcessedAtOnce) {
    struct TouchCase {
        const char* path;
        std::vector<std::string> emitted;
        std::vector<std::string> still_open;
    };
    // A match takes out the whole sequence, so /R/y is emitted along with /R/draft. Moving onto /Q
    // matches because /Q/f lies below it, and /R/draft/sub/x matches because a deleted folder lies
    // above it. /R/drafts shares just a name prefix, and /R/z just the room, so neither takes
    // anything out.
    const std::vector<TouchCase> cases = {
        {"/R/draft", {"/R/draft#1:folder", "/R/y#2:file"}, {"/Q"}},
        {"/R/draft/sub/x", {"/R/draft#1:folder", "/R/y#2:file"}, {"/Q"}},
        {"/Q", {"/Q/f#3:file"}, {"/R"}},
        {"/R/drafts", {}, {"/R", "/Q"}},
        {"/R/z", {}, {"/R", "/Q"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        app.emitted_text.clear();
        std::vector<ev::DeleteSequence> sequences;
        ev::add_to_delete_sequence(sequences, deletion(1, "/R/draft", true));
        ev::add_to_delete_sequence(sequences, deletion(2, "/R/y", false));
        ev::add_to_delete_sequence(sequences, deletion(3, "/Q/f", false));
        ev::process_delete_sequences_touching(sequences, c.path);
        EXPECT_EQ(deleted(), c.emitted);
        std::vector<std::string> open;
        for (const auto& sequence : sequences) open.push_back(sequence.root.value_or("?"));
        EXPECT_EQ(open, c.still_open);
    }
}

// Eight deletions 300ms apart take about 2400ms, so /R2/z runs out at about 2000ms while /R is
// still growing. The burst is longer than the two-second wait, and each new deletion has to renew
// the wait of its own sequence and leave the other's alone.
TEST_F(DeleteDebounce, ThreadProcessesEachSequenceTwoSecondsAfterItsLastDeletion) {
    // The other room's deletion expires while the burst is still growing.
    const auto first = Clock::now();
    ASSERT_TRUE(ev::queue_delete_event(deletion(10, "/R2/z", false)).ok());
    const std::vector<Deletion> burst = {{"/R/F/a", false}, {"/R/F/b", false}, {"/R/F/c", false},
                                         {"/R/F/G/d", false}, {"/R/F/G/e", false}, {"/R/F/G/f", false},
                                         {"/R/F/G", true},    {"/R/F", true}};
    std::int64_t id = 10;
    for (const auto& d : burst) {
        std::this_thread::sleep_for(300ms);
        // The check is skipped once 1900ms have passed, as /R2/z may be reported from then on.
        if (Clock::now() < first + 1900ms) {
            ASSERT_TRUE(deleted().empty()) << "processed too early";
        }
        ASSERT_TRUE(ev::queue_delete_event(deletion(++id, d.path, d.folder)).ok());
    }
    const auto last = Clock::now();
    EXPECT_EQ(deleted(), (std::vector<std::string>{"/R2/z#10:file"}));
    EXPECT_TRUE(logged("[Delete_Debounce] 1 sequence(s) expired after 2000ms, 1 still open."));
    // Measured from the last deletion and stopped 100ms short of two seconds, so a timer counted
    // from the start of the burst fails here.
    while (Clock::now() < last + 1900ms) {
        ASSERT_EQ(deleted().size(), 1u) << "processed too early";
        std::this_thread::sleep_for(20ms);
    }
    while (deleted().size() < 2 && Clock::now() < last + 3s) std::this_thread::sleep_for(20ms);
    EXPECT_GE(Clock::now() - last, 2s);
    // Ids count on from 10, so the eighth deletion of the burst, the top folder, is task 18 and
    // covers the seven before it.
    EXPECT_EQ(deleted(), (std::vector<std::string>{"/R2/z#10:file", "/R/F#18:folder"}));
}

TEST_F(DeleteDebounce, ThreadDropsOpenSequencesWhenDisconnected) {
    ASSERT_TRUE(ev::queue_delete_event(deletion(1, "/R/a", false)).ok());
    // Assigning an empty sender lets go of the fixture's own, which disconnects the channel while
    // the sequence is well short of its two seconds.
    data->delete_sender = ev::DeleteSender();
    const auto deadline = Clock::now() + 2s;
    const std::string line =
        "[Delete_Debounce] Remaining 1 delete sequences are skipped to avoid deleting files incorrectly";
    while (!logged(line) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(logged("[Delete_Debounce] Delete debouncer channel disconnected, exiting thread"));
    EXPECT_TRUE(logged(line));
    // An unfinished sequence is dropped at shutdown, because a deletion reported from half a burst
    // might be the wrong one.
    EXPECT_TRUE(deleted().empty());
}

ev::FileSystemEvent move_of(std::int64_t id, const std::string& from, const std::string& to) {
    return ev::new_move_item_event(id, from, to, ev::ItemType::Folder);
}

// Lists events in the order of arrival, which may differ from the order of their task ids.
struct FollowCase {
    const char* name;
    std::vector<ev::FileSystemEvent> channel;  // in the order the debouncer receives them
    std::vector<std::string> emitted;          // "path#taskid:itemType" in order
};

// Deletions follow every rename or move the kit raised after them, whichever reaches
// the debouncer first; one raised after a move already names the path it was raised at.
TEST_F(DeleteDebounce, PendingDeletionsFollowLaterMovesWhateverTheOrderTheyArriveIn) {
    // A deletion follows moves with a higher task id than its own, even if they arrived before it.
    // With moves 3 (/R/B to /R/C) and 2 (/R/A to /R/B) around deletion 1 of /R/A/f, the path
    // becomes /R/B/f and then /R/C/f, although move 2 arrives last. Deletion 3 in /R/Specs stays
    // put, because it was raised after move 2. A refused move comes as a second event with the
    // same id and the paths swapped, which brings the deletion back to /R/S/f.
    const std::vector<FollowCase> cases = {
        {"rm f, then mv of its folder",
         {deletion(1, "/R/Specs/hello.txt", false), move_of(2, "/R/Specs", "/R/archive")},
         {"/R/archive/hello.txt#1:file"}},
        {"rm f, then mv of its folder, the move reaching us first",
         {move_of(2, "/R/Specs", "/R/archive"), deletion(1, "/R/Specs/hello.txt", false)},
         {"/R/archive/hello.txt#1:file"}},
        {"mv of the folder, then rm f at its new path",
         {move_of(2, "/R/Specs", "/R/archive"), deletion(3, "/R/archive/hello.txt", false)},
         {"/R/archive/hello.txt#3:file"}},
        {"a new item at the old path, removed after the move, arriving before it",
         {deletion(3, "/R/Specs/new.txt", false), move_of(2, "/R/Specs", "/R/archive")},
         {"/R/Specs/new.txt#3:file"}},
        {"rm -r of a subfolder, then mv of its folder",
         {deletion(1, "/R/S/sub/a", false), deletion(2, "/R/S/sub/b", false), deletion(3, "/R/S/sub", true),
          move_of(4, "/R/S", "/R/A")},
         {"/R/A/sub#3:folder"}},
        {"two moves one after the other, both after the deletion, the first arriving last",
         {move_of(3, "/R/B", "/R/C"), deletion(1, "/R/A/f", false), move_of(2, "/R/A", "/R/B")},
         {"/R/C/f#1:file"}},
        {"a move refused and put back",
         {deletion(1, "/R/S/f", false), move_of(2, "/R/S", "/R/T"), move_of(2, "/R/T", "/R/S")},
         {"/R/S/f#1:file"}},
        {"moved into another room, it joins that room's sequence",
         {deletion(1, "/R/S/f", false), deletion(2, "/Q/g", false), move_of(3, "/R/S", "/Q/S")},
         {"/Q/S/f#1:file", "/Q/g#2:file"}},
        {"a sibling sharing a name prefix does not follow", {deletion(1, "/R/SS/f", false), move_of(2, "/R/S", "/R/T")},
         {"/R/SS/f#1:file"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app.emitted_text.clear();
        std::vector<ev::DeleteSequence> sequences;
        // Keeps the moves seen so far for deletions that arrive after them. It is new for each
        // case, because the cases reuse the same ids and paths.
        ev::MoveLog moves;
        for (const auto& event : c.channel) ev::take_delete_channel_event(sequences, moves, event);
        // Processes the sequences right away, so the paths are checked without waiting for them to
        // expire.
        ev::process_delete_sequences(sequences);
        EXPECT_EQ(deleted(), c.emitted);
    }
}

TEST_F(DeleteDebounce, ThreadReportsADeletionAtTheFolderItsFolderWasRenamedTo) {
    ASSERT_TRUE(ev::queue_delete_event(deletion(1, "/R/Specs/hello.txt", false)).ok());
    std::this_thread::sleep_for(100ms);
    // Moves go through the same channel as deletions, so the one thread sees both and can correct
    // a pending path before reporting it. The deletion is still waiting here, as just 100ms have
    // gone by.
    ASSERT_TRUE(data->delete_sender.send(move_of(2, "/R/Specs", "/R/archive")).ok());
    // Leaves room for the two-second wait, with the rest as slack for a slow machine.
    const auto deadline = Clock::now() + 4s;
    while (deleted().empty() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(deleted(), std::vector<std::string>{"/R/archive/hello.txt#1:file"});
}

}  // namespace
