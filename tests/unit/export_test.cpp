// dashcam-export's parts: finding recordings on a card, the CSV and GPX it
// writes, the shocks it marks, and the report's escaping and links.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/side_file_fixtures.h"
#include "tools/export_card.h"
#include "tools/export_formats.h"
#include "tools/export_media.h"
#include "tools/export_report.h"

namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/dashcam-export-test-XXXXXX";
    path_ = ::mkdtemp(templ);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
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
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < s.size()) {
    const std::size_t nl = s.find('\n', at);
    out.push_back(s.substr(at, nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

GpsFile gps_of(const std::vector<testing_support::GpsSecond>& seconds) {
  std::string text;
  for (const auto& s : seconds) text += testing_support::gps_block_text(s);
  GpsFile f;
  EXPECT_EQ(0, read_gps(text, &f));
  return f;
}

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
    ASSERT_TRUE(find_recordings(path, &scan, &error)) << error;
    ASSERT_EQ(2u, scan.recordings.size());
    EXPECT_EQ(fs::path(t.path() + "/Torvanix").lexically_normal(), fs::path(scan.card).lexically_normal());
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
    EXPECT_NE(std::string::npos, error.find(b.says)) << error;
  }
}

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

TEST(ExportFormats, AccelerometerCsvIsInGOnTheCameraClock) {
  Accel3gfFile f;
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
  EXPECT_EQ("2024-01-31T12:00:02.250,2024-01-31T12:00:02.000Z,,,0.0,90.0,0,0,8,,45.5", rows[3]);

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

  const GpsFile none = gps_of({{1000, "120002.000", "V", 0, 0, 0, "0", ""}});
  EXPECT_EQ("", gpx_track(none, "x"));
  EXPECT_EQ(0u, fix_count(none));
}

// Still, with road noise, and a jolt of about 2.5 g on x at 3 s.
std::vector<Accel3gfRecord> drive_with_jolt(int jolt_counts, std::size_t at = 30) {
  std::vector<Accel3gfRecord> r;
  for (std::size_t i = 0; i < 60; ++i) {
    const auto noise = static_cast<std::int16_t>(static_cast<int>(i * 7 % 11) - 5);
    r.push_back({static_cast<std::uint32_t>(i * 100), noise, static_cast<std::int16_t>(-noise), 128});
  }
  r[at].x = static_cast<std::int16_t>(r[at].x + jolt_counts);
  r[at + 1].x = static_cast<std::int16_t>(r[at + 1].x + jolt_counts / 2);
  return r;
}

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
  two[55].z = 128 + 200;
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
  EXPECT_EQ(114, normal.x);
}

TEST(ExportReport, LinksAreRelativeAndEncoded) {
  TempDir t;
  const std::string video = t.touch("card/Torvanix/Record/20240131_120000_N.mp4");
  const std::string odd = t.touch("card/Odd Folder/a \"b\" #1 & <c>?.mp4");
  fs::create_directories(t.path() + "/out/report");
  EXPECT_EQ("../card/Torvanix/Record/20240131_120000_N.mp4", relative_href(t.path() + "/out/../out", video));
  EXPECT_EQ("../../card/Odd%20Folder/a%20%22b%22%20%231%20%26%20%3Cc%3E%3F.mp4",
            relative_href(t.path() + "/out/report", odd));
  EXPECT_EQ("Torvanix/Record/20240131_120000_N.mp4", relative_href(t.path() + "/card", video));
}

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
  EXPECT_EQ(std::string::npos, html.find("<script>"));
  EXPECT_EQ(std::string::npos, html.find("<img src=x"));
  EXPECT_EQ(std::string::npos, html.find("<card>"));
  EXPECT_NE(std::string::npos, html.find("&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_NE(std::string::npos, html.find("&quot;quoted&quot; &amp; &lt;tagged&gt;"));
  EXPECT_NE(std::string::npos, html.find("Other recordings"));
}

TEST(ExportReport, GroupsByDayAndCategoryAndMarksShocksAndTracks) {
  ReportInput in;
  in.card = "card";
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
  ReportRecording& e = in.recordings[2];
  e.accel_read = true;
  for (const Accel3gfRecord& a : drive_with_jolt(320)) e.accel.records.push_back(a);
  e.shocks = find_shocks(e.accel.records, default_thresholds(false), kDefaultCountsPerG);
  e.gps_read = true;
  e.gps = gps_of({{1000, "120000.000", "A", 3730.0, 12700.0, 10.0, "1", "0.9"},
                  {2000, "120001.000", "A", 3730.05, 12700.05, 10.0, "1", "0.9"}});
  in.recordings[3].state = Mp4FileState::CutOff;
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

TEST(ExportMedia, ProgramsRunWithoutAShellAndReportWhyTheyFailed) {
  std::string error;
  EXPECT_TRUE(run_program({"true"}, 10, &error)) << error;
  EXPECT_FALSE(run_program({"dashcam-no-such-program"}, 10, &error));
  EXPECT_NE(std::string::npos, error.find("dashcam-no-such-program is not installed")) << error;
  // An argument is one argument: no shell sees it.
  EXPECT_FALSE(run_program({"sh", "-c", "echo \"$0 went wrong\" >&2; exit 3", "it; rm -rf /"}, 10, &error));
  EXPECT_EQ("sh failed: it; rm -rf / went wrong", error);
  EXPECT_FALSE(run_program({"sleep", "10"}, 1, &error));
  EXPECT_EQ("sleep did not finish within 1 s", error);
}

}  // namespace
