// The tags of markers and kept copies: each good form read back as written,
// and every field malformed or out of range refused, so that a run takes
// such a name for no marker of its own.
#include <gtest/gtest.h>

#include <string>

#include "generations/markers.h"

namespace {

TEST(MarkerTags, EveryGoodFormReadsBackAsWritten) {
    const Marker markers[] = {
        {'r', 1, 0x1a2b, 0, 0},
        {'r', 255, 0xffffffffffffffffULL, 0, 0},  // every bit of a 64-bit inode
        {'r', 3, 1, 2, 0x4d5e},                   // a restore at the limit
        {'r', 4, 7, 255, 0},                      // an in-place restore
        {'a', 3, 1, 1, 2},                        // a restore's empty marker below the limit
    };
    for (const Marker& marker : markers) {
        std::string tag = marker_tag(marker);
        Marker read;
        ASSERT_TRUE(marker_from_tag(tag, &read)) << tag;
        EXPECT_EQ(read.kind, marker.kind) << tag;
        EXPECT_EQ(read.count, marker.count) << tag;
        EXPECT_EQ(read.prepared, marker.prepared) << tag;
        EXPECT_EQ(read.restored, marker.restored) << tag;
        EXPECT_EQ(read.placed, marker.placed) << tag;
    }
    EXPECT_EQ(marker_tag({'r', 3, 0x1a2b, 0, 0}), "r3-i1a2b");
    EXPECT_EQ(marker_tag({'a', 3, 1, 2, 0x4d5e}), "a3-i1-g2-p4d5e");

    for (const KeptCopy& copy : {KeptCopy{1, 0x4d5e}, KeptCopy{255, 0}, KeptCopy{16, 0xffffffffffffffffULL}}) {
        std::string tag = kept_copy_tag(copy);
        KeptCopy read;
        ASSERT_TRUE(kept_copy_from_tag(tag, &read)) << tag;
        EXPECT_EQ(read.restored, copy.restored) << tag;
        EXPECT_EQ(read.backup, copy.backup) << tag;
    }
    EXPECT_EQ(kept_copy_tag({1, 0x4d5e}), "w1-b4d5e");
}

TEST(MarkerTags, AMalformedOrOutOfRangeFieldIsNoMarker) {
    const char* const not_markers[] = {
        "", "r", "n", "x3-i1", "R3-i1",
        "r0-i1", "r100-i1", "r-1-i1", "r3", "r3-", "r3-i", "r3-j1", "r3--i1", "r3-i1-",
        "r3-iXYZ", "r3-i1A2B", "r3-i 1", "r3-i11111111111111111",  // 17 hex digits
        "r3-i1-g0-p1", "r3-i1-g100-p1", "r3-i1-g1", "r3-i1-g1-p", "r3-i1-g1-pz", "r3-i1-p1-g1",
        "r3-i1-g1-p1-x", "r3-i1-g1-p1-g1-p1",
        "a3-i1",  // an empty marker is only ever a restore's
        "a0-i1-g1-p1",
    };
    for (const char* tag : not_markers) {
        Marker read;
        EXPECT_FALSE(marker_from_tag(tag, &read)) << '"' << tag << '"';
    }
    const char* const not_kept_copies[] = {
        "", "w", "w1", "w1-", "w1-b", "w0-b1", "w100-b1", "w1-bz", "w1-b1-c2", "w1-b1-", "b1-w1", "W1-b1",
        "w1-b11111111111111111",
    };
    for (const char* tag : not_kept_copies) {
        KeptCopy read;
        EXPECT_FALSE(kept_copy_from_tag(tag, &read)) << '"' << tag << '"';
    }
}

}  // namespace
