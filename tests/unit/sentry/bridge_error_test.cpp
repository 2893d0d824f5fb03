#include "src/bridge_error.h"

#include <gtest/gtest.h>

namespace {

using vbd::BridgeError;

struct BridgeErrorCase {
    BridgeError error;
    const char* tag;
    const char* variant;
    const char* text;
    const char* debug;
};

TEST(BridgeErrorTest, KindsHaveTheirTagsTextsAndDebugForms) {
    const BridgeErrorCase cases[] = {
        {BridgeError::cbfs_sync(-5, "Access denied"), "cbfs_sync", "CbfsSync",
         "CBFS Sync error: CBFSSyncError -5 ('Access denied')", "CbfsSync(CBFSSyncError -5 ('Access denied'))"},
        {BridgeError::config("no base"), "config", "Config", "Configuration error: no base", "Config(\"no base\")"},
        {BridgeError::operation("Can't get CBFS instance"), "operation", "Operation",
         "Operation error: Can't get CBFS instance", "Operation(\"Can't get CBFS instance\")"},
        {BridgeError::event("x"), "event", "Event", "Event handling error: x", "Event(\"x\")"},
        {BridgeError::validation("task_id must be positive"), "validation", "Validation",
         "Validation error: task_id must be positive", "Validation(\"task_id must be positive\")"},
        {BridgeError::not_initialized("y"), "not_initialized", "NotInitialized", "Initialization error: y",
         "NotInitialized(\"y\")"},
        {BridgeError::shutdown("z"), "shutdown", "Shutdown", "Error during shutdown: z", "Shutdown(\"z\")"},
        {BridgeError::upload("Upload failed with status code: 500"), "upload", "Upload",
         "Upload error: Upload failed with status code: 500", "Upload(\"Upload failed with status code: 500\")"},
        {BridgeError::operation("say \"hi\""), "operation", "Operation", "Operation error: say \"hi\"",
         "Operation(\"say \\\"hi\\\"\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vbd::bridge_error_type(c.error), c.tag);
        EXPECT_EQ(vbd::bridge_error_variant(c.error), c.variant);
        EXPECT_EQ(vbd::bridge_error_text(c.error), c.text);
        EXPECT_EQ(vbd::bridge_error_debug(c.error), c.debug);
    }
}

TEST(BridgeErrorTest, KitErrorKeepsItsSignedCode) {
    const auto error = BridgeError::cbfs_sync(-2147483647 - 1, "m");
    EXPECT_EQ(error.code, -2147483647 - 1);
    EXPECT_EQ(vbd::bridge_error_text(error), "CBFS Sync error: CBFSSyncError -2147483648 ('m')");
}

TEST(BridgeErrorTest, InvalidUtf8InTheMessageIsReplacedInTheDebugForm) {
    EXPECT_EQ(vbd::bridge_error_debug(BridgeError::event("a\xff" "b")), "Event(\"a\xEF\xBF\xBD" "b\")");
}

}  // namespace
