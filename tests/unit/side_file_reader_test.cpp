// Reading the side files back: files written by the recorder's own side-file
// writers read back exactly; damaged files keep what comes before the damage
// and say where it is.
#include "storage/side_file_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gps/gps_ring.h"
#include "platform/clock.h"
#include "core/bb_ff.h"
#include "storage/side_files.h"
#include "support/side_file_fixtures.h"
#include "support/temp_board.h"

namespace {

using testing_support::nmea;
using testing_support::Reading;

using Bytes = std::vector<std::uint8_t>;

// Built from the iterators, so zero bytes inside a file are kept. The board hands files out as
// strings while read_3gf wants bytes.
Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Gives each test a card directory, a fixed clock and the name of one recording. The recorder's
// writers fill the side files, the test fetches them from the board, and the readers get only the
// content, so damage can be made on a copy.
class SideFileReader : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock(&clock_);
    board_.mkdirs("/mnt/mmc/Torvanix/Record");
    // The name carries no extension; the side files appear beside it as .3gf and .gps.
    std::snprintf(ff_.file_date, sizeof ff_.file_date, "/mnt/mmc/Torvanix/Record/20240131_120000_N");
  }
  // The installed clock is a member of this fixture, so it has to be taken out before the fixture
  // is destroyed.
  void TearDown() override { platform::set_clock(nullptr); }

  testing_support::TempBoard board_;
  // 1706702400000 ms is 2024-01-31 12:00:00 UTC, the same moment as in the file name.
  platform::ManualClock clock_{1706702400000ULL};
  BBFileFormat ff_;
};

TEST_F(SideFileReader, AccelerometerRecordsFromTheWriterReadBackAsReadings) {
  // Readings at the edges of the 10-bit range, the zero the file stores as
  // FFFF, and the axis order the file keeps.
  const std::vector<Reading> readings = {{0, 0, 128}, {100, -50, 256}, {511, -512, -1}, {-128, 64, 130}};
  // The helper returns an empty string when it worked, otherwise a text that the assertion prints.
  // Readings are spaced 100 ms apart.
  const std::string file = testing_support::write_3gf_with_recorder(&ff_, readings, 1706702400123ULL, 100);
  ASSERT_EQ("", file);
  const std::string raw = board_.read("/mnt/mmc/Torvanix/Record/20240131_120000_N.3gf");
  // A record is 10 bytes: 4 for the time offset, then 2 for each of the three axes. The first axis
  // of record 1 is therefore at byte 4 and that of record 2 at 10 + 4 = 14.
  ASSERT_EQ(readings.size() * 10, raw.size());
  // A reading of 0 is stored as FFFF, 100 as FF9B.
  EXPECT_EQ(std::string("\xFF\xFF", 2), raw.substr(4, 2));
  // Both stored values fit -1 minus the reading, high byte first: 0 gives -1, FFFF, and 100 gives
  // -101, FF9B.
  EXPECT_EQ(std::string("\xFF\x9B", 2), raw.substr(14, 2));

  Accel3gfFile f;
  ASSERT_EQ(0, read_3gf(to_bytes(raw), &f)) << f.problem;
  ASSERT_EQ(readings.size(), f.records.size());
  for (std::size_t i = 0; i < readings.size(); ++i) {
    SCOPED_TRACE(i);
    // Offsets count from the first record and not from the wall clock: although the first reading
    // was taken at ...123 ms, the file starts at 0 and goes on with 100, 200 and 300.
    EXPECT_EQ(i * 100, f.records[i].offset_ms);
    EXPECT_EQ(readings[i].x, f.records[i].x);
    EXPECT_EQ(readings[i].y, f.records[i].y);
    EXPECT_EQ(readings[i].z, f.records[i].z);
  }
}

TEST_F(SideFileReader, DamagedAccelerometerFilesKeepTheRecordsBeforeTheDamage) {
  ASSERT_EQ("", testing_support::write_3gf_with_recorder(&ff_, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, 1706702400000ULL, 100));
  const std::string good = board_.read("/mnt/mmc/Torvanix/Record/20240131_120000_N.3gf");
  ASSERT_EQ(30u, good.size());
  // Record 3 starts at byte 20; after its 4 offset bytes x is at 24 and y at 26, the byte changed
  // below.
  std::string out_of_range = good;
  out_of_range[26] = 0x12;  // record 3's y: far outside 10 bits
  std::string first_not_zero = good;
  // Byte 3 belongs to the first record's offset. A file is recognised by that offset being 0, so
  // one changed byte here loses all the records, while the same damage further on costs only what
  // follows it.
  first_not_zero[3] = 7;
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t kept;
    const char* says;
  };
  // Record numbers in the messages start at 1 and byte positions at 0. Cut to 27 bytes, the file
  // keeps two whole records and 7 bytes are left over; 40 zeros after 30 good bytes are reported
  // once, as record 4 at byte 30. An empty file counts as undamaged with no records.
  const Case cases[] = {
      {"empty (cut before the first flush)", "", 0, nullptr},
      {"clean", good, 3, nullptr},
      {"cut inside the last record", good.substr(0, 27), 2, "cut off: the last 7 bytes"},
      {"zeros behind the records (a cut write)", good + std::string(40, '\0'), 3, "record 4 at byte 30"},
      {"an axis out of range", out_of_range, 2, "record 3 at byte 20"},
      {"a first record that does not start at 0", first_not_zero, 0, "not an accelerometer file"},
      {"text", "Hello, this is certainly not an accelerometer file.\n", 0, "not an accelerometer file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Accel3gfFile f;
    const int r = read_3gf(to_bytes(c.bytes), &f);
    // Checked for failures too: read_3gf returns -1 and still hands over the records it read
    // before the damage.
    EXPECT_EQ(c.kept, f.records.size());
    if (c.says == nullptr) {
      EXPECT_EQ(0, r);
      EXPECT_FALSE(f.damaged);
    } else {
      EXPECT_EQ(-1, r);
      EXPECT_TRUE(f.damaged);
      EXPECT_NE(std::string::npos, f.problem.find(c.says)) << f.problem;
    }
  }
}

TEST_F(SideFileReader, GpsBlocksFromTheWriterReadBackWithPositionSpeedAndFix) {
  // The rows step around the limits of a fix: HDOP 3.5 is still accepted and 3.6 is not, and
  // quality 6 is refused even with a good HDOP of 0.9.
  const std::vector<testing_support::GpsSecond> seconds = {
      {1706702400250ULL, "120000.000", "A", 3730.0, 12700.0, 10.0, "1", "0.9"},
      {1706702401250ULL, "120001.000", "A", 3730.01, 12700.02, 20.0, "2", "3.5"},
      {1706702402250ULL, "120002.000", "A", 3730.02, 12700.04, 20.0, "6", "0.9"},  // estimated: no fix
      {1706702403250ULL, "120003.000", "A", 3730.03, 12700.06, 20.0, "1", "3.6"},  // HDOP too high
      {1706702404250ULL, "120004.000", "V", 0, 0, 0, "0", ""},                    // no fix at all
  };
  ASSERT_EQ("", testing_support::write_gps_with_recorder(&ff_, seconds));
  const std::string text = board_.read("/mnt/mmc/Torvanix/Record/20240131_120000_N.gps");
  ASSERT_NE(std::string::npos, text.find("[1706702400250]$GPRMC,120000.000,A,"));

  GpsFile f;
  ASSERT_EQ(0, read_gps(text, &f)) << (f.problems.empty() ? "" : f.problems[0]);
  ASSERT_EQ(seconds.size(), f.blocks.size());
  // The writer stores four sentences for each second, so five seconds give 20 sentences in five
  // blocks.
  EXPECT_EQ(seconds.size() * 4, f.sentences);
  const GpsBlock& b = f.blocks[0];
  EXPECT_EQ(1706702400250ULL, b.tag_ms);
  EXPECT_TRUE(b.has_utc);
  // This time comes from the sentence and lacks the 250 ms of the tag, which is the recorder's own
  // time of writing it down.
  EXPECT_EQ(1706702400000LL, b.utc_ms);  // 2024-01-31 12:00:00 UTC
  // NMEA writes degrees and minutes together: 3730.0 is 37 degrees and 30 minutes, so 37.5
  // degrees.
  EXPECT_NEAR(37.5, b.latitude, 1e-9);
  EXPECT_NEAR(127.0, b.longitude, 1e-9);
  EXPECT_NEAR(10.0, b.speed_knots, 1e-9);
  EXPECT_EQ(8, b.satellites);
  EXPECT_EQ(3, b.gsa_mode);
  EXPECT_NEAR(45.5, b.altitude_m, 1e-9);
  const bool fix[] = {true, true, false, false, false};
  for (std::size_t i = 0; i < seconds.size(); ++i) EXPECT_EQ(fix[i], f.blocks[i].fix) << "block " << i;
  EXPECT_FALSE(f.blocks[4].has_position);
}

TEST_F(SideFileReader, DamagedGpsTextIsSkippedAndNamed) {
  const std::string rmc = nmea("GPRMC,120000.000,A,3730.0000,N,12700.0000,E,10.0,90.0,310124,,,A");
  const std::string gga = nmea("GPGGA,120000.000,3730.0000,N,12700.0000,E,1,08,0.9,45.5,M,20.1,M,,");
  // Sentences with the same time tag form one block, so this text and the next one make two blocks
  // of two sentences each.
  const std::string block = "[1000]" + rmc + "\n\n[1000]" + gga + "\n\n";
  const std::string next = "[2000]" + rmc + "\n\n[2000]" + gga + "\n\n";
  std::string bad_sum = next;
  // Flips one bit in the first checksum digit of the RMC sentence. The GGA sentence with the same
  // tag stays whole, which is why the case still expects two blocks.
  bad_sum[bad_sum.find('*') + 1] ^= 1;
  struct Case {
    const char* name;
    std::string text;
    std::size_t blocks;
    const char* says;
  };
  // Damage costs the sentence it hits and not the block, as long as another sentence with that tag
  // is whole: cutting 30 characters off the end breaks the last GGA, but its RMC keeps block 2.
  // The binary line is the only one tagged 3000, so no block comes of it.
  const Case cases[] = {
      {"clean", block + next, 2, nullptr},
      {"empty", "", 0, nullptr},
      {"garbage between blocks", block + "%%%garbage%%%\n" + next, 2, "not a tagged NMEA sentence"},
      {"a checksum that does not match", block + bad_sum, 2, "checksum does not match"},
      {"cut inside the last sentence", block + next.substr(0, next.size() - 30), 2, "cut off"},
      {"binary bytes", block + std::string("[3000]$GP\x01\x02\xff,1\n\n", 16) + next, 2, "characters NMEA"},
      {"a broken time tag", block + "[12x4]" + rmc + "\n\n" + next, 2, "not a tagged NMEA sentence"},
      {"zeros from a cut write", block + std::string(64, '\0'), 1, "not a tagged NMEA sentence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GpsFile f;
    const int r = read_gps(c.text, &f);
    EXPECT_EQ(c.blocks, f.blocks.size());
    std::size_t fixes = 0;
    // Adding the bool counts the blocks with a fix.
    for (const GpsBlock& b : f.blocks) fixes += b.fix;
    // Whatever was skipped, every whole block still counts as a fix.
    EXPECT_GE(fixes, c.blocks == 0 ? 0u : 1u);
    if (c.says == nullptr) {
      EXPECT_EQ(0, r);
      EXPECT_TRUE(f.problems.empty());
    } else {
      EXPECT_EQ(-1, r);
      // Asserted because the next line reads the first entry, which has to name the damage.
      ASSERT_FALSE(f.problems.empty());
      EXPECT_NE(std::string::npos, f.problems[0].find(c.says)) << f.problems[0];
    }
  }
}

// Latitude takes two digits of degrees and longitude three, then minutes below 60: "00030.0000" W
// is 0 degrees 30 minutes west, -0.5, while "373.0000" is a digit short. 91 degrees of latitude
// and 181 of longitude are out of range, and the hemisphere letter must suit the axis, so E on a
// latitude is refused.
TEST(NmeaDegrees, TakesOnlyWellFormedValues) {
  struct Case {
    const char* value;
    const char* hemisphere;
    bool longitude;
    bool ok;
    double degrees;
  };
  const Case cases[] = {
      {"3730.0000", "N", false, true, 37.5},  {"3500.0000", "S", false, true, -35.0},
      {"12700.0000", "E", true, true, 127.0}, {"00030.0000", "W", true, true, -0.5},
      {"3730", "N", false, true, 37.5},       {"373.0000", "N", false, false, 0},
      {"3760.0000", "N", false, false, 0},    {"9100.0000", "N", false, false, 0},
      {"3730.0000", "E", false, false, 0},    {"3730.00.00", "N", false, false, 0},
      {"37a0.0000", "N", false, false, 0},    {"", "N", false, false, 0},
      {"18100.0000", "E", true, false, 0},    {"3730.0000", "", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " " + c.hemisphere);
    double v = 0;
    EXPECT_EQ(c.ok, nmea_degrees(c.value, c.hemisphere, c.longitude, &v));
    // As with the durations, the output is looked at only after success.
    if (c.ok) {
      EXPECT_NEAR(c.degrees, v, 1e-9);
    }
  }
}

}  // namespace
