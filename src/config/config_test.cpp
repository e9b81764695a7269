/*
 * Pins the exact default document in YAML and compact JSON, so that key order, spelling and
 * omitted settings cannot change unnoticed.
 */
#include <gtest/gtest.h>

#include "config/config.h"

namespace vashel {
namespace {

TEST(ConfigDocument, DefaultDocumentInBothForms) {
    EXPECT_EQ(*serialize_config_yaml(default_config()),
              "version: 2\ngroups: []\nconnections: []\nappearanceSettings: {}\n");
    EXPECT_EQ(dump_compact(serialize_config_json(default_config())),
              R"({"version":2,"groups":[],"connections":[],"appearanceSettings":{}})");
}

}  // namespace
}  // namespace vashel
