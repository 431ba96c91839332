// dashcam-export's parts: finding recordings on a card, the CSV and GPX it
// writes, the shocks it marks, and the report's escaping and links.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/side_file_fixtures.h"
#include "tools/duration_text.h"
#include "tools/export_card.h"
#include "tools/export_formats.h"
#include "tools/export_media.h"
#include "tools/export_report.h"

namespace {

namespace fs = std::filesystem;

// Owns a fresh directory under /tmp for one test. Tests hold it as a local, so the destructor
// removes the tree on scope exit, also when a failed ASSERT returns early. Paths taken from it are
// dead after that.
class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/dashcam-export-test-XXXXXX";
    path_ = ::mkdtemp(templ);
  }
  ~TempDir() {
    // The error_code overload reports a failed removal through ec. The throwing overload would end
    // the whole test program if it threw here, since destructors are noexcept by default.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Creates the missing parent directories first, so a test can name a deep path such as
  // Torvanix/Record/x.mp4 at once. The stream is a temporary, so the content is flushed and closed
  // before the path is returned. Touching an existing file replaces its content.
  std::string touch(const std::string& rel, const std::string& content = "") const {
    const fs::path p = fs::path(path_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p.string();
  }

 private:
  std::string path_;
};

std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character after the last hit, not after its end, so overlapping hits
  // count too: "aa" is found twice in "aaa".
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Splits at newlines without keeping them. A final newline adds no empty row, but an empty line in
// the middle is kept: "a\n\nb\n" gives "a", "" and "b". The row counts in the CSV tests depend on
// this.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < s.size()) {
    const std::size_t nl = s.find('\n', at);
    out.push_back(s.substr(at, nl - at));
    // Without a further newline, substr has already taken the rest of the text. Leaving here
    // matters because npos + 1 wraps to 0 and would start again from the beginning.
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

// Builds a GpsFile by writing the seconds as block text and parsing that with read_gps, so the
// tests get what the reader makes of a file, not hand-filled fields. It returns a value, so it can
// use EXPECT but not ASSERT: after a parse error the test goes on with whatever f holds.
GpsFile gps_of(const std::vector<testing_support::GpsSecond>& seconds) {
  std::string text;
  for (const auto& s : seconds) text += testing_support::gps_block_text(s);
  GpsFile f;
  EXPECT_EQ(0, read_gps(text, &f));
  return f;
}

// Lays out a small card and points the search at its root, at the camera's folder and at the
// record folder; the three must give the same card and the same two recordings. The nine files
// collapse to two because mp4, 3gf, gps and repaired copy of one base name form one recording,
// while notes.txt and holiday.mp4 drop out.
TEST(ExportCard, FindsTheRecordingsWhereverTheUserPoints) {
  TempDir t;
  t.touch("Torvanix/Config/config.ini");
  t.touch("Torvanix/Record/20240131_120000_N.mp4");
  t.touch("Torvanix/Record/20240131_120000_N.3gf");
  t.touch("Torvanix/Record/20240131_120000_N.gps");
  t.touch("Torvanix/Record/20240131_115900_E.mp4");
  t.touch("Torvanix/Record/20240131_115900_E.repaired.mp4");
  t.touch("Torvanix/Record/20240131_115900_E.3gf");
  t.touch("Torvanix/Record/notes.txt");
  t.touch("Torvanix/Record/holiday.mp4");  // not the camera's: not on a card scan
  const std::string record = t.path() + "/Torvanix/Record";

  for (const std::string& path : {t.path(), t.path() + "/Torvanix", record}) {
    SCOPED_TRACE(path);
    CardScan scan;
    std::string error;
    // ASSERT rather than EXPECT here and on the size, because the lines below index recordings[0]
    // and recordings[1].
    ASSERT_TRUE(find_recordings(path, &scan, &error)) << error;
    ASSERT_EQ(2u, scan.recordings.size());
    // lexically_normal compares the paths as text, with dots and doubled separators folded, so a
    // different spelling of the same folder does not fail the test.
    EXPECT_EQ(fs::path(t.path() + "/Torvanix").lexically_normal(), fs::path(scan.card).lexically_normal());
    // The _E file of 11:59 was created after the _N file of 12:00, so its first place comes from
    // sorting by recording time and not from creation order.
    const RecordingFiles& e = scan.recordings[0];  // earlier in time first
    EXPECT_EQ("20240131_115900_E", e.base);
    EXPECT_EQ('E', e.category);
    EXPECT_FALSE(e.mp4.empty());
    EXPECT_FALSE(e.repaired.empty());
    EXPECT_TRUE(e.gps.empty());
    EXPECT_EQ("2024-01-31", e.date_text());
    EXPECT_EQ("11:59:00", e.time_text());
    EXPECT_FALSE(scan.recordings[1].gps.empty());
  }

  // One recording, by any of its files or its name without extension; a
  // file of another name is taken as it is.
  for (const std::string& one : {record + "/20240131_120000_N.3gf", record + "/20240131_120000_N",
                                 record + "/20240131_120000_N.mp4", record + "/holiday.mp4"}) {
    SCOPED_TRACE(one);
    CardScan scan;
    std::string error;
    ASSERT_TRUE(find_recordings(one, &scan, &error)) << error;
    ASSERT_EQ(1u, scan.recordings.size());
  }

  struct Bad {
    std::string path;
    const char* says;
  };
  // Each path fails for its own reason: 130000_N was never created, 115900_E exists but has no
  // .gps, a repaired copy is not accepted as a recording of its own, and Config holds just the ini
  // file.
  const Bad bad[] = {
      {record + "/20240131_130000_N.mp4", "no such recording"},
      {record + "/20240131_115900_E.gps", "no such file"},
      {record + "/20240131_115900_E.repaired.mp4", "a repaired copy"},
      {t.path() + "/Torvanix/Config", "no recordings found"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.path);
    CardScan scan;
    std::string error;
    EXPECT_FALSE(find_recordings(b.path, &scan, &error));
    // Looks for a fragment of the message, so the text around it, such as the path, may change
    // freely.
    EXPECT_NE(std::string::npos, error.find(b.says)) << error;
  }
}

// The accepted names cover the last second of a day, midnight and the categories N, P and M. The
// rejected ones each break one rule: month 13, hour 24, unknown category X, a dash for the first
// underscore, a seven-digit date and a surplus letter at the end.
TEST(ExportCard, CameraNamesOnly) {
  const struct {
    const char* name;
    bool ok;
  } cases[] = {{"20240131_235959_N", true}, {"20240131_000000_P", true}, {"20240131_000000_M", true},
               {"20241301_000000_E", false}, {"20240131_240000_E", false}, {"20240131_000000_X", false},
               {"20240131-000000_N", false}, {"2024013_000000_N", false},  {"20240131_000000_NN", false}};
  for (const auto& c : cases) {
    RecordingFiles r;
    EXPECT_EQ(c.ok, parse_recording_name(c.name, &r)) << c.name;
  }
}

// Checks the conversion at 128 counts per g: -128 gives -1.000, 130 gives 1.015625, written 1.016,
// and 511 gives 3.992. The last record lies 61.250 s after 23:59:59, so its clock must carry over
// midnight into 1 February.
TEST(ExportFormats, AccelerometerCsvIsInGOnTheCameraClock) {
  Accel3gfFile f;
  // A record is the offset in milliseconds followed by x, y and z in counts.
  f.records = {{0, 0, -128, 128}, {100, 256, 0, 130}, {61250, -512, 511, 64}};
  RecordingFiles r;
  ASSERT_TRUE(parse_recording_name("20240131_235959_N", &r));
  const auto rows = lines(accel_csv(f, r.start_local_ms(), kDefaultCountsPerG));
  ASSERT_EQ(4u, rows.size());  // header and three rows
  EXPECT_EQ("time,offset_s,x_g,y_g,z_g", rows[0]);
  EXPECT_EQ("2024-01-31T23:59:59.000,0.000,0.000,-1.000,1.000", rows[1]);
  EXPECT_EQ("2024-01-31T23:59:59.100,0.100,2.000,0.000,1.016", rows[2]);
  EXPECT_EQ("2024-02-01T00:01:00.250,61.250,-4.000,3.992,0.500", rows[3]);
  // Another scale, and no clock for a file of another name.
  EXPECT_EQ(",0.000,0.000,-0.500,0.500", lines(accel_csv(f, 0, 256))[1]);
}

TEST(ExportFormats, GpsCsvHasARowPerSecondAndGpxOnlyTheFixes) {
  // Positions are degrees and minutes run together: 3730.0 is 37 degrees 30 minutes, or 37.5. The
  // two fixes before the gap and the one after it lie 0.03 minutes apart, so a track length of
  // 55.6 m also shows that the stretch across the missing fix is not added; with it the sum would
  // be about 111 m.
  const GpsFile f = gps_of({
      {1706702400250ULL, "120000.000", "A", 3730.0, 12700.0, 10.0, "1", "0.9"},
      {1706702401250ULL, "120001.000", "A", 3730.03, 12700.0, 10.0, "1", "0.9"},
      {1706702402250ULL, "120002.000", "V", 0, 0, 0, "0", ""},
      {1706702403250ULL, "120003.000", "A", 3730.06, 12700.0, 20.0, "2", "1.2"},
  });
  const auto rows = lines(gps_csv(f));
  ASSERT_EQ(5u, rows.size());
  EXPECT_EQ("camera_time,utc_time,latitude,longitude,speed_kmh,course_deg,fix,quality,satellites,hdop,altitude_m",
            rows[0]);
  EXPECT_EQ("2024-01-31T12:00:00.250,2024-01-31T12:00:00.000Z,37.5000000,127.0000000,18.5,90.0,1,1,8,0.9,45.5",
            rows[1]);
  // The second without a fix keeps its row, so the CSV has no hole in time. Latitude, longitude
  // and hdop are empty there instead of zero, which would read as a real place off Africa.
  EXPECT_EQ("2024-01-31T12:00:02.250,2024-01-31T12:00:02.000Z,,,0.0,90.0,0,0,8,,45.5", rows[3]);

  // The angle brackets in the name are there to show that it is escaped as XML text.
  const std::string gpx = gpx_track(f, "20240131_120000_<N>");
  EXPECT_NE(std::string::npos, gpx.find("<gpx version=\"1.0\""));
  EXPECT_NE(std::string::npos, gpx.find("<name>20240131_120000_&lt;N&gt;</name>"));
  EXPECT_EQ(3u, count(gpx, "<trkpt "));
  EXPECT_EQ(2u, count(gpx, "<trkseg>"));  // the second without a fix splits the track
  EXPECT_EQ(count(gpx, "<trkseg>"), count(gpx, "</trkseg>"));
  // 10 knots in m/s; GPX 1.0's order of elements inside a point.
  EXPECT_NE(std::string::npos,
            gpx.find("<trkpt lat=\"37.5000000\" lon=\"127.0000000\"><ele>45.5</ele><time>2024-01-31T12:00:00.000Z"
                     "</time><course>90.0</course><speed>5.14</speed><fix>3d</fix><sat>8</sat><hdop>0.9</hdop>"
                     "</trkpt>"));
  EXPECT_NE(std::string::npos, gpx.find("<fix>dgps</fix>"));
  // 0.03 minutes of latitude is about 55.6 m.
  EXPECT_NEAR(55.6, track_length_m(f), 0.5);

  // With no fix at all the result is an empty string, not a GPX document without points, so a
  // caller can tell that there is nothing to write.
  const GpsFile none = gps_of({{1000, "120002.000", "V", 0, 0, 0, "0", ""}});
  EXPECT_EQ("", gpx_track(none, "x"));
  EXPECT_EQ(0u, fix_count(none));
}

// Still, with road noise, and a jolt of about 2.5 g on x at 3 s.
std::vector<Accel3gfRecord> drive_with_jolt(int jolt_counts, std::size_t at = 30) {
  std::vector<Accel3gfRecord> r;
  for (std::size_t i = 0; i < 60; ++i) {
    // Repeatable noise from -5 to 5, the same on every run: i = 0, 1, 2 give -5, 2, -2. The inner
    // cast to int comes before the subtraction, because i is unsigned and 0 - 5 would wrap. z
    // stays at 128, the 1 g of gravity.
    const auto noise = static_cast<std::int16_t>(static_cast<int>(i * 7 % 11) - 5);
    r.push_back({static_cast<std::uint32_t>(i * 100), noise, static_cast<std::int16_t>(-noise), 128});
  }
  // The jolt lands on record `at` and half of it on the next, so `at` may be 58 at most. With 320
  // counts at record 30, x goes from 0 to 316, about 2.47 g; the noise there is -4.
  r[at].x = static_cast<std::int16_t>(r[at].x + jolt_counts);
  r[at + 1].x = static_cast<std::int16_t>(r[at + 1].x + jolt_counts / 2);
  return r;
}

// Runs the shock rule over synthetic drives and compares the index of the record where each shock
// starts. A jolt of 320 also makes large changes as it fades over records 31 and 32, yet one shock
// is expected: neighbouring hits belong to the same shock.
TEST(ExportFormats, ShocksAreWhereTheCameraRuleFires) {
  const ShockThresholds normal = default_thresholds(false);
  EXPECT_EQ(114, normal.x);
  EXPECT_EQ(37, default_thresholds(true).z);
  struct Case {
    const char* name;
    std::vector<Accel3gfRecord> records;
    ShockThresholds t;
    std::vector<std::size_t> at;
  };
  auto two = drive_with_jolt(320);
  // The second jolt is on z, 200 counts above gravity at 5.5 s, so this case also shows that
  // another axis can fire and that 2.5 s is enough to separate two shocks.
  two[55].z = 128 + 200;
  // A jolt of 95 raises x from 0 to 91, below 114. Zero on the three axes together switches
  // detection off, while zero on x alone is a real threshold: it fires at record 1, the first that
  // has a predecessor to differ from, and the unbroken noise after it stays one shock.
  const Case cases[] = {
      {"a 2.5 g jolt", drive_with_jolt(320), normal, {30}},
      {"road noise only", drive_with_jolt(0), normal, {}},
      {"just under the threshold", drive_with_jolt(95), normal, {}},
      {"two jolts 2.5 s apart", two, normal, {30, 55}},
      {"detection off (0, 0, 0)", drive_with_jolt(320), {0, 0, 0}, {}},
      {"a negative threshold never fires", drive_with_jolt(320), {-1, 500, 500}, {}},
      {"threshold 0 on x fires at any change of x", drive_with_jolt(0), {0, 500, 500}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Shock> s = find_shocks(c.records, c.t, kDefaultCountsPerG);
    ASSERT_EQ(c.at.size(), s.size());
    for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(c.at[i], s[i].index);
  }
  const std::vector<Shock> s = find_shocks(drive_with_jolt(320), normal, kDefaultCountsPerG);
  ASSERT_EQ(1u, s.size());
  EXPECT_NEAR(2.5, s[0].peak_g, 0.1);
}

TEST(ExportFormats, ThresholdsComeFromTheCardsConfiguration) {
  TempDir t;
  t.touch("Torvanix/Config/config.ini", "NormalRecordTime=1\nNORMALSENSOR1=50\nNORMALSENSOR3=100\n PARKINGSENSOR2=0\n"
                                        "NORMALSENSOR2=900\nlongkey_sec=3\n");
  ShockThresholds normal{}, parking{};
  ASSERT_TRUE(card_thresholds(t.path() + "/Torvanix", &normal, &parking));
  EXPECT_EQ(76, normal.x);   // (100 - 50) * 1.28 + 12
  EXPECT_EQ(101, normal.y);  // out of range: the camera's fallback 30
  EXPECT_EQ(12, normal.z);   // most sensitive
  EXPECT_EQ(140, parking.y);  // least sensitive
  EXPECT_EQ(37, parking.x);   // default
  EXPECT_FALSE(card_thresholds(t.path() + "/nowhere", &normal, &parking));
  // The failed call still writes its outputs: normal.x was 76 from the card above and is back at
  // the default 114, so no value of an earlier card stays behind.
  EXPECT_EQ(114, normal.x);
}

// The length is rounded to whole seconds before it is split into fields. That is why 59.5 becomes
// 1:00 and not 0:60, and 3599.4 stays 59:59 without an hour field. Negative lengths and NaN give
// 0:00.
TEST(ExportFormats, LengthsReadAsAPlayerShowsThem) {
  const struct {
    double s;
    const char* text;
  } cases[] = {{0, "0:00"},      {0.4, "0:00"},     {0.5, "0:01"},        {34.1, "0:34"},   {59.5, "1:00"},
               {61.0, "1:01"},   {60.96, "1:01"},   {3599.4, "59:59"},    {3600, "1:00:00"}, {3723, "1:02:03"},
               {-5, "0:00"},     {std::nan(""), "0:00"}};
  for (const auto& c : cases) EXPECT_EQ(c.text, duration_text(c.s)) << c.s;
}

// GPS seconds at 37°30' N 127°00' E, one a second from tag `from`, at these
// speeds in knots; a negative speed is a second without a fix.
GpsFile seconds_at(std::uint64_t from, const std::vector<double>& knots, double north_minutes_per_s = 0.005) {
  std::vector<testing_support::GpsSecond> g;
  for (std::size_t i = 0; i < knots.size(); ++i) {
    char utc[32];
    std::snprintf(utc, sizeof utc, "1200%02zu.000", i % 60);
    // A second without a fix still takes its place on the time line: the tag advances by 1000 ms
    // either way, so indexes into `knots` match indexes of seconds.
    if (knots[i] < 0) {
      g.push_back({from + i * 1000, utc, "V", 0, 0, 0, "0", ""});
    } else {
      // The step is added to the minutes part of the latitude, about 9.3 m north per second by
      // default. The sum must stay below 3760, since minutes end at 60.
      g.push_back({from + i * 1000, utc, "A", 3730.0 + north_minutes_per_s * static_cast<double>(i), 12700.0, knots[i],
                   "1", "0.9"});
    }
  }
  return gps_of(g);
}

TEST(ExportFormats, OverSpeedsAreWhereTheCameraAlertFires) {
  // 54.0 knots are 100.008 km/h (100 cut: not over 100), 54.6 are 101.1,
  // 62.1 are 115.0; in mph 52.1 knots are 59.95, 53.2 are 61.2.
  struct Case {
    const char* name;
    std::vector<double> knots;
    SpeedAlert alert;
    std::vector<std::size_t> first;
    std::vector<int> top;
  };
  // In the first case seconds 1 and 2 form one stretch whose top is the faster, 115, and second 4
  // starts another. The alert is unit and limit: unit 0 compares in km/h, 1 in mph, and 2 gives no
  // alert whatever the limit. Speeds are cut, not rounded, so 100.008 km/h counts as 100.
  const Case cases[] = {
      {"km/h: two stretches", {54.0, 54.6, 62.1, 54.0, 54.6}, {0, 100}, {1, 4}, {115, 101}},
      {"exactly the limit is not over", {54.0, 54.0}, {0, 100}, {}, {}},
      {"a second without a fix ends a stretch", {54.6, -1, 54.6}, {0, 100}, {0, 2}, {101, 101}},
      {"mph with the mile limit", {52.1, 53.2, 53.2}, {1, 60}, {1}, {61}},
      {"no alert", {62.1, 62.1}, {2, 100}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto over = find_over_speeds(seconds_at(1000, c.knots), c.alert);
    ASSERT_EQ(c.first.size(), over.size());
    for (std::size_t i = 0; i < over.size(); ++i) {
      EXPECT_EQ(c.first[i], over[i].first);
      EXPECT_EQ(c.top[i], over[i].top);
    }
  }
}

TEST(ExportFormats, PositionAtAMomentOfTheDrive) {
  // Fixes at 1 s and 2 s, none at 3 s, the next at 9 s.
  const GpsFile f = gps_of({{1000, "120001.000", "A", 3730.0, 12700.0, 10.0, "1", "0.9"},
                            {2000, "120002.000", "A", 3730.06, 12700.06, 10.0, "1", "0.9"},
                            {3000, "120003.000", "V", 0, 0, 0, "0", ""},
                            {9000, "120009.000", "A", 3731.2, 12701.2, 10.0, "1", "0.9"}});
  const struct {
    std::uint64_t ms;
    bool found;
    double lat, lon;
  } cases[] = {
      {1500, true, 37.5005, 127.0005},  // halfway between two fixes a second apart
      {2000, true, 37.501, 127.001},    // on a fix
      {3900, true, 37.501, 127.001},    // the fix 1.9 s before (the next is 5.1 s away)
      {4100, false, 0, 0},              // no fix within 2 s, nor two fixes 3 s apart around it
      {0, true, 37.5, 127.0},           // the first fix, 1 s later
      {11500, false, 0, 0},             // 2.5 s after the last
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    double lat = 0, lon = 0;
    ASSERT_EQ(c.found, position_at(f, c.ms, &lat, &lon));
    // Without a position there are no coordinates to compare; the zeros in those table rows are
    // placeholders.
    if (!c.found) continue;
    EXPECT_NEAR(c.lat, lat, 1e-6);
    EXPECT_NEAR(c.lon, lon, 1e-6);
  }
  // The two escapes are the UTF-8 bytes of the degree sign. The space after \xb0 must stay: an E
  // directly behind it would be read as another hex digit. The sign of the number becomes the
  // letter, so -33.8688 prints as 33.86880 S.
  EXPECT_EQ("37.50050\xc2\xb0 N, 127.00050\xc2\xb0 E", position_text(37.5005, 127.0005));
  EXPECT_EQ("33.86880\xc2\xb0 S, 151.20930\xc2\xb0 E", position_text(-33.8688, 151.2093));
  EXPECT_EQ("51.50000\xc2\xb0 N, 0.12000\xc2\xb0 W", position_text(51.5, -0.12));
}

// The unit decides which limit key is read, so in the second case 60 is taken and 100 ignored. A
// bad value falls back on its own: an out-of-range limit becomes 0 with the unit kept, and an
// out-of-range unit becomes 2 with the limit kept.
TEST(ExportFormats, SpeedAlertComesFromTheCardsConfiguration) {
  const struct {
    const char* ini;
    int unit, limit;
  } cases[] = {
      {"SpeedAlert=0\nkmLimit=100\n", 0, 100},
      {"SpeedAlert=1\nkmLimit=100\nmileLimit=60\n", 1, 60},  // mph: the mile limit
      {"SpeedAlert=0\nkmLimit=400\n", 0, 0},                 // out of range: the camera's 0
      {"SpeedAlert=0\n  kmLimitKmh=80\n", 0, 80},            // the camera matches keys by their start
      {"SpeedAlert=7\nkmLimit=100\n", 2, 100},               // out of range: no alert
      {"NormalRecordTime=1\n", 2, 0},                        // the defaults
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    // A new card for each case, so no configuration is left over from the one before.
    TempDir t;
    t.touch("Torvanix/Config/config.ini", c.ini);
    CardRules r;
    ASSERT_TRUE(card_rules(t.path() + "/Torvanix", &r));
    EXPECT_EQ(c.unit, r.speed.unit);
    EXPECT_EQ(c.limit, r.speed.limit);
    EXPECT_EQ(114, r.normal.x);
  }
  CardRules none;
  EXPECT_FALSE(card_rules("/nonexistent-card", &none));
  EXPECT_EQ(2, none.speed.unit);
}

// A recording of the camera's with its start on the camera's clock.
ReportRecording recording(const std::string& name, double length_s) {
  // Fills in what a scan of a complete recording would have found. No test creates the /card
  // paths, so code that uses this object has to work from its fields alone.
  ReportRecording r;
  EXPECT_TRUE(parse_recording_name(name, &r.files));
  r.files.base = name;
  r.files.mp4 = "/card/" + name + ".mp4";
  r.scanned = true;
  r.state = Mp4FileState::Complete;
  r.length_s = length_s;
  r.video_href = "Record/" + name + ".mp4";
  // Events get their wall-clock time from this start, taken from the file name; the GPS tags used
  // with it are on the same clock.
  r.has_start = true;
  r.start_local_ms = r.files.start_local_ms();
  return r;
}

// Goes through the reasons a recording can have, then renders one of them. Offsets count from the
// file's start: the jolt is at record 30, so 3.0 s, and the GPS seconds are at 0.25, 1.25 and so
// on, which puts the over-speed at index 5 at 5.25 s and 12:00:05.
TEST(ExportReport, EventsSayWhyWhenAndWhere) {
  CardRules rules = default_rules();
  rules.speed = SpeedAlert{0, 100};
  const std::uint64_t noon = 1706702400000ULL;  // 2024-01-31 12:00:00 "as if UTC"
  struct Case {
    const char* name;
    std::string file;
    int jolt;                  // counts on x at 3 s, 0 none
    std::vector<double> knots;  // a second each from the start (+250 ms)
    // An empty string stands for a recording with no reason found; the loop then looks for the
    // explanatory sentence instead of an exact text.
    const char* recorded_for;
    std::vector<std::string> lines;  // "clock what" of each event
  };
  // The jolt of 60 lifts x by 56 counts, 0.4 g: over the parking threshold of 37 but under the
  // normal 114, hence "while parked". The parking and manual files get their event at 5 s from the
  // category alone, with no jolt or GPS in the data.
  const Case cases[] = {
      {"an event file with both", "20240131_120000_E", 320, {54.0, 54.0, 54.0, 54.0, 54.0, 62.1, 62.1, 54.0},
       "a shock and an over-speed",
       {"12:00:03 shock 2.5 g on the x axis", "12:00:05 over-speed 115 km/h, limit 100 km/h"}},
      {"an over-speed says so (not 'shocks none')", "20240131_120000_E", 0, {54.0, 54.0, 54.6, 54.6},
       "an over-speed", {"12:00:02 over-speed 101 km/h, limit 100 km/h"}},
      {"over the limit from the first second", "20240131_120000_E", 0, {62.1, 62.1}, "an over-speed",
       {"12:00:00 over-speed 115 km/h, limit 100 km/h, over the limit from the start"}},
      {"a jolt under the normal but over the parking thresholds", "20240131_120000_E", 60, {}, "a shock",
       {"12:00:03 shock 0.4 g on the x axis while parked"}},
      {"a normal file with a jolt", "20240131_120000_N", 320, {}, "continuous recording",
       {"12:00:03 shock 2.5 g on the x axis"}},
      {"a parking file", "20240131_120000_P", 0, {}, "motion while parked",
       {"12:00:05 motion in front of the camera while parked"}},
      {"a manual file", "20240131_120000_M", 0, {}, "the button", {"12:00:05 button pressed (a manual recording)"}},
      {"an event file with nothing found", "20240131_120000_E", 0, {54.0}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportRecording r = recording(c.file, 60);
    r.accel_read = true;
    r.accel.records = drive_with_jolt(c.jolt);
    // With no speeds gps_read stays false, and the check further down then demands events without
    // a position.
    if (!c.knots.empty()) {
      r.gps_read = true;
      r.gps = seconds_at(noon + 250, c.knots);
    }
    find_events(&r, rules, kDefaultCountsPerG);
    if (*c.recorded_for) {
      EXPECT_EQ(c.recorded_for, r.recorded_for);
    } else {
      EXPECT_NE(std::string::npos, r.recorded_for.find("no shock or over-speed")) << r.recorded_for;
    }
    std::vector<std::string> lines;
    for (const ReportEvent& e : r.events) lines.push_back(clock_text(e.local_ms) + " " + e.what);
    // Compares whole lists, so a surplus event or a wrong order fails as well as a missing one.
    EXPECT_EQ(c.lines, lines);
    for (const ReportEvent& e : r.events) {
      EXPECT_TRUE(e.has_clock);
      // Where there was GPS, the place: on the way north, 0.005' a second.
      EXPECT_EQ(r.gps_read, e.has_position);
      if (e.has_position) {
        // The first fix is at 0.25 s, hence the subtraction. The shock at 3.0 s lies between two
        // fixes: 2.75 steps of 0.005 minutes give 37.500229, shown on the page as 37.50023.
        EXPECT_NEAR(37.5 + 0.005 / 60 * (e.t_s - 0.25), e.latitude, 1e-6) << e.what;
      }
    }
  }

  // On the page: the line's clock, reason, place and a link into the video
  // at the moment; the chart marks both events and the track holds them.
  ReportInput in;
  in.recordings.push_back(recording("20240131_120000_E", 60));
  // The reference stays valid because nothing is added to the vector afterwards; a push_back could
  // move the element.
  ReportRecording& r = in.recordings.back();
  r.accel_read = true;
  r.accel.records = drive_with_jolt(320);
  r.gps_read = true;
  r.gps = seconds_at(noon + 250, {54.0, 54.0, 54.0, 54.0, 54.0, 62.1, 62.1, 54.0});
  find_events(&r, rules, kDefaultCountsPerG);
  const std::string html = render_report(in);
  EXPECT_NE(std::string::npos,
            html.find("<span class=\"clock\">12:00:03</span> <strong class=\"why\">shock 2.5 g on the x axis</strong>"))
      << html;
  EXPECT_NE(std::string::npos, html.find("37.50023\xc2\xb0 N, 127.00000\xc2\xb0 E</span> &middot; <a class=\"seek\" "
                                         "href=\"Record/20240131_120000_E.mp4#t=3.0\" data-t=\"3.0\">play from 0:03</a>"))
      << html;
  EXPECT_NE(std::string::npos, html.find("href=\"Record/20240131_120000_E.mp4#t=5.2\""));
  EXPECT_EQ(1u, count(html, "<g class=\"shock\">"));
  EXPECT_EQ(1u, count(html, "<g class=\"event overspeed\">"));
  EXPECT_EQ(2u, count(html, "class=\"event-mark "));
  EXPECT_NE(std::string::npos, html.find("<dt>recorded for</dt><dd>a shock and an over-speed</dd>"));
  EXPECT_NE(std::string::npos, html.find("<dt>start</dt><dd>37.50000\xc2\xb0 N, 127.00000\xc2\xb0 E</dd>"));
  EXPECT_NE(std::string::npos, html.find("<dt>end</dt><dd>37.50058\xc2\xb0 N, 127.00000\xc2\xb0 E</dd>"));
  // What the page's script moves: the chart's cursor (with the chart's
  // time axis) and the track's dot (with the seconds of each fix).
  EXPECT_NE(std::string::npos, html.find("data-x0=\"36.0\" data-x1=\"430.0\" data-t1=\"60.000\""));
  EXPECT_EQ(1u, count(html, "<line class=\"cursor\""));
  EXPECT_EQ(1u, count(html, "<circle class=\"now\""));
  // 11 is the length of the searched text data-path=" so the slice starts at the first point and
  // ends before the closing quote. Each point begins with its seconds from the start of the video.
  const std::size_t path_at = html.find("data-path=\"") + 11;
  const std::string path = html.substr(path_at, html.find('"', path_at) - path_at);
  EXPECT_EQ(0u, path.find("0.25,"));
  EXPECT_EQ(7u, count(path, " "));  // a point for each of the 8 fixes
  EXPECT_NE(std::string::npos, path.find(" 7.25,"));
}

// The extent of the first polyline of an SVG, in its pixels.
void polyline_extent(const std::string& svg, double* width, double* height) {
  // Finds the track line first and then the points attribute after it, so another polyline earlier
  // in the SVG is not measured by mistake. The 8 is the length of points=" including the quote.
  const std::size_t at = svg.find("points=\"", svg.find("class=\"track-line\""));
  const std::string pts = svg.substr(at + 8, svg.find('"', at + 8) - at - 8);
  // The limits start inside out, so the first point sets both the minimum and the maximum.
  double min_x = 1e9, max_x = -1e9, min_y = 1e9, max_y = -1e9;
  std::size_t i = 0;
  while (i < pts.size()) {
    double x = 0, y = 0;
    int used = 0;
    // %n stores how many characters were read and is not counted in the result, so 2 means a full
    // pair. The advance below adds 1 for the space between points.
    if (std::sscanf(pts.c_str() + i, "%lf,%lf%n", &x, &y, &used) != 2) break;
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
    i += static_cast<std::size_t>(used) + 1;
  }
  *width = max_x - min_x;
  *height = max_y - min_y;
}

// Two tracks of five fixes, four steps each, 140 m and 1400 m long, are drawn with one common
// scale. Checked are the ratio of their heights, the direction, and the scale bar against its own
// label. The scale is metres per pixel, as the division in the bar check shows.
TEST(ExportReport, TracksAreDrawnToOneScaleNorthUp) {
  // 0.14 km and 1.4 km due north (a minute of latitude is 1853 m).
  ReportInput in;
  in.recordings.push_back(recording("20240131_120000_N", 60));
  in.recordings.push_back(recording("20240131_120100_N", 60));
  in.recordings[0].gps_read = true;
  in.recordings[0].gps = seconds_at(1000, {10, 10, 10, 10, 10}, 140.0 / 1853.2 / 4);
  in.recordings[1].gps_read = true;
  in.recordings[1].gps = seconds_at(1000, {10, 10, 10, 10, 10}, 1400.0 / 1853.2 / 4);
  EXPECT_NEAR(140, track_length_m(in.recordings[0].gps), 1);

  // Computed once from the whole set; a scale per recording would make a short trip look as long
  // as a long one.
  const double scale = map_scale(in.recordings);
  std::vector<double> heights;
  for (const ReportRecording& r : in.recordings) {
    const std::string svg = track_svg(r, scale);
    double w = 0, h = 0;
    polyline_extent(svg, &w, &h);
    EXPECT_NEAR(0, w, 0.2);
    heights.push_back(h);
    // North up: the end (square) above the start (circle).
    const double start_y = std::stod(svg.substr(svg.find("cy=\"", svg.find("<circle cx=")) + 4));
    const double end_y = std::stod(svg.substr(svg.find("y=\"", svg.find("<rect x=", svg.find("track-line"))) + 3));
    EXPECT_LT(end_y, start_y);
    // The scale bar says what its length is at this scale.
    const std::size_t bar = svg.find("<g class=\"scale-bar\"><path d=\"M12.0,173.0 V178.0 H");
    ASSERT_NE(std::string::npos, bar) << svg;
    // 50 is the length of the literal searched for above, so the number read is where the bar's
    // horizontal line ends. The bar starts at x = 12, which is subtracted below. Changing that
    // literal means changing this offset too.
    const double bar_end = std::stod(svg.substr(bar + 50));
    const std::string label = svg.substr(svg.find('>', svg.find("<text", bar)) + 1);
    // stod reads the leading number and stops at the unit. " km<" counts only when it comes before
    // the label's first '<'; otherwise it belongs to later text, or is npos, and the number is in
    // metres.
    const double metres = std::stod(label) * (label.find(" km<") < label.find('<') ? 1000 : 1);
    EXPECT_NEAR(metres / scale, bar_end - 12, 0.1) << label;
  }
  // Ten times as long is drawn ten times as long; the longer one fits its
  // box (190 high, 30 of it for the scale bar).
  EXPECT_NEAR(10.0, heights[1] / heights[0], 0.2);
  EXPECT_LE(heights[1], 146.1);
  EXPECT_GE(heights[1], 140);
}

// Renders the same cut-off recording with and without a repaired copy. The state stays CutOff both
// times; video_is_repaired and the link decide which wording appears, and the phrases of one form
// must not show up in the other. 34.1 s must read 0:34 in both.
TEST(ExportReport, ARepairedRecordingSaysSoOnce) {
  for (const bool repaired : {false, true}) {
    SCOPED_TRACE(repaired ? "with the repaired copy" : "cut off");
    ReportInput in;
    in.recordings.push_back(recording("20240131_120008_N", 34.1));
    ReportRecording& r = in.recordings.back();
    r.state = Mp4FileState::CutOff;
    r.video_frames = 1023;
    r.video_is_repaired = repaired;
    r.video_href = repaired ? "Record/20240131_120008_N.repaired.mp4" : "";
    const std::string html = render_report(in);
    const std::string article = html.substr(html.find("<article"), html.find("</article>") - html.find("<article"));
    if (repaired) {
      EXPECT_EQ(1u, count(article, "class=\"state repaired\"")) << article;
      // The '<' at the end matches the file name as visible text but not inside the link's
      // attribute, where a quote follows it.
      EXPECT_EQ(1u, count(article, "20240131_120008_N.repaired.mp4<")) << article;  // named once
      for (const char* stale : {"would recover", "plays below", "dashcam-repair", "state cut"}) {
        EXPECT_EQ(std::string::npos, html.find(stale)) << stale;
      }
      EXPECT_EQ(std::string::npos, article.find("class=\"N cut\""));
      EXPECT_NE(std::string::npos, html.find("1 repaired"));
      EXPECT_EQ(std::string::npos, html.find("cut off,"));
      EXPECT_NE(std::string::npos, article.find("<video "));
    } else {
      EXPECT_NE(std::string::npos, article.find("a repair would recover 0:34, 1023 video frames")) << article;
      EXPECT_NE(std::string::npos, article.find("<code>dashcam-repair 20240131_120008_N.mp4</code>"));
      EXPECT_NE(std::string::npos, html.find("1 cut off"));
      EXPECT_EQ(std::string::npos, article.find("<video "));
    }
    // One length, in one form, wherever it is given.
    EXPECT_NE(std::string::npos, article.find("<dt>length</dt><dd>0:34</dd>"));
    EXPECT_NE(std::string::npos, html.find("1 recordings, 0:34 in all"));
  }
}

// Links go from the report's folder to the video, with ".." for each level up. The folder is first
// resolved, so out/../out counts as one level.
TEST(ExportReport, LinksAreRelativeAndEncoded) {
  TempDir t;
  const std::string video = t.touch("card/Torvanix/Record/20240131_120000_N.mp4");
  const std::string odd = t.touch("card/Odd Folder/a \"b\" #1 & <c>?.mp4");
  fs::create_directories(t.path() + "/out/report");
  EXPECT_EQ("../card/Torvanix/Record/20240131_120000_N.mp4", relative_href(t.path() + "/out/../out", video));
  // Slashes stay, other special characters are percent-encoded. A bare # or ? would end the path
  // in a browser, and a bare quote would end the href attribute.
  EXPECT_EQ("../../card/Odd%20Folder/a%20%22b%22%20%231%20%26%20%3Cc%3E%3F.mp4",
            relative_href(t.path() + "/out/report", odd));
  EXPECT_EQ("Torvanix/Record/20240131_120000_N.mp4", relative_href(t.path() + "/card", video));
}

// Puts markup into the card path, the base name and the problem texts, and expects to find it on
// the page as text. mp4_href is already encoded, as relative_href would deliver it. The base name
// was never parsed, so the recording has no date and goes under "Other recordings".
TEST(ExportReport, EverythingFromTheCardIsEscaped) {
  ReportInput in;
  in.card = "/media/<card>";
  ReportRecording r;
  r.files.base = "<script>alert(1)</script>";
  r.files.mp4 = "/media/x.mp4";
  r.mp4_href = "x%22.mp4";
  r.scanned = true;
  r.state = Mp4FileState::Unrecoverable;
  r.problem = "bytes <img src=x onerror=alert(1)>";
  r.problems.push_back("\"quoted\" & <tagged>");
  in.recordings.push_back(r);
  const std::string html = render_report(in);
  EXPECT_EQ(std::string::npos, html.find("<script>alert"));
  EXPECT_EQ(1u, count(html, "<script"));  // the page's own, and nothing from the card
  EXPECT_EQ(std::string::npos, html.find("<img src=x"));
  EXPECT_EQ(std::string::npos, html.find("<card>"));
  EXPECT_NE(std::string::npos, html.find("&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_NE(std::string::npos, html.find("&quot;quoted&quot; &amp; &lt;tagged&gt;"));
  EXPECT_NE(std::string::npos, html.find("Other recordings"));
}

TEST(ExportReport, GroupsByDayAndCategoryAndMarksShocksAndTracks) {
  ReportInput in;
  in.card = "card";
  // Deliberately out of order, with the later day first, so that the order on the page must come
  // from the report's own sorting.
  const char* names[] = {"20240201_080000_P", "20240131_120000_N", "20240131_120100_E", "20240131_115900_N"};
  for (const char* n : names) {
    ReportRecording r;
    ASSERT_TRUE(parse_recording_name(n, &r.files));
    r.files.base = n;
    r.files.mp4 = std::string("/c/") + n + ".mp4";
    r.scanned = true;
    r.state = Mp4FileState::Complete;
    r.duration_ms = 60000;
    r.video_href = std::string("Record/") + n + ".mp4";
    in.recordings.push_back(r);
  }
  // Taken after the loop, since a push_back may move the elements. Index 2 is the _E recording,
  // the one that gets a shock and a track.
  ReportRecording& e = in.recordings[2];
  e.accel_read = true;
  for (const Accel3gfRecord& a : drive_with_jolt(320)) e.accel.records.push_back(a);
  e.gps_read = true;
  e.gps = gps_of({{1000, "120000.000", "A", 3730.0, 12700.0, 10.0, "1", "0.9"},
                  {2000, "120001.000", "A", 3730.05, 12700.05, 10.0, "1", "0.9"}});
  find_events(&e, default_rules(), kDefaultCountsPerG);
  in.recordings[3].state = Mp4FileState::CutOff;
  // Without a link there is no player, which leaves three of the four recordings with a video
  // element.
  in.recordings[3].video_href.clear();

  const std::string html = render_report(in);
  const std::size_t jan = html.find("<h2>Wednesday 31 January 2024</h2>");
  const std::size_t feb = html.find("<h2>Thursday 1 February 2024</h2>");
  ASSERT_NE(std::string::npos, jan);
  ASSERT_NE(std::string::npos, feb);
  EXPECT_LT(jan, feb);
  // Normal before event within the day; the day's normal files in time order.
  const std::size_t n1 = html.find("rec-20240131_115900_N"), n2 = html.find("rec-20240131_120000_N"),
                    ev = html.find("rec-20240131_120100_E");
  EXPECT_LT(jan, n1);
  EXPECT_LT(n1, n2);
  EXPECT_LT(n2, ev);
  EXPECT_LT(ev, feb);
  EXPECT_EQ(3u, count(html, "<video "));  // the cut-off one does not play
  EXPECT_NE(std::string::npos, html.find("a repair would recover"));
  EXPECT_EQ(1u, count(html, "<g class=\"shock\">"));
  EXPECT_NE(std::string::npos, html.find("shock 2.5 g"));
  EXPECT_EQ(1u, count(html, "class=\"track-line\""));
  EXPECT_NE(std::string::npos, html.find("1 cut off"));
}

}  // namespace

namespace {

// Covers success, a missing program, a failing one and one that runs too long. The second argument
// is the time limit in seconds. The error text names the program, so it can be shown to the user
// as it is.
TEST(ExportMedia, ProgramsRunWithoutAShellAndReportWhyTheyFailed) {
  std::string error;
  EXPECT_TRUE(run_program({"true"}, 10, &error)) << error;
  EXPECT_FALSE(run_program({"dashcam-no-such-program"}, 10, &error));
  EXPECT_NE(std::string::npos, error.find("dashcam-no-such-program is not installed")) << error;
  // An argument is one argument: no shell sees it.
  EXPECT_FALSE(run_program({"sh", "-c", "echo \"$0 went wrong\" >&2; exit 3", "it; rm -rf /"}, 10, &error));
  EXPECT_EQ("sh failed: it; rm -rf / went wrong", error);
  // The program would need 10 s, so the call must give up after the limit of 1 s and say so.
  EXPECT_FALSE(run_program({"sleep", "10"}, 1, &error));
  EXPECT_EQ("sleep did not finish within 1 s", error);
}

}  // namespace
