// The report's timeline: the camera's SD logs read as the camera writes
// them (and as a damaged card may hold them), each gap named by what the
// card tells, and the page's part escaped.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "tools/export_report.h"
#include "tools/export_timeline.h"

namespace {

// 2024-01-31 00:00 on the camera's clock, as if UTC.
constexpr std::int64_t kDay = 1706659200000LL;
std::int64_t at(int h, int m, int s, int ms = 0) { return kDay + ((h * 60LL + m) * 60 + s) * 1000 + ms; }

// A recording whose pictures run from `from` for `ms`.
ReportRecording recording(const std::string& base, std::int64_t from, std::uint32_t ms, bool ended_in_cut = false) {
  ReportRecording r;
  r.files.base = base;
  r.files.named = true;
  r.files.category = base.back();
  r.scanned = true;
  r.state = Mp4FileState::Complete;
  r.ended_in_cut = ended_in_cut;
  r.span.has_start = true;
  r.span.start_local_ms = from;
  r.span.video.samples = ms / 33;
  r.span.video.end_ms = ms;
  r.video_href = "../Record/" + base + ".mp4";
  return r;
}

TEST(ExportTimeline, SdLogsAreReadAsTheCameraWritesThemAndDamageIsPassedOver) {
  SdLogFacts f;
  parse_sd_log("[08:00:01][main:8] power on\n\r\n"
               "[08:00:13]Start_System\n\r\n"
               "[08:00:14][cut_completion:1] cut-off recording completed: /mnt/mmc/Torvanix/Record/20240131_075500_N.mp4 "
               "(603 video and 154 audio frames, 20.0 s, ...)\n\r\n"
               "[08:05:09][video_get:3] frame buffer full for 2500 ms: 75 video and 19 audio frames given back\n\r\n"
               "[08:10:00]End System - 1\n\r\n"
               "[25:00:00]Start_System\n\r\n"                        // no such time
               "[08:11:00][main:8] power on and more\n\r\n"          // not the entry
               "garbage without a time\n"
               "[08:12:00][video_get:3] frame buffer full for lots ms\n"  // unreadable figures
               "[08:13:00]Start_System",                              // cut off without its line end
               2024, 1, 31, &f);
  ASSERT_EQ(1u, f.power_on.size());
  EXPECT_EQ(at(8, 0, 1), f.power_on[0]);
  ASSERT_EQ(2u, f.started.size());
  EXPECT_EQ(at(8, 13, 0), f.started[1]);
  ASSERT_EQ(1u, f.ends.size());
  EXPECT_EQ(1, f.ends[0].reason);
  ASSERT_EQ(1u, f.stalls.size());
  EXPECT_EQ(at(8, 5, 9) - 2500, f.stalls[0].from) << "logged once it ended";
  EXPECT_EQ(75u, f.stalls[0].video);
  EXPECT_EQ(1u, f.completed.count("20240131_075500_N.mp4"));
}

TEST(ExportTimeline, EachGapIsNamedByWhatTheCardTells) {
  SdLogFacts logs;
  logs.power_on = {at(7, 59, 40), at(8, 3, 0), at(8, 10, 0)};
  logs.ends = {{at(8, 9, 40), 1}};
  logs.stalls = {{at(8, 5, 10), at(8, 5, 13), 90, 23}, {at(8, 12, 0), at(8, 12, 2), 60, 15}};
  ReportRecording holed = recording("20240131_081020_N", at(8, 10, 20), 120000);
  holed.span.video.holes = {{101000, 103000}, {110000, 110500}};  // 10:20 + 1:41 = 08:12:01
  std::vector<ReportRecording> recs = {
      recording("20240131_080000_N", at(8, 0, 0), 60000),
      recording("20240131_080100_N", at(8, 1, 0), 30000, true),  // the battery cut at 08:01:30
      recording("20240131_080320_N", at(8, 3, 20), 60000),
      recording("20240131_080420_N", at(8, 4, 20), 50000),     // then a stall of 3 s from 08:05:10
      recording("20240131_080513_N", at(8, 5, 13), 30000),
      recording("20240131_080600_N", at(8, 6, 0), 120000),     // 17 s without a recording before it
      recording("20240131_080800_N", at(8, 8, 0), 99000),      // shut down at 08:09:40, up at 08:10:00
      holed,
  };
  std::vector<const ReportRecording*> day;
  for (const ReportRecording& r : recs) day.push_back(&r);
  const DayTimeline t = day_timeline(day, logs);
  ASSERT_EQ(recs.size(), t.recordings.size());
  const struct {
    GapKind kind;
    std::int64_t from, to;
  } expected[] = {
      {GapKind::Starting, at(7, 59, 40), at(8, 0, 0)},  {GapKind::Cut, at(8, 1, 30), at(8, 3, 0)},
      {GapKind::Starting, at(8, 3, 0), at(8, 3, 20)},   {GapKind::Stall, at(8, 5, 10), at(8, 5, 13)},
      {GapKind::Idle, at(8, 5, 43), at(8, 6, 0)},       {GapKind::Off, at(8, 9, 39), at(8, 10, 0)},
      {GapKind::Starting, at(8, 10, 0), at(8, 10, 20)}, {GapKind::Stall, at(8, 12, 1), at(8, 12, 3)},
  };
  ASSERT_EQ(std::size(expected), t.gaps.size()) << "the half-second hole is no gap a driver looks for";
  for (std::size_t i = 0; i < t.gaps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gap_name(expected[i].kind), std::string(gap_name(t.gaps[i].kind))) << t.gaps[i].why;
    EXPECT_EQ(expected[i].from, t.gaps[i].from);
    EXPECT_EQ(expected[i].to, t.gaps[i].to);
  }
  EXPECT_NE(std::string::npos, t.gaps[1].why.find("in the middle of 20240131_080100_N")) << t.gaps[1].why;
  EXPECT_NE(std::string::npos, t.gaps[3].why.find("90 video and 23 audio frames given back")) << t.gaps[3].why;
  EXPECT_NE(std::string::npos, t.gaps[5].why.find("after an orderly shutdown")) << t.gaps[5].why;
  EXPECT_NE(std::string::npos, t.gaps[7].why.find("inside 20240131_081020_N")) << t.gaps[7].why;
  EXPECT_LT(t.axis_from, at(7, 59, 40));
  EXPECT_GT(t.axis_to, at(8, 12, 20));

  // Without the camera's power-on entries, its camera link's start stands in.
  SdLogFacts older;
  older.started = {at(8, 3, 12)};
  const DayTimeline u = day_timeline({day[1], day[2]}, older);
  ASSERT_EQ(2u, u.gaps.size());
  EXPECT_EQ(GapKind::Cut, u.gaps[0].kind);
  EXPECT_EQ(at(8, 3, 12), u.gaps[1].from);
}

TEST(ExportTimeline, TheDrawingTakesThePagesWidthAndEscapesWhatComesFromTheCard) {
  ReportRecording a = recording("20240131_080000_N", at(8, 0, 0), 60000, true);
  ReportRecording b = recording("20240131_080200_E", at(8, 2, 0), 30000);
  b.video_href = "../Record/x\"><script>alert(1)</script>.mp4";
  ReportEvent shock;
  shock.kind = EventKind::Shock;
  shock.t_s = 5;
  shock.what = "shock <b>2.5</b> g";
  b.events.push_back(shock);
  SdLogFacts logs;
  logs.power_on = {at(8, 1, 50)};
  const DayTimeline t = day_timeline({&a, &b}, logs);
  const std::string html = timeline_html(t, "Wednesday 31 January 2024");
  EXPECT_EQ(std::string::npos, html.find("<script>")) << html;
  EXPECT_EQ(std::string::npos, html.find("<b>")) << html;
  EXPECT_NE(std::string::npos, html.find("href=\"../Record/x&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;.mp4#t=5.0\""))
      << html;
  EXPECT_NE(std::string::npos, html.find("data-article=\"rec-20240131_080200_E\"")) << html;
  // Everything placed in percentages of the axis, and the bars link to the
  // recordings' entries; the one cut off ends in a mark.
  EXPECT_EQ(std::string::npos, html.find("px")) << html;
  EXPECT_NE(std::string::npos, html.find("<a class=\"tl-bar N ended-cut\" href=\"#rec-20240131_080000_N\"")) << html;
  EXPECT_NE(std::string::npos, html.find("<div class=\"tl-gap cut\"")) << html;
  EXPECT_NE(std::string::npos, html.find("<div class=\"tl-gap starting\"")) << html;
  // A day without pictures has no timeline.
  ReportRecording none;
  EXPECT_EQ("", timeline_html(day_timeline({&none}, logs), "x"));
}

}  // namespace
