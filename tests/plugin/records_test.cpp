/*
 * Checks that the plug-in's type text is exactly 36 characters long.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "plugin/exports.h"

namespace varnel {
namespace {

TEST(Exports, PluginTypeIsAGuidText) { EXPECT_EQ(std::strlen(GetPlugInType()), 36u); }

}  // namespace
}  // namespace varnel
